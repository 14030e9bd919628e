// The plug-in's entries, dispatch, the reader and name table, the JSON verbs
// through the encoder library, and the text escapes, through the test host.
#include <windows.h>

#include <gtest/gtest.h>

#include "brace.h"
#include "list_reader.h"
#include "name_table.h"
#include "process.h"

using ct::B;
using ct::Show;

namespace {

// One command with its expected answer. The answer is written as Show prints it, so a literal
// brace must be spelled \x7B here, while a plain brace means a list byte.
struct Case {
  const char* name;
  const char* in;
  std::string out;  // brace notation of the answer
  char letter;
};

class CommonVerbs : public testing::TestWithParam<Case> {};

// Each case gets a host of its own, so a last error or log left by one command cannot change the
// answer of the next. The export check matters for rows that expect an empty answer, which a
// missing entry could otherwise satisfy.
TEST_P(CommonVerbs, Answer) {
  ct::Host h;
  const Case& c = GetParam();
  vplug::CallResult r = h.Raw(B(c.in), c.letter);
  EXPECT_TRUE(r.exported);
  EXPECT_EQ(Show(r.result), c.out) << c.in;
}

// Unknown verbs, nil commands and verbs with missing arguments all expect an empty answer, not an
// error text. In JsonEncodeObject the inner list of pairs becomes an object, whose real braces
// show as \x7B and \x7D.
const Case kCoreCases[] = {
    {"Version", "{Version}", "1.0.0.21", 'C'},
    {"VerbNamesAreCaseSensitive", "{version}", "", 'C'},
    {"NilCommand", "~", "", 'C'},
    {"EmptyList", "{}", "", 'C'},
    {"UnknownVerb", "{Nope|{a}}", "", 'C'},
    {"JsonEncodeObject", "{JsonEncode|{{{a|b}}}}", "\\x7B\"a\":\"b\"\\x7D", 'C'},
    {"JsonDecodeArray", "{JsonDecode|{[1,2]}}", "{1|2}", 'C'},
    {"JsonCommandTooShort", "{JsonDecode|{}}", "", 'C'},
    {"JsonErrorWithoutError", "{JsonError}", "", 'C'},
    {"GetLastErrorWithoutFailure", "{GetLastError}", "", 'C'},
};
INSTANTIATE_TEST_SUITE_P(Core, CommonVerbs, testing::ValuesIn(kCoreCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// An ampersand stays as it is before # or a complete nbsp; and is escaped otherwise, so the cut
// "&nbsp" becomes "&amp;nbsp". JsEscape works on the raw bytes of its element, which turns a
// nested separator into %03. Js62 digits run 0-9, A-Z, a-z: 61 is z, 62 is 1*62+0 and gives "10".
// 4294967296 wraps to 0 in 32 bits, and zero has no digits at all.
const Case kEscapeCases[] = {
    {"HtmlTags", "{HtmlEncode|{<b>}}", "&lt;b&gt;", 'C'},
    {"HtmlQuote", "{HtmlEncode|{\"}}", "&quot;", 'C'},
    {"HtmlAmpersands", "{HtmlEncode|{a&b &#65; &nbsp;x}}", "a&amp;b &#65; &nbsp;x", 'C'},
    {"HtmlAmpersandAtEnd", "{HtmlEncode|{a&}}", "a&amp;", 'C'},
    {"HtmlNbspCut", "{HtmlEncode|{&nbsp}}", "&amp;nbsp", 'C'},
    {"HtmlSlashApostropheDel", "{HtmlEncode|{/'\x7F}}", "&#47;&#39;&#127;", 'C'},
    {"HtmlAtomArgument", "{HtmlEncode|<i>}", "&lt;i&gt;", 'C'},
    {"HtmlEmpty", "{HtmlEncode|{}}", "", 'C'},
    {"EncodeText", "1<2", "1&lt;2", 'E'},
    {"EncodeListFirst", "{1<2|x}", "1&lt;2", 'E'},
    {"JsEscapeSpace", "{JsEscape|{a b}}", "a%20b", 'C'},
    {"JsEscapeHighByte", "{JsEscape|{\xE9}}", "%E9", 'C'},
    {"JsEscapeKept", "{JsEscape|{/@*_+-.Az9}}", "/@*_+-.Az9", 'C'},
    {"JsEscapeRawContent", "{JsEscape|{a|b}}", "a%03b", 'C'},
    {"JsEscapeTooShort", "{JsEscape|{}}", "", 'C'},
    {"JsUnescape", "{JsUnescape|{a%20b%e9}}", "a b\\xE9", 'C'},
    {"JsUnescapeUpperHex", "{JsUnescape|{%4A%4a}}", "JJ", 'C'},
    {"JsUnescapePercentLast", "{JsUnescape|{ab%}}", "ab%", 'C'},
    {"JsUnescapePercentOneChar", "{JsUnescape|{ab%4}}", "ab%4", 'C'},
    {"JsUnescapePercentNotHex", "{JsUnescape|{%zz1}}", "%zz1", 'C'},
    {"JsUnescapeEmpty", "{JsUnescape|{}}", "", 'C'},
    {"Js62Last", "{Js62Encode|{61}}", "z", 'C'},
    {"Js62Carry", "{Js62Encode|{62}}", "10", 'C'},
    {"Js62Zero", "{Js62Encode|{0}}", "", 'C'},
    {"Js62Max", "{Js62Encode|{4294967295}}", "4gfFC3", 'C'},
    {"Js62Wraps", "{Js62Encode|{4294967296}}", "", 'C'},
};
INSTANTIATE_TEST_SUITE_P(Escapes, CommonVerbs, testing::ValuesIn(kEscapeCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The order matters here: the clean-up call on ordinal 28 empties the verb table, so whatever
// needs a working dispatcher has to be checked before it.
TEST(CommonEntries, InitialiseFlagsAndAbsentOrdinals) {
  ct::Host h;
  EXPECT_EQ(h.host->initAnswer(), (uint32_t)VORKA_ENV_BLOCK_SIZE);
  EXPECT_EQ(h.host->threadFlags(), 0u);
  // 3 and 5 are the places of C and E in the alphabet, the two letters the other tests call. The
  // rest of the range must not be exported.
  for (uint32_t ord = 1; ord <= 26; ++ord) {
    if (ord == 3 || ord == 5) continue;
    EXPECT_FALSE(h.host->CallOrdinal(ord, B("{Version}")).exported) << ord;
  }
  EXPECT_EQ(h.host->CallOrdinal(29, "").answer, 0u);
  // Clean-up answers its second argument (here the length the host passes).
  EXPECT_EQ(h.host->CallOrdinal(28, "xyz").answer, 3u);
  // After clean-up no verb table is left.
  EXPECT_EQ(h.C("{Version}"), "");
  // A verb that works on nothing but its own text also goes silent after clean-up.
  EXPECT_EQ(h.C("{HtmlEncode|{<}}"), "");
}

// Follows one failure through several calls on the same host. The first JsonError gives the
// message, a space and the collected reports; later ones give the bare message.
TEST(CommonEntries, JsonErrorCollectsTheLogOnce) {
  ct::Host h;
  EXPECT_EQ(h.C("{JsonDecode|{[1,}}"), "");
  std::string first = h.C("{JsonError}");
  const std::string message = "There was an error while decoding JSON data to JX.";
  ASSERT_EQ(first.compare(0, message.size(), message), 0) << first;
  // The extra 1 is the separating space, so at least one character of a report has to follow it.
  EXPECT_GT(first.size(), message.size() + 1) << "the decoder's reports follow";
  EXPECT_EQ(first[message.size()], ' ');
  // The log was cleared; the library's last error stays.
  EXPECT_EQ(h.C("{JsonError}"), message);
  // The named exports reach the same interface.
  vplug::CallResult e = h.host->CallByName("_KxE_Error", B("x"));
  EXPECT_EQ(Show(e.result), message);
  // Encode and Decode by name take a list of format and value, without a verb in front.
  vplug::CallResult enc = h.host->CallByName("_KxE_Encode", B("{base64|Man}"));
  EXPECT_EQ(Show(enc.result), "TWFu");
  vplug::CallResult dec = h.host->CallByName("_KxE_Decode", B("{json|[1,\"a\"]}"));
  EXPECT_EQ(Show(dec.result), "{1|a}");
  // A good call clears the error list of the library only when it fails again.
  EXPECT_EQ(h.C("{JsonDecode|{[3]}}"), "{3}");
}

// An answer too large for the data area must come back as length 0 without a hard failure, so the
// caller never sees a cut result.
TEST(CommonEntries, ResultsStopAtHighWaterMark) {
  // 64 KB of data area: an HTML escape that grows six times would pass it.
  ct::Host h(64 * 1024);
  // Each quote becomes the six bytes of &quot;, so 12000 of them need 72000 bytes against an area
  // of 65536. The 1000 used afterwards need 6000 and fit.
  std::string quotes(12000, '"');
  vplug::CallResult r = h.Raw(B("{HtmlEncode|{") + quotes + B("}}"));
  EXPECT_EQ(r.answer, 0u);
  EXPECT_FALSE(r.hardFailure);
  std::string fits(1000, '"');
  r = h.Raw(B("{HtmlEncode|{") + fits + B("}}"));
  EXPECT_EQ(r.answer, 6000u);
  // The JSON verbs and the list interface are bounded the same way.
  std::string list = B("{JsonEncode|{{");
  // An element takes five bytes with its separator, about 25000 in all, so the command itself fits
  // and it is the escaped output that grows too large.
  for (int i = 0; i < 5000; ++i) list += (i ? B("|") : "") + std::string(1, '\x7F') + "\"\"\"";
  list += B("}}}");
  EXPECT_LT(list.size(), 64u * 1024);
  r = h.Raw(list);
  EXPECT_EQ(r.answer, 0u) << "the escaped JSON text is larger than the data area";
  EXPECT_FALSE(r.hardFailure);
}

// The copied plug-in runs in a separate host process, so an encoder library already loaded into
// this test program cannot serve it. Both JSON verbs must answer empty while Version still works.
TEST(CommonEntries, EncoderMissingAnswersZero) {
  // A copy of the plug-in alone in a folder: no kxencode.dll beside it.
  std::string folder = ct::TempFolder() + ct::UniqueName("common_alone") + "\\";
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  std::string dll = folder + "common.dll";
  ASSERT_TRUE(CopyFileA(ct::CommonDll().c_str(), dll.c_str(), FALSE));
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(vtest::ExecutableFolder() + "vplughost.exe") + " " +
                  vtest::QuoteArgument(dll) + " C=" + vplug::ToHex(B("{JsonDecode|{[1,2]}}")) +
                  " C=" + vplug::ToHex(B("{JsonError}")) + " .JX=00 C=" + vplug::ToHex(B("{Version}"));
  vtest::ProcessResult r = vtest::RunProcess(o);
  ASSERT_TRUE(r.started);
  EXPECT_NE(r.out.find("call C answer 0 result \r\ncall C answer 0 result \r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("call C answer 8 result " + vplug::ToHex("1.0.0.21")), std::string::npos) << r.out;
  // The DLL goes first because RemoveDirectoryA removes only an empty folder.
  DeleteFileA(dll.c_str());
  RemoveDirectoryA(folder.c_str());
}

// Walks one list that holds text, a nested list, an empty element, a number with a tail and an
// empty last element, then covers atoms and input that breaks off.
TEST(CommonListReader, ElementsNextAndDerivedReads) {
  std::string v = B("{ab|{c|{d}}||42x|}");
  common::ListReader r;
  r.Begin((const uint8_t*)v.data(), (uint32_t)v.size());
  EXPECT_TRUE(r.isList);
  // The nested list counts as one element, and the separator before the closing brace opens a
  // fifth, empty one.
  EXPECT_EQ(r.count(), 5u);
  std::string t;
  EXPECT_TRUE(r.Text(&t));
  EXPECT_EQ(t, "ab");
  EXPECT_EQ(r.Next(), common::kReadOk);
  common::ListReader nested;
  ASSERT_EQ(r.Element(&nested), common::kReadOk);
  EXPECT_TRUE(nested.isList);
  EXPECT_EQ(nested.count(), 2u);
  // The nested reader's span includes the braces of the inner list.
  EXPECT_EQ(Show(std::string((const char*)nested.data, nested.length)), "{c|{d}}");
  EXPECT_EQ(r.Next(), common::kReadOk);
  EXPECT_TRUE(r.Text(&t));
  EXPECT_EQ(t, "");
  EXPECT_EQ(r.Next(), common::kReadOk);
  // Decimal stops at the first character that is not a digit, so "42x" reads as 42 and the empty
  // element after it as 0.
  EXPECT_EQ(r.Decimal(), 42u);
  EXPECT_EQ(r.Next(), common::kReadOk);
  EXPECT_EQ(r.Decimal(), 0u);
  EXPECT_EQ(r.Next(), common::kReadListEnd);
  // Moving past the end is repeatable: the reader stays at the end and keeps giving the same code.
  EXPECT_EQ(r.Next(), common::kReadListEnd);
  EXPECT_EQ(r.Element(&nested), common::kReadListEnd);

  common::ListReader atom;
  atom.Begin((const uint8_t*)"xyz", 3);
  EXPECT_FALSE(atom.isList);
  EXPECT_EQ(atom.Next(), common::kReadAtom);
  EXPECT_TRUE(atom.Text(&t));
  EXPECT_EQ(t, "xyz");

  // A list that never closes ends at the value's end; 0x1A ends the input.
  std::string open = B("{a|{b");
  r.Begin((const uint8_t*)open.data(), (uint32_t)open.size());
  EXPECT_EQ(r.Next(), common::kReadOk);
  ASSERT_EQ(r.Element(&nested), common::kReadOk);
  // The two bytes are the inner opening brace and the b; the span is cut off at the end of the
  // value.
  EXPECT_EQ(nested.length, 2u);
  std::string eof = B("{\x1A}");
  r.Begin((const uint8_t*)eof.data(), (uint32_t)eof.size());
  EXPECT_EQ(r.Element(&nested), common::kReadEndOfInput);
  common::ListReader empty;
  empty.Begin((const uint8_t*)"\x01\x02", 2);
  EXPECT_EQ(empty.count(), 0u);
  EXPECT_EQ(empty.Element(&nested), common::kReadListEnd);
}

TEST(CommonNameTable, BucketCountsHashAndGrowth) {
  EXPECT_EQ(common::NameTableBuckets(8), 19u);
  EXPECT_EQ(common::NameTableBuckets(64), 131u);
  EXPECT_EQ(common::NameTableBuckets(7), 11u);
  EXPECT_EQ(common::NameTableBuckets(20), 37u);
  EXPECT_EQ(common::NameTableBuckets(0xFFFFFFFFu), 1073741909u);
  // h = h * 997 + signed byte, then h + (h >> 5) with an arithmetic shift.
  EXPECT_EQ(common::NameHash(""), 0u);
  // 97 >> 5 is 3, so the hash of "a" is 100.
  EXPECT_EQ(common::NameHash("a"), 97u + 3u);
  // -23 >> 5 is -1 with an arithmetic shift, giving -24 as an unsigned value. An unsigned
  // character or a logical shift would put names with high bytes into other buckets.
  int32_t h = (int32_t)(uint32_t)(-23);  // 0xE9 as a signed byte
  EXPECT_EQ(common::NameHash("\xE9"), (uint32_t)h + (uint32_t)(h >> 5));
  common::NameTable<int> t(8);
  EXPECT_EQ(t.bucketCount(), 19u);
  // 19 buckets times six is 114, the last count before growth. The strings passed here die with
  // the statement, so the later lookups work only if the table keeps its own copy of each name.
  for (int i = 0; i < 114; ++i) t.Put(("n" + std::to_string(i)).c_str(), i);
  EXPECT_EQ(t.bucketCount(), 19u) << "114 entries are six per bucket only once the next one comes";
  t.Put("n114", 114);
  // 37 is also the bucket count asked for 20 above, one more than the old 19.
  EXPECT_EQ(t.bucketCount(), 37u);
  for (int i = 0; i <= 114; ++i) ASSERT_NE(t.Find(("n" + std::to_string(i)).c_str()), nullptr) << i;
  EXPECT_EQ(*t.Find("n77"), 77);
  // Putting an existing name replaces its value, so the size stays at 115.
  t.Put("n77", 7);
  EXPECT_EQ(*t.Find("n77"), 7);
  EXPECT_EQ(t.size(), 115u);
  EXPECT_EQ(t.Find("N77"), nullptr);
  EXPECT_TRUE(t.Remove("n77"));
  EXPECT_EQ(t.Find("n77"), nullptr);
}

}  // namespace
