// The JSON coder: tables of list values and JSON texts with their exact
// results or reports.
#include <gtest/gtest.h>

#include "test_util.h"

using namespace kxt;

namespace {

// One row drives one direction of the coder. The side written in list notation goes through L()
// before use and the other side is compared as raw bytes, so a decoding row has raw JSON in `in`
// and a list in `out`. Rows at level 0 name a code. Rows at level 1 or 3, and those that report
// nothing, leave it 0. A row may also fail with level -1, as a lone false or null does, which
// means no result and no report either.
struct JsonCase {
  const char* name;
  bool encode;
  std::string in;   // list notation for encoding, raw text for decoding
  bool ok;
  std::string out;  // raw JSON for encoding, list notation for decoding
  int level;        // level of the expected report; -1 = none
  std::string text; // the expected report
  uint32_t code;    // code recorded; 0 = the earlier last error stays
};

// These go only with level 0 rows; a failure reported at level 3 records no code.
const uint32_t kEnc = KxEncodeError_JsonEncode, kDec = KxEncodeError_JsonDecode;
// The table below builds its texts from these two strings while the program starts. Objects in one
// source file are set up in the order they are defined, so both must stay above the table.
const std::string E = "JsonEncode Error - ", D = "JsonDecode Error - ";

const JsonCase kJsonCases[] = {
    {"enc_empty", true, "", true, "\"\"", -1, "", 0},
    {"enc_pair", true, "{{a|b}}", true, "{\"a\":\"b\"}", -1, "", 0},
    {"enc_empty_list", true, "{}", true, "{}", -1, "", 0},
    {"enc_atom", true, "abc", true, "\"abc\"", -1, "", 0},
    {"enc_nested_object", true, "{{a|{{b|c}}}}", true, "{\"a\":{\"b\":\"c\"}}", -1, "", 0},
    {"enc_two_pairs_empty_value", true, "{{a|}|{b|x}}", true, "{\"a\":\"\",\"b\":\"x\"}", -1, "", 0},
    {"enc_array", true, "{{a|^a{x|y}}}", true, "{\"a\":[\"x\",\"y\"]}", -1, "", 0},
    {"enc_array_objects_inside", true, "^a{{{k|v}}|z}", true, "[{\"k\":\"v\"},\"z\"]", -1, "", 0},
    {"enc_deep_array", true, "{{a|^A{x|{y|~}}}}", true, "{\"a\":[\"x\",[\"y\",[]]]}", -1, "", 0},
    {"enc_array_nil", true, "^a~", true, "[]", -1, "", 0},
    {"enc_object_cast", true, "^m{{k|v}}", true, "{\"k\":\"v\"}", -1, "", 0},
    {"enc_literals", true, "{{a|^t}|{b|^f}|{c|^0}}", true, "{\"a\":true,\"b\":false,\"c\":null}", -1, "", 0},
    {"enc_number", true, "{{a|^n007.50}}", true, "{\"a\":7.50}", -1, "", 0},
    {"enc_number_zero_run", true, "^a{^n000|^n00.5|^n-0.50|^n120}", true, "[0,0.5,-0.50,120]", -1, "", 0},
    {"enc_escapes", true, "a\tb\r\nc\rd\ne\"f\\g/h", true, "\"a\\tb\\nc\\rd\\ne\\\"f\\\\g/h\"", -1, "", 0},
    {"enc_high_bytes", true, "\x80\x81\x9f\xe9\x7f\x04\x1b`{x", true,
     "\"\\u20ac\\u0081\\u0178\\u00e9\\u007f\\u0004\\u001b{x\"", -1, "", 0},
    {"enc_nil_value", true, "{{a|~}}", false, "", 0, E + "unexpected @NL at offset 4", kEnc},
    {"enc_number_no_digit", true, "^n5.", false, "", 0,
     E + "encountered end of number without preceeding digit at offset 4", kEnc},
    {"enc_number_two_periods", true, "^n1.2.3", false, "", 0, E + "number with second period found at offset 5", kEnc},
    {"enc_number_letter", true, "^nx", false, "", 0, E + "found unexpected character 0x78h in number at offset 2", kEnc},
    {"enc_number_minus_only", true, "^n-", false, "", 0,
     E + "expected data after '-' but encountered end of number at offset 3", kEnc},
    {"enc_three_elements", true, "{{a|b|c}}", false, "", 0, E + "unexpected '|' delimiter at offset 5", kEnc},
    {"enc_literal_tail", true, "^tx", false, "", 0,
     E + "expected '|' or '}' delimiter but encountered 0x78h at offset 1", kEnc},
    {"enc_unknown_cast", true, "^q", false, "", 0, E + "unknown cast 0x71h at offset 1", kEnc},
    {"enc_open_in_string", true, "a{b", false, "", 0, E + "unexpected '{' delimiter at offset 1", kEnc},
    {"enc_pair_not_list", true, "{a|b}", false, "", 0,
     E + "expected '{' delimiter but encountered 0x61h at offset 1", kEnc},
    {"enc_key_without_value", true, "{{a}}", false, "", 0,
     E + "expected '|' delimiter but encountered 0x02h at offset 3", kEnc},
    {"enc_separator_then_close", true, "{{a|b}|}", false, "", 0,
     E + "expected '{' delimiter but encountered 0x03h at offset 6", kEnc},
    {"enc_trailing", true, "{{a|b}}x", false, "", 0, E + "expected end of data but encountered 0x78h at offset 7", kEnc},
    {"enc_unterminated", true, "{{a|b}", false, "", 0, E + "unexpected end of data at offset 6", kEnc},
    {"enc_top_nil", true, "~", false, "", 0, E + "unexpected @NL at offset 0", kEnc},

    {"dec_empty", false, "", false, "", -1, "", 0},
    {"dec_empty_array", false, "[]", true, "~", -1, "", 0},
    {"dec_empty_array_space", false, "[ ]", true, "~", -1, "", 0},
    {"dec_empty_object", false, "{}", true, "{}", -1, "", 0},
    {"dec_array_spaces", false, " [1, 2] ", true, "{1|2}", -1, "", 0},
    {"dec_object_spaces", false, "{\"a\" : 1 }", true, "{{a|1}}", -1, "", 0},
    {"dec_nested", false, "{\"a\":1,\"b\":[true,\"x\",{}],\"c\":null}", true, "{{a|1}|{b|{\x7f|x|{}}}|{c|}}", -1, "", 0},
    {"dec_true", false, "true", true, "\x7f", -1, "", 0},
    {"dec_false_alone", false, "false", false, "", -1, "", 0},
    {"dec_null_alone", false, "null", false, "", -1, "", 0},
    {"dec_empty_string", false, "\"\"", false, "", -1, "", 0},
    {"dec_false_in_array", false, "[false]", true, "{}", -1, "", 0},
    {"dec_unknown_escape", false, "\"a\\qb\"", true, "a\\qb", 1, D + "unknown escape character 0x71h at offset 2", 0},
    {"dec_escapes", false, "\"\\\"\\'\\\\\\/\\b\\f\\t\\v\"", true, "\"'\\/\b\f\t\v", -1, "", 0},
    {"dec_newlines", false, "\"a\\nb\\r\\nc\\rd\"", true, "a\r\nb\r\nc\rd", -1, "", 0},
    {"dec_unicode", false, "\"\\u20AC\\u20ac\\u00e9\\u0081\\u0178\"", true, "\x80\x80\xe9\x81\x9f", -1, "", 0},
    {"dec_unicode_transport", false, "\"\\u0001\\x1b\\x00\\u0003\"", true, "\x1b`{\x1b\x1b\x1b`~\x1b`|", -1, "", 0},
    {"dec_unicode_cjk", false, "\"\\u4e2d\"", false, "", 3, D + "could not convert unicode escape at offset 1", 0},
    {"dec_unicode_c1", false, "\"\\u0085\"", false, "", 3, D + "could not convert unicode escape at offset 1", 0},
    {"dec_unicode_short", false, "\"\\u00", false, "", 3, D + "unexpected end of data at offset 5", 0},
    {"dec_unicode_nonalnum", false, "\"\\u00-1\"", false, "", 3,
     D + "expected hexideciaml value in \\u escape but found 0x2dh at offset 5", 0},
    {"dec_x_nonhex", false, "\"\\x4\"", false, "", 0,
     D + "expected hexidecimal value in \\x escape but found 0x22h at offset 4", kDec},
    {"dec_x_end", false, "\"\\x4", false, "", 3, D + "unexpected end of data at offset 4", 0},
    {"dec_unterminated", false, "\"abc", false, "", -1, "", 0},
    {"dec_raw_list_byte", false, "\"a\x01\"", false, "", 0, D + "unexpected byte value 0x01h found at offset 2", kDec},
    {"dec_raw_control", false, "\"a\x05\"", true, "a\x05", 1, D + "unexpected byte value 0x05h found at offset 2", 0},
    {"dec_utf8", false, "\"\xc3\xa9\"", true, "\xc3\xa9", -1, "", 0},
    {"dec_numbers", false, "[-0.50,1E+5,01,2e-3]", true, "{-0.50|1E+5|01|2e-3}", -1, "", 0},
    {"dec_two_values", false, "1 2", false, "", 0, D + "expected end of data but encountered 0x32h at offset 2", kDec},
    {"dec_number_end", false, "1.", false, "", 0, D + "unexpected end of data at offset 2", kDec},
    {"dec_number_period_close", false, "[1.]", false, "", 0, D + "expected digit but found 0x5dh at offset 3", kDec},
    {"dec_number_two_periods", false, "1.2.3", false, "", 0, D + "number with second period found at offset 3", kDec},
    {"dec_number_exp_period", false, "1e5.0", false, "", 0,
     D + "unexpected decimal point in exponent of number at offset 3", kDec},
    {"dec_number_letter", false, "1x", false, "", 0, D + "found unexpected character 0x78h in number at offset 1", kDec},
    {"dec_number_minus", false, "-a", false, "", 0, D + "expected digit but found 0x61h at offset 1", kDec},
    {"dec_literal_short", false, "tru", false, "", 0, D + "unknown literal at offset 0", kDec},
    {"dec_literal_tail", false, "[truex]", false, "", 0, D + "unknown literal at offset 1", kDec},
    {"dec_not_literal", false, "?", false, "", 0, D + "expected literal but found 0x3fh at offset 0", kDec},
    {"dec_missing_colon", false, "{\"a\" 1}", false, "", 0, D + "expected ':' but found 0x31h at offset 5", kDec},
    {"dec_key_not_string", false, "{1:2}", false, "", 0, D + "expected quoted string but found 0x31h at offset 1", kDec},
    {"dec_array_separator", false, "[1 2]", false, "", 0, D + "expected ']' or ',' but found 0x32h at offset 3", kDec},
    {"dec_object_separator", false, "{\"a\":1 \"b\":2}", false, "", 0,
     D + "expected '}' or ',' but found 0x22h at offset 7", kDec},
    {"dec_unclosed_array", false, "[1", false, "", 0, D + "unexpected end of data at offset 2", kDec},
    {"dec_only_space", false, "   ", false, "", 0, D + "unexpected end of data at offset 3", kDec},
};

class JsonTable : public testing::TestWithParam<JsonCase> {};

// An earlier error that failures without a code must leave in place.
const uint32_t kEarlier = KxEncodeError_UnknownEncoder;
// The unknown coder name records kEarlier on this thread. No row expects that code by itself, so
// finding it afterwards shows that the coder left the last error alone.
void SetEarlierError() { JX(true, L("{nosuch|x}")); }

// Runs the row through the coder class first, where result, report and code can be checked, and
// then sends the same input through the flat interface. Capturing at level 3 lets through the
// highest level that the table uses.
TEST_P(JsonTable, ClassAndChain) {
  const JsonCase& c = GetParam();
  // Only the list side is converted. Passing JSON text through L() would turn its braces into list
  // bytes.
  std::string in = c.encode ? L(c.in) : c.in;
  std::string want = c.encode ? c.out : L(c.out);
  Capture cap(3);
  SetEarlierError();
  // Setting up the earlier error makes a report of its own, which has to go before the count of
  // reports below means anything.
  cap.clear();

  KxEncode::JsonCoder coder;
  std::vector<uint8_t> out(in.size() * 6 + 16);
  size_t n = 0;
  bool ok = c.encode ? coder.encode((const uint8_t*)in.data(), in.size(), out.data(), n)
                     : coder.decode((const uint8_t*)in.data(), in.size(), out.data(), n);
  // A wrong answer here ends the test, so the output is compared only when success was both
  // expected and returned.
  ASSERT_EQ(ok, c.ok);
  if (ok) {
    // Both sides are shown as hex because many results hold control bytes that would be unreadable
    // in a failure message.
    EXPECT_EQ(Hex(std::string((const char*)out.data(), n)), Hex(want));
  }
  auto reports = cap.reports();
  if (c.level < 0) {
    // The streamed text is evaluated only when the expectation fails, that is when there is at
    // least one report, so indexing the first element does not touch an empty vector.
    EXPECT_TRUE(reports.empty()) << reports[0].text;
  } else {
    // This must stop the test rather than just note the failure, since the lines below index the
    // first report.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, c.text);
    EXPECT_EQ(reports[0].level, c.level);
    EXPECT_EQ(reports[0].module, "JsonCoder");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. It holds for the functions of both directions.
    EXPECT_EQ(reports[0].function.rfind("KxEncode::json_", 0), 0u) << reports[0].function;
  }
  // This has to come before the flat call, which runs the same input again and could change the
  // code. A row with code 0 must still show kEarlier, even if it failed with a level 3 report as
  // dec_x_end does.
  EXPECT_EQ(KxEncode_GetLastError(), c.code ? c.code : kEarlier);

  // The flat interface answers the same bytes, or nothing.
  Coded flat = c.encode ? Encode({KxEncode_Json}, in) : Decode({KxEncode_Json}, in);
  // A failed call must give no bytes at all, even where the coder had already written part of its
  // output before it met the error.
  EXPECT_EQ(Hex(flat.bytes), c.ok ? Hex(want) : "");
}

// The row name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Json, JsonTable, testing::ValuesIn(kJsonCases),
                         [](const testing::TestParamInfo<JsonCase>& i) { return std::string(i.param.name); });

