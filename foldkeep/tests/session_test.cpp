// The library through its real interfaces: files on disk, the session's
// named mappings, two DLLs with their own copies in this process, and helper
// processes with theirs. Each test starts and stops this program's copy, so
// that every test ends as the session's last copy.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aes.h"
#include "copy_api.h"
#include "foldkeep/ztool.h"
#include "internal.h"
#include "process.h"

using namespace foldkeep;

namespace {

// Keeps the low byte of each character, so the result names the same file only while the path is
// plain ASCII. The helper command lines and the calls to the ANSI entry points are built from it.
std::string Narrow(const std::wstring& s) {
  std::string out;
  for (wchar_t ch : s) out += char(ch);
  return out;
}

// Walks the alphabet in steps of 7 from the seed: with seed 1 the letters start B, I, P. Since 7
// and 26 share no factor the text repeats only after 26 bytes, and 256 is not a multiple of 26, so
// a block that lands one block too early or late shows up as a mismatch.
std::string Pattern(size_t n, int seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('A' + (i * 7 + seed) % 26);
  return s;
}

// Whether the file is encrypted is decided by the name alone: callers wrap the path in Pfx() to
// ask for an encrypted file and pass it bare to open whatever is registered. The default share
// mode lets further handles that read and write be opened beside this one.
HANDLE Open(const std::wstring& path, DWORD disposition, DWORD access = GENERIC_READ | GENERIC_WRITE,
            DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
  return ZToolCreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
}

// Writes at the handle's current position and moves it on. A short write counts as a failure,
// while an empty string passes when the call succeeds with a count of 0.
bool Write(HANDLE h, const std::string& data) {
  DWORD put = 0;
  return ZToolWriteFile(h, data.data(), DWORD(data.size()), &put, nullptr) && put == data.size();
}

// Sets the handle's position first and leaves it behind the bytes read, so tests that check
// positions must seek again afterwards. A short result means the logical end was reached; a failed
// call gives the text "<failed>", whose eight characters cannot be mistaken for an empty read.
std::string ReadFrom(HANDLE h, uint64_t pos, DWORD count) {
  LARGE_INTEGER at;
  at.QuadPart = int64_t(pos);
  ZToolSetFilePointerEx(h, at, nullptr, FILE_BEGIN);
  std::string buf(count, '\0');
  DWORD got = 0;
  if (!ZToolReadFile(h, &buf[0], count, &got, nullptr)) return "<failed>";
  buf.resize(got);
  return buf;
}

// Asks the library and not the platform, so for an encrypted file this is the plain length, for
// example 10 where the file on disk takes 256 bytes.
uint64_t LogicalSize(HANDLE h) {
  LARGE_INTEGER li{};
  ZToolGetFileSizeEx(h, &li);
  return uint64_t(li.QuadPart);
}

// Goes past the library straight to the platform, which is how the tests see cipher text and
// padding. A file that cannot be opened for any reason gives "<missing>", so an empty result
// proves that the file exists and holds nothing.
std::string RawContent(const std::wstring& path) {
  // All three share modes are granted because tests read the raw file while library handles with
  // write access are still open on it. Without FILE_SHARE_WRITE this open would fail with a
  // sharing violation.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  std::string out;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof(buf), &got, nullptr) && got) out.append(buf, got);
  CloseHandle(h);
  return out;
}

// Looks at attributes only, so it answers true for folders as well as files, and several tests use
// it for both.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Creates the file behind the library's back, so nothing is registered for it. The share mode is
// 0, and the handle is closed before returning so that the test can open the file next.
void WritePlainFile(const std::wstring& path, const std::string& data) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD put = 0;
  WriteFile(h, data.data(), DWORD(data.size()), &put, nullptr);
  CloseHandle(h);
}

// A named mapping of the session, read from the outside.
class SharedView {
 public:
  // A length of 0 maps the whole object, whose size the caller need not know. The size is then
  // taken from the memory region, so it is a multiple of the page size and not necessarily the
  // exact length asked for at creation.
  explicit SharedView(const std::string& name) {
    mapping_ = OpenFileMappingA(FILE_MAP_READ, FALSE, ("Local\\TALVORIN.FKP.KxEF." + name).c_str());
    if (mapping_) view_ = static_cast<const uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
    if (view_) {
      MEMORY_BASIC_INFORMATION mbi{};
      VirtualQuery(view_, &mbi, sizeof(mbi));
      size_ = mbi.RegionSize;
    }
  }
  // While a SharedView lives it keeps the named mapping alive, even after the library copies have
  // let go of it. Tests that expect a mapping to vanish must not hold one on that name. The class
  // owns two resources and has no copy handling, so pass it by reference as RecordState does.
  ~SharedView() {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
  }
  const uint8_t* get() const { return view_; }
  size_t size() const { return size_; }
  template <class T>
  const T* as() const { return reinterpret_cast<const T*>(view_); }
 private:
  HANDLE mapping_ = nullptr;
  const uint8_t* view_ = nullptr;
  size_t size_ = 0;
};

// Opens and closes at once, so the probe does not itself keep the mapping in existence. The name
// exists as long as some process holds a handle or a view, which makes this a test of whether the
// last holder is gone.
bool MappingExists(const std::string& name) {
  HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, ("Local\\TALVORIN.FKP.KxEF." + name).c_str());
  if (!m) return false;
  CloseHandle(m);
  return true;
}

// The state is the first four bytes of a record. The slot is not checked against the table's size,
// and the view must be mapped, so callers test get() or take the slot from SlotOf first.
uint32_t RecordState(const SharedView& table, uint32_t slot) {
  uint32_t s;
  std::memcpy(&s, table.get() + size_t(slot) * kRecordSize, 4);
  return s;
}

// The slot of a file in a table generation, found the way another program
// would: by its normalised path.
int SlotOf(const std::wstring& path, int gen = 0) {
  // The answer -1 covers three cases: the path cannot be normalised, the table generation does not
  // exist, or no record carries the path. The table is mapped for the length of the call only, so
  // a call does not hold up a generation's disappearance.
  Normalised n;
  if (!NormaliseW(path.c_str(), &n)) return -1;
  SharedView table("TABLE." + std::to_string(gen));
  if (!table.get()) return -1;
  // The scan ends at the end marker or, when the table is full and has none, at the last record
  // the mapping can hold.
  for (uint32_t slot = 0; slot < table.size() / kRecordSize; ++slot) {
    auto* r = reinterpret_cast<const FileRecord*>(table.get() + size_t(slot) * kRecordSize);
    uint32_t s = RecordState(table, slot);
    if (s == kStateEnd) break;
    // Free records are passed over because the path in them is not checked for being cleared. The
    // length is compared before the bytes, so a name such as "g1" does not match the record of
    // "g10".
    if (s != kStateFree && r->pathLength == n.length && std::memcmp(r->path, n.path, n.length) == 0)
      return int(slot);
  }
  return -1;
}

// Takes a snapshot up to the end marker or the table's limit. Slots before the marker are copied
// whether or not they are in use, so an index into the vector is also the slot's index in the
// table; AStaleProcessSlotIsReused relies on that.
std::vector<ProcessSlot> ProcessSlots() {
  SharedView pt("PROCESS");
  std::vector<ProcessSlot> out;
  if (!pt.get()) return out;
  auto* s = pt.as<ProcessSlot>();
  for (uint32_t i = 0; i < kProcessSlots && s[i].pid != kSlotEnd; ++i) out.push_back(s[i]);
  return out;
}

// Both numbers are needed, since several library copies in one process share the process id and
// differ only in the thread id of their managers.
bool Registered(uint32_t pid, uint32_t tid) {
  for (const ProcessSlot& s : ProcessSlots())
    if (s.pid == pid && s.managerTid == tid) return true;
  return false;
}

// The name is appended without a separator, so the folder answered by ExecutableFolder has to end
// in one. DllCopy builds its path the same way.
std::string HelperPath(const char* name = "fk_helper.exe") { return vtest::ExecutableFolder() + name; }

// Runs the helper to its end and collects exit code and output. The helper starts a library copy
// of its own for all commands but "edition" and stops it before it exits. As this program's copy
// normally still runs, the helper is not the session's last copy then and leaves the registered
// files in place.
vtest::ProcessResult RunHelper(const std::vector<std::wstring>& args, const char* exe = "fk_helper.exe") {
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(HelperPath(exe));
  for (const std::wstring& a : args) o.commandLine += " " + vtest::QuoteArgument(Narrow(a));
  o.timeoutMs = 120000;
  return vtest::RunProcess(o);
}

// The command line is copied because CreateProcess takes a writable buffer. The thread handle is
// closed here and the process handle goes to the caller, who must close it; null means the process
// did not start. No handles are inherited, so parent and child can meet only through names.
HANDLE StartProcess(const std::string& commandLine) {
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  std::string cmd = commandLine;
  if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// A helper process that keeps its library copy running until released.
class HeldHelper {
 public:
  // With handleOut, the helper keeps the new file open and writes the
  // handle's value into that file.
  HeldHelper(const std::wstring& createPath = L"", const std::string& text = "",
             const std::wstring& handleOut = L"") {
    // The process id and the counter together keep the name unique, both among helpers of this
    // test program and against another test program running at the same time.
    event_ = "fk_hold_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++counter_);
    // Both events are made before the helper starts, so its own CreateEventW calls open these
    // objects by name. They are manual-reset: if Release() sets the event before the helper begins
    // to wait, the helper still finds it set.
    go_ = CreateEventA(nullptr, TRUE, FALSE, event_.c_str());
    ready_ = CreateEventA(nullptr, TRUE, FALSE, (event_ + ".ready").c_str());
    std::string cmd = vtest::QuoteArgument(HelperPath()) + (handleOut.empty() ? " hold " : " holdopen ") + event_;
    // The text is appended without quotes and must therefore be one word without spaces. The
    // helper reads its arguments by position, so a handleOut needs a createPath before it.
    if (!createPath.empty()) cmd += " " + vtest::QuoteArgument(Narrow(createPath)) + " " + text;
    if (!handleOut.empty()) cmd += " " + vtest::QuoteArgument(Narrow(handleOut));
    process_ = StartProcess(cmd);
    // Waiting for the process as well ends the wait early when the helper dies before it is ready.
    // Only WAIT_OBJECT_0, the ready event, counts as started; an early exit gives the next value
    // and a timeout another one. The helper signals after its write, but a failed write shows only
    // in the exit code that Release() returns.
    HANDLE both[2] = {ready_, process_};
    started_ = process_ && WaitForMultipleObjects(2, both, FALSE, 60000) == WAIT_OBJECT_0;
  }
  ~HeldHelper() {
    Release();
    CloseHandle(go_);
    CloseHandle(ready_);
  }
  bool started() const { return started_; }
  // Answers 0 once the helper was released or killed, so a test that needs the id afterwards has
  // to fetch it first.
  DWORD pid() const { return process_ ? GetProcessId(process_) : 0; }
  HANDLE process() const { return process_; }
  // Lets the helper leave its wait, clean up its library copy and exit, then answers its exit
  // code. After a first Release() or a Kill() there is no process left and the answer is 0, so
  // only the first call says anything about the helper.
  DWORD Release() {
    DWORD code = 0;
    if (process_) {
      SetEvent(go_);
      WaitForSingleObject(process_, 60000);
      GetExitCodeProcess(process_, &code);
      CloseHandle(process_);
      process_ = nullptr;
    }
    return code;
  }
  // Ends the process without its ZToolCleanup, which leaves its traces in the shared tables as a
  // crash would. The wait makes sure the process is really gone before the test looks at those
  // tables.
  void Kill() {
    if (!process_) return;
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 60000);
    CloseHandle(process_);
    process_ = nullptr;
  }
 private:
  static int counter_;
  std::string event_;
  HANDLE go_ = nullptr, ready_ = nullptr, process_ = nullptr;
  bool started_ = false;
};
int HeldHelper::counter_ = 0;

// One of the test DLLs, with its own library copy.
class DllCopy {
 public:
  // Each DLL links the library statically, so loading it brings a separate set of library globals
  // into this process. The table of entry points lies inside the DLL and is valid only until
  // FreeLibrary. The cast passes through void* because GetProcAddress answers a function type with
  // another signature.
  explicit DllCopy(const char* name) {
    module_ = LoadLibraryA((vtest::ExecutableFolder() + name).c_str());
    if (module_) {
      auto get = reinterpret_cast<FkGetCopyApiFn>(reinterpret_cast<void*>(GetProcAddress(module_, "FkGetCopyApi")));
      if (get) api_ = get();
    }
  }
  // The copy is stopped before the DLL is unloaded, because its manager thread runs code from that
  // module. The objects are locals of the test body and so go before TearDown stops this program's
  // copy. A test may have called cleanup already; it is then called a second time here.
  ~DllCopy() {
    if (api_) api_->cleanup();
    if (module_) FreeLibrary(module_);
  }
  const FkCopyApi* operator->() const { return api_; }
  bool loaded() const { return api_ != nullptr; }
 private:
  HMODULE module_ = nullptr;
  const FkCopyApi* api_ = nullptr;
};

// The fixture gives each test a fresh folder and a running library copy, and takes both away
// again. Derived parameterised fixtures share it, so a change to the order here affects all of
// them.
class Session : public testing::Test {
 protected:
  // The folder name carries the process id and a running number, so tests and parallel runs do not
  // meet in the same folder. If the library does not start, the fatal assertion in SetUp keeps the
  // test body from running.
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    static int n = 0;
    dir_ = std::wstring(tmp) + L"fk_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++n);
    CreateDirectoryW(dir_.c_str(), nullptr);
    ASSERT_EQ(1, ZToolInitialize(0));
  }
  // The library stops first. RemoveTree deletes with platform calls that the library does not see,
  // and in this order no copy of this program still holds records for the files it removes. A test
  // that stopped the copy itself gets a second ZToolCleanup here.
  void TearDown() override {
    ZToolCleanup();
    RemoveTree(dir_);
  }
  static void RemoveTree(const std::wstring& d) {
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW((d + L"\\*").c_str(), &fd);
    if (f != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = fd.cFileName;
        // Skipping both dot entries is essential: following "." would recurse into the same folder
        // without end, and ".." would start deleting outside the test's folder.
        if (name == L"." || name == L"..") continue;
        std::wstring p = d + L"\\" + name;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          RemoveTree(p);
        else
          DeleteFileW(p.c_str());
      } while (FindNextFileW(f, &fd));
      // The search handle is closed before RemoveDirectoryW, since an open search keeps the folder
      // in use and it would not go away.
      FindClose(f);
    }
    RemoveDirectoryW(d.c_str());
  }
  std::wstring Path(const std::wstring& name) const { return dir_ + L"\\" + name; }
  static std::wstring Pfx(const std::wstring& path) { return L"KxEF\\" + path; }

  // A new encrypted file holding content; answers its handle.
  HANDLE MakeEncrypted(const std::wstring& path, const std::string& content) {
    // The handle is left open at the end of the content, so a caller that wants to read must seek
    // or use ReadFrom, and must close it. With empty content no write is made at all and the file
    // stays at zero bytes on disk.
    HANDLE h = Open(Pfx(path), CREATE_ALWAYS);
    if (h != INVALID_HANDLE_VALUE && !content.empty()) Write(h, content);
    return h;
  }

  std::wstring dir_;
};

// ---- the file interface ------------------------------------------------------

