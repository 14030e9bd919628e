// The time, system and process built-ins in a real runtime: programs packed
// from source, run by Vorka.exe, their answers written with Px.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "vorka_program.h"

namespace {

// Each row pairs a program's source with the exact text it must print. Both parameterised suites
// feed such rows through the same path: the source is packed into a codeset, a child runtime runs
// it, and its captured output is turned into list notation and compared. Answers that depend on
// the machine cannot sit in a table, so the plain tests ask Windows the same question and build
// the expected text from its reply. The quit tests go further and act on a live process, either a
// second runtime or the program's own.
struct ProgramCase {
  const char* name;
  const char* code;      // member 0
  const char* expected;  // standard output, in list notation
};

class TimeBuiltinsInRuntime : public ::testing::TestWithParam<ProgramCase> {};

// The case name becomes part of the codeset's name. The fatal checks come first, since a program
// that was never packed, never started or timed out has no output worth comparing.
TEST_P(TimeBuiltinsInRuntime, Output) {
  const ProgramCase& c = GetParam();
  std::string codeset = vtest::PackMember0(std::string("vorka_time_") + c.name, c.code);
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessResult r = vtest::RunVorka(codeset);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(vtest::Notation(r.out), c.expected) << c.code;
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_TRUE(r.boxes.empty());
}

// An empty answer prints as CR LF, so a "-" after it shows that the program ran on. Worked cases:
// 86400 seconds is one day, which takes 28 February 2024 to the 29th because it is a leap year; VT
// gives -1 when the first time is earlier and 0 when both are equal; DT names day 0 Sunday, has no
// day 7, and answers 2 (Tuesday) for 5 March 2024; PT refuses 1001 but accepts 5.
const ProgramCase kTimeCases[] = {
    {"at_leap", "{{2024,2,28,12,0,0},86400}@AT@Px;", "{2024|2|29|12|0|0}"},
    {"at_back", "{{2024,2,28,12,0,0},\"-86400\"}@AT@Px;", "{2024|2|27|12|0|0}"},
    {"at_over_limit", "{{2024,2,28,12,0,0},1846835937280}@AT@Px,\"-\"@Px;", "\r\n-"},
    {"vt", "{{2024,3,5,1,2,2},{2024,3,5,1,2,3}}@VT@Px,\",\"@Px,{{2024,3,5,1,2,3},{2024,3,5,1,2,3}}@VT@Px;",
     "-1,0"},
    {"dt", "0@DT@Px,\",\"@Px,7@DT@Px,\",\"@Px,{2024,3,5}@DT@Px;", "Sunday,\r\n,2"},
    {"lt_st", "\"20240305\"@LT@Px,{2024,3,5}@ST@Px;", "{2024|3|5|0|0|0|0}20240305000000000"},
    {"bt_off", "\"F\"@BT@Px,\"-\"@Px;", "\r\n-"},
    {"pt_refused", "1001@PT@Px,\"-\"@Px,5@PT@Px;", "\r\n-5"},
};

// The row name ends the full test name, as in Table/TimeBuiltinsInRuntime.Output/at_leap, so it
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, TimeBuiltinsInRuntime, ::testing::ValuesIn(kTimeCases),
                         [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

// The zone comes from the platform; the suite also runs under TZ=Asia/Kolkata
// and TZ=America/New_York, which the runtime inherits from this process.
std::string Offset(long bias, bool blankForZero) {
  // A zero offset carries no sign. The current offset gets a space in its place and the standard
  // one gets nothing.
  if (bias == 0) return blankForZero ? " 0000" : "0000";
  long a = bias < 0 ? -bias : bias;
  char b[8];
  // Windows counts the bias as minutes to add to local time to reach UTC, so the sign is turned
  // round: -330 gives +0530 and 300 gives -0500.
  snprintf(b, sizeof b, "%c%02ld%02ld", bias > 0 ? '-' : '+', a / 60, a % 60);
  return b;
}

std::string Narrow(const WCHAR* w) {
  std::string s;
  // Keeps the low byte of each UTF-16 unit, which is exact only up to 0xFF.
  for (; *w; ++w) s += static_cast<char>(*w & 0xFF);
  return s;
}

TEST(TimeBuiltinsInRuntime, ZoneAnswerMatchesThePlatformZone) {
  TIME_ZONE_INFORMATION tz;
  DWORD state = GetTimeZoneInformation(&tz);
  ASSERT_NE(state, TIME_ZONE_ID_INVALID);
  // An unknown state means the zone has no daylight saving time, so StandardBias is left out.
  long standard = tz.Bias + (state == TIME_ZONE_ID_UNKNOWN ? 0 : tz.StandardBias);
  bool daylight = state == TIME_ZONE_ID_DAYLIGHT;
  // With a bias of 300 and a DaylightBias of -60, summer gives 240, printed -0400, while the
  // standard offset stays -0500.
  long current = daylight ? tz.Bias + tz.DaylightBias : standard;
  std::string expected = "{" + Offset(current, true) + "|" + Narrow(daylight ? tz.DaylightName : tz.StandardName) +
                         "|" + Offset(standard, false) + "|" + Narrow(tz.StandardName) + "}";
  std::string codeset = vtest::PackMember0("vorka_time_zt", "@ZT@Px;");
  vtest::ProcessResult r = vtest::RunVorka(codeset);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(vtest::Notation(r.out), expected);
  char want[16];
  // The check above takes both sides from the platform. When this variable is set, the offset is
  // also held to a fixed value; position 1 skips the opening brace.
  if (GetEnvironmentVariableA("VORKA_EXPECT_OFFSET", want, sizeof want)) {
    EXPECT_EQ(vtest::Notation(r.out).substr(1, strlen(want)), want);
  }
}

TEST(TimeBuiltinsInRuntime, CurrentTimeListsAndClocks) {
  std::string codeset =
      vtest::PackMember0("vorka_time_now", "@GT@Px,\";\"@Px,@RT@Px,\";\"@Px,@ET@Px,\";\"@Px,@MT@Px,\";\"@Px,\"\"@BT@Px;");
  SYSTEMTIME now;
  GetSystemTime(&now);
  vtest::ProcessResult r = vtest::RunVorka(codeset);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::string out = vtest::Notation(r.out);
  // Empty standard output would be CR LF: the lists must be there.
  EXPECT_EQ(out.substr(0, 5), "{" + std::to_string(now.wYear)) << out;
  size_t bars = 0;
  // Only the first answer, up to the first semicolon, is counted: six bars separate seven time
  // fields.
  for (char c : out.substr(0, out.find(';'))) bars += c == '|';
  EXPECT_EQ(bars, 6u) << out;
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  // The counter frequency is fixed at boot and the same for every process, so this process can
  // query it for comparison. The cast keeps the low 32 bits, the range in which BT answers.
  EXPECT_EQ(out.substr(out.rfind(';') + 1), std::to_string(static_cast<uint32_t>(f.QuadPart))) << out;
}

// ---- System and process built-ins ----

class SystemBuiltinsInRuntime : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(SystemBuiltinsInRuntime, Output) {
  const ProgramCase& c = GetParam();
  std::string codeset = vtest::PackMember0(std::string("vorka_system_") + c.name, c.code);
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessResult r = vtest::RunVorka(codeset);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(vtest::Notation(r.out), c.expected) << c.code;
  EXPECT_EQ(r.exitCode, 0u) << r.err;
}

// In several rows "\x00" asks for the current setting without changing it. FZ rounds 5000 up to
// 8192, two pages of 4096; its empty value answers the reserved size once and then finds nothing.
// AZ keeps one entry when the same name is added twice, and DF takes it out again. RN with 1 can
// only give 0.
const ProgramCase kSystemCases[] = {
    {"version", "@NZ@Px;", "{2023|3|8|13|48|46|VorkaJX 8.16.1.0|GUI|32|}"},
    // Wi (drag and drop) has no body; AT and Qz have.
    {"builtin_check", "\"Qz\"@Qz@Px,\",\"@Px,\"Qq\"@Qz@Px,\",\"@Px,\"AT\"@Qz@Px;", "Qz,\r\n,AT"},
    {"hash", "\"a\"@CY@Px;", "\x82\xa7\x5e\x11"},
    {"priority", "\"below\"@GZ@Px,\",\"@Px,\"x\"@GZ@Px,\",\"@Px,\"Normal\"@GZ@Px;", "below,\r\n,Normal"},
    {"suspend_marks", "\"1\"@YZ@Px,\"0\"@YZ@Px,\"2\"@YZ@Px,\",\"@Px,\"10\"@YZ@Px;", "102,\r\n"},
    {"reserve", "5000@FZ@Px,\",\"@Px,\"\\x00\"@FZ@Px,\",\"@Px,\"\"@FZ@Px,\",\"@Px,\"\"@FZ@Px;", "8192,8192,8192,\r\n"},
    {"cleanup", "{\"x\",\"IF\"}@AZ,{\"x\",\"IF\"}@AZ,\"\"@AZ@Px,{\"x\",\"DF\"}@AZ,\"\"@AZ@Px;", "{{x}|~}{~|~}"},
    // Ix picks the first alternative tables, in which 0x81 is a letter.
    {"locale_tables", "\"\x81\"?\"A\"@Px,\",\"@Px,\"A\"@Ix@Px,\"\x81\"?\"A\"@Px;", "\r\n,A\x81"},
    {"cursor", "\"W\"@Ic,\"\\x00\"@Ic@Px,\"\"@Ic,\"\\x00\"@Ic@Px,\"-\"@Px;", "W\r\n-"},
    {"hot_key", "{15,\"a\",\"b\"}@Zy,\"\\x00\"@Zy@Px;", "{15|a|b}"},
    // The upper opened-listset stack holds nothing until a listset is opened.
    {"stack_use", "\"1\"@MZ@Px,\"2\"@MZ@Px,\"3\"@MZ@Px;", "{4|0|80}{4|0|80}\r\n"},
    {"random_small", "1@RN@Px,\",\"@Px,\"x\"@RN@Px;", "0,\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, SystemBuiltinsInRuntime, ::testing::ValuesIn(kSystemCases),
                         [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

vtest::ProcessResult RunCode(const std::string& name, const std::string& code, const std::string& tail = "") {
  std::string codeset = vtest::PackMember0("vorka_system_" + name, code);
  // A fatal assertion cannot be used in a function that returns a value, so a failed pack is
  // recorded here and the run still goes ahead.
  EXPECT_FALSE(codeset.empty());
  return vtest::RunVorka(codeset, tail);
}

TEST(SystemBuiltinsInRuntime, MachineProcessAndUserQueries) {
  vtest::ProcessResult r = RunCode("queries", "@HZ@Px,\";\"@Px,\"\"@TX@Px,\";\"@Px,@LZ@Px,\";\"@Px,\"0\"@MZ@Px,\";\"@Px,"
                                              "@JZ@RZ@Px,\";\"@Px,@OZ@Px,\";\"@Px,\"\"@UI@Px;");
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::string out = vtest::Notation(r.out);
  std::vector<std::string> part;
  for (size_t at = 0;;) {
    size_t semi = out.find(';', at);
    // For the last part semi is npos, and substr cuts the huge length down to the end of the text.
    part.push_back(out.substr(at, semi - at));
    if (semi == std::string::npos) break;
    at = semi + 1;
  }
  // Fatal, because the checks below index parts 0 to 6.
  ASSERT_EQ(part.size(), 7u) << out;
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  // The compared length is 7 for "{Intel|", the digits of the processor count, and 6 for "|4096|";
  // 8 processors make 14 characters.
  EXPECT_EQ(part[0].substr(0, 7 + std::to_string(si.dwNumberOfProcessors).size() + 6),
            "{Intel|" + std::to_string(si.dwNumberOfProcessors) + "|4096|")
      << part[0];
  EXPECT_EQ(part[1].substr(0, 3), "{0|") << part[1];
  char user[1025];
  DWORD n = sizeof user;
  // Where the network call fails, there is no name to compare and the user answer goes unchecked.
  if (WNetGetUserA(nullptr, user, &n) == NO_ERROR) {
    EXPECT_EQ(part[2], user);
  }
  EXPECT_EQ(part[3].substr(0, 3), "{1|") << part[3];
  // RZ of itself: the start time with milliseconds and the elevation type.
  EXPECT_EQ(std::count(part[4].begin(), part[4].end(), '|'), 7) << part[4];
  // The time is a list of its own inside the answer: six bars between its seven fields, and one
  // more before the elevation type.
  EXPECT_EQ(part[4].substr(0, 2), "{{") << part[4];
  char product[256] = "";
  DWORD size = sizeof product;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, &key) == 0) {
    RegQueryValueExA(key, "ProductName", nullptr, nullptr, reinterpret_cast<BYTE*>(product), &size);
    RegCloseKey(key);
  }
  EXPECT_EQ(part[5].substr(0, strlen(product) + 2), "{" + std::string(product) + "|") << part[5];
  EXPECT_NE(part[5].find("|32|{"), std::string::npos) << part[5];
  EXPECT_EQ(part[6].size(), 36u) << part[6];
}

TEST(SystemBuiltinsInRuntime, LastFileNames) {
  std::string codeset = vtest::PackMember0("vorka_system_names", "@Zx@Px,\"|\"@Px,@Zg@Px,\"|\"@Px,@Zr@Px;");
  vtest::ProcessResult r = vtest::RunVorka(codeset);
  ASSERT_EQ(r.exitCode, 0u);
  // The start codeset by its normalised name; nothing loaded or read yet.
  size_t bar = r.out.find('|');
  // A Windows path cannot contain a bar, so the first one ends the codeset name.
  ASSERT_NE(bar, std::string::npos) << r.out;
  std::string start = r.out.substr(0, bar);
  EXPECT_EQ(_stricmp(start.c_str(), codeset.c_str()), 0) << start << " / " << codeset;
  EXPECT_EQ(r.out.substr(bar), "|\r\n|\r\n");
}

TEST(SystemBuiltinsInRuntime, DigestOfTheWorkingValue) {
  vtest::ProcessResult r = RunCode("digest", "\"abc\"@HM@Px;");
  const unsigned char sha[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                 0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  // The digest contains a zero byte, so the length is given explicitly; a plain C string would
  // stop there.
  EXPECT_EQ(r.out, std::string(reinterpret_cast<const char*>(sha), sizeof sha));
}

TEST(SystemBuiltinsInRuntime, MalformedValuesRaiseError4) {
  // Mode 2 ends silently after an error: what follows the error never runs.
  // A second Ix in one evaluator start is error 73, the others error 4.
  for (const char* bad : {"{\"x\",\"IX\"}@AZ", "\"x\"@TX", "\"qz\"@Qz", "\"X\"@Ic", "\"\"@Id", "8@Id", "4@Ie",
                          "\"a\"@Zy", "\"A\"@Ix,\"G\"@Ix"}) {
    // Only the stop and the failing exit code are checked, so rows raising either error number
    // pass alike.
    vtest::ProcessResult r = RunCode("error4", std::string("2@Zi,") + bad + ",\"ran on\"@Px;");
    EXPECT_EQ(r.out.find("ran on"), std::string::npos) << bad;
    EXPECT_NE(r.exitCode, 0u) << bad;
  }
}

// A runtime started directly (no pipes); ends by itself after about 10 s.
PROCESS_INFORMATION StartSleeper() {
  // PT refuses more than 1000, so a longer sleep has to be a chain of calls.
  std::string codeset = vtest::PackMember0(
      "vorka_system_sleeper", "1000@PT,1000@PT,1000@PT,1000@PT,1000@PT,1000@PT,1000@PT,1000@PT,1000@PT,1000@PT;");
  std::string line = vtest::QuoteArgument(vtest::WinePath(VORKA_EXE_FOR_TESTS)) + " " + vtest::QuoteArgument(codeset);
  STARTUPINFOA si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  // Zeroed so that a failed start leaves hProcess null, which the caller tests. The caller closes
  // both handles.
  PROCESS_INFORMATION pi = {};
  EXPECT_TRUE(CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  return pi;
}

TEST(SystemBuiltinsInRuntime, QuitSignalEndsAnotherRuntime) {
  PROCESS_INFORMATION other = StartSleeper();
  ASSERT_NE(other.hProcess, nullptr);
  Sleep(500);  // its objects exist once its main loop runs
  vtest::ProcessResult r = RunCode("quit_other", "@KZ@Px;", " " + std::to_string(other.dwProcessId));
  EXPECT_EQ(r.out, "\x7f");
  // This limit must stay well below the sleeper's own ten seconds, or its natural end would pass
  // for a successful signal.
  EXPECT_EQ(WaitForSingleObject(other.hProcess, 5000), WAIT_OBJECT_0);
  // The ended runtime is no longer found; its process handle is still open.
  vtest::ProcessResult again =
      RunCode("quit_ended", "@KZ@Px,\"-\"@Px,@RZ@Px;", " " + std::to_string(other.dwProcessId));
  // While the handle is open Windows cannot give the process id to another process, so both empty
  // answers concern the ended runtime.
  EXPECT_EQ(again.out, "\r\n-\r\n");
  // Has no effect on a process that has ended; it stops the sleeper if the wait above failed.
  TerminateProcess(other.hProcess, 0);
  CloseHandle(other.hProcess);
  CloseHandle(other.hThread);
}

TEST(SystemBuiltinsInRuntime, QuitSignalToItselfEndsAtOnce) {
  // JZ supplies the program's own process id. The four waits give the signal time to act before
  // "late" could be printed.
  vtest::ProcessResult r = RunCode("quit_self", "@JZ@KZ@Px,1000@PT,1000@PT,1000@PT,1000@PT,\"late\"@Px;");
  EXPECT_EQ(r.out.substr(0, 1), "\x7f");
  EXPECT_EQ(r.out.find("late"), std::string::npos);
  EXPECT_FALSE(r.timedOut);
}

}  // namespace
