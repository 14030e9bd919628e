// The list interface (KxEncode_JXEncode / KxEncode_JXDecode), the last-error
// list and the reporting contract.
#include <windows.h>

#include <gtest/gtest.h>

#include "test_util.h"

using namespace kxt;

namespace {

// `in` always goes through L(), while `out` is compared as it stands, so a row whose result is a
// list has to call L() itself, as decode_json does. There is no level field because each expected
// report is at level 0. The code is looked at only when a report is expected.
struct ListCase {
  const char* name;
  bool encode;
  std::string in;      // list notation
  std::string out;     // raw bytes
  std::string report;  // "" = nothing reported
  uint32_t code;
};

const uint32_t kList = KxEncodeError_MalformedList;

// Coders run from left to right in both directions, so undoing a chain means naming it backwards.
// With {url|base64}, "a b" becomes "a+b" and then "YSti"; with {base64|url}, "YStiJTdl" becomes
// "a+b%7e" and then "a b~". Delimiters after the first '|' are plain data: in {base64|a|b} the
// bytes 61 03 62 are encoded, giving "YQNi".
const ListCase kListCases[] = {
    {"json_no_data", true, "{json|}", "\"\"", "", 0},
    {"base64_no_data", true, "{base64|}", "", "", 0},
    {"no_coder", true, "{|abc}", "abc", "", 0},
    {"empty_name_list", true, "{{}|abc}", "abc", "", 0},
    {"coder_without_data", true, "{base64}", "", "", 0},
    {"name_list_without_data", true, "{{base64}}", "", "", 0},
    {"name_list_ends_buffer", true, "{{json}", "", "unexpectantly found end of stack", kList},
    {"names_case_sensitive", true, "{Base64|x}", "", "unknown coder Base64", KxEncodeError_UnknownEncoder},
    {"nested_list_in_names", true, "{{json|{x}}|data}", "", "expected '|' but found 01 at offset 7", kList},
    {"nil", true, "~", "", "", 0},
    {"empty", true, "", "", "", 0},
    {"atom", true, "Abc}", "", "expected '{' but found 41 at offset 0", kList},
    {"unterminated", true, "{base64|x", "", "value on stack is not terminated with '}', found 78 instead", kList},
    {"close_before_end", true, "{base64}x}", "", "expected '|' but found 02 at offset 7", kList},
    {"list_bytes_in_data", true, "{base64|a|b}", "YQNi", "", 0},
    {"empty_names_skipped", true, "{{|base64|}|Man}", "TWFu", "", 0},
    {"two_coders", true, "{{url|base64}|a b}", "YSti", "", 0},
    {"decode_url", false, "{url|a+b%7e}", "a b~", "", 0},
    {"decode_two", false, "{{base64|url}|YStiJTdl}", "a b~", "", 0},
    {"decode_json", false, "{json|[1,`{\"k\":true`}]}", L("{1|{{k|\x7f}}}"), "", 0},
    {"coder_failure_silent", false, "{base64|!!}", "", "", 0},
    {"json_failure", false, "{json|[1 2]}", "",
     "JsonDecode Error - expected ']' or ',' but found 0x32h at offset 3", KxEncodeError_JsonDecode},
};

// Cases that report nothing must leave an earlier error in place.
const uint32_t kEarlier = KxEncodeError_StateStackOverflow;
// No row expects the overflow code, so it can serve as the mark of an untouched last error. An
// unknown coder name would not do here, because one row expects exactly that code.
void SetEarlierError() {
  // The brackets are never closed, which does not matter, as the state stack overflows while they
  // are still being opened.
  std::string deep(1100, '[');
  Decode({KxEncode_Json}, deep);
}

class ListTable : public testing::TestWithParam<ListCase> {};

// Puts a known error in place, runs the row through the list interface and then checks that a
// report and a new code come together or not at all.
TEST_P(ListTable, ResultReportAndCode) {
  const ListCase& c = GetParam();
  Capture cap(3);
  SetEarlierError();
  // The setup reports its overflow too, and that must not be counted as the row's.
  cap.clear();
  uint32_t n = 99;
  std::string out = JX(c.encode, L(c.in), &n);
  EXPECT_EQ(Hex(out), Hex(c.out));
  auto reports = cap.reports();
  if (c.report.empty()) {
    EXPECT_TRUE(reports.empty()) << reports[0].text;
    // This holds for silent failures as well: bad base64 gives an empty result, but the earlier
    // code stays.
    EXPECT_EQ(KxEncode_GetLastError(), kEarlier);
  } else {
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, c.report);
    EXPECT_EQ(reports[0].level, 0);
    EXPECT_EQ(KxEncode_GetLastError(), c.code);
    // The origin is checked by code. Malformed lists are reported by the list parser itself and
    // unknown names where the coder is added; for the JSON failure only text, level and code are
    // compared.
    if (c.code == kList) {
      EXPECT_EQ(reports[0].module, "JX");
      EXPECT_EQ(reports[0].function, "EncodeOrDecode");
    } else if (c.code == (uint32_t)KxEncodeError_UnknownEncoder) {
      EXPECT_EQ(reports[0].function, "addCoder");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(List, ListTable, testing::ValuesIn(kListCases),
                         [](const testing::TestParamInfo<ListCase>& i) { return std::string(i.param.name); });

TEST(List, DeflateThenBase64AndBack) {
  std::string text(3000, 'q');
  // Every seventh character is replaced, giving a, h, o, v, c and so on between runs of q, so the
  // text is repetitive without being uniform.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = (char)('a' + i % 26);
  // Only the frame goes through L(); the text is joined on as it is.
  std::string coded = JX(true, L("{{deflate|base64}|") + text + L("}"));
  ASSERT_FALSE(coded.empty());
  // Deflate output can contain any byte value. Finding nothing outside the base64 alphabet shows
  // that the second coder ran on the result of the first.
  EXPECT_EQ(coded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(JX(false, L("{{base64|deflate}|") + coded + L("}")), text);
}

// The last-error list, read on fresh threads so that earlier errors of the
// test thread do not show.
struct LastErrorRun {
  // Snapshots of the last-error list on a new thread, after a failing call, and after a later call
  // that succeeds.
  std::string before, after, again;
  uint32_t code = 0;
};

TEST(List, LastErrorListAndMessageTable) {
  LastErrorRun r;
  OnWorkerThread([](void* p) {
    auto* r = (LastErrorRun*)p;
    uint8_t buf[70000];
    // The call returns the number of bytes it wrote, which is taken as the string's length, as the
    // list may not be read as terminated text.
    r->before.assign((char*)buf, KxEncode_JXGetlastError(buf, 0));
    JX(true, L("{nosuch|x}"));
    r->code = KxEncode_GetLastError();
    r->after.assign((char*)buf, KxEncode_JXGetlastError(buf, 0));
    JX(true, L("{base64|ok}"));  // succeeds without touching the error
    r->again.assign((char*)buf, KxEncode_JXGetlastError(buf, 0));
  }, &r);
  // The literal is split because a hex escape takes every hex digit that follows, so "\x010" would
  // be the single byte 0x10 instead of 0x01 and '0'.
  EXPECT_EQ(Hex(r.before), Hex("\x01" "0\x02"));
  EXPECT_EQ(r.code, 0xC0021004u);
  // The code is written in decimal: 0xC0021004 is 3221360644. The message keeps the line break
  // that the message table gives it.
  EXPECT_EQ(r.after, L("{3221360644|Unknown or unsupported encoder.\r\n}"));
  EXPECT_EQ(r.again, r.after);

  // Every code's text comes from the DLL's message table.
  const struct {
    uint32_t code;
    const char* text;
  } kTexts[] = {
      {0xC0021000, "The list is malformed or invalid.\r\n"},
      {0xC0021001, "The JSON data is malformed or invalid.\r\n"},
      {0xC0021002, "The maximum data stack size has been exceeded.\r\n"},
      {0xC0021003, "Could not reserve space for data stack.\r\n"},
      {0xC0021004, "Unknown or unsupported encoder.\r\n"},
      {0xC0021005, "The state stack overflowed.\r\n"},
      {0xC0021006, "There was an error while encoding JX data to JSON.\r\n"},
      {0xC0021007, "There was an error while decoding JSON data to JX.\r\n"},
      {0xC0021008, "There was an error while attempting to commit pages for a data stack.\r\n"},
  };
  // This only looks up a DLL that is already loaded and adds no reference, so the handle must not
  // be freed.
  HMODULE m = GetModuleHandleA("KxEncode.dll");
  ASSERT_TRUE(m);
  for (auto& t : kTexts) {
    char buf[512];
    // Inserts are ignored because no arguments are passed. On failure the call returns 0, which
    // makes an empty string and so fails the comparison.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, m, t.code,
                             MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, sizeof buf, nullptr);
    EXPECT_EQ(std::string(buf, n), t.text) << std::hex << t.code;
  }
}

TEST(List, LongReportIsCutAndCarriesItsOrigin) {
  Capture cap(0);
  std::string name(5000, 'z');
  SYSTEMTIME before;
  GetSystemTime(&before);
  JX(true, L("{") + name + L("|x}"));
  auto r = cap.reports();
  ASSERT_EQ(r.size(), 1u);
  // The full text would be 14 characters of "unknown coder " plus the 5000 of the name, 5014 in
  // all, and is cut to 4095.
  EXPECT_EQ(r[0].text.size(), 4095u);
  EXPECT_EQ(r[0].text.rfind("unknown coder zzz", 0), 0u);
  EXPECT_EQ(r[0].module, "JX");
  // The report carries the id of the thread that made the call, which here is the test's own.
  EXPECT_EQ(r[0].thread, GetCurrentThreadId());
}

TEST(List, LevelFiltersReportsButNotTheCode) {
  Capture cap(0);
  // Level 1 warnings are not delivered at log level 0.
  EXPECT_EQ(JX(false, L("{json|\"a\\qb\"}")), "a\\qb");
  EXPECT_TRUE(cap.reports().empty());
  // With no callback, a level-0 report still records its code.
  KxEncode_SetLoggingCallback(nullptr);
  JX(true, L("{{json}"));
  EXPECT_EQ(KxEncode_GetLastError(), (uint32_t)KxEncodeError_MalformedList);
  // The answer is the level just set, not the 0 that was in force before.
  EXPECT_EQ(KxEncode_SetLogLevel(7), 7);
  EXPECT_EQ(KxEncode_SetLoggingCallback(nullptr), nullptr);
}

}  // namespace
