// The exchange with the word processor's macros: the named block and the
// atoms that say who waits for whom. The two sides share no lock; each
// writes only while the other waits.
#include <windows.h>

#include <cstring>
#include <ctime>

#include "bridge.h"
#include "foldkeep/ztool.h"
#include "values.h"
#include "vorka/talole.h"

namespace zauto {
namespace {

int64_t WallClock() { return int64_t(time(nullptr)); }
ClockFn g_clock = WallClock;

// The block opened by name for one access; its size is the section's own.
class BlockView {
 public:
  BlockView() {
    mapping_ = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, TALOLE_MAPPING_NAME);
    if (!mapping_) return;
    view_ = static_cast<char*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!view_) return;
    size_ = SectionSize();
    // The section may read back rounded up to whole pages; the side that made
    // the block knows its exact size.
    const WordSession& s = Session();
    if (s.active && s.size && s.size < size_) size_ = s.size;
  }
  ~BlockView() {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
  }
  BlockView(const BlockView&) = delete;
  BlockView& operator=(const BlockView&) = delete;
  char* data() const { return size_ ? view_ : nullptr; }
  size_t size() const { return size_; }

 private:
  // The section's exact size (the view is rounded up to pages); the session
  // may have been started with any size.
  size_t SectionSize() {
    struct SectionBasicInformation {
      PVOID base;
      ULONG attributes;
      LARGE_INTEGER size;
    } info = {};
    using QueryFn = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
    static QueryFn query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySection")));
    if (query && query(mapping_, 0, &info, sizeof info, nullptr) >= 0 && info.size.QuadPart > 0)
      return size_t(info.size.QuadPart);
    MEMORY_BASIC_INFORMATION mbi = {};
    if (VirtualQuery(view_, &mbi, sizeof mbi)) return mbi.RegionSize;
    return 0;
  }

  HANDLE mapping_ = nullptr;
  char* view_ = nullptr;
  size_t size_ = 0;
};

bool BlockExists() {
  HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, TALOLE_MAPPING_NAME);
  if (!m) return false;
  CloseHandle(m);
  return true;
}

void PumpMessages() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

}  // namespace

void SetExchangeClock(ClockFn clock) { g_clock = clock ? clock : WallClock; }

size_t SharedMemorySize() {
  BlockView b;
  return b.data() ? b.size() : 0;
}

bool CopyToSharedMemory(const char* text, size_t length, uint32_t offset) {
  BlockView b;
  char* p = b.data();
  if (!p || offset >= b.size()) return false;
  // A topic is cut at its field, a value at the block's end; the zero always fits.
  size_t room = offset < TALOLE_VALUE_OFFSET ? TALOLE_TOPIC_FIELD - offset : b.size() - offset;
  if (room == 0) return false;
  size_t n = length < room - 1 ? length : room - 1;
  memcpy(p + offset, text, n);
  p[offset + n] = 0;
  return true;
}

bool CopyToSharedMemory(const char* text, uint32_t offset) { return CopyToSharedMemory(text, strlen(text), offset); }

std::string CopyFromSharedMemory(uint32_t offset, size_t cap) {
  BlockView b;
  const char* p = b.data();
  if (!p || offset >= b.size()) return {};
  // A block written by an outside macro may lack its terminator.
  size_t end = offset < TALOLE_VALUE_OFFSET ? TALOLE_TOPIC_FIELD : b.size();
  size_t limit = end - offset;
  if (cap < limit) limit = cap;
  const void* zero = memchr(p + offset, 0, limit);
  size_t n = zero ? size_t(static_cast<const char*>(zero) - (p + offset)) : limit;
  return std::string(p + offset, n);
}

void ReleaseAtom(const char* name) {
  // Bounded: an atom that neither goes away nor lets itself be deleted must
  // not hold the thread for ever.
  for (int tries = 0; tries < 200; ++tries) {
    ATOM a = GlobalFindAtomA(name);
    if (!a) return;
    SetLastError(0);
    if (GlobalDeleteAtom(a) == 0) return;
    if (!GlobalFindAtomA(name)) return;
    PumpMessages();
    Sleep(TALOLE_POLL_MS);
  }
}