// The limit is checked from both sides, with 1000 levels that must work and 1100 that must fail,
// so the exact depth may move between these without breaking the test.
TEST(Json, NestingLimitBothWays) {
  Capture cap(0);
  // Both halves compare only this beginning; the offset that follows it in the report is left
  // open.
  const std::string depthText = "JsonEncode Error - reached maximum state stack depth of StackSize at offset ";
  // JSON arrays: each level takes one state.
  std::string ok(1000, '['), okEnd(1000, ']');
  EXPECT_GT(Decode({KxEncode_Json}, ok + "1" + okEnd).length, 0u);
  std::string deep(1100, '['), deepEnd(1100, ']');
  Coded d = Decode({KxEncode_Json}, deep + "1" + deepEnd);
  EXPECT_EQ(d.length, 0u);
  EXPECT_EQ(KxEncode_GetLastError(), (uint32_t)KxEncodeError_StateStackOverflow);
  ASSERT_FALSE(cap.texts().empty());
  // The capture has not been cleared since the test began, so the newest report is the one to look
  // at.
  EXPECT_EQ(cap.texts().back().rfind(depthText, 0), 0u);
  // Deep arrays of lists on the list side.
  std::string list = L("^A");
  // The single ^A in front makes the lists at every depth arrays, as the enc_deep_array row shows.
  // With ^a only the outermost would be one and the lists inside would be read as objects.
  for (int i = 0; i < 1100; ++i) list += L("{");
  list += "x";
  for (int i = 0; i < 1100; ++i) list += L("}");
  // Drops the report of the decoding half, so that exactly one can be demanded below.
  cap.clear();
  EXPECT_EQ(Encode({KxEncode_Json}, list).length, 0u);
  EXPECT_EQ(KxEncode_GetLastError(), (uint32_t)KxEncodeError_StateStackOverflow);
  ASSERT_EQ(cap.texts().size(), 1u);
  EXPECT_EQ(cap.texts()[0].rfind(depthText, 0), 0u);
}

