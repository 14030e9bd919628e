/*
 * Checks the error code inside the test process: message texts, the answers of the Fun functions,
 * the mapping of addresses to modules, and the text and registration of event-log entries. Call
 * runs one Fun function on a byte string, copies its answer and clears the buffer. Much of the
 * state is global, so the fixture resets the error state, mode and handler list before each test
 * and removes the hooks afterwards; tests that set code ranges, dump values or allocation hooks
 * put those back themselves. Log entries are caught in g_entries by a sink. The last test replaces
 * the raise handler with one that throws, so that an error can be observed without leaving the
 * process.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors.h"
#include "event_log.h"
#include "../eval/raise.h"

using namespace vorka;

namespace {

// Uses the stored length and not a terminator, so answers with NUL bytes come through whole. A
// buffer without a block counts as an empty answer.
std::string Value(const ReserveBuffer& b) {
  return b.block ? std::string(static_cast<const char*>(b.block), b.used) : std::string();
}

std::string Call(void (*fun)(const uint8_t*, uint32_t, ReserveBuffer*), const std::string& in) {
  ReserveBuffer answer = {};
  fun(reinterpret_cast<const uint8_t*>(in.data()), static_cast<uint32_t>(in.size()), &answer);
  std::string out = Value(answer);
  // The answer was copied out above, because this call gives up the block it lived in.
  ReserveBufferSpace(&answer, 0, 0);
  return out;
}

std::vector<std::pair<uint16_t, std::string>> g_entries;
void CollectEntry(uint16_t type, const char* text) { g_entries.emplace_back(type, text); }

class ErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ErrorState = {};
    ErrorMode = 0;
    // Freed before the struct is zeroed; otherwise the pointer to a list stored by an earlier test
    // would be lost.
    FreeLocal(ErrorHandlerList.bytes);
    ErrorHandlerList = {};
    g_entries.clear();
    SetEventLogSink(CollectEntry);
  }
  void TearDown() override {
    SetEventLogSink(nullptr);
    SetErrorHooks(ErrorHooks{});
    ErrorState = {};
  }
};

// Numbers without a text must give an empty string and not null, since EXPECT_STREQ tells the two
// apart. That holds for the gaps at 108 and 109 and for numbers past the end, up to 0xFFFFFFFF.
TEST_F(ErrorsTest, MessageTableTexts) {
  struct Case {
    uint32_t n;
    const char* text;
  };
  const Case cases[] = {
      {0, "No error exists"},
      {1, "Function does not exist"},
      {17, "Codeset could not be loaded"},
      {25, "Toolset name, member, or its defintion is too long"},
      {57, "Internal Vorka system error"},
      {59, "The data stack has overflowed"},
      {71, "Heap Memory request failure"},
      {72, "Memory request failure"},
      {74, "Function only supported from ZARN IPL"},
      {82, "Dll function name can only use alphanumeric or \"_\""},
      {84, "Toolset name or member can only use alphanumeric or \"_\""},
      {99, "Parameter \"#\" within this function is invalid"},
      {107, "ZARN Missing or invalid argument for ZARN function"},
      {108, ""},
      {109, ""},
      {110, "System cannot launch locale setup thread"},
      {111, "Mixed color attribute not valid"},
      {112, ""},
      {113, ""},
      {0xFFFFFFFF, ""},
  };
  for (const Case& c : cases) EXPECT_STREQ(ErrorText(c.n), c.text) << c.n;
  // Every number up to 107 and 110-111 has a text (the block is not shifted).
  for (uint32_t n = 0; n <= 111; ++n)
    if (n != 108 && n != 109) {
      EXPECT_NE(ErrorText(n)[0], 0) << n;
    }
}

// An empty argument is not read as 0, which has a text of its own. 99999999999 does not fit in 32
// bits and gives an empty answer.
TEST_F(ErrorsTest, QeAnswersTheText) {
  const std::pair<const char*, const char*> cases[] = {
      {"57", "Internal Vorka system error"}, {"112", ""}, {"113", ""}, {"", ""}, {"0", "No error exists"},
      {"99999999999", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(FunQe, c.first), c.second) << c.first;
}

// A list selects mode 5 only if its last element is exactly "1"; "0", "11" or a list of two
// without it give mode 4. A plain value that is not accepted, such as 7, -1 or abc, gives mode 0,
// and the answer shows the mode taken and not the input.
TEST_F(ErrorsTest, ZiSelectsModes) {
  struct Case {
    const char* name;
    std::string value;
    int32_t mode;
    std::string answer;
  };
  const Case cases[] = {
      {"list_last_1", "\x01x\x03y\x03" "1\x02", 5, "\x01x\x03y\x03" "1\x02"},
      {"list_last_0", "\x01x\x03y\x03" "0\x02", 4, "\x01x\x03y\x03" "0\x02"},
      {"list_two", "\x01x\x03y\x02", 4, "\x01x\x03y\x02"},
      {"list_last_11", "\x01x\x03y\x03" "11\x02", 4, "\x01x\x03y\x03" "11\x02"},
      {"seven", "7", 0, "0"},
      {"two", "2", 2, "2"},
      {"three", "3", 3, "3"},
      {"minus_one", "-1", 0, "0"},
      {"not_a_number", "abc", 0, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No case expects mode 1, so a call that left the mode untouched would be noticed.
    ErrorMode = 1;
    EXPECT_EQ(Call(FunZi, c.value), c.answer);
    EXPECT_EQ(ErrorMode, c.mode);
  }
  // Nil answers the stored list (the last one stored above is kept).
  EXPECT_EQ(Call(FunZi, std::string(1, '\0')), std::string("\x01x\x03y\x03" "11\x02"));
  // A stored list is answered ahead of the mode, even after a plain number has set the mode. Only
  // with the list gone does the same question give the mode, here 3.
  FreeLocal(ErrorHandlerList.bytes);
  ErrorHandlerList = {};
  ErrorMode = 3;
  EXPECT_EQ(Call(FunZi, std::string(1, '\0')), "3");
}

// A flag of 1 marks that an error has been handled. From then on both forms of change answer empty
// and leave the mode and the list as they were.
TEST_F(ErrorsTest, ZiRefusedOnceAnErrorWasHandled) {
  ErrorMode = 1;
  ErrorState.flag = 1;
  EXPECT_EQ(Call(FunZi, "3"), "");
  EXPECT_EQ(Call(FunZi, "\x01x\x03y\x03" "1\x02"), "");
  EXPECT_EQ(ErrorMode, 1);
  EXPECT_EQ(ErrorHandlerList.bytes, nullptr);
  EXPECT_EQ(Call(FunZi, std::string(1, '\0')), "1");  // reading stays allowed
}

// FunZb and FunZe store a value and answer it; FunZa and FunZd read the debug and the error value
// back. The limit is inclusive: kDumpValueLimit bytes are answered in full, while one byte more is
// refused and the earlier value "kept" survives.
TEST_F(ErrorsTest, DumpValuesKeepAndAnswer) {
  EXPECT_EQ(Call(FunZb, "debug"), "debug");
  EXPECT_EQ(Call(FunZa, ""), "debug");
  EXPECT_EQ(Call(FunZe, "\x01" "e\x02"), "\x01" "e\x02");
  EXPECT_EQ(Call(FunZd, ""), "\x01" "e\x02");
  EXPECT_EQ(Call(FunZb, ""), "");
  EXPECT_EQ(Call(FunZa, ""), "");  // stored empty
  // Above 4 MB: empty answer, nothing stored.
  Call(FunZe, "kept");
  std::string big(kDumpValueLimit + 1, 'b');
  EXPECT_EQ(Call(FunZe, big), "");
  EXPECT_EQ(Call(FunZd, ""), "kept");
  std::string limit(kDumpValueLimit, 'l');
  EXPECT_EQ(Call(FunZe, limit).size(), limit.size());
  // SetUp does not touch these two globals, so the last large value is released here.
  ReserveBufferSpace(&ErrorDumpValue, 0, 0);
  ReserveBufferSpace(&DebugDumpValue, 0, 0);
}

// The kind is accepted as "E", "w" or "Info", so neither case nor a longer word matters in these
// examples. A nested list is written with braces and bars, as a{b|c}. An unknown kind or a missing
// text answers empty and writes nothing.
TEST_F(ErrorsTest, ZvWritesEntriesByKind) {
  struct Case {
    std::string value;
    bool written;
    uint16_t type;
    std::string text;
  };
  const Case cases[] = {
      {"\x01" "E\x03" "boom\x02", true, kEventError, "boom"},
      {"\x01w\x03" "careful\x02", true, kEventWarning, "careful"},
      {"\x01Info\x03" "a\x01" "b\x03" "c\x02\x02", true, kEventInformation, "a{b|c}"},
      {"\x01X\x03text\x02", false, 0, ""},
      {"\x01" "E\x02", false, 0, ""},
      {"E", false, 0, ""},
  };
  RegisterRuntimeEventSource();
  for (const Case& c : cases) {
    g_entries.clear();
    std::string answer = Call(FunZv, c.value);
    if (c.written) {
      EXPECT_EQ(answer, "\x7F");
      ASSERT_EQ(g_entries.size(), 1u);
      EXPECT_EQ(g_entries[0].first, c.type);
      EXPECT_EQ(g_entries[0].second, c.text);
    } else {
      EXPECT_EQ(answer, "");
      EXPECT_TRUE(g_entries.empty());
    }
  }
}

// Zh answers a list: module name, error number, system code, extra value, an inner list of the
// five display numbers, and the code base. Module 3 shows as "Dll - c", the third letter.
TEST_F(ErrorsTest, FaultModuleListAndFacts) {
  ErrorState.number = 17;
  ErrorState.os_code = 2;
  ErrorState.extra = 9;
  ErrorState.module = 3;
  ErrorState.code_offset = 4242;
  ErrorState.member = 5;
  ErrorState.codeset = 6;
  ErrorHooks hooks = {};
  hooks.fault_display_numbers = [](uint32_t n[5]) {
    for (int i = 0; i < 5; ++i) n[i] = 10 + i;
  };
  SetErrorHooks(hooks);
  std::string zh = Call(FunZh, "");
  uintptr_t base = 0;
  {
    // A module handle is the load address of its image, so the expected code base can be worked
    // out from the PE headers: image address plus BaseOfCode.
    auto* image = reinterpret_cast<uint8_t*>(GetModuleHandleA(nullptr));
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(image + reinterpret_cast<IMAGE_DOS_HEADER*>(image)->e_lfanew);
    base = reinterpret_cast<uintptr_t>(image) + nt->OptionalHeader.BaseOfCode;
  }
  InstallErrorPolicy();  // sets the default code range
  zh = Call(FunZh, "");
  EXPECT_EQ(zh, "\x01" "Dll - c\x03" "17\x03" "2\x03" "9\x03\x01" "10\x03" "11\x03" "12\x03" "13\x03" "14\x02\x03" +
                    std::to_string(base) + "\x02");
  EXPECT_EQ(Call(FunZl, ""), "4242");
  EXPECT_EQ(Call(FunZm, ""), "5");
  EXPECT_EQ(Call(FunZs, ""), "6");
  EXPECT_EQ(Call(FunZj, ""), "");  // no record of plug-in calls at all
  // Static, because a lambda that is to become a plain function pointer cannot capture a local.
  // The value -1 stands for no call yet.
  static int32_t last_call = -1;
  hooks.last_dll_call = [] { return last_call; };
  SetErrorHooks(hooks);
  EXPECT_EQ(Call(FunZj, ""), "");  // before the first call
  // The value divided by 256 gives the lower-case letter and the remainder the upper-case one,
  // both from 0: 256 is "bA" and 6425 is "zZ".
  last_call = 1 * 256 + 0;
  EXPECT_EQ(Call(FunZj, ""), "bA");
  last_call = 25 * 256 + 25;
  EXPECT_EQ(Call(FunZj, ""), "zZ");
  SetErrorHooks(ErrorHooks{});
}

// 1 to 26 map to the letters a to z, 27 to 30 have names of their own, 0 is "Unknown", and 31 and
// 1000 both fall to "Other Module".
TEST_F(ErrorsTest, ModuleNames) {
  const std::pair<uint32_t, const char*> cases[] = {
      {27, "Vorka code evaluator"}, {28, "Vorka process control"}, {29, "Foldkeep"}, {30, "Tarvisk"},
      {0, "Unknown"}, {1, "Dll - a"}, {26, "Dll - z"}, {31, "Other Module"}, {1000, "Other Module"},
  };
  char buffer[16];
  for (const auto& c : cases) EXPECT_STREQ(ModuleName(c.first, buffer), c.second) << c.first;
}

// The second range starts where the first ends, so 0x70001004 must give module 30 with offset 4.
// Slot 2 is reported as module 3, with offsets counted from 4096 bytes past the load address.
// There the end is inclusive: offset 0x5000 is found and the next byte is not.
TEST_F(ErrorsTest, LocateCodeAddressByRange) {
  InstallErrorPolicy();
  SetCodeRange(kModuleFoldkeep, 0x70000000, 0x70001000);
  SetCodeRange(kModuleSessionInfo, 0x70001000, 0x70001800);
  SetDllSlotModule(2, 0x10000000, 0x5000);
  struct Case {
    uintptr_t address;
    bool found;
    uint32_t module;
    uint32_t offset;
  };
  const Case cases[] = {
      {0x70000010, true, 29, 0x10},
      {0x70001004, true, 30, 4},
      {0x10000000 + 4096, true, 3, 0},
      {0x10000000 + 4096 + 0x5000, true, 3, 0x5000},
      {0x10000000 + 4095, false, 0, 0},
      {0x10000000 + 4097 + 0x5000, false, 0, 0},
  };
  for (const Case& c : cases) {
    CodeLocation loc = LocateCodeAddress(c.address);
    EXPECT_EQ(loc.found, c.found) << std::hex << c.address;
    EXPECT_EQ(loc.module, c.module) << std::hex << c.address;
    EXPECT_EQ(loc.offset, c.offset) << std::hex << c.address;
  }
  // The runtime's own code: offset from the code base, module by thread.
  SetMainThreadId(GetCurrentThreadId());
  auto here = reinterpret_cast<uintptr_t>(&ErrorText);
  CodeLocation loc = LocateCodeAddress(here);
  EXPECT_TRUE(loc.found);
  EXPECT_EQ(loc.module, 28u);
  EXPECT_GT(loc.offset, 0u);
  // The fixture does not reset the thread id, the ranges or the slot, and values left here could
  // change lookups in later tests.
  SetMainThreadId(0);
  SetCodeRange(kModuleFoldkeep, 0, 0);
  SetCodeRange(kModuleSessionInfo, 0, 0);
  SetDllSlotModule(2, 0, 0);
}

TEST_F(ErrorsTest, ErrorEventTextLinesAndLimit) {
  ErrorHooks hooks = {};
  // Returns the number of bytes copied and stays within cap. The RT list shows up in the entry as
  // {2026|12}, while the 5,000 bytes for NZ are there to overfill it.
  hooks.builtin_answer = [](const char* code, uint8_t* out, uint32_t cap) -> uint32_t {
    std::string v = std::string(code) == "RT" ? std::string("\x01" "2026\x03" "12\x02") : std::string();
    if (std::string(code) == "NZ") v.assign(5000, 'n');  // longer than an entry
    memcpy(out, v.data(), v.size() < cap ? v.size() : cap);
    return static_cast<uint32_t>(v.size() < cap ? v.size() : cap);
  };
  SetErrorHooks(hooks);
  ErrorState.number = 57;
  ErrorState.code_offset = 77;
  static char text[4096];
  uint32_t n = BuildErrorEventText("Evaluator Program Counter 77", text, sizeof text);
  EXPECT_EQ(n, 4095u);  // cut: 4,096 bytes with the NUL
  std::string s(text, n);
  EXPECT_EQ(s.rfind("Evaluator Program Counter 77\r\nCZ=", 0), 0u);
  EXPECT_NE(s.find("\r\nRT={2026|12}\r\nGT=\r\nNZ=nnnn"), std::string::npos);

  hooks.builtin_answer = nullptr;
  // ErrorState's member and codeset are still zero from SetUp, so the 12 and 3 in the text can
  // only come from these hooks.
  hooks.current_member = [] { return 12u; };
  hooks.current_codeset = [] { return 3u; };
  SetErrorHooks(hooks);
  n = BuildErrorEventText("msg", text, sizeof text);
  s.assign(text, n);
  const char* order[] = {"msg\r\nCZ=", "\r\nZD=", "\r\nRT=", "\r\nGT=", "\r\nNZ=", "\r\nJZ=", "\r\nZc=", "\r\nZh={",
                         "\r\nQe=Internal Vorka system error\r\nZl=77\r\nZm=12\r\nZs=3\r\nZf=",
                         "\r\nTerminated thread ID = "};
  // Each search starts at the previous match, so the parts must appear in the listed order and not
  // merely somewhere.
  size_t at = 0;
  for (const char* part : order) {
    size_t found = s.find(part, at);
    ASSERT_NE(found, std::string::npos) << part;
    at = found;
  }
  // The thread id is the last thing in the text, with no line break after it, so everything behind
  // the last " = " must be the number.
  EXPECT_EQ(s.substr(s.rfind(" = ") + 3), std::to_string(GetCurrentThreadId()));
  EXPECT_NE(s.find("JZ=" + std::to_string(GetCurrentProcessId()) + "\r\n"), std::string::npos);
}

TEST_F(ErrorsTest, EventSourceKeyAndMessageTable) {
  RegisterRuntimeEventSource();
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\EventLog\\Application\\VorkaJX8",
                          0, KEY_READ, &key),
            ERROR_SUCCESS);
  char path[MAX_PATH] = {0}, own[MAX_PATH] = {0};
  DWORD size = sizeof path, type = 0, types = 0;
  EXPECT_EQ(RegQueryValueExA(key, "EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(path), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  GetModuleFileNameA(nullptr, own, sizeof own);
  EXPECT_STREQ(path, own);
  // RegQueryValueExA takes the buffer's capacity here and overwrites it with the bytes stored, so
  // it is set again for the second query.
  size = sizeof types;
  EXPECT_EQ(RegQueryValueExA(key, "TypesSupported", nullptr, &type, reinterpret_cast<BYTE*>(&types), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  // 7 is error (1), warning (2) and information (4) together.
  EXPECT_EQ(types, 7u);
  RegCloseKey(key);

  // Message 0 of this program's message table is "%1" CR LF.
  DWORD_PTR insert[] = {reinterpret_cast<DWORD_PTR>("entry text")};
  char formatted[64] = {0};
  // With FORMAT_MESSAGE_ARGUMENT_ARRAY the last argument points to an array of DWORD_PTR and not
  // to a va_list, hence the cast.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, GetModuleHandleA(nullptr), 0,
                           0, formatted, sizeof formatted, reinterpret_cast<va_list*>(insert));
  ASSERT_GT(n, 0u) << GetLastError();
  EXPECT_STREQ(formatted, "entry text\r\n");
  // The product path reports to the system (Wine accepts and stores nothing).
  EXPECT_TRUE(WriteEventLogEntry(kEventInformation, "host test entry"));
}

}  // namespace

namespace {

struct Raised {
  uint32_t number, extra;
};
// A raise handler must not return. Throwing meets that rule and lets the test catch the number and
// the extra value.
[[noreturn]] void ThrowRaised(uint32_t number, uint32_t extra) { throw Raised{number, extra}; }
// Fails only the Local kind, which the first block of an answer is taken from.
bool FailLocal(AllocationKind kind, uint32_t) { return kind == AllocationKind::Local; }

// An answer whose first block cannot be had raises 72 instead of writing
// through the missing block.
TEST_F(ErrorsTest, AnswerWithoutMemoryRaises72) {
  SetRaiseErrorHandler(ThrowRaised);
  SetAllocationFailureHook(FailLocal);
  const std::pair<void (*)(const uint8_t*, uint32_t, ReserveBuffer*), std::string> cases[] = {
      {FunZi, std::string(1, '\0')},  // ErrorMode in decimal
      {FunZl, ""},
      {FunQe, "57"},
      {FunZh, ""},
  };
  for (const auto& c : cases) {
    bool raised = false;
    try {
      Call(c.first, c.second);
    } catch (const Raised& r) {
      raised = true;
      EXPECT_EQ(r.number, 72u);
      EXPECT_GT(r.extra, 0u);
    }
    EXPECT_TRUE(raised) << c.second;
  }
  // Both globals are put back before the last check, which shows that FunQe answers normally again
  // once memory can be had.
  SetAllocationFailureHook(nullptr);
  SetRaiseErrorHandler(nullptr);
  EXPECT_EQ(Call(FunQe, "57"), "Internal Vorka system error");
}

}  // namespace