WaitEnd WaitForPartner(uint8_t timeoutByte, const char* ownAtom) {
  int64_t start = g_clock();
  bool limited = TALOLE_TIMEOUT_IS_LIMIT(timeoutByte);
  int64_t limit = limited ? int64_t(TALOLE_TIMEOUT_SECONDS(timeoutByte)) : 0;
  GlobalAddAtomA(ownAtom);
  if (strcmp(ownAtom, TALOLE_ATOM_WORD_WAITS) == 0) {
    if (AtomExists(TALOLE_ATOM_RUNTIME_WAITS)) ReleaseAtom(TALOLE_ATOM_RUNTIME_WAITS);
    while (BlockExists() && AtomExists(ownAtom)) {
      PumpMessages();
      Sleep(TALOLE_POLL_MS);
    }
    return BlockExists() ? kWaitAnswered : kWaitBlockGone;
  }
  WordSession& s = Session();
  if (AtomExists(TALOLE_ATOM_WORD_WAITS)) ReleaseAtom(TALOLE_ATOM_WORD_WAITS);
  bool timedOut = false, gone = false;
  int64_t now = start;
  while (AtomExists(ownAtom)) {
    if (limited && now - start >= limit) {
      timedOut = true;
      break;
    }
    if (!s.pid || !IsProcessAlive(s)) {
      gone = true;
      break;
    }
    PumpMessages();
    Sleep(TALOLE_POLL_MS);
    now = g_clock();
  }
  if (!gone && (!s.pid || !IsProcessAlive(s))) gone = true;
  if (gone) {
    s.window = nullptr;
    ReleaseAtom(ownAtom);
    CopyToSharedMemory(TALOLE_TOPIC_ERROR, TALOLE_TOPIC_OFFSET);
    return kWaitPartnerGone;
  }
  if (timedOut) {
    ReleaseAtom(ownAtom);
    CopyToSharedMemory(TALOLE_TOPIC_TIMED_OUT, TALOLE_TOPIC_OFFSET);
    return kWaitTimedOut;
  }
  return kWaitAnswered;
}

namespace {

const char* DestroyAnswer(const char* path) {
  if (InitCount() == 0 || !*path) return "0";
  return ZToolDestroyFileA(path) >= 1 ? "1" : "0";
}

// The answer for a ZAUTODESTROYFILE value: one path, or a list of paths.
std::string DestroyFiles(const std::string& value) {
  if (value.empty() || uint8_t(value[0]) != kListOpen) return DestroyAnswer(value.c_str());
  ListNode list;
  list.SetText(value.data(), value.size());
  ListNode answers;
  answers.SetText("\x01\x02");
  for (size_t i = 0; i < list.count(); ++i) {
    ZString path = list.child(i).Text();
    answers.Append().SetAtom(DestroyAnswer(path.c_str()), 1);
  }
  ZString out = answers.Text();
  return std::string(out.c_str(), size_t(out.length()));
}

}  // namespace

void Serve(const std::string& value, uint8_t timeoutByte, std::string* topic, std::string* answer) {
  std::string post = value;
  for (;;) {
    std::string t = CopyFromSharedMemory(TALOLE_TOPIC_OFFSET);
    WaitEnd end = kWaitAnswered;
    if (t.empty()) {
      CopyToSharedMemory(post.data(), post.size(), TALOLE_VALUE_OFFSET);
      end = WaitForPartner(timeoutByte, TALOLE_ATOM_RUNTIME_WAITS);
      t = CopyFromSharedMemory(TALOLE_TOPIC_OFFSET);
    }
    // Without a block the wait's end cannot be read back from it.
    if (end == kWaitPartnerGone) t = TALOLE_TOPIC_ERROR;
    else if (end == kWaitTimedOut) t = TALOLE_TOPIC_TIMED_OUT;
    CopyToSharedMemory("", TALOLE_TOPIC_OFFSET);
    std::string v = CopyFromSharedMemory(TALOLE_VALUE_OFFSET);
    if (t == TALOLE_TOPIC_DESTROY_FILE) {
      post = DestroyFiles(v);
      continue;
    }
    *topic = t;
    *answer = v;
    return;
  }
}

void Signal(const std::string& value) {
  CopyToSharedMemory(value.data(), value.size(), TALOLE_VALUE_OFFSET);
  CopyToSharedMemory("", TALOLE_TOPIC_OFFSET);
  ReleaseAtom(TALOLE_ATOM_WORD_WAITS);
}

}  // namespace zauto
