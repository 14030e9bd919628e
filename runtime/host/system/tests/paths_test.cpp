// Path conversion for the file calls and the small platform wrappers.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "paths.h"
#include "platform_calls.h"

namespace vorka {
namespace {

// Passes the path as a begin and end pointer, so it needs no terminator. The returned length must
// equal that of the terminated text, meaning that the terminator is not counted.
std::string Normal(const std::string& path) {
  char out[kPathLimit + 1];
  uint32_t n = NormalizePath(reinterpret_cast<const uint8_t*>(path.data()),
                             reinterpret_cast<const uint8_t*>(path.data()) + path.size(), out);
  EXPECT_EQ(n, strlen(out));
  return out;
}

// The capacity is given in wide characters but the result is a count of bytes, hence the factor of
// 2. The terminator is not included.
std::wstring LongW(const std::string& path) {
  wchar_t out[2048];
  uint32_t n = MakeLongPathW(reinterpret_cast<const uint8_t*>(path.data()),
                             reinterpret_cast<const uint8_t*>(path.data()) + path.size(), out, 2048);
  EXPECT_EQ(n, wcslen(out) * 2);
  return out;
}

// A drive's root already ends in a backslash and other folders do not. Adding one only where it is
// missing gives a prefix to which a relative name can be joined directly.
std::wstring CurrentFolder() {
  wchar_t cwd[1024];
  DWORD n = GetCurrentDirectoryW(1024, cwd);
  std::wstring w(cwd, n);
  if (!w.empty() && w.back() != L'\\') w += L'\\';
  return w;
}

struct NormalCase {
  const char* name;
  uint32_t hook;
  const char* path;
  const char* expected;
};

class NormalizePathCases : public ::testing::TestWithParam<NormalCase> {};

// The hook word is global, so it is set back to 0 after each row to keep the next conversion free
// of it.
TEST_P(NormalizePathCases, Answer) {
  const NormalCase& c = GetParam();
  SlashHookWord = c.hook;
  EXPECT_EQ(Normal(c.path), c.expected);
  SlashHookWord = 0;
}

// The rows fix the order of clean-up: quotes go first, so that a separator just before the closing
// quote still counts as trailing. Only one trailing separator is dropped, so two backslashes leave
// one.
const NormalCase kNormalCases[] = {
    {"slashes_kept", 0, "D:/a/b/", "D:/a/b"},
    {"slashes_turned", kSlashToBackslash, "D:/a/b/", "D:\\a\\b"},
    {"quotes_dropped", 0, "\"C:\\x y\\\"", "C:\\x y"},
    {"one_trailing_dropped", 0, "C:\\a\\\\", "C:\\a\\"},
    {"empty", 0, "", ""},
    {"encrypted_name", kSlashToBackslash, "KxEF/C:/t.txt", "KxEF\\C:\\t.txt"},
};

INSTANTIATE_TEST_SUITE_P(Table, NormalizePathCases, ::testing::ValuesIn(kNormalCases),
                         [](const ::testing::TestParamInfo<NormalCase>& i) { return std::string(i.param.name); });

// The longest accepted path is 3 + 516 = 519 bytes. One byte more is refused by both conversions,
// with length 0 and an empty text rather than a shortened path.
TEST(NormalizePathLimit, FiveHundredNineteenBytesPassTwentyDoNot) {
  std::string p519 = "C:\\" + std::string(516, 'a');
  ASSERT_EQ(p519.size(), 519u);
  EXPECT_EQ(Normal(p519), p519);
  EXPECT_EQ(Normal(p519 + "b"), "");
  wchar_t out[2048];
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p519.data());
  EXPECT_GT(MakeLongPathW(b, b + 519, out, 2048), 0u);
  std::string p520 = p519 + "b";
  b = reinterpret_cast<const uint8_t*>(p520.data());
  EXPECT_EQ(MakeLongPathW(b, b + 520, out, 2048), 0u);
  EXPECT_EQ(out[0], 0);
}

uint32_t g_hook_calls = 0;
// Starts at 1 so that the 0 expected later can only come from the hook having run.
uint32_t g_hook_word_seen = 1;
std::string g_inner;

// Stands in for the program's hook member. It records the state it finds, and converts a path
// itself to test a nested call.
void TestHook(uint32_t codeset, uint32_t member) {
  ++g_hook_calls;
  g_hook_word_seen = SlashHookWord;
  EXPECT_EQ(codeset, 3u);
  EXPECT_EQ(member, 7u);
  // The member's own conversion does not run the hook again.
  g_inner = Normal("x/y");
}

TEST(SlashHook, RunsOncePerConversionWithTheHookOff) {
  RunSlashHookMember = TestHook;
  // The word holds the codeset in its upper 16 bits and the member in its lower 16: 3 * 65536 + 7
  // = 196615.
  SlashHookWord = (3u << 16) | 7u;
  EXPECT_EQ(Normal("a/b/c"), "a\\b\\c");
  EXPECT_EQ(g_hook_calls, 1u);
  EXPECT_EQ(g_hook_word_seen, 0u);
  EXPECT_EQ(g_inner, "x/y");
  // The word is 0 only while the member runs. It must be put back afterwards, or the hook would
  // work for a single path.
  EXPECT_EQ(SlashHookWord, (3u << 16) | 7u);
  // A path without a forward slash does not run the hook, so the count stays at 1.
  EXPECT_EQ(Normal("no slash"), "no slash");
  EXPECT_EQ(g_hook_calls, 1u);
  SlashHookWord = 0;
  RunSlashHookMember = nullptr;
}

TEST(LongPaths, PrefixesUncEncryptedAndRelative) {
  EXPECT_EQ(LongW("\\\\srv\\share\\f"), L"\\\\?\\UNC\\srv\\share\\f");
  EXPECT_EQ(LongW("D:\\x"), L"\\\\?\\D:\\x");
  EXPECT_EQ(LongW("D:\\x\\"), L"\\\\?\\D:\\x\\");  // a trailing separator is kept
  EXPECT_EQ(LongW("\"D:\\q\""), L"\\\\?\\D:\\q");
  EXPECT_EQ(LongW("KxEF\\C:\\x"), L"\\\\?\\KxEF\\C:\\x");
  EXPECT_EQ(LongW("kxef/C:\\x"), L"\\\\?\\kxef/C:\\x");
  // Relative names are resolved against the current folder: the long form
  // takes only full paths.
  EXPECT_EQ(LongW("rel.txt"), L"\\\\?\\" + CurrentFolder() + L"rel.txt");
  EXPECT_EQ(LongW("KxEF\\rel.txt"), L"\\\\?\\KxEF\\" + CurrentFolder() + L"rel.txt");
  EXPECT_EQ(LongW("\\\\?\\C:\\done"), L"\\\\?\\C:\\done");
  EXPECT_EQ(LongW(""), L"");
  EXPECT_EQ(LongW("\"\""), L"");
}

TEST(LongPaths, ResultNeverPassesTheBuffer) {
  std::string p = "C:\\" + std::string(400, 'a');
  // The array is twice as large as the capacity passed in. The upper half holds marks, so that a
  // write past character 32 is noticed.
  wchar_t out[64];
  for (auto& c : out) c = L'#';
  EXPECT_EQ(MakeLongPathW(reinterpret_cast<const uint8_t*>(p.data()),
                          reinterpret_cast<const uint8_t*>(p.data()) + p.size(), out, 32),
            0u);
  for (int i = 32; i < 64; ++i) EXPECT_EQ(out[i], L'#');
}

// Ends while still owning the mutex, which is how the platform comes to report it as abandoned.
DWORD WINAPI TakeAndEnd(void* mutex) {
  WaitForSingleObject(static_cast<HANDLE>(mutex), INFINITE);
  return 0;
}

TEST(PlatformWrappers, DisplayMutexWaits) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  // 99 means that the caller now owns the mutex, so each such answer is paired with a ReleaseMutex
  // on this thread.
  EXPECT_EQ(WaitDisplayMutex(m), 99u);
  ReleaseMutex(m);
  // Owned by a thread that ended without releasing it: abandoned, and owned
  // by the waiter now.
  HANDLE t = CreateThread(nullptr, 0, TakeAndEnd, m, 0, nullptr);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  EXPECT_EQ(WaitDisplayMutex(m), 99u);
  ReleaseMutex(m);
  CloseHandle(m);
  // A wait that fails counts as one that timed out: the caller must not
  // work as if it held the mutex.
  EXPECT_EQ(WaitDisplayMutex(nullptr), 1u);
}

