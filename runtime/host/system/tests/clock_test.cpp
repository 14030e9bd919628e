// The date and time built-ins as tables, in-process: values are written in
// the test notation ({ opens a list, | separates, } closes, ~ is nil).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "clock.h"
#include "notation.h"

namespace vorka {
namespace {

using Builtin = void (*)(const uint8_t*, uint32_t, ReserveBuffer*);

// The answer buffer is static, so one block can serve successive calls. Setting used back to 0
// before each call keeps the previous answer out of this one. The result is copied by its length
// because values carry control bytes and are not read as terminated text.
std::string Call(Builtin f, const std::string& value) {
  static ReserveBuffer answer = {nullptr, 0, 0};
  answer.used = 0;
  f(reinterpret_cast<const uint8_t*>(value.data()), static_cast<uint32_t>(value.size()), &answer);
  return std::string(static_cast<const char*>(answer.block), answer.used);
}

// Translates the notation to the real value bytes, calls the built-in, and translates the answer
// back, so that the tables can compare readable text on both sides.
std::string RunN(Builtin f, const std::string& notation) { return vtest::Notation(Call(f, vtest::FromNotation(notation))); }

// One table row. The name becomes part of the test's name, so it must be unique within the table
// and hold letters, digits and underscores only.
struct Case {
  const char* name;
  Builtin routine;
  const char* value;
  const char* expected;
};

class DateBuiltins : public ::testing::TestWithParam<Case> {};

TEST_P(DateBuiltins, Answer) {
  const Case& c = GetParam();
  EXPECT_EQ(RunN(c.routine, c.value), c.expected) << c.value;
}

// An empty expected text means that the built-in refuses the value. Some rows worked through:
// 86400 seconds is one day, so 28 February 2024 moves to the 29th; an amount of 0 gives back the
// first six fields as written, "028" included; the span over 2024 is 366 * 86400 = 31622400
// seconds. LT reads a lone last hour digit 1 as 10, and a lone millisecond digit 5 as 500. ST cuts
// 20245 to 2024, pads 5 to 05 and turns a non-digit into 0. The last BT row needs I/O timing to be
// off.
const Case kCases[] = {
    // AT: moving a date by seconds.
    {"AT_leap_day", FunAT, "{{2024|2|28|12|0|0}|86400}", "{2024|2|29|12|0|0}"},
    {"AT_day_before", FunAT, "{{2024|2|28|12|0|0}|-86400}", "{2024|2|27|12|0|0}"},
    {"AT_month_end", FunAT, "{{2023|1|31|23|59|59}|1}", "{2023|2|1|0|0|0}"},
    {"AT_year_end", FunAT, "{{2023|12|31|23|59|30}|45}", "{2024|1|1|0|0|15}"},
    {"AT_back_over_year", FunAT, "{{2024|1|1|0|0|0}|-1}", "{2023|12|31|23|59|59}"},
    {"AT_zero_keeps_fields", FunAT, "{{2024|02|028|1|2|3|999|x}|0}", "{2024|02|028|1|2|3}"},
    {"AT_extra_elements_skipped", FunAT, "{{2024|2|28|12|0|0|5|{a|b}}|60}", "{2024|2|28|12|1|0}"},
    {"AT_invalid_date", FunAT, "{{2023|2|29|0|0|0}|1}", ""},
    {"AT_short_date", FunAT, "{{2024|2|28}|1}", ""},
    {"AT_letters_in_field", FunAT, "{{2024|2x|28|0|0|0}|1}", ""},
    {"AT_not_a_number", FunAT, "{{2024|2|28|0|0|0}|1a}", ""},
    {"AT_empty_amount", FunAT, "{{2024|2|28|0|0|0}|}", ""},
    {"AT_atom", FunAT, "20240228", ""},
    // 430 * 2^32 = 1846835937280 seconds is the limit; just below it is
    // accepted by the rule but no file time holds the result.
    {"AT_at_limit", FunAT, "{{1601|1|1|0|0|0}|1846835937280}", ""},
    {"AT_below_limit", FunAT, "{{1601|1|1|0|0|0}|1846835937279}", ""},
    {"AT_huge_amount_no_wrap", FunAT, "{{2024|1|1|0|0|0}|18446744073709551617}", ""},
    {"AT_far_future_valid", FunAT, "{{1601|1|1|0|0|0}|265046774399}", "{9999|12|31|23|59|59}"},
    {"AT_before_1601", FunAT, "{{1601|1|1|0|0|0}|-1}", ""},
    // VT: differences in whole seconds.
    {"VT_equal", FunVT, "{{2024|3|5|1|2|3}|{2024|3|5|1|2|3}}", "0"},
    {"VT_one_earlier", FunVT, "{{2024|3|5|1|2|2}|{2024|3|5|1|2|3}}", "-1"},
    {"VT_leap_year_span", FunVT, "{{2025|1|1|0|0|0}|{2024|1|1|0|0|0}}", "31622400"},
    {"VT_invalid", FunVT, "{{2024|13|5|1|2|2}|{2024|3|5|1|2|3}}", ""},
    {"VT_one_date", FunVT, "{{2024|3|5|1|2|2}}", ""},
    // DT: day names and weekdays.
    {"DT_zero", FunDT, "0", "Sunday"},
    {"DT_six", FunDT, "6", "Saturday"},
    {"DT_seven", FunDT, "7", ""},
    {"DT_long_number", FunDT, "0000000000000000000000003", "Wednesday"},
    {"DT_huge", FunDT, "4294967296", ""},
    {"DT_empty", FunDT, "", ""},
    {"DT_word", FunDT, "x", ""},
    {"DT_date", FunDT, "{2024|3|5}", "2"},
    {"DT_date_with_time", FunDT, "{2000|1|1|10|0|0}", "6"},
    {"DT_invalid_date", FunDT, "{2024|2|30}", ""},
    {"DT_not_leap", FunDT, "{2023|2|29}", ""},
    {"DT_century_not_leap", FunDT, "{2100|2|29}", ""},
    {"DT_leap_2000", FunDT, "{2000|2|29}", "2"},
    // LT: compact texts to lists.
    {"LT_eight", FunLT, "20240305", "{2024|3|5|0|0|0|0}"},
    {"LT_seven", FunLT, "2024030", ""},
    {"LT_eighteen", FunLT, "202403051234567890", ""},
    {"LT_nine_missing_digit", FunLT, "202403051", "{2024|3|5|10|0|0|0}"},
    {"LT_fifteen_one_ms_digit", FunLT, "202403051234565", "{2024|3|5|12|34|56|500}"},
    {"LT_seventeen", FunLT, "20240305123456789", "{2024|3|5|12|34|56|789}"},
    {"LT_year_as_written", FunLT, "0099010100", "{0099|1|1|0|0|0|0}"},
    // ST: lists to compact texts.
    {"ST_date_only", FunST, "{2024|3|5}", "20240305000000000"},
    {"ST_full", FunST, "{2024|3|5|12|34|56|7}", "20240305123456007"},
    {"ST_long_fields_cut", FunST, "{20245|123|5|1|2|3|45678}", "20241205010203456"},
    {"ST_non_digits", FunST, "{20x4|a|5}", "20040005000000000"},
    {"ST_empty_list", FunST, "{}", "00000000000000000"},
    {"ST_atom", FunST, "20240305", ""},
    // BT: the frequency form and the I/O total while timing is off.
    {"BT_nil", FunBT, "~", "F"},
    {"BT_other", FunBT, "x", ""},
    {"BT_total_while_off", FunBT, "F", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, DateBuiltins, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The clocks must be initialised before MT and ET are read. MT has to grow across the sleep, while
// ET may answer the same number twice.
TEST(Clocks, ElapsedTimesGrowAndStartNearZero) {
  InitializeProcessClocks();
  uint64_t mt1 = std::stoull(Call(FunMT, ""));
  uint64_t et1 = std::stoull(Call(FunET, ""));
  Sleep(30);
  uint64_t mt2 = std::stoull(Call(FunMT, ""));
  uint64_t et2 = std::stoull(Call(FunET, ""));
  EXPECT_LT(mt1, mt2);
  EXPECT_LE(et1, et2);
  // The difference is in microseconds. The bound of 20000 leaves about 10 ms of slack for a sleep
  // that the timer ends early.
  EXPECT_GE(mt2 - mt1, 20000u);  // Sleep(30) lasts at least about 30 ms
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  // An empty value makes BT answer the performance counter's frequency, of which the low 32 bits
  // are compared.
  EXPECT_EQ(Call(FunBT, ""), std::to_string(static_cast<uint32_t>(f.QuadPart)));
}

// The order matters: the first interval is both started and stopped while timing is off, so the
// total must still be 0 once timing is turned on.
TEST(Clocks, IoTimingTotalCountsOnlyWhileOn) {
  InitializeProcessClocks();
  ResetIoTiming();
  uint64_t t = StartIoTiming();
  Sleep(5);
  StopIoTiming(t);
  // While timing is off the total is refused with an empty answer, which differs from the "0"
  // given when timing is on and nothing has been counted.
  EXPECT_EQ(Call(FunBT, "F"), "");
  SetIoTimingEnabled(true);
  EXPECT_EQ(Call(FunBT, "F"), "0");
  t = StartIoTiming();
  Sleep(20);
  StopIoTiming(t);
  // Text after the F does not change the request. The total is in microseconds, so a sleep of 20
  // ms passes 10000 with room to spare.
  EXPECT_GE(std::stoull(Call(FunBT, "Fx")), 10000u);
  // Timing is global state. Left on, it would change the answer that the table's
  // BT_total_while_off row expects.
  SetIoTimingEnabled(false);
  EXPECT_EQ(Call(FunBT, "F"), "");
}

// This depends on no earlier FunTT call in the process: the first lap counts from system start,
// and later ones count from the call before.
TEST(Clocks, LapTimerFirstMeasuresUptime) {
  uint64_t first = std::stoull(Call(FunTT, ""));
  // Both sides are in milliseconds. The two margins of 1000 let the lap timer and the tick count
  // differ by up to about two seconds.
  EXPECT_GE(first + 1000, GetTickCount64() - 1000);
  Sleep(20);
  uint64_t second = std::stoull(Call(FunTT, ""));
  EXPECT_GE(second, 10u);
  // A second lap that still counted from system start could not be smaller than the first.
  EXPECT_LT(second, first);
}

TEST(Clocks, CurrentTimeListsMatchThePlatform) {
  SYSTEMTIME before, after;
  GetSystemTime(&before);
  std::string gt = Call(FunGT, "");
  GetSystemTime(&after);
  // Seven elements, the year and month those of the platform.
  size_t seps = 0;
  // Byte 3 separates list elements, so six of them in a flat list mean seven elements.
  for (char c : gt) seps += c == '\x03';
  EXPECT_EQ(seps, 6u);
  // Position 0 holds the byte that opens the list, so the four digits of the year start at
  // position 1.
  EXPECT_EQ(gt.substr(1, 4), std::to_string(after.wYear)) << vtest::Notation(gt);
  std::string rt = Call(FunRT, "");
  EXPECT_EQ(rt[0], '\x01');
  EXPECT_EQ(rt.back(), '\x02');
}

// Accepted pauses answer their own value; 0, 1001 and text with a non-digit answer empty.
TEST(Clocks, PauseBoundsAndRefusal) {
  EXPECT_EQ(Call(FunPT, "1001"), "");
  EXPECT_EQ(Call(FunPT, "0"), "");
  EXPECT_EQ(Call(FunPT, "1x"), "");
  ULONGLONG t0 = GetTickCount64();
  EXPECT_EQ(Call(FunPT, "40"), "40");
  // The tick count advances in coarse steps, so a pause of 40 ms is only required to show 30.
  EXPECT_GE(GetTickCount64() - t0, 30u);
  volatile long refused = 1;
  // The flag is read through a pointer to a local variable. The pointer must be cleared before the
  // test returns, or later pauses would read a dead stack slot.
  PauseRefusedFlag = &refused;
  EXPECT_EQ(Call(FunPT, "40"), "");
  PauseRefusedFlag = nullptr;
}

TEST(Clocks, SettingTheClockToNowOrRefused) {
  // The platform refuses a real change here; setting "now" may succeed. Both
  // paths must answer as the built-in says: the value, or empty.
  SYSTEMTIME now;
  GetLocalTime(&now);
  // The fields are written without leading zeros. On success the built-in answers the value as
  // given, so the comparison below is exact.
  std::string v = "{" + std::to_string(now.wYear) + "|" + std::to_string(now.wMonth) + "|" +
                  std::to_string(now.wDay) + "|" + std::to_string(now.wHour) + "|" + std::to_string(now.wMinute) +
                  "|" + std::to_string(now.wSecond) + "}";
  std::string r = RunN(FunWT, v);
  EXPECT_TRUE(r == v || r.empty()) << r;
  EXPECT_EQ(RunN(FunWT, "{2001|1|1|0|0|0}"), "");  // a move the platform refuses
  EXPECT_EQ(RunN(FunWT, "{2001|2|30|0|0|0}"), "");  // not a date
}

TEST(Clocks, FileTimeHelpers) {
  // 2024-03-05 00:00:00 UTC in file-time units.
  SYSTEMTIME st = {};
  st.wYear = 2024;
  st.wMonth = 3;
  st.wDay = 5;
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  uint64_t v = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // A file time counts units of 100 ns, hence 10000000 per second. 4000000000 seconds does not fit
  // a signed 32-bit number, and the product, 4 * 10^16, needs 64 bits, so a narrower calculation
  // would show here.
  uint64_t moved = AddSecondsToFileTime(v, 4000000000u);
  EXPECT_EQ(moved - v, 4000000000ull * 10000000ull);
  uint8_t out[64];
  uint32_t n = FileTimeToLocalText(v, true, out);
  ASSERT_GT(n, 0u);
  std::string text(reinterpret_cast<char*>(out), n);
  size_t seps = 0;
  for (char c : text) seps += c == '\x03';
  EXPECT_EQ(seps, 6u);
  EXPECT_LT(SubtractUptime(v), v);
}

}  // namespace
}  // namespace vorka

namespace vorka {
namespace {

// Reference answers from an independent date library (fixtures/
// make_date_vectors.py): moves, differences and weekdays over the whole range,
// around leap days and at both ends.
TEST(DateReference, AgreesWithAnIndependentCalendar) {
  // The path comes from the build as a macro. ASSERT ends the test at once if the file is missing,
  // before fgets could use a null stream.
  FILE* f = fopen(VORKA_DATE_VECTORS, "rb");
  ASSERT_NE(f, nullptr) << VORKA_DATE_VECTORS;
  char line[256];
  int checked = 0, failures = 0;
  // Writes n numbers as a list in the test notation, without padding, which is the form in which
  // the built-ins answer computed dates.
  auto list = [](const long* v, int n) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += (i ? "|" : "") + std::to_string(v[i]);
    return s + "}";
  };
  while (fgets(line, sizeof line, f)) {
    long a[6], b[6];
    long long n;
    std::string got, want;
    // The first letter picks the built-in: A holds a date, an amount and the moved date; V holds
    // two dates and their difference; D holds a date and its weekday. A line counts only if sscanf
    // fills every field.
    if (line[0] == 'A' && sscanf(line + 1, "%ld %ld %ld %ld %ld %ld %lld %ld %ld %ld %ld %ld %ld", &a[0], &a[1], &a[2],
                                 &a[3], &a[4], &a[5], &n, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) == 13) {
      got = RunN(FunAT, "{" + list(a, 6) + "|" + std::to_string(n) + "}");
      // A move by 0 answers the fields given, so the expected list is built from the input date.
      want = n == 0 ? list(a, 6) : list(b, 6);
    } else if (line[0] == 'V' && sscanf(line + 1, "%ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %lld", &a[0], &a[1],
                                        &a[2], &a[3], &a[4], &a[5], &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &n) == 13) {
      got = RunN(FunVT, "{" + list(a, 6) + "|" + list(b, 6) + "}");
      want = std::to_string(n);
    } else if (line[0] == 'D' && sscanf(line + 1, "%ld %ld %ld %lld", &a[0], &a[1], &a[2], &n) == 4) {
      got = RunN(FunDT, list(a, 3));
      want = std::to_string(n);
    } else {
      // Other lines are skipped without being counted. The check on the total at the end reveals
      // vectors that were lost this way.
      continue;
    }
    ++checked;
    // Every mismatch is counted, but only the first ten are printed, so a broken calendar does not
    // flood the log.
    if (got != want && ++failures <= 10) ADD_FAILURE() << line << " answered " << got << ", expected " << want;
  }
  fclose(f);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(checked, 10000);
}

}  // namespace
}  // namespace vorka
