// The time, system and process built-ins in a real runtime: programs packed
// from source, run by Vorka.exe, their answers written with Px.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "vorka_program.h"

namespace {

struct ProgramCase {
  const char* name;
  const char* code;      // member 0
  const char* expected;  // standard output, in list notation
};

class TimeBuiltinsInRuntime : public ::testing::TestWithParam<ProgramCase> {};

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

INSTANTIATE_TEST_SUITE_P(Table, TimeBuiltinsInRuntime, ::testing::ValuesIn(kTimeCases),
                         [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

// The zone comes from the platform; the suite also runs under TZ=Asia/Kolkata
// and TZ=America/New_York, which the runtime inherits from this process.
std::string Offset(long bias, bool blankForZero) {
  if (bias == 0) return blankForZero ? " 0000" : "0000";
  long a = bias < 0 ? -bias : bias;
  char b[8];
  snprintf(b, sizeof b, "%c%02ld%02ld", bias > 0 ? '-' : '+', a / 60, a % 60);
  return b;
}

std::string Narrow(const WCHAR* w) {
  std::string s;
  for (; *w; ++w) s += static_cast<char>(*w & 0xFF);
  return s;
}

TEST(TimeBuiltinsInRuntime, ZoneAnswerMatchesThePlatformZone) {
  TIME_ZONE_INFORMATION tz;
  DWORD state = GetTimeZoneInformation(&tz);
  ASSERT_NE(state, TIME_ZONE_ID_INVALID);
  long standard = tz.Bias + (state == TIME_ZONE_ID_UNKNOWN ? 0 : tz.StandardBias);
  bool daylight = state == TIME_ZONE_ID_DAYLIGHT;
  long current = daylight ? tz.Bias + tz.DaylightBias : standard;
  std::string expected = "{" + Offset(current, true) + "|" + Narrow(daylight ? tz.DaylightName : tz.StandardName) +
                         "|" + Offset(standard, false) + "|" + Narrow(tz.StandardName) + "}";
  std::string codeset = vtest::PackMember0("vorka_time_zt", "@ZT@Px;");
  vtest::ProcessResult r = vtest::RunVorka(codeset);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(vtest::Notation(r.out), expected);
  char want[16];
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
  for (char c : out.substr(0, out.find(';'))) bars += c == '|';
  EXPECT_EQ(bars, 6u) << out;
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  EXPECT_EQ(out.substr(out.rfind(';') + 1), std::to_string(static_cast<uint32_t>(f.QuadPart))) << out;
}

}  // namespace