TEST_F(Session, EncryptedFileIsCipherOnDiskAndPlainThroughTheLibrary) {
  std::wstring path = Path(L"ten.bin");
  HANDLE h = MakeEncrypted(path, "0123456789");
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(1, ZToolIsKxEFHandle(h));
  // The odd starting value shows that the call really stores a high part of 0 and does not merely
  // leave the variable alone.
  DWORD high = 7;
  EXPECT_EQ(10u, ZToolGetFileSize(h, &high));
  EXPECT_EQ(0u, high);
  ASSERT_TRUE(ZToolCloseHandle(h));
  EXPECT_EQ(0, ZToolIsKxEFHandle(h));

  std::string raw = RawContent(path);
  // Ten bytes fill one cipher block of 256, so the file on disk is longer than its content. The
  // plain digits must not be found anywhere in it.
  ASSERT_EQ(256u, raw.size());
  EXPECT_EQ(std::string::npos, raw.find("0123456789"));

  // Registered: the name without the prefix still opens the plain content.
  h = Open(path, OPEN_EXISTING, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ("0123456789", ReadFrom(h, 0, 100));
  ZToolCloseHandle(h);
  EXPECT_EQ(1, ZToolIsKxEFFileW(path.c_str()));
  EXPECT_EQ(1, ZToolIsKxEFFileW(Pfx(path).c_str()));
  WritePlainFile(Path(L"plain.txt"), "x");
  EXPECT_EQ(0, ZToolIsKxEFFileW(Path(L"plain.txt").c_str()));

  // Any program can decrypt with the shared schedule alone: the header and
  // the schedule layout are what another copy relies on.
  int slot = SlotOf(path);
  // The slot number is part of the data map's name, which is how the header and key schedule of a
  // file are found from its table record.
  ASSERT_GE(slot, 0);
  SharedView dmap("DMAP." + std::to_string(slot));
  ASSERT_NE(nullptr, dmap.get());
  auto* dm = dmap.as<DataMap>();
  EXPECT_EQ(10u, dm->sizeLow);
  EXPECT_EQ(0u, dm->sizeHigh);
  EXPECT_EQ(256, dm->blockSize);
  EXPECT_EQ(0, dm->reserved0);
  EXPECT_EQ(1, dm->reserved1);
  EXPECT_EQ(1024u, dm->mapSize);
  EXPECT_EQ(std::vector<uint8_t>(528, 0), std::vector<uint8_t>(dm->zero, dm->zero + 528));
  std::vector<uint8_t> block(raw.begin(), raw.end());
  // Decrypts in place, with input and output the same buffer, using nothing but the schedule from
  // the shared map. The 246 bytes after the content, 256 - 10, must come out as zeros: the padding
  // may not carry leftovers of other data.
  AESInverseCipherKxEFBlockBufferToBuffer(dm->decSchedule, block.data(), 256, block.data(), 256, 0);
  EXPECT_EQ("0123456789", std::string(block.begin(), block.begin() + 10));
  EXPECT_EQ(std::vector<uint8_t>(246, 0), std::vector<uint8_t>(block.begin() + 10, block.end()));
}

// One way to write the prefix. make() answers the name to open and stores the bare path where the
// file should appear, so the test can check the result without knowing the spelling.
struct Spelling {
  const char* name;
  // Builds the prefixed name from the folder; answers where the file lands.
  std::function<std::wstring(const std::wstring& dir, std::wstring* lands)> make;
  bool ansi;
};

class PrefixSpelling : public Session, public testing::WithParamInterface<Spelling> {};

TEST_P(PrefixSpelling, OpensTheEncryptedFileNamedByTheRest) {
  std::wstring lands;
  std::wstring name = GetParam().make(dir_, &lands);
  // The relative spelling needs the test's folder as current directory. It is put back right after
  // the open and before the first fatal assertion, because a process's current directory cannot be
  // removed and TearDown would leave the folder behind.
  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  SetCurrentDirectoryW(dir_.c_str());
  HANDLE h = GetParam().ansi
                 ? ZToolCreateFileA(Narrow(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr)
                 : Open(name, CREATE_ALWAYS, GENERIC_WRITE, 0);
  SetCurrentDirectoryW(cwd);
  ASSERT_NE(INVALID_HANDLE_VALUE, h) << GetLastError();
  EXPECT_TRUE(Write(h, "abc"));
  ZToolCloseHandle(h);
  EXPECT_EQ(256u, RawContent(lands).size());
  // Reopening by the bare path proves two things at once: the file was created where the spelling
  // says, and it was registered under that name.
  h = Open(lands, OPEN_EXISTING, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ("abc", ReadFrom(h, 0, 10));
  ZToolCloseHandle(h);
}

const Spelling kSpellings[] = {
    {"LowerCaseWithSlash",
     [](const std::wstring& d, std::wstring* lands) {
       *lands = d + L"\\a.bin";
       return L"kxef/" + *lands;
     },
     false},
    {"AnsiCall",
     [](const std::wstring& d, std::wstring* lands) {
       *lands = d + L"\\b.bin";
       return L"KXEF\\" + *lands;
     },
     true},
    {"BehindLongPathMarker",
     [](const std::wstring& d, std::wstring* lands) {
       *lands = d + L"\\c.bin";
       return L"\\\\?\\KxEF\\" + *lands;
     },
     false},
    {"TwiceMeansRelativeFolder",
     [](const std::wstring& d, std::wstring* lands) {
       // The folder has to exist because only the first "KxEF\" is taken as the prefix. The rest,
       // "KxEF\d.bin", is an ordinary relative path into this folder.
       CreateDirectoryW((d + L"\\KxEF").c_str(), nullptr);
       *lands = d + L"\\KxEF\\d.bin";
       return std::wstring(L"KxEF\\KxEF\\d.bin");
     },
     false},
};

// GoogleTest accepts only letters, digits and underscores in the generated test names and wants
// them unique, so the name field of a new table row has to follow that.
INSTANTIATE_TEST_SUITE_P(Forms, PrefixSpelling, testing::ValuesIn(kSpellings),
                         [](const testing::TestParamInfo<Spelling>& i) { return std::string(i.param.name); });

// act() works on an empty encrypted file, expect() answers the plain content it should have, and
// physical is the size on disk: the logical size rounded up to whole blocks of 256, for example
// 1003 to 1024 or 700 to 768.
struct SizeScenario {
  const char* name;
  std::function<void(HANDLE)> act;
  std::function<std::string()> expect;
  uint64_t physical;
};

class LogicalSizeRules : public Session, public testing::WithParamInterface<SizeScenario> {};

// Checks size and content through the open handle and the size on disk only after the close.
// Asking for 100 bytes more than expected would reveal content behind the logical end, such as
// block padding.
TEST_P(LogicalSizeRules, FollowsTheWrites) {
  std::wstring path = Path(L"sized.bin");
  HANDLE h = Open(Pfx(path), CREATE_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  GetParam().act(h);
  std::string want = GetParam().expect();
  EXPECT_EQ(want.size(), LogicalSize(h));
  // One read past the end answers exactly the logical content.
  EXPECT_EQ(want, ReadFrom(h, 0, DWORD(want.size() + 100)));
  ZToolCloseHandle(h);
  EXPECT_EQ(GetParam().physical, RawContent(path).size());
}

// A distance without a high part is a signed 32-bit number, so this helper reaches offsets below 2
// GiB. The test near 4 GiB uses the Ex call instead.
void Seek(HANDLE h, LONG at, DWORD method = FILE_BEGIN) { ZToolSetFilePointer(h, at, nullptr, method); }

const SizeScenario kSizes[] = {
    {"TenBytesMakeOneBlock", [](HANDLE h) { Write(h, "0123456789"); },
     [] { return std::string("0123456789"); }, 256},
    {"WritePastEndZeroFillsTheGap",
     [](HANDLE h) {
       // Position 1000 lies in the fourth block of an empty file, so blocks 0 to 2 and the start
       // of block 3 have to be made up as encrypted zeros. The end is 1003, which takes four
       // blocks or 1024 bytes.
       Seek(h, 1000);
       Write(h, "xyz");
     },
     [] { return std::string(1000, '\0') + "xyz"; }, 1024},
    {"EmptyWritePastEndExtends",
     [](HANDLE h) {
       // A write without bytes still moves the logical end to the position: 500 zero bytes, stored
       // in two blocks.
       Seek(h, 500);
       Write(h, "");
     },
     [] { return std::string(500, '\0'); }, 512},
    {"OneByteIntoTheMiddleKeepsTheBlock",
     [](HANDLE h) {
       // Offset 400 lies in the second block, at byte 144 of it. Changing one byte therefore means
       // decrypting that block, patching it and encrypting it again, and the other 255 bytes have
       // to survive.
       Write(h, Pattern(768));
       Seek(h, 400);
       Write(h, "#");
     },
     [] {
       std::string s = Pattern(768);
       s[400] = '#';
       return s;
     },
     768},
    {"ShrinkKeepsTheHead",
     [](HANDLE h) {
       // Cutting 1000 bytes at 300 leaves the end inside the second block, so two blocks remain on
       // disk. Setting the end must not move the position, which stays at 300.
       Write(h, Pattern(1000));
       Seek(h, 300);
       EXPECT_TRUE(ZToolSetEndOfFile(h));
       EXPECT_EQ(300u, ZToolSetFilePointer(h, 0, nullptr, FILE_CURRENT));
     },
     [] { return Pattern(300); }, 512},
    {"ShrinkToABlockBoundary",
     [](HANDLE h) {
       // The new end falls exactly on a block boundary, so no partial block is left and the size
       // on disk equals the logical one.
       Write(h, Pattern(1000));
       Seek(h, 512);
       EXPECT_TRUE(ZToolSetEndOfFile(h));
     },
     [] { return Pattern(512); }, 512},
    {"ExtendReadsZeros",
     [](HANDLE h) {
       // The first part of the extension, bytes 300 to 511, lies in the padding of a block that
       // already exists, and the rest in a new block. Both parts have to read as zeros.
       Write(h, Pattern(300));
       Seek(h, 700);
       EXPECT_TRUE(ZToolSetEndOfFile(h));
     },
     [] { return Pattern(300) + std::string(400, '\0'); }, 768},
    {"SeventyBlocksInOneTransfer", [](HANDLE h) { Write(h, Pattern(70 * 256 - 3, 5)); },
     [] { return Pattern(70 * 256 - 3, 5); }, 70 * 256},
    {"EndAndCurrentCountFromTheLogicalFile",
     [](HANDLE h) {
       // Traced: 10 before the end of 100 is 90, the write moves to 91, 5 further is 96, the write
       // moves to 97, and one before the end is 99. Had the end been taken from the 256 bytes on
       // disk, the first seek would answer 246.
       Write(h, Pattern(100));
       EXPECT_EQ(90u, ZToolSetFilePointer(h, -10, nullptr, FILE_END));
       Write(h, "E");
       EXPECT_EQ(96u, ZToolSetFilePointer(h, 5, nullptr, FILE_CURRENT));
       Write(h, "C");
       LARGE_INTEGER d, now;
       d.QuadPart = -1;
       EXPECT_TRUE(ZToolSetFilePointerEx(h, d, &now, FILE_END));
       EXPECT_EQ(99, now.QuadPart);
       Write(h, "X");
     },
     [] {
       std::string s = Pattern(100);
       s[90] = 'E';
       s[96] = 'C';
       s[99] = 'X';
       return s;
     },
     256},
};

INSTANTIATE_TEST_SUITE_P(Rules, LogicalSizeRules, testing::ValuesIn(kSizes),
                         [](const testing::TestParamInfo<SizeScenario>& i) { return std::string(i.param.name); });

// Of 10 bytes asked for at 250 only 6 exist, and at or behind the end a plain read succeeds with 0
// bytes. A failure would not pass as an empty read, because ReadFrom would then answer eight
// characters.
TEST_F(Session, ReadsClipAtTheLogicalEnd) {
  HANDLE h = MakeEncrypted(Path(L"clip.bin"), Pattern(256));
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  struct {
    uint64_t pos;
    DWORD count;
    size_t got;
  } cases[] = {{250, 10, 6}, {256, 10, 0}, {5000, 10, 0}, {0, 0, 0}};
  for (auto& c : cases) {
    std::string r = ReadFrom(h, c.pos, c.count);
    EXPECT_EQ(c.got, r.size()) << c.pos;
    if (c.got) {
      EXPECT_EQ(Pattern(256).substr(size_t(c.pos)), r);
    }
  }
  // With OVERLAPPED the offset comes from the structure and the position stays.
  Seek(h, 3);
  OVERLAPPED ov{};
  ov.Offset = 100;
  char buf[4];
  DWORD got = 0;
  ASSERT_TRUE(ZToolReadFile(h, buf, 4, &got, &ov));
  EXPECT_EQ(Pattern(256).substr(100, 4), std::string(buf, got));
  EXPECT_EQ(3u, ZToolSetFilePointer(h, 0, nullptr, FILE_CURRENT));
  ZToolCloseHandle(h);
}

// The first file fills the library's transfer buffers with the letter S, once by writing and once
// by reading. The second file is then extended from 5 to 4096 bytes; bytes left in a reused buffer
// would show as S among the 4091 zeros.
TEST_F(Session, StagingBytesOfEarlierTransfersNeverReachAFile) {
  HANDLE secret = MakeEncrypted(Path(L"secret.bin"), std::string(16000, 'S'));
  ASSERT_NE(INVALID_HANDLE_VALUE, secret);
  EXPECT_EQ(std::string(16000, 'S'), ReadFrom(secret, 0, 16000));
  ZToolCloseHandle(secret);
  HANDLE h = MakeEncrypted(Path(L"other.bin"), "hello");
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  Seek(h, 4096);
  ASSERT_TRUE(ZToolSetEndOfFile(h));
  EXPECT_EQ("hello" + std::string(4091, '\0'), ReadFrom(h, 0, 5000));
  ZToolCloseHandle(h);
}

// 0xFFFFFFF0 plus 32 passes 2^32 by 16. The seek alone is allowed and the write is refused as a
// whole: the count goes from 99 to 0, the logical end does not move and nothing reaches the disk,
// not even the 16 bytes below the limit.
TEST_F(Session, WritesPastFourGigabytesAreRefused) {
  std::wstring path = Path(L"big.bin");
  HANDLE h = MakeEncrypted(path, "");
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  LARGE_INTEGER at;
  at.QuadPart = 0xFFFFFFF0ll;
  ASSERT_TRUE(ZToolSetFilePointerEx(h, at, nullptr, FILE_BEGIN));
  char data[32] = {};
  DWORD put = 99;
  EXPECT_FALSE(ZToolWriteFile(h, data, 32, &put, nullptr));
  EXPECT_EQ(DWORD(ERROR_FILE_TOO_LARGE), GetLastError());
  EXPECT_EQ(0u, put);
  EXPECT_EQ(0u, LogicalSize(h));
  ZToolCloseHandle(h);
  EXPECT_EQ(0u, RawContent(path).size());
}

struct Disposition {
  const char* name;
  DWORD disposition;
  bool opens;
};

class PrefixOnPlainFile : public Session, public testing::WithParamInterface<Disposition> {};

// A prefixed open of a file that is not registered would have to treat plain bytes as cipher text,
// so it is refused unless the disposition discards the content. In the TruncateExisting case the
// unchanged content shows that the refusal comes before the file is touched.
TEST_P(PrefixOnPlainFile, IsRefusedUnlessReplaced) {
  std::wstring path = Path(L"plain.dat");
  WritePlainFile(path, "plain content");
  HANDLE h = Open(Pfx(path), GetParam().disposition);
  if (!GetParam().opens) {
    EXPECT_EQ(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(6022u, GetLastError());
    EXPECT_EQ("plain content", RawContent(path));
    EXPECT_EQ(0, ZToolIsKxEFFileW(path.c_str()));
    return;
  }
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(0u, LogicalSize(h));
  ZToolCloseHandle(h);
  // An empty answer here means the file exists with no content, as a file that is not there would
  // give "<missing>".
  EXPECT_EQ("", RawContent(path));
  EXPECT_EQ(1, ZToolIsKxEFFileW(path.c_str()));
}

const Disposition kDispositions[] = {{"OpenExisting", OPEN_EXISTING, false},
                                     {"TruncateExisting", TRUNCATE_EXISTING, false},
                                     {"OpenAlways", OPEN_ALWAYS, false},
                                     {"CreateAlways", CREATE_ALWAYS, true}};

INSTANTIATE_TEST_SUITE_P(Dispositions, PrefixOnPlainFile, testing::ValuesIn(kDispositions),
                         [](const testing::TestParamInfo<Disposition>& i) { return std::string(i.param.name); });

TEST_F(Session, PlainCreateAlwaysReplacesAnEncryptedFile) {
  std::wstring path = Path(L"swap.bin");
  HANDLE h = MakeEncrypted(path, "secret");
  ZToolCloseHandle(h);
  ASSERT_GE(SlotOf(path), 0);
  // Replacing the file through its bare name has to remove the registration as well. If the record
  // stayed, the plain bytes written next would be decrypted on the following read.
  h = Open(path, CREATE_ALWAYS, GENERIC_WRITE, 0);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(0, ZToolIsKxEFHandle(h));
  EXPECT_TRUE(Write(h, "plain"));
  ZToolCloseHandle(h);
  EXPECT_EQ("plain", RawContent(path));
  EXPECT_EQ(-1, SlotOf(path));
  EXPECT_EQ(0, ZToolIsKxEFFileW(path.c_str()));
}

// The refusals must come with ERROR_ACCESS_DENIED, as the platform gives for a handle opened
// without the right. The last read shows that the refused write left the content written through
// the other handle unchanged.
TEST_F(Session, AccessMaskIsEnforcedOnEncryptedHandles) {
  std::wstring path = Path(L"acl.bin");
  ZToolCloseHandle(MakeEncrypted(path, "data"));
  char buf[8];
  DWORD n = 0;
  HANDLE w = Open(path, OPEN_EXISTING, GENERIC_WRITE);
  ASSERT_NE(INVALID_HANDLE_VALUE, w);
  EXPECT_FALSE(ZToolReadFile(w, buf, 4, &n, nullptr));
  EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_TRUE(Write(w, "DATA"));
  ZToolCloseHandle(w);
  HANDLE r = Open(path, OPEN_EXISTING, GENERIC_READ);
  ASSERT_NE(INVALID_HANDLE_VALUE, r);
  EXPECT_FALSE(ZToolWriteFile(r, "x", 1, &n, nullptr));
  EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_EQ("DATA", ReadFrom(r, 0, 10));
  ZToolCloseHandle(r);
}

// A prefixed create in a stopped copy fails and leaves no file, so content meant to be encrypted
// is not written in plain text instead. A name without the prefix still works and goes to disk as
// it is.
TEST_F(Session, AStoppedCopyRefusesToMakeEncryptedFiles) {
  ASSERT_EQ(1, ZToolCleanup());
  std::wstring path = Path(L"stopped.bin");
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open(Pfx(path), CREATE_ALWAYS));
  EXPECT_EQ(DWORD(ERROR_ENCRYPTION_FAILED), GetLastError());
  EXPECT_FALSE(Exists(path));
  HANDLE h = Open(path, CREATE_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_TRUE(Write(h, "plain"));
  ZToolCloseHandle(h);
  EXPECT_EQ("plain", RawContent(path));
}

// The prefix has five characters and the count includes the terminating NUL, hence 6. With room
// for 5 the answer is 0 and the buffer is not touched.
TEST_F(Session, PrefixBufferNeedsSixBytes) {
  char buf[8];
  std::memset(buf, '#', sizeof(buf));
  EXPECT_EQ(0, ZToolGetKxEFPrefix(buf, 5));
  EXPECT_EQ('#', buf[0]);
  EXPECT_EQ(6, ZToolGetKxEFPrefix(buf, 6));
  EXPECT_STREQ("KxEF\\", buf);
}

TEST_F(Session, FindReportsLogicalSizesAndDeleteUnregisters) {
  ZToolCloseHandle(MakeEncrypted(Path(L"e1.bin"), "0123456789"));
  ZToolCloseHandle(MakeEncrypted(Path(L"e2.bin"), Pattern(300)));
  WritePlainFile(Path(L"p.txt"), "12345");
  // The first two patterns list the whole folder, with and without the prefix; the third matches a
  // single file. Its pass checks that one size and goes on, since the map holds no entry for the
  // other files.
  for (const std::wstring& pattern : {Path(L"*"), Pfx(Path(L"*.*")), Path(L"e2.bin")}) {
    std::map<std::wstring, DWORD> sizes;
    WIN32_FIND_DATAW fd;
    HANDLE f = ZToolFindFirstFileW(pattern.c_str(), &fd);
    ASSERT_NE(INVALID_HANDLE_VALUE, f);
    do {
      sizes[fd.cFileName] = fd.nFileSizeLow;
    } while (ZToolFindNextFileW(f, &fd));
    EXPECT_TRUE(ZToolFindClose(f));
    if (pattern == Path(L"e2.bin")) {
      EXPECT_EQ(300u, sizes[L"e2.bin"]);
      continue;
    }
    EXPECT_EQ(10u, sizes[L"e1.bin"]);
    EXPECT_EQ(300u, sizes[L"e2.bin"]);
    EXPECT_EQ(5u, sizes[L"p.txt"]);
  }
  // The slot has to be looked up before the delete, as SlotOf finds nothing afterwards. The record
  // becomes free and not the end marker because the record of e2.bin still follows it.
  int slot = SlotOf(Path(L"e1.bin"));
  ASSERT_GE(slot, 0);
  EXPECT_TRUE(ZToolDeleteFileW(Pfx(Path(L"e1.bin")).c_str()));
  EXPECT_FALSE(Exists(Path(L"e1.bin")));
  SharedView table("TABLE.0");
  EXPECT_EQ(kStateFree, RecordState(table, uint32_t(slot)));
}

// The slot numbers assume that no other program has files registered in the session. Deleting slot
// 2, the last one, moves the end marker back to it; slot 0 in the middle becomes free; slot 1 is
// by then the last one and takes the marker. The next create reuses slot 0, the free record before
// the marker.
TEST_F(Session, TableRecordsEndMarkerAndFreeSlots) {
  std::wstring a = Path(L"r0.bin"), b = Path(L"r1.bin"), c = Path(L"r2.bin");
  for (auto& p : {a, b, c}) ZToolCloseHandle(MakeEncrypted(p, "x"));
  ASSERT_EQ(0, SlotOf(a));
  ASSERT_EQ(1, SlotOf(b));
  ASSERT_EQ(2, SlotOf(c));
  SharedView table("TABLE.0");
  // The view is held for the rest of the test, so the states are read live from the shared memory
  // after each delete and not from a copy.
  ASSERT_EQ(1024u * 1024u, table.size());
  EXPECT_TRUE(ZToolDeleteFileW(c.c_str()));
  EXPECT_EQ(kStateEnd, RecordState(table, 2));
  EXPECT_TRUE(ZToolDeleteFileW(a.c_str()));
  EXPECT_EQ(kStateFree, RecordState(table, 0));
  // A free record before the end marker is not merged into it.
  EXPECT_TRUE(ZToolDeleteFileW(b.c_str()));
  EXPECT_EQ(kStateEnd, RecordState(table, 1));
  EXPECT_EQ(kStateFree, RecordState(table, 0));
  ZToolCloseHandle(MakeEncrypted(Path(L"reuse.bin"), "y"));
  EXPECT_EQ(0, SlotOf(Path(L"reuse.bin")));
  auto* rec = table.as<FileRecord>();
  EXPECT_EQ(1, rec->inUse);
  EXPECT_EQ(1u, rec->kind);
}

TEST_F(Session, OverlongPathsCannotBeEncrypted) {
  // The "\\?\" marker lifts the platform's own 260-character limit, so the folders can really be
  // made and the refusal must come from the library. When the file name is built, substr(4) drops
  // those four characters because the marker has to stand in front of the prefix.
  std::wstring deep = L"\\\\?\\" + dir_;
  while (deep.size() < 1100) {
    deep += L"\\" + std::wstring(100, L'd');
    CreateDirectoryW(deep.c_str(), nullptr);
  }
  std::wstring file = deep + L"\\f.bin";
  HANDLE h = Open(L"\\\\?\\KxEF\\" + file.substr(4), CREATE_ALWAYS);
  EXPECT_EQ(INVALID_HANDLE_VALUE, h);
  EXPECT_FALSE(Exists(file));
}

// Compares code addresses, so it holds only while the linker places the library's functions
// between the two markers. Functions from several areas of the library are sampled, and one of
// this test's own functions must lie outside the range.
TEST_F(Session, CodeMarkersBracketTheLibrary) {
  auto addr = [](auto f) { return reinterpret_cast<uintptr_t>(f); };
  uintptr_t start = addr(&FoldkeepCodeStart), end = addr(&FoldkeepCodeEnd);
  ASSERT_LT(start, end);
  for (uintptr_t f : {addr(&ZToolReadFile), addr(&ZToolInitialize), addr(&AESEncryptChunk),
                      addr(&FKPLastProcessCleanup), addr(&FKPEventManagerThread)}) {
    EXPECT_LT(start, f);
    EXPECT_LT(f, end);
  }
  EXPECT_FALSE(addr(&RawContent) > start && addr(&RawContent) < end);
}

TEST_F(Session, SuspendNeverFreezesAThreadInsideTheLibrary) {
  HANDLE h = MakeEncrypted(Path(L"busy.bin"), "");
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::atomic<DWORD> tid{0};
  std::thread worker([&] {
    // The id is published by the worker itself, and the main thread waits for a value other than 0
    // before it opens the thread.
    tid = GetCurrentThreadId();
    std::string data = Pattern(300);
    while (!stop) {
      DWORD put;
      OVERLAPPED ov{};
      // The offsets run from 0 to 14700 in steps of 300 and then start again. Records of 300 bytes
      // do not line up with 256-byte blocks, so the worker spends its time in the longer path that
      // also has to keep neighbouring bytes.
      ov.Offset = DWORD((writes % 50) * 300);
      ZToolWriteFile(h, data.data(), 300, &put, &ov);
      ++writes;
    }
  });
  while (!tid) Sleep(1);
  HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, tid);
  ASSERT_NE(nullptr, thread);
  CopyState& c = Copy();
  for (int i = 0; i < 50; ++i) {
    ASSERT_NE(DWORD(-1), ZToolSuspendThreadSafely(thread));
    // While it sleeps, nothing of the library is held by it.
    for (HANDLE m : {c.writeMutex, c.handleMapMutex, c.tableMutex}) {
      // A timeout of 0 makes the wait a pure question: a mutex held by the sleeping thread would
      // answer WAIT_TIMEOUT. Success gives ownership to this thread, so the mutex is released at
      // once or the worker would block after it resumes.
      EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
      ReleaseMutex(m);
    }
    EXPECT_TRUE(TryAcquireSRWLockExclusive(&c.gate));
    ReleaseSRWLockExclusive(&c.gate);
    // Each suspend needs its own resume because the platform counts them; the short sleep lets the
    // worker get back into the library before the next round.
    ResumeThread(thread);
    Sleep(1);
  }
  stop = true;
  worker.join();
  CloseHandle(thread);
  EXPECT_GT(writes.load(), 0);
  ZToolCloseHandle(h);
}

// ---- two copies in one process ---------------------------------------------

TEST_F(Session, HandlesAndPositionsAreSharedBetweenCopies) {
  DllCopy a("fk_copy_a.dll"), b("fk_copy_b.dll");
  ASSERT_TRUE(a.loaded() && b.loaded());
  ASSERT_EQ(1, a->initialize(0));
  ASSERT_EQ(1, b->initialize(0));
  DWORD pid = GetCurrentProcessId();
  EXPECT_TRUE(Registered(pid, Copy().eventTid));
  EXPECT_TRUE(Registered(pid, a->managerThreadId()));
  EXPECT_TRUE(Registered(pid, b->managerThreadId()));
  EXPECT_NE(a->managerThreadId(), b->managerThreadId());

  std::wstring path = Path(L"shared.bin");
  // Opened through A, then used through B and this program's copy. The record of handles and
  // positions has to be shared by the process, since a position kept inside A would be unknown to
  // B.
  HANDLE h = a->createFileW(Pfx(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DWORD n = 0;
  ASSERT_TRUE(a->writeFile(h, "abcdef", 6, &n, nullptr));
  EXPECT_EQ(1, b->isKxEFHandle(h));
  EXPECT_EQ(1, b->isKxEFFileW(path.c_str()));
  char buf[8];
  ASSERT_TRUE(b->readFile(h, buf, 8, &n, nullptr));
  EXPECT_EQ(0u, n);  // B continues where A's write left the position
  LARGE_INTEGER at, size;
  // The seek goes through B and the read through A, so "cd" comes out only if both work on one
  // position.
  at.QuadPart = 2;
  ASSERT_TRUE(b->setFilePointerEx(h, at, nullptr, FILE_BEGIN));
  ASSERT_TRUE(a->readFile(h, buf, 2, &n, nullptr));
  EXPECT_EQ("cd", std::string(buf, n));
  ASSERT_TRUE(b->getFileSizeEx(h, &size));
  EXPECT_EQ(6, size.QuadPart);
  // B closes a handle that A opened, and A must notice: the handle's value may be given out again
  // by the platform for a quite different file.
  EXPECT_TRUE(b->closeHandle(h));
  EXPECT_EQ(0, a->isKxEFHandle(h));
  EXPECT_EQ(1, a->cleanup());
  EXPECT_EQ(1, b->cleanup());
  EXPECT_FALSE(Registered(pid, a->managerThreadId()));
  EXPECT_TRUE(Exists(path));  // this program's copy still runs
}

// Both threads may look for a free process slot at the same moment. Each copy must end up with its
// own entry, so the two manager thread ids are looked up separately after the joins.
TEST_F(Session, CopiesStartingTogetherBothRegister) {
  DllCopy a("fk_copy_a.dll"), b("fk_copy_b.dll");
  ASSERT_TRUE(a.loaded() && b.loaded());
  int ra = 0, rb = 0;
  std::thread ta([&] { ra = a->initialize(0); });
  std::thread tb([&] { rb = b->initialize(0); });
  ta.join();
  tb.join();
  EXPECT_EQ(1, ra);
  EXPECT_EQ(1, rb);
  EXPECT_TRUE(Registered(GetCurrentProcessId(), a->managerThreadId()));
  EXPECT_TRUE(Registered(GetCurrentProcessId(), b->managerThreadId()));
}

TEST_F(Session, TheThousandTwentyFifthHandleOpensASecondPageForEveryCopy) {
  DllCopy a("fk_copy_a.dll"), b("fk_copy_b.dll");
  ASSERT_TRUE(a.loaded() && b.loaded());
  ASSERT_EQ(1, a->initialize(0));
  ASSERT_EQ(1, b->initialize(0));
  std::wstring path = Path(L"many.bin");
  std::vector<HANDLE> handles;
  for (int i = 0; i < 1025; ++i) {
    // The first pass creates the file through the prefix and the other 1024 open it by its bare
    // name. The share modes allow all the handles to be open at once, which is needed to fill the
    // first page of 1024 entries.
    HANDLE h = a->createFileW((i ? path : Pfx(path)).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, i ? OPEN_EXISTING : CREATE_ALWAYS,
                              0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h) << i;
    handles.push_back(h);
  }
  // Pages of the handle map are numbered from 1, and the name carries the process id because
  // handle values mean something only inside one process.
  std::string page2 = "HNDL.MAP." + std::to_string(GetCurrentProcessId()) + ".2";
  EXPECT_TRUE(MappingExists(page2));
  HANDLE last = handles.back();
  DWORD n = 0;
  // Writes through the handle on the second page, then asks the other two copies about it. They
  // did not open it, so they have to find the new page themselves; position 8 is the length of the
  // text.
  ASSERT_TRUE(a->writeFile(last, "page two", 8, &n, nullptr));
  EXPECT_EQ(1, b->isKxEFHandle(last));
  EXPECT_EQ(1, ZToolIsKxEFHandle(last));
  EXPECT_EQ(8u, ZToolSetFilePointer(last, 0, nullptr, FILE_CURRENT));
  for (HANDLE h : handles) EXPECT_TRUE(b->closeHandle(h));
}

// ---- other processes -----------------------------------------------------------

TEST_F(Session, AnotherProcessReadsAndWritesTheSameFiles) {
  std::wstring theirs = Path(L"theirs.bin"), ours = Path(L"ours.bin");
  {
    // The inner scope ends the helper before the file is opened again below. This program's copy
    // keeps running, so the helper is not the last copy and its file remains.
    HeldHelper helper(Pfx(theirs), "from-the-helper");
    ASSERT_TRUE(helper.started());
    EXPECT_NE("from-the-helper", RawContent(theirs).substr(0, 15));
    HANDLE h = Open(theirs, OPEN_EXISTING, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ("from-the-helper", ReadFrom(h, 0, 100));
    ZToolCloseHandle(h);
    EXPECT_EQ(0u, helper.Release());
  }
  // The helper is gone; this process mapped the data map on its create
  // message, so the file still decrypts here.
  HANDLE h = Open(theirs, OPEN_EXISTING, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ("from-the-helper", ReadFrom(h, 0, 100));
  ZToolCloseHandle(h);

  ZToolCloseHandle(MakeEncrypted(ours, "from-the-test"));
  // The opposite direction: the helper process starts afterwards, joins the session and finds the
  // file in the shared table although it got no message about its creation.
  vtest::ProcessResult r = RunHelper({L"read", ours});
  EXPECT_EQ(0u, r.exitCode) << r.err;
  EXPECT_EQ("from-the-test", r.out);
}

TEST_F(Session, ACreateInAnotherProcessIsMappedHereByMessage) {
  DllCopy a("fk_copy_a.dll"), b("fk_copy_b.dll");
  ASSERT_TRUE(a.loaded() && b.loaded());
  ASSERT_EQ(1, a->initialize(0));
  ASSERT_EQ(1, b->initialize(0));
  std::wstring path = Path(L"remote.bin");
  HeldHelper helper(Pfx(path), "remote");
  ASSERT_TRUE(helper.started());
  int slot = SlotOf(path);
  ASSERT_GE(slot, 0);
  // Nothing here has opened the file: the entry of this process's index comes
  // from the create message the helper's manager forwarded to every copy.
  SharedView index("DMAP.INDEX.0." + std::to_string(GetCurrentProcessId()));
  ASSERT_NE(nullptr, index.get());
  const IndexEntry* e = index.as<IndexEntry>() + slot;
  // The message is served on manager threads at a time of their own, so the entry is polled for up
  // to 5 seconds, 500 times 10 ms. Both fields are awaited because the mapping may be entered
  // before the view.
  for (int i = 0; i < 500 && !(e->mapping && e->view); ++i) Sleep(10);
  EXPECT_NE(0u, e->mapping);
  EXPECT_NE(0u, e->view);
  EXPECT_EQ(0u, e->kind);  // made on a manager message
  EXPECT_EQ(0u, helper.Release());
  HANDLE h = Open(path, OPEN_EXISTING, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ("remote", ReadFrom(h, 0, 100));
  ZToolCloseHandle(h);
}

// Takes one small file through each kind of crossing. The assertions build on one another: the
// move uses the file that was copied first, and the destroy uses the result of the move.
TEST_F(Session, CopyMoveAndDestroyCrossThePlainEncryptedLine) {
  std::wstring enc = Path(L"enc.bin"), plain = Path(L"plain.txt");
  ZToolCloseHandle(MakeEncrypted(enc, "secret text"));
  WritePlainFile(plain, "open text");
  // Encrypted source into a plain destination: decrypted.
  ASSERT_TRUE(ZToolCopyFileW(enc.c_str(), Path(L"out.txt").c_str(), TRUE));
  EXPECT_EQ("secret text", RawContent(Path(L"out.txt")));
  // Prefixed destination: an encrypted copy.
  ASSERT_TRUE(ZToolCopyFileW(plain.c_str(), Pfx(Path(L"copy.bin")).c_str(), TRUE));
  EXPECT_EQ(256u, RawContent(Path(L"copy.bin")).size());
  EXPECT_EQ(1, ZToolIsKxEFFileW(Path(L"copy.bin").c_str()));
  // Encrypted to encrypted moves the cipher text and keeps the registration.
  ASSERT_TRUE(ZToolMoveFileW(enc.c_str(), Pfx(Path(L"moved.bin")).c_str()));
  EXPECT_FALSE(Exists(enc));
  HANDLE h = Open(Path(L"moved.bin"), OPEN_EXISTING, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ("secret text", ReadFrom(h, 0, 100));
  ZToolCloseHandle(h);
  // Destroy: -1 when it cannot open, else the delete's result; the record goes.
  EXPECT_EQ(-1, ZToolDestroyFileA(Narrow(Path(L"none.bin")).c_str()));
  EXPECT_EQ(1, ZToolDestroyFileW(Path(L"moved.bin").c_str()));
  EXPECT_FALSE(Exists(Path(L"moved.bin")));
  EXPECT_EQ(-1, SlotOf(Path(L"moved.bin")));
}

// This program's copy stops while the helper's still runs, so both files stay. The helper then is
// the last copy and deletes them both, including the one registered by this process. After that no
// process holds the shared mappings and their names are gone.
TEST_F(Session, OnlyTheLastCopyDeletesRegisteredFiles) {
  std::wstring mine = Path(L"mine.bin"), theirs = Path(L"theirs.bin");
  ZToolCloseHandle(MakeEncrypted(mine, "mine"));
  HeldHelper helper(Pfx(theirs), "theirs");
  ASSERT_TRUE(helper.started());
  EXPECT_EQ(1, ZToolCleanup());
  EXPECT_TRUE(Exists(mine));
  EXPECT_TRUE(Exists(theirs));
  EXPECT_EQ(0u, helper.Release());
  EXPECT_FALSE(Exists(mine));
  EXPECT_FALSE(Exists(theirs));
  EXPECT_FALSE(MappingExists("PROCESS"));
  EXPECT_FALSE(MappingExists("TABLE.0"));
}

TEST_F(Session, ConcurrentWritersInTwoProcessesLoseNothing) {
  const int kRecords = 400;
  std::wstring path = Path(L"stress.bin");
  HANDLE h = MakeEncrypted(path, "");
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  // The file gets its full length of 102400 bytes before the helpers start, so they write into
  // existing blocks. One takes the even records and the other the odd ones, each record being
  // exactly one block, and no block has two writers.
  Seek(h, kRecords * 256);
  ASSERT_TRUE(ZToolSetEndOfFile(h));
  std::string exe = vtest::QuoteArgument(HelperPath()) + " stress " + vtest::QuoteArgument(Narrow(path));
  HANDLE p[2] = {StartProcess(exe + " 0 200 2"), StartProcess(exe + " 1 200 2")};
  ASSERT_TRUE(p[0] && p[1]);
  WaitForMultipleObjects(2, p, TRUE, 300000);
  for (HANDLE proc : p) {
    // Starting from 1 makes the check fail if the exit code cannot be fetched. The helper answers
    // 30 when it cannot open the file and 31 when a seek or write fails.
    DWORD code = 1;
    GetExitCodeProcess(proc, &code);
    EXPECT_EQ(0u, code);
    CloseHandle(proc);
  }
  EXPECT_EQ(uint64_t(kRecords) * 256, LogicalSize(h));
  std::string all = ReadFrom(h, 0, kRecords * 256);
  ASSERT_EQ(size_t(kRecords) * 256, all.size());
  int bad = 0;
  for (int k = 0; k < kRecords; ++k)
    for (int j = 0; j < 256; ++j)
      if (uint8_t(all[size_t(k) * 256 + j]) != uint8_t(k * 7 + j)) {
        // Counts damaged records, not bytes, and leaves the record at its first wrong byte. The
        // expected value k * 7 + j is the formula the helper fills its records with, so the two
        // have to be changed together.
        ++bad;
        break;
      }
  EXPECT_EQ(0, bad);
  ZToolCloseHandle(h);
}

// Records of 100 bytes straddle the 256-byte blocks, and the file starts
// empty, so both writers read back blocks the other one writes and both move
// the logical end.
TEST_F(Session, ConcurrentUnalignedWritersInTwoProcessesLoseNothing) {
  // Block 0 holds records 0, 1 and the first 56 bytes of record 2, so both writers change it. A
  // writer that decrypts the block, patches it and writes it back without a lock against the other
  // process would undo the other's bytes. The 20 runs give such a race more chances to show.
  const int kRecords = 400, kSize = 100, kRuns = 20;
  for (int run = 0; run < kRuns; ++run) {
    std::wstring path = Path(L"unaligned" + std::to_wstring(run) + L".bin");
    HANDLE h = MakeEncrypted(path, "");
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    std::string exe = vtest::QuoteArgument(HelperPath()) + " stress " + vtest::QuoteArgument(Narrow(path));
    HANDLE p[2] = {StartProcess(exe + " 0 200 2 100"), StartProcess(exe + " 1 200 2 100")};
    ASSERT_TRUE(p[0] && p[1]);
    WaitForMultipleObjects(2, p, TRUE, 300000);
    for (HANDLE proc : p) {
      DWORD code = 1;
      GetExitCodeProcess(proc, &code);
      EXPECT_EQ(0u, code) << "run " << run;
      CloseHandle(proc);
    }
    // The end has to be the furthest write of either process, 40000 bytes. If a writer stored its
    // own idea of the end over a larger one, the file would come out short.
    EXPECT_EQ(uint64_t(kRecords) * kSize, LogicalSize(h)) << "run " << run;
    std::string all = ReadFrom(h, 0, kRecords * kSize);
    ASSERT_EQ(size_t(kRecords) * kSize, all.size());
    int lost = 0;
    for (int k = 0; k < kRecords; ++k)
      for (int j = 0; j < kSize; ++j)
        if (uint8_t(all[size_t(k) * kSize + j]) != uint8_t(k * 7 + j)) {
          ++lost;
          break;
        }
    EXPECT_EQ(0, lost) << "run " << run;
    ZToolCloseHandle(h);
    ZToolDeleteFileW(path.c_str());
  }
}

// Waits until this copy's manager has served everything queued for it.
bool ManagerDrained() {
  // The queue's name carries the process and the manager's thread id, so this is the queue of this
  // program's copy and not of a DLL copy. An entry is open while its code is neither the end
  // marker nor kServed; the wait lasts up to 10 seconds and false means it did not drain.
  SharedView queue("FILE.EVENT.MAP." + std::to_string(GetCurrentProcessId()) + "." +
                   std::to_string(Copy().eventTid));
  if (!queue.get()) return false;
  auto* q = queue.as<QueueEntry>();
  for (int tries = 0; tries < 1000; ++tries) {
    bool pending = false;
    for (uint32_t i = 0; i < kQueueEntries && q[i].code != FILENOMESSAGE; ++i)
      if (q[i].code != kServed) pending = true;
    if (!pending) return true;
    Sleep(10);
  }
  return false;
}

// Another process deletes the file while a thread here keeps reading it: the
// view of its data map must stay until the last handle here closes.
TEST_F(Session, AReaderSurvivesAnotherProcessDeletingTheFile) {
  const std::string content = Pattern(64 * 1024, 3);
  for (int round = 0; round < 10; ++round) {
    std::wstring path = Path(L"doomed" + std::to_wstring(round) + L".bin");
    // FILE_SHARE_DELETE lets the helper delete the file while this handle is open; without it the
    // platform would refuse the delete and the test would have nothing to show.
    HANDLE h = Open(Pfx(path), CREATE_ALWAYS, GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    ASSERT_TRUE(Write(h, content));
    int slot = SlotOf(path);
    ASSERT_GE(slot, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, bad{0};
    std::thread reader([&] {
      for (uint32_t i = 0; !stop.load(); ++i) {
        // The offset stays below 65536 - 1000 = 64536, so a read of 1000 bytes fits before the end
        // at any step. The offset travels in the OVERLAPPED, which leaves the handle's position to
        // the main thread.
        uint32_t at = (i * 4099u) % (64 * 1024 - 1000);
        OVERLAPPED ov{};
        ov.Offset = at;
        char buf[1000];
        DWORD got = 0;
        if (!ZToolReadFile(h, buf, sizeof(buf), &got, &ov) || got != sizeof(buf) ||
            std::memcmp(buf, content.data() + at, sizeof(buf)) != 0)
          ++bad;
        ++reads;
      }
    });
    vtest::ProcessResult r = RunHelper({L"delete", Pfx(path)});
    EXPECT_EQ(0u, r.exitCode) << r.err;
    // Waits for the delete message to be served in this process, because the checks of the record
    // and the view below would otherwise look at the state before it.
    EXPECT_TRUE(ManagerDrained());
    // The delete message has been served here: the record is gone, the view
    // stays for the open handle, and reads go on.
    EXPECT_EQ(-1, SlotOf(path));
    EXPECT_TRUE(IndexHasMapping(uint32_t(slot)));
    // A new file does not take the slot (and re-key its data map) while the
    // old file is still read through it.
    std::wstring newcomer = Path(L"newcomer" + std::to_wstring(round) + L".bin");
    HANDLE other = MakeEncrypted(newcomer, "newcomer");
    ASSERT_NE(INVALID_HANDLE_VALUE, other);
    EXPECT_NE(slot, SlotOf(newcomer));
    EXPECT_TRUE(ZToolCloseHandle(other));
    // Asks for 50 further reads after the new file was made, so the reader has surely worked
    // beside it. A first bad read ends the wait early and is reported below.
    int before = reads.load();
    while (reads.load() < before + 50 && bad.load() == 0) Sleep(1);
    stop = true;
    reader.join();
    EXPECT_EQ(0, bad.load()) << "round " << round;
    EXPECT_EQ(content.substr(0, 100), ReadFrom(h, 0, 100)) << "round " << round;
    EXPECT_TRUE(ZToolCloseHandle(h));
    // The slot's view is tied to the open handle: present at the check above, gone after this
    // close. Until then the slot cannot be given to another file.
    EXPECT_FALSE(IndexHasMapping(uint32_t(slot))) << "released at the last close";
    EXPECT_TRUE(ZToolDeleteFileW(newcomer.c_str()));
  }
}

TEST_F(Session, AStaleProcessSlotIsReused) {
  HeldHelper helper;
  ASSERT_TRUE(helper.started());
  DWORD pid = helper.pid();
  std::vector<ProcessSlot> before = ProcessSlots();
  // The size of the table stands for "not found", so the assertion after the loop fails if the
  // helper has no slot. The index is valid after the kill too, as killing does not move slots.
  size_t index = before.size();
  for (size_t i = 0; i < before.size(); ++i)
    if (before[i].pid == pid) index = i;
  ASSERT_LT(index, before.size());
  helper.Kill();  // no clean-up: its slot stays behind
  // The dead process still owns its slot at this point. This is checked before the new copy
  // starts, which would be the one to take the slot over.
  ASSERT_EQ(pid, ProcessSlots()[index].pid);
  DllCopy a("fk_copy_a.dll");
  ASSERT_TRUE(a.loaded());
  ASSERT_EQ(1, a->initialize(0));
  std::vector<ProcessSlot> after = ProcessSlots();
  ASSERT_LT(index, after.size());
  // Runtimes of other tests may start at the same moment and take the stale
  // slot first; either way it no longer names the dead process, and this
  // copy sits in a slot of the table.
  EXPECT_NE(pid, after[index].pid);
  // OpenProcess with a dead process's id fails once the process is gone, so getting a handle shows
  // that the slot now names a running process.
  HANDLE holder = OpenProcess(SYNCHRONIZE, FALSE, after[index].pid);
  EXPECT_NE(holder, nullptr) << "the slot went to a live process";
  if (holder) CloseHandle(holder);
  bool mine = false;
  for (const ProcessSlot& s : after)
    if (s.pid == GetCurrentProcessId() && s.managerTid == a->managerThreadId()) mine = true;
  EXPECT_TRUE(mine);
}

TEST_F(Session, TheThousandTwentyFifthFileSwitchesEveryCopyToTheNextGeneration) {
  DllCopy a("fk_copy_a.dll");
  ASSERT_TRUE(a.loaded());
  ASSERT_EQ(1, a->initialize(0));
  HeldHelper helper;
  ASSERT_TRUE(helper.started());
  // CREATE_NEW makes sure each name is really new. The empty files fill slots 0 to 1023, the whole
  // of the first table, so the next file cannot be registered without a larger one.
  for (int i = 0; i < 1024; ++i) {
    HANDLE h = Open(Pfx(Path(L"g" + std::to_wstring(i))), CREATE_NEW);
    ASSERT_NE(INVALID_HANDLE_VALUE, h) << i;
    ZToolCloseHandle(h);
  }
  EXPECT_FALSE(MappingExists("TABLE.1"));
  std::wstring last = Path(L"g1024");
  ZToolCloseHandle(MakeEncrypted(last, "generation one"));
  // No waiting is done before these checks: when the create returns, the switch must be complete
  // in this copy, the DLL's copy and the helper's.
  EXPECT_EQ(1u, Copy().generation);
  EXPECT_EQ(1u, a->generation());
  SharedView table("TABLE.1");
  ASSERT_NE(nullptr, table.get());
  EXPECT_EQ(2048u * kRecordSize, table.size());
  // The first file beyond the old table gets slot 1024 in the new one, which means the earlier
  // records were taken over under their old numbers. The new table has room for 2048.
  EXPECT_EQ(1024, SlotOf(last, 1));
  // Every copy, the helper's in its own process too, let go of generation 0.
  HANDLE old = OpenFileMappingA(FILE_MAP_READ, FALSE, "Local\\TALVORIN.FKP.KxEF.TABLE.0");
  // The name is opened directly to get at the error code: ERROR_FILE_NOT_FOUND says that no
  // process holds the old table, while another error would only say that this open failed.
  EXPECT_EQ(nullptr, old);
  EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ(1, a->isKxEFFileW(last.c_str()));
  EXPECT_EQ(1, a->isKxEFFileW(Path(L"g5").c_str()));
  // A process that starts now joins generation 1.
  vtest::ProcessResult r = RunHelper({L"read", last});
  EXPECT_EQ("generation one", r.out);
  EXPECT_EQ(0u, helper.Release());
}

// ---- the off-switch -------------------------------------------------------------

struct OffSwitch {
  const char* name;
  const char* helper;
  DWORD disable;
  bool encrypted;
};

class OffSwitchTest : public Session, public testing::WithParamInterface<OffSwitch> {
 protected:
  // The value lies in a place that all later library starts read, so it has to go even when the
  // test fails or is skipped. It is removed before the base class stops the library.
  void TearDown() override {
    RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, "Software\\Talvorin\\Foldkeep", "disable");
    Session::TearDown();
  }
};

TEST_P(OffSwitchTest, DisablesTheLayerOnServerEditionsOnly) {
  // Wine gives the second helper a server product type through its
  // per-program settings.
  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER,
                                           "Software\\Wine\\AppDefaults\\fk_server_helper.exe", 0,
                                           nullptr, 0, KEY_WRITE, nullptr, &key, nullptr));
  // The size of 8 counts the seven characters of the string and its NUL, as the registry expects
  // for REG_SZ. The key is named after the program file, so only the second helper is affected.
  RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>("win2008"), 8);
  RegCloseKey(key);
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Talvorin\\Foldkeep", 0,
                                           nullptr, 0, KEY_WRITE, nullptr, &key, nullptr));
  DWORD v = GetParam().disable;
  RegSetValueExA(key, "disable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
  RegCloseKey(key);

  vtest::ProcessResult ed = RunHelper({L"edition"}, GetParam().helper);
  std::wstring path = Path(L"switch.txt");
  vtest::ProcessResult r = RunHelper({L"write", Pfx(path), L"plaintext"}, GetParam().helper);
  ASSERT_EQ(0u, r.exitCode) << r.err;
  // The helper is asked for its own edition first. If the setting did not take effect the server
  // cases would be run on a workstation and prove nothing, so they are skipped.
  if (std::string(GetParam().helper) == "fk_server_helper.exe" && ed.out != "server")
    GTEST_SKIP() << "Wine gave this program product type " << ed.out;
  ASSERT_TRUE(Exists(path));
  if (GetParam().encrypted) {
    EXPECT_EQ(256u, RawContent(path).size());
  } else {
    // With the layer off the prefix is still removed from the name, but the content goes to disk
    // as it is.
    EXPECT_EQ("plaintext", RawContent(path));
  }
}

const OffSwitch kSwitches[] = {
    {"WorkstationStaysOn", "fk_helper.exe", 1, true},
    {"ServerTurnsOff", "fk_server_helper.exe", 1, false},
    {"ServerWithOtherValueStaysOn", "fk_server_helper.exe", 2, true},
};

INSTANTIATE_TEST_SUITE_P(Editions, OffSwitchTest, testing::ValuesIn(kSwitches),
                         [](const testing::TestParamInfo<OffSwitch>& i) { return std::string(i.param.name); });

}  // namespace

// ---- overlapped requests --------------------------------------------------------

namespace {

// Status codes as the platform keeps them in OVERLAPPED.Internal. The first marks a request that
// is still under way; the code that waits for results looks at that field.
constexpr DWORD kStatusPending = 0x103, kStatusCancelled = 0xC0000120;

// Makes the block transfers of overlapped requests pend until the test lets
// them complete, as the platform does when a disk is slow: the transfer is
// then done for real and the request's OVERLAPPED reports it.
struct PendingSeam {
  // The pointers are borrowed: buffer and ov belong to the library's request and must stay valid
  // until the seam completes the transfer.
  struct Transfer {
    HANDLE file;
    void* buffer;
    DWORD bytes;
    LPOVERLAPPED ov;
    bool write;
  };
  // The replacement functions are lambdas without captures, as they have to convert to plain
  // function pointers, so they reach the seam through this static. One seam can therefore be
  // active at a time.
  static PendingSeam* active;
  std::vector<Transfer> held;
  std::mutex lock;
  // A member initialiser runs before the constructor's body, so this keeps the real calls before
  // any of them is replaced. The destructor puts them back first and clears active second; the
  // other way round, a manager thread could still enter a replacement and find a null pointer.
  PlatformCalls saved = Platform();

  PendingSeam() {
    active = this;
    Platform().readFile = [](HANDLE h, LPVOID b, DWORD n, LPDWORD got, LPOVERLAPPED ov) __attribute__((stdcall)) -> BOOL {
      return active->Hold(h, b, n, got, ov, false);
    };
    Platform().writeFile = [](HANDLE h, LPCVOID b, DWORD n, LPDWORD put, LPOVERLAPPED ov) __attribute__((stdcall)) -> BOOL {
      return active->Hold(h, const_cast<LPVOID>(b), n, put, ov, true);
    };
    Platform().cancelIo = [](HANDLE h) __attribute__((stdcall)) -> BOOL {
      active->CompleteAll(kStatusCancelled, h);
      return TRUE;
    };
  }
  ~PendingSeam() {
    Platform() = saved;
    active = nullptr;
  }
  // Only the transfers of request nodes pend; the library's own read-backs
  // go through.
  static bool IsRequest(const OVERLAPPED* ov) {
    CopyState& c = Copy();
    // The manager thread unlinks nodes from this list, so it is walked under its mutex. A transfer
    // is recognised by the address of the node's own OVERLAPPED, which means the library must link
    // a node before it issues the transfer or the seam would let it through.
    WaitForSingleObject(c.asyncListMutex, INFINITE);
    bool found = false;
    for (AsyncNode* n = c.asyncPending; n && !found; n = n->next) found = &n->ov == ov;
    ReleaseMutex(c.asyncListMutex);
    return found;
  }
  BOOL Hold(HANDLE h, LPVOID b, DWORD n, LPDWORD done, LPOVERLAPPED ov, bool write) {
    // The list is searched before the seam's own lock is taken. Holding that lock while waiting
    // for asyncListMutex could deadlock with a thread that owns the mutex and enters the seam's
    // cancel call.
    if (!ov || !IsRequest(ov))
      return write ? saved.writeFile(h, b, n, done, ov) : saved.readFile(h, b, n, done, ov);
    std::lock_guard<std::mutex> g(lock);
    held.push_back({h, b, n, ov, write});
    // Imitates a pending platform call in full: status pending, count 0, FALSE and
    // ERROR_IO_PENDING. The event is left alone, as it is signalled only on completion.
    ov->Internal = kStatusPending;
    if (done) *done = 0;
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return held.size();
  }
  void Complete(size_t i) {
    Transfer t;
    {
      std::lock_guard<std::mutex> g(lock);
      // The entry is copied so that the real transfer runs without the lock and the vector may
      // grow meanwhile. Entries are not removed when they complete, so the index is simply the
      // order of issue, counted from 0.
      t = held[i];
    }
    // The real transfer uses an OVERLAPPED and event of its own, so the request's fields change
    // only below, at the moment the test decides. On a handle opened for overlapped use even this
    // call may pend, and it is then waited for.
    OVERLAPPED own{};
    own.Offset = t.ov->Offset;
    own.OffsetHigh = t.ov->OffsetHigh;
    own.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    BOOL ok = t.write ? WriteFile(t.file, t.buffer, t.bytes, &n, &own)
                      : ReadFile(t.file, t.buffer, t.bytes, &n, &own);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(t.file, &own, &n, TRUE);
    CloseHandle(own.hEvent);
    // The count is stored before the status and the event comes last. A waiter treats the request
    // as done once the status is no longer pending and must then find the count in place.
    t.ov->InternalHigh = n;
    t.ov->Internal = ok ? 0 : 0xC0000185;  // STATUS_IO_DEVICE_ERROR
    SetEvent(t.ov->hEvent);
  }
  // What the platform does to requests a cancel or a close ends.
  void CompleteAll(DWORD status, HANDLE file = nullptr) {
    // With no file given the requests of all handles end. Transfers that were completed before are
    // recognised by their status and skipped, so their result is not overwritten. No data is
    // moved, so a held write that ends here has not reached the file.
    std::lock_guard<std::mutex> g(lock);
    for (Transfer& t : held) {
      if ((file && t.file != file) || t.ov->Internal != kStatusPending) continue;
      t.ov->InternalHigh = 0;
      t.ov->Internal = status;
      SetEvent(t.ov->hEvent);
    }
  }
};
PendingSeam* PendingSeam::active = nullptr;

// A caller's side of a request: offset split into two halves, buffer and event. The object must
// outlive the request, because the library and its manager use all three until completion. Writes
// pass a size of 0, as they bring their own data.
struct Request {
  OVERLAPPED ov{};
  std::string buffer;
  Request(uint64_t at, size_t size) : buffer(size, '\0') {
    ov.Offset = DWORD(at);
    ov.OffsetHigh = DWORD(at >> 32);
    ov.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);  // set: the call must reset it
  }
  ~Request() { CloseHandle(ov.hEvent); }
  bool Signalled(DWORD ms = 0) const { return WaitForSingleObject(ov.hEvent, ms) == WAIT_OBJECT_0; }
};

// Every node freed by the manager.
bool NodesDrained() {
  // Waits up to 5 seconds for both counts to reach 0. A node leaves the pending list before it is
  // released, so looking at the pending count alone could pass while nodes are still waiting to be
  // freed.
  for (int i = 0; i < 1000; ++i) {
    uint32_t pending, freed;
    CountAsyncNodes(&pending, &freed);
    if (pending == 0 && freed == 0) return true;
    Sleep(5);
  }
  return false;
}

// Ends a request the way a caller would: through the library's result call
// when the issuing call answered ERROR_IO_PENDING.
BOOL Finish(HANDLE h, Request& r, BOOL issued, DWORD issueError, DWORD* bytes) {
  // The error of the issuing call is handed in because calls made since may have replaced the
  // thread's last error. When the request finished at once, its byte count is already in the
  // caller's variable and is left there.
  if (issued) return TRUE;
  if (issueError != ERROR_IO_PENDING) return FALSE;
  return ZToolGetOverlappedResult(h, &r.ov, bytes, TRUE);
}

}  // namespace

struct OverlappedCase {
  const char* name;
  bool pending;        // the seam holds the transfers
  DWORD handleFlags;   // FILE_FLAG_OVERLAPPED or not
};

class OverlappedRoundTrip : public Session, public testing::WithParamInterface<OverlappedCase> {};

TEST_P(OverlappedRoundTrip, WritesAndReadsThePlainContent) {
  const OverlappedCase& oc = GetParam();
  std::wstring path = Path(L"ov.bin");
  // The write covers 1500 to 2499 of a file of 2000 bytes. It starts inside the block from 1280 to
  // 1535, whose first 220 bytes have to survive, replaces the last 500 bytes and adds 500 more.
  const std::string before = Pattern(2000, 5), data = Pattern(1000, 11);
  ZToolCloseHandle(MakeEncrypted(path, before));
  HANDLE h = ZToolCreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | oc.handleFlags, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  // The seam goes in after the file was created and opened, so only the requests under test can
  // pend.
  std::unique_ptr<PendingSeam> seam(oc.pending ? new PendingSeam : nullptr);
  DWORD issuer = GetCurrentThreadId();

  // An unaligned write that keeps the bytes around it and extends the file.
  Request w(1500, 0);
  DWORD bytes = 0;
  BOOL issued = ZToolWriteFile(h, data.data(), DWORD(data.size()), &bytes, &w.ov);
  // Taken right after the call, since the checks in between change the last error and Finish needs
  // the original one.
  DWORD issueError = GetLastError();
  if (oc.pending) {
    ASSERT_FALSE(issued);
    ASSERT_EQ(DWORD(ERROR_IO_PENDING), GetLastError());
    EXPECT_FALSE(w.Signalled()) << "reset by the call, set only on completion";
    DWORD incomplete = 1;
    EXPECT_FALSE(ZToolGetOverlappedResult(h, &w.ov, &incomplete, FALSE));
    EXPECT_EQ(DWORD(ERROR_IO_INCOMPLETE), GetLastError());
    EXPECT_EQ(2000u, LogicalSize(h)) << "the size moves when the write completes";
    seam->Complete(0);
    EXPECT_TRUE(w.Signalled(10000)) << "the manager sets the caller's event";
  }
  ASSERT_TRUE(Finish(h, w, issued, issueError, &bytes));
  EXPECT_EQ(1000u, bytes);
  EXPECT_EQ(2500u, LogicalSize(h));
  EXPECT_TRUE(w.Signalled(10000));

  Request r(100, 3000);
  bytes = 0;
  issued = ZToolReadFile(h, &r.buffer[0], 3000, &bytes, &r.ov);
  issueError = GetLastError();
  if (oc.pending) {
    ASSERT_FALSE(issued);
    ASSERT_EQ(DWORD(ERROR_IO_PENDING), GetLastError());
    EXPECT_FALSE(r.Signalled());
    // Index 0 is the completed write and index 1 this read. It is completed from another thread,
    // as a transfer may end on a thread that has nothing to do with the issuer.
    ASSERT_EQ(2u, seam->Count());
    std::thread completer([&] { seam->Complete(1); });
    completer.join();
  }
  ASSERT_TRUE(Finish(h, r, issued, issueError, &bytes)) << GetLastError();
  EXPECT_EQ(2400u, bytes) << "clipped to the logical end";
  std::string expect = before.substr(0, 1500) + data;
  EXPECT_EQ(expect.substr(100), r.buffer.substr(0, bytes));
  EXPECT_TRUE(r.Signalled(10000));
  EXPECT_EQ(issuer, GetCurrentThreadId());

  // Overlapped requests leave the handle's own position alone.
  EXPECT_EQ(0u, ZToolSetFilePointer(h, 0, nullptr, FILE_CURRENT));
  // Exactly at the logical end an overlapped read fails with ERROR_HANDLE_EOF, whereas a read at
  // the handle's position succeeds there with 0 bytes.
  Request eof(2500, 10);
  EXPECT_FALSE(ZToolReadFile(h, &eof.buffer[0], 10, &bytes, &eof.ov));
  EXPECT_EQ(DWORD(ERROR_HANDLE_EOF), GetLastError());
  seam.reset();
  EXPECT_TRUE(ZToolCloseHandle(h));
  EXPECT_TRUE(NodesDrained());
  std::string raw = RawContent(path);
  // 2500 bytes need ten blocks of 256. The helper then reads the file as another process would,
  // which shows that the size and the cipher text on disk agree.
  EXPECT_EQ(2560u, raw.size());
  EXPECT_EQ(std::string::npos, raw.find(data.substr(0, 32)));
  vtest::ProcessResult other = RunHelper({L"read", path});
  EXPECT_EQ(expect, other.out);
}

const OverlappedCase kOverlappedCases[] = {
    {"immediate", false, 0},
    {"immediate_overlapped_handle", false, FILE_FLAG_OVERLAPPED},
    {"pending", true, 0},
    {"pending_overlapped_handle", true, FILE_FLAG_OVERLAPPED},
};
INSTANTIATE_TEST_SUITE_P(Paths, OverlappedRoundTrip, testing::ValuesIn(kOverlappedCases),
                         [](const testing::TestParamInfo<OverlappedCase>& i) { return std::string(i.param.name); });

TEST_F(Session, CancelAndCloseEndPendingRequestsWithoutANode) {
  std::wstring path = Path(L"cancel.bin");
  ZToolCloseHandle(MakeEncrypted(path, Pattern(4096)));
  for (int round = 0; round < 20; ++round) {
    HANDLE h = ZToolCreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    PendingSeam seam;
    Request a(0, 100), b(512, 100);
    // One read and one write stay pending on the handle, which makes two nodes. The write aims at
    // offset 512, inside the range that is compared at the end.
    ASSERT_FALSE(ZToolReadFile(h, &a.buffer[0], 100, nullptr, &a.ov));
    ASSERT_FALSE(ZToolWriteFile(h, "x", 1, nullptr, &b.ov));
    uint32_t pending, freed;
    CountAsyncNodes(&pending, &freed);
    EXPECT_EQ(2u, pending);
    // Even rounds cancel the requests and ask for the result before closing. Odd rounds close the
    // handle with both requests pending, and the seam then ends them as the platform does on a
    // close.
    if (round % 2 == 0) {
      ASSERT_TRUE(ZToolCancelIOTxt(h));
      DWORD bytes = 7;
      EXPECT_FALSE(ZToolGetOverlappedResult(h, &a.ov, &bytes, TRUE));
      EXPECT_EQ(DWORD(ERROR_OPERATION_ABORTED), GetLastError());
      EXPECT_TRUE(ZToolCloseHandle(h));
    } else {
      EXPECT_TRUE(ZToolCloseHandle(h));
      seam.CompleteAll(kStatusCancelled);
    }
    // Neither waiter is left hanging.
    EXPECT_TRUE(a.Signalled(10000));
    EXPECT_TRUE(b.Signalled(10000));
    // The requests go out of scope at the end of the round, so the manager has to be finished with
    // their events and buffers by now.
    EXPECT_TRUE(NodesDrained()) << "round " << round;
  }
  HANDLE h = Open(path, OPEN_EXISTING);
  EXPECT_EQ(Pattern(4096).substr(0, 600), ReadFrom(h, 0, 600)) << "the held write never happened";
  ZToolCloseHandle(h);
}

TEST_F(Session, TheSixtyThirdPendingRequestIsRefusedNotLost) {
  std::wstring path = Path(L"many.bin");
  const std::string content = Pattern(64 * 256, 9);
  ZToolCloseHandle(MakeEncrypted(path, content));
  HANDLE h = ZToolCreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  PendingSeam seam;
  std::vector<std::unique_ptr<Request>> reqs;
  // Each request reads 200 bytes from offset 7 of its own block. It ends at 207 of 256 and so
  // needs one transfer of one block, which is why the count of held transfers equals the count of
  // requests.
  for (int i = 0; i < 62; ++i) {
    reqs.emplace_back(new Request(uint64_t(i) * 256 + 7, 200));
    ASSERT_FALSE(ZToolReadFile(h, &reqs.back()->buffer[0], 200, nullptr, &reqs.back()->ov));
    ASSERT_EQ(DWORD(ERROR_IO_PENDING), GetLastError()) << i;
  }
  Request extra(63 * 256, 10);
  EXPECT_FALSE(ZToolReadFile(h, &extra.buffer[0], 10, nullptr, &extra.ov));
  // The request over the limit is refused at the call itself with an error of its own, not
  // accepted and forgotten. The 62 that are already out are unaffected.
  EXPECT_EQ(DWORD(ERROR_NOT_ENOUGH_QUOTA), GetLastError());
  EXPECT_EQ(62u, seam.Count()) << "nothing issued for the refused request";
  // Completed in reverse order, each event is set by the manager.
  for (int i = 61; i >= 0; --i) seam.Complete(size_t(i));
  for (int i = 0; i < 62; ++i) {
    EXPECT_TRUE(reqs[i]->Signalled(10000)) << i;
    DWORD bytes = 0;
    // FALSE means no waiting: once the event is set the result has to be complete, with the plain
    // bytes already in the caller's buffer. The transfers ended in reverse order, so this also
    // shows that results are not mixed up.
    ASSERT_TRUE(ZToolGetOverlappedResult(h, &reqs[i]->ov, &bytes, FALSE)) << i;
    EXPECT_EQ(200u, bytes);
    EXPECT_EQ(content.substr(size_t(i) * 256 + 7, 200), reqs[i]->buffer) << i;
  }
  // With the places free again, the next request goes out.
  EXPECT_FALSE(ZToolReadFile(h, &extra.buffer[0], 10, nullptr, &extra.ov));
  EXPECT_EQ(DWORD(ERROR_IO_PENDING), GetLastError());
  // The seam keeps completed transfers in its list, so the request issued after the first 62 has
  // index 62.
  seam.Complete(62);
  DWORD bytes = 0;
  EXPECT_TRUE(ZToolGetOverlappedResult(h, &extra.ov, &bytes, TRUE));
  EXPECT_EQ(content.substr(63 * 256, 10), extra.buffer);
  EXPECT_TRUE(ZToolCloseHandle(h));
  EXPECT_TRUE(NodesDrained());
}

TEST_F(Session, CleanupWithARequestPendingEndsAndReleasesTheWaiter) {
  std::wstring path = Path(L"late.bin");
  ZToolCloseHandle(MakeEncrypted(path, Pattern(1000)));
  HANDLE h = ZToolCreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  PendingSeam seam;
  Request r(0, 100);
  ASSERT_FALSE(ZToolReadFile(h, &r.buffer[0], 100, nullptr, &r.ov));
  // Stopping must not wait for a transfer that may take any time. It ends the request towards the
  // caller instead: the event is set and the result is ERROR_OPERATION_ABORTED, which can still be
  // asked for after the copy has stopped.
  EXPECT_EQ(1, ZToolCleanup());
  EXPECT_TRUE(r.Signalled(10000));
  DWORD bytes = 5;
  EXPECT_FALSE(ZToolGetOverlappedResult(h, &r.ov, &bytes, TRUE)) << "ended, not done";
  EXPECT_EQ(DWORD(ERROR_OPERATION_ABORTED), GetLastError());
  // The transfer ends after the manager: its buffer was kept for it.
  seam.Complete(0);
  // The platform's own call is used because the library copy is stopped here. The copy is started
  // again afterwards so that TearDown finds the state it finds after other tests.
  CloseHandle(h);
  ASSERT_EQ(1, ZToolInitialize(0));
}

// ---- copy and move ---------------------------------------------------------------

namespace {

// Watches the platform writes and deletes of the library: what a wipe wrote,
// and what a file held on disk just before it was deleted.
struct WipeSeam {
  // Reached through a static for the same reason as in PendingSeam: the replacement functions
  // cannot carry a pointer to the object.
  static WipeSeam* active;
  PlatformCalls saved = Platform();
  std::vector<std::pair<DWORD, bool>> writes;  // size, all zero
  std::map<std::wstring, std::string> lastContent;
  // The number of coming reads that fail. Each failing read counts it down, after which reads go
  // to the platform again.
  int failReads = 0;

  WipeSeam() {
    active = this;
    Platform().writeFile = [](HANDLE h, LPCVOID b, DWORD n, LPDWORD put, LPOVERLAPPED ov) __attribute__((stdcall)) -> BOOL {
      const uint8_t* p = static_cast<const uint8_t*>(b);
      active->writes.emplace_back(n, std::all_of(p, p + n, [](uint8_t x) { return x == 0; }));
      return active->saved.writeFile(h, b, n, put, ov);
    };
    Platform().deleteFileW = [](LPCWSTR name) __attribute__((stdcall)) -> BOOL {
      // The raw content is taken just before the real delete, the last moment at which it can be
      // seen. RawContent calls the platform directly and so does not come back into this table.
      active->lastContent[name] = RawContent(name);
      return active->saved.deleteFileW(name);
    };
    Platform().deleteFileA = [](LPCSTR name) __attribute__((stdcall)) -> BOOL {
      std::wstring w;
      // Widens byte by byte so that both delete calls file their entry under the same key; this
      // matches the wide path as long as the path is ASCII.
      for (const char* p = name; *p; ++p) w += wchar_t(uint8_t(*p));
      active->lastContent[w] = RawContent(w);
      return active->saved.deleteFileA(name);
    };
    Platform().readFile = [](HANDLE h, LPVOID b, DWORD n, LPDWORD got, LPOVERLAPPED ov) __attribute__((stdcall)) -> BOOL {
      if (active->failReads > 0) {
        --active->failReads;
        // The error code is one the tests can recognise, so they can check that it comes through
        // the library to the caller unchanged.
        SetLastError(ERROR_CRC);
        return FALSE;
      }
      return active->saved.readFile(h, b, n, got, ov);
    };
  }
  ~WipeSeam() {
    Platform() = saved;
    active = nullptr;
  }
  static bool Zeros(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == 0; });
  }
};
WipeSeam* WipeSeam::active = nullptr;

FILETIME LastWrite(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &d);
  return d.ftLastWriteTime;
}

void SetOldTime(const std::wstring& path) {
  // Asks for the right to change attributes only, which is enough for SetFileTime. The old date
  // makes the later comparison meaningful: a copy that did not carry the time over would show the
  // present one.
  HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  FILETIME t{0x12345600u, 0x01D00000u};  // 2014
  SetFileTime(h, nullptr, nullptr, &t);
  CloseHandle(h);
}

}  // namespace

struct CrossCase {
  const char* name;
  bool encryptedSource, prefixedDestination, move;
};

class CrossTheLine : public Session, public testing::WithParamInterface<CrossCase> {};

// The eight cases run through the same checks. What differs follows from three flags: the
// destination is registered exactly if it was prefixed, the source is gone exactly if it was a
// move, and the plain content is the same in all cases.
TEST_P(CrossTheLine, GivesThePlainContentHereAndInAnotherProcess) {
  const CrossCase& cc = GetParam();
  const std::string content = Pattern(40000, 4);  // more than two copy-buffer chunks
  std::wstring src = Path(L"source.dat"), dst = Path(L"target.dat");
  if (cc.encryptedSource)
    ZToolCloseHandle(MakeEncrypted(src, content));
  else
    WritePlainFile(src, content);
  SetOldTime(src);
  FILETIME srcTime = LastWrite(src);
  WipeSeam seam;
  std::wstring to = cc.prefixedDestination ? Pfx(dst) : dst;
  ASSERT_TRUE(cc.move ? ZToolMoveFileW(src.c_str(), to.c_str()) : ZToolCopyFileW(src.c_str(), to.c_str(), TRUE))
      << GetLastError();

  EXPECT_EQ(cc.prefixedDestination, SlotOf(dst) >= 0);
  std::string raw = RawContent(dst);
  if (cc.prefixedDestination) {
    // 40000 bytes need 156.25 blocks, so 157 are used: 157 * 256 = 40192.
    EXPECT_EQ(40192u, raw.size()) << "whole 256-byte blocks";
    EXPECT_EQ(std::string::npos, raw.find(content.substr(0, 64)));
  } else {
    EXPECT_EQ(content, raw);
  }
  HANDLE h = Open(dst, OPEN_EXISTING, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(content, ReadFrom(h, 0, 50000));
  ZToolCloseHandle(h);
  vtest::ProcessResult other = RunHelper({L"read", dst});
  EXPECT_EQ(0u, other.exitCode);
  EXPECT_EQ(content, other.out);

  if (cc.move) {
    EXPECT_FALSE(Exists(src));
    EXPECT_EQ(-1, SlotOf(src));
    // A plain source moved into an encrypted name leaves no plain text on disk.
    if (!cc.encryptedSource && cc.prefixedDestination) {
      // The seam saw the source just before its deletion. It must still have its full length and
      // consist of zeros, so it was overwritten and not merely cut to nothing.
      ASSERT_EQ(1u, seam.lastContent.count(src));
      EXPECT_EQ(content.size(), seam.lastContent[src].size());
      EXPECT_TRUE(WipeSeam::Zeros(seam.lastContent[src]));
    }
  } else {
    EXPECT_TRUE(Exists(src));
    FILETIME t = LastWrite(dst);
    EXPECT_EQ(srcTime.dwLowDateTime, t.dwLowDateTime);
    EXPECT_EQ(srcTime.dwHighDateTime, t.dwHighDateTime);
  }
}

const CrossCase kCrossCases[] = {
    {"copy_plain_to_encrypted", false, true, false},   {"copy_encrypted_to_plain", true, false, false},
    {"copy_encrypted_to_encrypted", true, true, false}, {"copy_plain_to_plain", false, false, false},
    {"move_plain_to_encrypted", false, true, true},    {"move_encrypted_to_plain", true, false, true},
    {"move_encrypted_to_encrypted", true, true, true},  {"move_plain_to_plain", false, false, true},
};
INSTANTIATE_TEST_SUITE_P(Directions, CrossTheLine, testing::ValuesIn(kCrossCases),
                         [](const testing::TestParamInfo<CrossCase>& i) { return std::string(i.param.name); });

TEST_F(Session, APlainFileTakingARegisteredNameIsForgottenEverywhere) {
  std::wstring name = Path(L"taken.bin"), plain = Path(L"plain.txt");
  HeldHelper helper(Pfx(name), "theirs");
  ASSERT_TRUE(helper.started());
  int slot = SlotOf(name);
  ASSERT_GE(slot, 0);
  // The index belongs to the helper's process, as its id in the name says, so this watches another
  // process's bookkeeping from outside. The entry is there at once because the helper created the
  // file itself.
  SharedView index("DMAP.INDEX.0." + std::to_string(helper.pid()));
  ASSERT_NE(nullptr, index.get());
  const IndexEntry* theirs = index.as<IndexEntry>() + slot;
  EXPECT_NE(0u, theirs->mapping);
  WritePlainFile(plain, "now plain");
  ASSERT_TRUE(ZToolCopyFileW(plain.c_str(), name.c_str(), FALSE));
  EXPECT_EQ(-1, SlotOf(name));
  EXPECT_EQ("now plain", RawContent(name));
  // The helper learns of the change by message, hence the polling for up to 5 seconds. If it kept
  // the old view it would go on decrypting a file that is plain by now.
  for (int i = 0; i < 500 && theirs->mapping; ++i) Sleep(10);
  EXPECT_EQ(0u, theirs->mapping) << "the other process let its view go";
  EXPECT_EQ(0u, helper.Release());
}

TEST_F(Session, FailIfExistsLeavesTheDestinationAlone) {
  std::wstring src = Path(L"new.txt"), plainDst = Path(L"old.txt"), encDst = Path(L"old.bin");
  WritePlainFile(src, "new");
  WritePlainFile(plainDst, "old");
  ZToolCloseHandle(MakeEncrypted(encDst, "old secret"));
  // The cipher text is kept for comparison: equal bytes afterwards show that the refused copy and
  // move did not even rewrite the file with the same content.
  std::string encRaw = RawContent(encDst);
  EXPECT_FALSE(ZToolCopyFileW(src.c_str(), plainDst.c_str(), TRUE));
  EXPECT_EQ(DWORD(ERROR_FILE_EXISTS), GetLastError());
  EXPECT_FALSE(ZToolCopyFileW(src.c_str(), Pfx(encDst).c_str(), TRUE));
  EXPECT_EQ(DWORD(ERROR_FILE_EXISTS), GetLastError());
  EXPECT_FALSE(ZToolMoveFileW(src.c_str(), Pfx(encDst).c_str()));
  EXPECT_EQ("old", RawContent(plainDst));
  EXPECT_EQ(encRaw, RawContent(encDst));
  EXPECT_GE(SlotOf(encDst), 0);
  EXPECT_EQ("new", RawContent(src));
}

// A read that fails inside the copy loop: the move answers FALSE and keeps
// its source whole, the destination keeps what was copied.
TEST_F(Session, AFailedCopyLoopKeepsTheSourceOfAMove) {
  const std::string content = Pattern(50000, 8);
  for (int round = 0; round < 6; ++round) {
    // Even rounds move an encrypted file to a plain name and odd rounds a plain one to an
    // encrypted name. Both need the copy loop, since the content has to be converted on the way.
    bool encryptedSource = round % 2 == 0;
    std::wstring src = Path(L"keep" + std::to_wstring(round) + L".dat");
    std::wstring dst = Path(L"half" + std::to_wstring(round) + L".dat");
    if (encryptedSource)
      ZToolCloseHandle(MakeEncrypted(src, content));
    else
      WritePlainFile(src, content);
    {
      WipeSeam seam;
      // The first reads go through; a later one fails.
      seam.failReads = 0;
      auto failLater = [&] { seam.failReads = 1; };
      failLater();
      std::wstring to = encryptedSource ? dst : Pfx(dst);
      EXPECT_FALSE(ZToolMoveFileW(src.c_str(), to.c_str())) << "round " << round;
      EXPECT_EQ(DWORD(ERROR_CRC), GetLastError());
    }
    EXPECT_TRUE(Exists(dst)) << "what was copied stays";
    // Read back after the seam is gone, so reads are real again. A move may delete or wipe its
    // source only when the copy is complete; the full content and the unchanged registration show
    // that it did neither.
    HANDLE h = Open(src, OPEN_EXISTING, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(content, ReadFrom(h, 0, 60000)) << "round " << round;
    ZToolCloseHandle(h);
    EXPECT_EQ(encryptedSource, SlotOf(src) >= 0);
  }
}

TEST_F(Session, AMovedFolderKeepsItsEncryptedFilesReadable) {
  std::wstring from = Path(L"from"), to = Path(L"to");
  ASSERT_TRUE(CreateDirectoryW(from.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((from + L"\\sub").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((from + L"\\sub\\deeper").c_str(), nullptr));
  const std::map<std::wstring, std::string> files = {
      {L"a.bin", "top level"}, {L"sub\\b.bin", "in a sub-folder"}, {L"sub\\deeper\\c.bin", "two down"}};
  for (const auto& f : files) ZToolCloseHandle(MakeEncrypted(from + L"\\" + f.first, f.second));
  WritePlainFile(from + L"\\plain.txt", "plain");
  // A trailing separator in either spelling names the same folder.
  ASSERT_TRUE(ZToolMoveFileW((from + L"/").c_str(), to.c_str())) << GetLastError();
  EXPECT_FALSE(Exists(from));
  for (const auto& f : files) {
    std::wstring now = to + L"\\" + f.first;
    // The records name files by full path, so moving the folder must rewrite the record of each
    // encrypted file below it, at any depth. A record left under the old path would make the moved
    // file read as cipher text.
    EXPECT_EQ(-1, SlotOf(from + L"\\" + f.first));
    EXPECT_GE(SlotOf(now), 0);
    HANDLE h = Open(now, OPEN_EXISTING, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(f.second, ReadFrom(h, 0, 100));
    ZToolCloseHandle(h);
    vtest::ProcessResult other = RunHelper({L"read", now});
    EXPECT_EQ(f.second, other.out);
  }
  EXPECT_EQ("plain", RawContent(to + L"\\plain.txt"));
  EXPECT_EQ(-1, SlotOf(to + L"\\plain.txt"));
}

TEST_F(Session, AFolderTooDeepForThePathBufferIsNotMoved) {
  std::wstring from = L"\\\\?\\" + Path(L"deep"), at = from;
  ASSERT_TRUE(CreateDirectoryW(from.c_str(), nullptr));
  while (at.size() < 1100) {
    at += L"\\" + std::wstring(100, L'd');
    ASSERT_TRUE(CreateDirectoryW(at.c_str(), nullptr));
  }
  WritePlainFile(at + L"\\f.txt", "x");
  // Either the path buffer's bound refuses it, or (Wine's ANSI search stops
  // at 260 characters) the folder cannot be listed: nothing moves.
  EXPECT_FALSE(ZToolMoveFileW(from.c_str(), (L"\\\\?\\" + Path(L"deep2")).c_str()));
  // Saved at once, because the checks that follow make platform calls of their own.
  DWORD err = GetLastError();
  EXPECT_TRUE(err == ERROR_FILENAME_EXCED_RANGE || err == ERROR_PATH_NOT_FOUND ||
              err == ERROR_INVALID_NAME)
      << err;
  EXPECT_TRUE(Exists(from));
  // The tree is deeper than the usual removal reaches.
  std::vector<std::wstring> dirs;
  // Starts at the deepest folder and cuts one component per step until the path is shorter than
  // the root. That order is needed because a folder can be removed only when it is empty.
  for (std::wstring d = at; d.size() >= from.size(); d = d.substr(0, d.rfind(L'\\'))) dirs.push_back(d);
  DeleteFileW((at + L"\\f.txt").c_str());
  for (const std::wstring& d : dirs) RemoveDirectoryW(d.c_str());
}

// ---- destroy ------------------------------------------------------------------------

TEST_F(Session, DestroyWritesZerosOverTheFileBeforeDeletingIt) {
  std::wstring plain = Path(L"five.txt");
  WritePlainFile(plain, Pattern(5000));
  {
    WipeSeam seam;
    // The shared zero block is taken away to force the other way of wiping and put back before the
    // next part, which needs it.
    const uint8_t* view = Copy().destroyView;
    Copy().destroyView = nullptr;  // as when the session's zero block could not be mapped
    EXPECT_EQ(1, ZToolDestroyFileW(plain.c_str()));
    Copy().destroyView = view;
    ASSERT_EQ(1u, seam.writes.size()) << "one write from a fresh zeroed buffer";
    EXPECT_EQ(5000u, seam.writes[0].first);
    EXPECT_TRUE(seam.writes[0].second);
    // Full length and all zeros: the old bytes were overwritten in place, and the delete came
    // after the write.
    EXPECT_EQ(std::string(5000, '\0'), seam.lastContent[plain]);
  }
  EXPECT_FALSE(Exists(plain));
  EXPECT_EQ(-1, ZToolDestroyFileA(Narrow(plain).c_str())) << "no such file";

  // Through the session's zero block: 1 MiB writes, the last one the rest.
  std::wstring big = Path(L"big.txt");
  // Two and a half times 1 MiB, so the wipe takes three writes: 1048576, 1048576 and the remaining
  // 524288 bytes.
  WritePlainFile(big, Pattern(2621440));
  {
    WipeSeam seam;
    ASSERT_NE(nullptr, Copy().destroyView);
    EXPECT_EQ(1, ZToolDestroyFileW(big.c_str()));
    ASSERT_EQ(3u, seam.writes.size());
    EXPECT_EQ(1048576u, seam.writes[0].first);
    EXPECT_EQ(524288u, seam.writes[2].first);
    EXPECT_TRUE(WipeSeam::Zeros(seam.lastContent[big]));
    EXPECT_EQ(2621440u, seam.lastContent[big].size());
  }

  // A read-only file becomes writable first and goes as well.
  std::wstring ro = Path(L"readonly.txt");
  WritePlainFile(ro, "keep me not");
  SetFileAttributesW(ro.c_str(), FILE_ATTRIBUTE_READONLY);
  {
    WipeSeam seam;
    EXPECT_EQ(1, ZToolDestroyFileA(("KxEF\\" + Narrow(ro)).c_str()));
    EXPECT_EQ(std::string(11, '\0'), seam.lastContent[ro]);
  }
  EXPECT_FALSE(Exists(ro));

  // An encrypted file is wiped as it lies on disk, and unregistered.
  std::wstring enc = Path(L"enc.bin");
  ZToolCloseHandle(MakeEncrypted(enc, Pattern(700)));
  {
    WipeSeam seam;
    EXPECT_EQ(1, ZToolDestroyFileW(Pfx(enc).c_str()));
    // 700 bytes of content lie in three blocks, so all 768 bytes on disk are overwritten and not
    // just the logical length.
    EXPECT_EQ(std::string(768, '\0'), seam.lastContent[enc]);
  }
  EXPECT_FALSE(Exists(enc));
  EXPECT_EQ(-1, SlotOf(enc));
}

// ---- further calls ------------------------------------------------------------------

TEST_F(Session, MirrorsReportLogicalSizesAndRefuseCipherViews) {
  std::wstring enc = Path(L"mirror.bin");
  HANDLE h = MakeEncrypted(enc, Pattern(300));
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  WIN32_FILE_ATTRIBUTE_DATA d{};
  ASSERT_TRUE(ZToolGetFileAttributesExW(Pfx(enc).c_str(), GetFileExInfoStandard, &d));
  EXPECT_EQ(300u, d.nFileSizeLow);
  ASSERT_TRUE(ZToolGetFileAttributesExA(Narrow(enc).c_str(), GetFileExInfoStandard, &d));
  EXPECT_EQ(300u, d.nFileSizeLow);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(ZToolGetFileInformationByHandle(h, &info));
  EXPECT_EQ(300u, info.nFileSizeLow);
  // A mapping or a ReadFileEx on the handle would bypass the decryption and hand out cipher text,
  // so both are refused with 6022. A mapping without a file, below, is passed on as usual.
  EXPECT_EQ(nullptr, ZToolCreateFileMappingA(h, nullptr, PAGE_READONLY, 0, 0, nullptr));
  EXPECT_EQ(6022u, GetLastError());
  EXPECT_EQ(nullptr, ZToolCreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr));
  EXPECT_EQ(6022u, GetLastError());
  OVERLAPPED ov{};
  char buf[16];
  EXPECT_FALSE(ZToolReadFileEx(h, buf, 16, &ov, nullptr));
  EXPECT_EQ(6022u, GetLastError());
  HANDLE paging = ZToolCreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  EXPECT_NE(nullptr, paging);
  CloseHandle(paging);
  EXPECT_EQ(1, ZToolIsKxEFFileA(Narrow(enc).c_str()));
  EXPECT_EQ(1, ZToolIsRegisteredFileW(enc.c_str()));
  EXPECT_EQ(1, ZToolIsRegisteredFileA(Narrow(enc).c_str()));
  // The two questions differ for a prefixed name without a file: the prefix alone makes it count
  // as encrypted, but there is no record, so it is not registered.
  EXPECT_EQ(1, ZToolIsKxEFFileA(("KxEF\\" + Narrow(Path(L"none.bin"))).c_str()));
  EXPECT_EQ(0, ZToolIsRegisteredFileA(("KxEF\\" + Narrow(Path(L"none.bin"))).c_str()));
  EXPECT_TRUE(ZToolCreateDirectoryW(Pfx(Path(L"made")).c_str(), nullptr));
  EXPECT_TRUE(Exists(Path(L"made")));
  // While disabled the library answers as if nothing were encrypted. The table itself is kept, so
  // the registration is back as soon as it is enabled.
  EXPECT_EQ(1, ZToolDisable());
  EXPECT_EQ(0, ZToolIsKxEFFileA(Narrow(enc).c_str()));
  EXPECT_EQ(0, ZToolIsRegisteredFileW(enc.c_str()));
  EXPECT_EQ(1, ZToolEnable());
  EXPECT_EQ(1, ZToolIsRegisteredFileW(enc.c_str()));
  ZToolCloseHandle(h);
  // The ANSI copy and move cross the line as the wide ones do.
  ASSERT_TRUE(ZToolCopyFileA(Narrow(enc).c_str(), Narrow(Path(L"plain.txt")).c_str(), FALSE));
  EXPECT_EQ(Pattern(300), RawContent(Path(L"plain.txt")));
  ASSERT_TRUE(ZToolMoveFileA(Narrow(Path(L"plain.txt")).c_str(), ("KxEF\\" + Narrow(Path(L"again.bin"))).c_str()));
  EXPECT_FALSE(Exists(Path(L"plain.txt")));
  EXPECT_GE(SlotOf(Path(L"again.bin")), 0);
}

TEST_F(Session, BlockSizeIsSetOnlyOnAnEmptyFile) {
  for (int size : {256, 512, 1024, 4096}) {
    std::wstring path = Path(L"bs" + std::to_wstring(size) + L".bin");
    HANDLE h = Open(Pfx(path), CREATE_ALWAYS);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    // A size the library does not accept answers 0, an accepted one answers the size itself. The
    // refusal leaves the file usable, as the next call shows.
    EXPECT_EQ(0, ZToolSetBlockSize(h, 8192)) << "unknown to the block arithmetic";
    EXPECT_EQ(size, ZToolSetBlockSize(h, size));
    ASSERT_TRUE(Write(h, Pattern(5000, size)));
    // With data in the file a new block size would make the blocks already written unreadable, so
    // the call is refused and the reads below still find the content.
    EXPECT_EQ(0, ZToolSetBlockSize(h, 256)) << "the file holds data";
    EXPECT_EQ(Pattern(5000, size).substr(100, 4000), ReadFrom(h, 100, 4000));
    ZToolCloseHandle(h);
    // For 5000 bytes the file on disk is 5120 long with blocks of 256 and 8192 with blocks of
    // 4096. The helper is told nothing about the size and has to learn it from the shared data.
    EXPECT_EQ(0u, RawContent(path).size() % size);
    EXPECT_EQ(Pattern(5000, size), RunHelper({L"read", path}).out);
  }
}

TEST_F(Session, TemporaryFilesVersionAndFolders) {
  char name[MAX_PATH] = {};
  HANDLE h = ZToolCreateTempFile(name, "tmp");
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  std::string n = name;
  EXPECT_EQ(".tmp", n.substr(n.size() - 4));
  EXPECT_EQ('T', n[n.rfind('\\') + 1]);
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(name));
  char second[MAX_PATH] = {};
  HANDLE h2 = ZToolCreateTempFile(second, "tmp");
  ASSERT_NE(INVALID_HANDLE_VALUE, h2);
  EXPECT_STRNE(name, second) << "a name already taken is passed over";
  // The platform's own close is enough to make the file disappear, so it goes even if the caller
  // does not use the library's close.
  CloseHandle(h);
  CloseHandle(h2);
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(name)) << "gone on close";

  char v[64] = {};
  // The answer is the length without the NUL, 30 characters. A buffer too small for the text gives
  // 0 and an empty string, not a text cut short.
  EXPECT_EQ(30, FKPGetVersionString(v, sizeof(v)));
  EXPECT_STREQ("Foldkeep9 Version 9.12.0.0 x86", v);
  EXPECT_EQ(17, FKPGetVersionString(nullptr, 17));
  char small[8] = {};
  EXPECT_EQ(0, FKPGetVersionString(small, sizeof(small)));
  EXPECT_EQ(0, small[0]);
  // A reason longer than 256 characters is cut, not overrun.
  EXPECT_FALSE(FKPBlockShutdown(nullptr, std::string(5000, 'r').c_str()));

  char folder[MAX_PATH] = {};
  EXPECT_EQ(0, FKPGetFolderPath(0x001a /* CSIDL_APPDATA */, folder));
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(folder));
  char all[MAX_PATH] = {};
  EXPECT_EQ(0, FKPGetAllUsersAppData(all, sizeof(all))) << "not a version-5 platform";
  EXPECT_NE(0, all[0]);
  {
    // Measured: Wine's default prefix presents itself as 6.1; the older
    // platforms' branch is reached by changing the version answered.
    PlatformCalls saved = Platform();
    // The low byte is the major version, 5, and the next one the minor, 1; the upper half is the
    // build number, 0x0A28 or 2600. The saved table is put back below so that later calls see the
    // real platform.
    Platform().getVersion = []() __attribute__((stdcall)) -> DWORD { return 0x0A280105; };  // 5.1
    char old[MAX_PATH] = {};
    EXPECT_EQ(5, FKPGetAllUsersAppData(old, sizeof(old)));
    EXPECT_EQ(std::string(all) + "\\Application Data", old);
    char tiny[4] = {};
    EXPECT_EQ(0, FKPGetAllUsersAppData(tiny, sizeof(tiny))) << "a short buffer is not overrun";
    Platform() = saved;
  }
  // The valid indexes are 0 to 5. Each has to give a path that is not empty, and 6 is answered
  // with -1.
  for (int i = 0; i < 6; ++i) {
    char fixed[MAX_PATH] = {};
    EXPECT_EQ(0, FKPGetFixedFolder(i, fixed)) << i;
    EXPECT_NE(0, fixed[0]) << i;
  }
  EXPECT_EQ(-1, FKPGetFixedFolder(6, folder));
  char pf[MAX_PATH] = {};
  EXPECT_GT(FKPGetProgramFilesFolder(pf, sizeof(pf)), 0);
  // Measured under Wine 8.0: the call is present and refuses without a
  // window of this process.
  EXPECT_FALSE(FKPBlockShutdown(nullptr, "saving"));
  EXPECT_FALSE(FKPUnblockShutdown(nullptr));
}

// The counterpart of the wide search test: the ANSI calls keep their own data structure, and the
// logical size has to be put into that one as well. The plain file must keep its real size.
TEST_F(Session, AnAnsiSearchReportsLogicalSizes) {
  ZToolCloseHandle(MakeEncrypted(Path(L"found.bin"), Pattern(1000)));
  WritePlainFile(Path(L"plain.txt"), "12345");
  WIN32_FIND_DATAA fd;
  HANDLE f = ZToolFindFirstFileA(("KxEF\\" + Narrow(Path(L"*"))).c_str(), &fd);
  ASSERT_NE(INVALID_HANDLE_VALUE, f);
  std::map<std::string, DWORD> sizes;
  do {
    sizes[fd.cFileName] = fd.nFileSizeLow;
  } while (ZToolFindNextFileA(f, &fd));
  EXPECT_TRUE(ZToolFindClose(f));
  EXPECT_EQ(1000u, sizes["found.bin"]);
  EXPECT_EQ(5u, sizes["plain.txt"]);
}

TEST_F(Session, AHandleTakenOverFromAnotherProcessReadsTheFile) {
  for (bool closeSource : {false, true}) {
    std::wstring path = Path(closeSource ? L"taken2.bin" : L"taken1.bin"), out = Path(L"handle.txt");
    HeldHelper helper(Pfx(path), "handed-over", out);
    ASSERT_TRUE(helper.started());
    // The helper writes the handle's value as decimal text before it signals ready, so the file is
    // complete by now. The value means something only inside the helper's process, which is why
    // that process is named as the source below.
    uint32_t value = uint32_t(std::stoul(RawContent(out)));
    ASSERT_NE(0u, value);
    SharedView page("HNDL.MAP." + std::to_string(helper.pid()) + ".1");
    ASSERT_NE(nullptr, page.get());
    auto listed = [&] {
      // Walks the helper's page of the handle map up to its end marker, reading shared memory
      // directly, so it shows the entry as it is at the moment of the call.
      for (const HandleEntry* e = page.as<HandleEntry>(); e->handle != kHandleEnd; ++e)
        if (e->handle == value) return true;
      return false;
    };
    EXPECT_TRUE(listed());
    HANDLE mine = nullptr;
    ASSERT_TRUE(ZToolDuplicateHandle(helper.process(), reinterpret_cast<HANDLE>(uintptr_t(value)),
                                     GetCurrentProcess(), &mine, 0, FALSE,
                                     DUPLICATE_SAME_ACCESS | (closeSource ? DUPLICATE_CLOSE_SOURCE : 0)));
    EXPECT_EQ(1, ZToolIsKxEFHandle(mine));
    std::string buf(100, '\0');
    DWORD got = 0;
    // The helper's own position stands at 11 after its write. Reading the text from its start
    // shows that the duplicate got a position of its own.
    ASSERT_TRUE(ZToolReadFile(mine, &buf[0], 100, &got, nullptr));
    EXPECT_EQ("handed-over", buf.substr(0, got)) << "from position 0, plain";
    EXPECT_EQ(!closeSource, listed()) << "the source entry goes with DUPLICATE_CLOSE_SOURCE";
    // Closes this process's duplicate only. With DUPLICATE_CLOSE_SOURCE the helper's handle is
    // already gone, and its later attempt to close it does not affect its exit code of 0.
    EXPECT_TRUE(ZToolCloseHandle(mine));
    EXPECT_EQ(0u, helper.Release());
  }
}

TEST_F(Session, ASingleFileFolderMovesAcrossTheLineBothWays) {
  std::string plain = Narrow(Path(L"raf")), enc = Narrow(Path(L"rafenc")), back = Narrow(Path(L"rafback"));
  ASSERT_TRUE(CreateDirectoryA(plain.c_str(), nullptr));
  WritePlainFile(Path(L"raf\\!R"), "single file content");
  // Moves a folder holding the one file "!R" to an encrypted place and later back to a plain one.
  // Both times the old folder must be gone as well, not only the file in it.
  ASSERT_TRUE(ZToolMoveFileRAF(plain.c_str(), ("KxEF\\" + enc).c_str())) << GetLastError();
  EXPECT_FALSE(Exists(Path(L"raf")));
  std::wstring encFile = Path(L"rafenc\\!R");
  int slot = SlotOf(encFile);
  ASSERT_GE(slot, 0);
  EXPECT_EQ(kKindFolder, RecordAt(uint32_t(slot))->kind) << "the clean-up takes the folder along";
  EXPECT_NE("single file content", RawContent(encFile).substr(0, 19));
  ASSERT_TRUE(ZToolMoveFileRAF(enc.c_str(), back.c_str())) << GetLastError();
  EXPECT_FALSE(Exists(Path(L"rafenc")));
  EXPECT_EQ("single file content", RawContent(Path(L"rafback\\!R")));
  EXPECT_EQ(-1, SlotOf(encFile));

  // Anything besides "!R" refuses, as does a folder without it.
  WritePlainFile(Path(L"rafback\\other.txt"), "x");
  // The call handles exactly one file, so a second one in the folder must stop it before anything
  // moves. The last check confirms that neither refusal left a destination folder behind.
  EXPECT_FALSE(ZToolMoveFileRAF(back.c_str(), ("KxEF\\" + enc).c_str()));
  EXPECT_EQ(6022u, GetLastError());
  ASSERT_TRUE(CreateDirectoryA(plain.c_str(), nullptr));
  EXPECT_FALSE(ZToolMoveFileRAF(plain.c_str(), ("KxEF\\" + enc).c_str()));
  EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_FALSE(Exists(Path(L"rafenc")));
}

TEST_F(Session, ASingleFileFolderFindsItsFileWhateverTheCase) {
  std::string plain = Narrow(Path(L"rafcase")), enc = Narrow(Path(L"rafcaseenc"));
  ASSERT_TRUE(CreateDirectoryA(plain.c_str(), nullptr));
  // The file is stored as "!r" on disk while the call looks for "!R"; file names on this platform
  // do not differ by case, so it has to be found.
  WritePlainFile(Path(L"rafcase\\!r"), "lower-case name");
  ASSERT_TRUE(ZToolMoveFileRAF(plain.c_str(), ("KxEF\\" + enc).c_str())) << GetLastError();
  EXPECT_FALSE(Exists(Path(L"rafcase")));
  std::wstring encFile = Path(L"rafcaseenc\\!R");
  ASSERT_GE(SlotOf(encFile), 0);
  EXPECT_NE("lower-case name", RawContent(encFile).substr(0, 15));
  HANDLE h = Open(encFile, OPEN_EXISTING, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ("lower-case name", ReadFrom(h, 0, 100));
  ZToolCloseHandle(h);
}

TEST_F(Session, TheGlobalPrefixIsTheLocalOnesTwin) {
  char buf[16];
  // The filling shows where writing stops: seven characters are stored and the eighth byte is
  // still the filler. The caller must therefore append the rest of the name, with its NUL,
  // directly behind the prefix.
  std::memset(buf, '#', sizeof(buf));
  ASSERT_EQ(7, FKPAddGlobalPrefix(buf));
  EXPECT_EQ("Global\\#", std::string(buf, 8)) << "no NUL written";
  EXPECT_EQ(0, FKPAddGlobalPrefix(nullptr));
}

// The helper runs under this test as its debugger: the trace lines are the
// debug strings it sends.
std::vector<std::string> TraceOfHelper(const std::string& args) {
  // Process creation and the event loop have to stay in one function on one thread, since only the
  // thread that started the process may wait for its debug events.
  std::string cmd = vtest::QuoteArgument(HelperPath()) + " " + args;
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  std::vector<std::string> lines;
  if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr,
                      &si, &pi))
    return lines;
  for (bool running = true; running;) {
    DEBUG_EVENT ev{};
    // After 60 seconds without an event the loop gives up and answers the lines collected so far.
    // In normal running it ends with the exit event of the helper.
    if (!WaitForDebugEvent(&ev, 60000)) break;
    DWORD status = DBG_CONTINUE;
    if (ev.dwDebugEventCode == OUTPUT_DEBUG_STRING_EVENT) {
      const OUTPUT_DEBUG_STRING_INFO& o = ev.u.DebugString;
      std::string text(o.nDebugStringLength, '\0');
      SIZE_T got = 0;
      // The string's address is valid in the helper only, so it is copied from there. The length
      // includes the NUL, which is cut off below together with any others at the end.
      ReadProcessMemory(pi.hProcess, o.lpDebugStringData, &text[0], text.size(), &got);
      text.resize(got);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      lines.push_back(text);
    } else if (ev.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
      // The breakpoint that the platform raises at the start of a debugged process counts as
      // handled. Other exceptions are given back to the helper, whose own handlers would otherwise
      // not see them.
      if (ev.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) status = DBG_EXCEPTION_NOT_HANDLED;
    } else if (ev.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
      // The file handles in the create and load events belong to the debugger and have to be
      // closed here, or they would stay open and keep the program and DLL files in use.
      CloseHandle(ev.u.CreateProcessInfo.hFile);
    } else if (ev.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) {
      CloseHandle(ev.u.LoadDll.hFile);
    } else if (ev.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
      running = false;
    }
    // The helper stands still from the moment an event is reported until this call, so it has to
    // be reached for each event, including the last.
    ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, status);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return lines;
}

TEST_F(Session, TheTraceNamesTheCopyCaseWithTheThread) {
  std::wstring src = Path(L"traced.txt"), dst = Path(L"traced.bin");
  WritePlainFile(src, "traced");
  std::vector<std::string> lines =
      TraceOfHelper("trace " + vtest::QuoteArgument(Narrow(src)) + " " + vtest::QuoteArgument("KxEF\\" + Narrow(dst)));
  bool named = false, path = false;
  for (const std::string& l : lines) {
    // Other components send debug strings too, the platform among them, so only lines with the
    // library's opening are examined. Each of those has to end in a line break.
    if (l.rfind("Foldkeep (TID=", 0) != 0) continue;
    EXPECT_EQ("\r\n", l.substr(l.size() - 2)) << l;
    named = named || l.find(") String = 0 - CopyFileSourceUnencDestEncW\r\n") != std::string::npos;
    path = path || l.find(Narrow(src)) != std::string::npos;
  }
  EXPECT_TRUE(named) << lines.size() << " debug strings";
  EXPECT_TRUE(path);
}

TEST_F(Session, AChildFindsTheMonitorOfItsParentsWindow) {
  // Run first, while this process has no window, to have a comparison: the search must answer 0
  // then and not some default monitor.
  vtest::ProcessResult none = RunHelper({L"monitor"});
  EXPECT_EQ("0", none.out) << "no window of this process shows yet";
  // The window lives on a thread that serves its messages: the child's
  // search may ask the window for its text, and a window whose thread waits
  // for the child would never answer.
  HWND w = nullptr;
  DWORD ownerThread = 0;
  HANDLE made = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread owner([&] {
    ownerThread = GetCurrentThreadId();
    w = CreateWindowExA(0, "STATIC", "fk parent", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 200, 100, nullptr,
                        nullptr, GetModuleHandleA(nullptr), nullptr);
    // The event is set whether or not the window was made, so the main thread does not hang; it
    // looks at w afterwards. The event also makes the values written by this thread visible to the
    // main thread.
    SetEvent(made);
    MSG msg;
    while (w && GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    if (w) DestroyWindow(w);
  });
  WaitForSingleObject(made, INFINITE);
  CloseHandle(made);
  if (!w) {
    owner.join();
    FAIL() << "no window";
  }
  vtest::ProcessResult found = RunHelper({L"monitor"});
  HMONITOR mine = MonitorFromWindow(w, MONITOR_DEFAULTTOPRIMARY);
  EXPECT_EQ(std::to_string(uintptr_t(mine)), found.out);
  // A quit message ends the loop on the owner thread, which then destroys the window itself; a
  // window can be destroyed only by the thread that made it.
  PostThreadMessageA(ownerThread, WM_QUIT, 0, 0);
  owner.join();
}

TEST_F(Session, TheDumpListsFilesHandlesAndSearches) {
  std::wstring enc = Path(L"dumped.bin");
  HANDLE h = MakeEncrypted(enc, Pattern(300));
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  WIN32_FIND_DATAW fd;
  // The search is still open while the tables are written, so that the dump has a search to deal
  // with as well as an open handle and a registered file.
  HANDLE f = ZToolFindFirstFileW(Path(L"*").c_str(), &fd);
  std::string out = Narrow(Path(L"dump.txt"));
  ASSERT_EQ(1, ZToolDumpTables(out.c_str()));
  std::string text = RawContent(Path(L"dump.txt"));
  Normalised n;
  ASSERT_TRUE(NormaliseW(enc.c_str(), &n));
  EXPECT_NE(std::string::npos, text.find(n.path));
  // 300 is 12C in hexadecimal, printed with a leading zero and a trailing h. The size listed is
  // the logical one, not the 512 bytes on disk.
  EXPECT_NE(std::string::npos, text.find("size 012Ch block 256")) << text;
  EXPECT_NE(std::string::npos, text.find("pid " + std::to_string(GetCurrentProcessId())));
  char hex[16];
  // The expected text is built with the library's own formatter, because the handle's value
  // differs from run to run.
  FKPFormatHex(uint32_t(uintptr_t(h)), hex);
  EXPECT_NE(std::string::npos, text.find(std::string("handle ") + hex));
  FKPFormatHex(0, hex);
  EXPECT_STREQ("00h", hex);
  ZToolFindClose(f);
  ZToolCloseHandle(h);
}