TEST(PlatformWrappers, OwnHandleCopyIsNotInherited) {
  // The source event is made inheritable on purpose; otherwise a copy without the flag would prove
  // nothing.
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE e = CreateEventA(&sa, TRUE, FALSE, nullptr);
  HANDLE copy = DuplicateOwnHandle(e);
  ASSERT_NE(copy, nullptr);
  // Starts with the inherit bit set, so the check passes only if the call really cleared it.
  DWORD flags = 1;
  ASSERT_TRUE(GetHandleInformation(copy, &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  EXPECT_TRUE(SetEvent(copy));
  EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
  CloseHandle(copy);
}

TEST(PlatformWrappers, DisplayFactorScales) {
  EXPECT_EQ(ScaleByDisplayFactor(10), 10u);
  DisplayFactor = 384;  // 1.5
  // The factor is in units of 1/256, so 384 is 1.5. 11 * 384 / 256 is 16.5 and rounds up to 17.
  EXPECT_EQ(ScaleByDisplayFactor(10), 15u);
  EXPECT_EQ(ScaleByDisplayFactor(11), 17u);
  DisplayFactor = 256;
  EXPECT_EQ(ScaleByDisplayFactor(11), 11u);
  DisplayFactor = 1;
}

}  // namespace
}  // namespace vorka