TEST(Json, StringRoundTripAndCoderReuse) {
  // Bytes that the list side carries as themselves come back unchanged
  // (LF comes back as CR LF and 0x1B in its transport form, so they are left out).
  std::string s;
  // Bytes 0 to 3 are the list's own nil and delimiters, so the run starts at 4. The counter is an
  // int because a byte-sized one would wrap at 255 and never end the loop.
  for (int b = 4; b < 256; ++b)
    if (b != 0x0A && b != 0x1B) s.push_back((char)b);
  KxEncode::JsonCoder coder;
  // Sized for the case that each byte becomes a six-character escape, plus the two quotes.
  std::vector<uint8_t> json(s.size() * 6 + 2), back(s.size() + 16);
  size_t n = 0, m = 0;
  ASSERT_TRUE(coder.encode((const uint8_t*)s.data(), s.size(), json.data(), n));
  ASSERT_TRUE(coder.decode(json.data(), n, back.data(), m));  // one context, both ways
  EXPECT_EQ(std::string((const char*)back.data(), m), s);
  // A copy has its own context.
  KxEncode::JsonCoder copy(coder);
  KxEncode::JsonCoder assigned;
  // Assignment is tried apart from the copy constructor above, on a coder that already has a
  // context of its own.
  assigned = coder;
  ASSERT_TRUE(copy.decode(json.data(), n, back.data(), m));
  ASSERT_TRUE(assigned.decode(json.data(), n, back.data(), m));
  // The last decode wrote over the buffer and the length, so this looks at what the assigned coder
  // produced.
  EXPECT_EQ(std::string((const char*)back.data(), m), s);
}

}  // namespace