namespace vorka {
namespace {

// Long, relative, UNC, device, prefixed and malformed paths, with random
// bytes mixed in: the answers stay inside their buffers, are terminated, and
// keep the 520-byte rule.
TEST(PathFuzz, AnswersStayInsideTheirBuffers) {
  const char* shapes[] = {"C:\\", "\\\\srv\\share\\", "\\\\?\\C:\\", "\\\\.\\pipe\\", "KxEF\\", "kxef/C:/", "rel\\",
                          "..\\..\\", "\\", "/", "\"", "C:", "", "::\\"};
  // The fixed seed makes each run produce the same paths, so a failure can be repeated.
  uint32_t seed = 20261227;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 3000; ++round) {
    std::string p = shapes[next() % (sizeof shapes / sizeof shapes[0])];
    // Up to 699 bytes are added, so paths fall on both sides of the limit.
    uint32_t len = next() % 700;
    for (uint32_t i = 0; i < len; ++i) {
      uint32_t r = next() % 10;
      // Out of ten draws, about six give a letter, two a backslash, one a slash and one an
      // arbitrary byte, which may be zero.
      p += r < 6 ? static_cast<char>('a' + next() % 26) : r < 8 ? '\\' : r == 8 ? '/' : static_cast<char>(next() % 256);
    }
    SlashHookWord = next() % 2 ? 0 : kSlashToBackslash;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p.data());
    // The 64 bytes past the limit are guard bytes; they must still hold # after the call.
    char normal[kPathLimit + 64];
    std::memset(normal, '#', sizeof normal);
    uint32_t n = NormalizePath(b, b + p.size(), normal);
    ASSERT_LT(n, kPathLimit);
    ASSERT_EQ(normal[n], 0);
    for (size_t i = kPathLimit; i < sizeof normal; ++i) ASSERT_EQ(normal[i], '#');
    if (p.size() >= kPathLimit) ASSERT_EQ(n, 0u);
    // Capacities run from 16 to 1215 characters, so the result often does not fit. The 32 extra
    // characters are the guard here.
    uint32_t capacity = 16 + next() % 1200;
    std::vector<wchar_t> wide(capacity + 32, L'#');
    uint32_t bytes = MakeLongPathW(b, b + p.size(), wide.data(), capacity);
    ASSERT_EQ(bytes % 2, 0u);
    // Strictly less, because the terminator needs a place within the capacity too.
    ASSERT_LT(bytes / 2, capacity);
    ASSERT_EQ(wide[bytes / 2], 0);
    for (size_t i = capacity; i < wide.size(); ++i) ASSERT_EQ(wide[i], L'#');
    if (p.size() >= kPathLimit) ASSERT_EQ(bytes, 0u);
  }
  SlashHookWord = 0;
}

TEST(PlatformCalls, DiskFreeBytesAndThreads) {
  uint64_t total = 0, free_bytes = 0;
  ASSERT_NE(GetDiskFreeBytes("C:\\", &total, &free_bytes), 0);
  EXPECT_GT(total, 0u);
  EXPECT_LE(free_bytes, total);
  // A failed call must leave the caller's variable as it was. Here the last pointer is null as
  // well.
  uint64_t untouched = 12345;
  EXPECT_EQ(GetDiskFreeBytes("Q:\\no such volume\\", &untouched, nullptr), 0);
  EXPECT_EQ(untouched, 12345u);

  // A static member of a local struct gives a plain function with the __stdcall convention that a
  // thread start needs.
  struct Box {
    static unsigned long __stdcall Run(void* p) {
      *static_cast<int*>(p) = 7;
      return 42;
    }
  };
  int seen = 0;
  unsigned long id = 0;
  HANDLE h = StartThread(nullptr, 0, &Box::Run, &seen, 0, &id);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(id, 0u);
  // The wait must come before seen and the exit code are read: until the thread ends, its write
  // may not have happened and its code would not be final.
  WaitForSingleObject(h, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(h, &code);
  CloseHandle(h);
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(ReturnZero(), 0);
}

}  // namespace
}  // namespace vorka
