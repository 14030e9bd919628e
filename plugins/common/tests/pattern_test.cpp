// Pattern verbs through the test host, as one table of commands and answers.
#include <gtest/gtest.h>

#include "brace.h"

using ct::B;
using ct::Show;

namespace {

// One row: a command in brace notation and the exact answer expected for it. An empty out means
// the verb answers nothing, whether the text did not match, the pattern was malformed or an
// argument was missing, while "{}" is PatternMatch's answer for a match of no characters.
struct Case {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string in, out;
};

class CommonPatterns : public testing::TestWithParam<Case> {};

TEST_P(CommonPatterns, Answer) {
  static ct::Host* h = nullptr;  // one host for the table: the verbs keep no state
  // Made by whichever row runs first and kept until the process ends, so a row run alone through a
  // filter works just as in the full table. A row for a verb that keeps state would break that.
  if (!h) h = new ct::Host;
  EXPECT_EQ(h->C(GetParam().in), GetParam().out) << GetParam().in;
}

// Lets the rows on capture and depth limits state a count instead of spelling out long texts:
// Repeat("a?", 150) is 300 characters long. A count of zero or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Builds the answer expected when n captures each hold "a". The first item goes in bare and each
// later one brings its own separator, so 3 gives "{a|a|a}" and 0 gives "{}".
std::string CaptureList(int n) {
  std::string r = "{";
  for (int i = 0; i < n; ++i) r += i ? "|a" : "a";
  return r + "}";
}

// Positions count from zero and the end is inclusive, so "ll" in "hello" is {2|3}. An empty match
// ends one before its start: x* on "abc" gives {0|-1}, and a start of 9 in "hello" is cut back to
// the length, 5, giving {5|4}. An anchor holds at the start offset, not at the beginning of the
// text, so ^ab from 2 in "abab" matches. The limits are tested from both sides: 32 captures answer
// but 33 do not, and 150 optional items match where 300 answer nothing.
const Case kCases[] = {
    {"FindPlain", "{PatternFind|{hello|ll}}", "{2|3}"},
    {"FindPlus", "{PatternFind|{hello|l+}}", "{2|3}"},
    {"FindTwoCaptures", "{PatternFind|{hello|(l)(l)}}", "{2|3|{l|l}}"},
    {"FindFromOffset", "{PatternFind|{hello|l|3}}", "{3|3}"},
    {"FindEmptyPatternPastEnd", "{PatternFind|{hello||9}}", "{5|4}"},
    {"FindPlainMissing", "{PatternFind|{hello|xyz}}", ""},
    {"FindBalanced", "{PatternFind|{f(a(b)c)d|%b()}}", "{1|7}"},
    {"FindBalancedOpen", "{PatternFind|{f(a(b|%b()}}", ""},
    {"FindAnchoredAtOffset", "{PatternFind|{abab|^ab|2}}", "{2|3}"},
    {"FindAnchoredMisses", "{PatternFind|{xab|^ab}}", ""},
    {"FindEndAnchor", "{PatternFind|{abab|ab$}}", "{2|3}"},
    {"FindDollarInside", "{PatternFind|{a$b|a$b}}", "{0|2}"},
    {"FindEmptyMatch", "{PatternFind|{abc|x*}}", "{0|-1}"},
    {"MatchTwoCaptures", "{PatternMatch|{key=val|(%w+)=(%w+)}}", "{key|val}"},
    {"MatchWhole", "{PatternMatch|{key=val|%w+}}", "{key}"},
    {"MatchPositions", "{PatternMatch|{hello|()ll()}}", "{2|4}"},
    {"MatchShortest", "{PatternMatch|{<a><b>|<(.-)>}}", "{a}"},
    {"MatchLongest", "{PatternMatch|{<a><b>|<(.*)>}}", "{a><b}"},
    {"MatchOptional", "{PatternMatch|{color|colou?r}}", "{color}"},
    {"MatchOptionalBacktracks", "{PatternMatch|{aab|a?ab}}", "{aab}"},
    {"MatchBackReference", "{PatternMatch|{xabcabc|(abc)%1}}", "{abc}"},
    {"MatchBackReferenceMissing", "{PatternFind|{aa|%1}}", ""},
    {"MatchBackReferenceToPosition", "{PatternFind|{aa|()%1}}", ""},
    {"MatchBackReferenceOpen", "{PatternFind|{aa|(a%1)}}", ""},
    {"MatchSetWithBracket", "{PatternMatch|{a]b|[]]}}", "{]}"},
    {"MatchSetComplement", "{PatternMatch|{]]x|[^]]}}", "{x}"},
    {"MatchRange", "{PatternMatch|{xyz5|[0-9]}}", "{5}"},
    {"MatchEscapedDashInSet", "{PatternMatch|{a-b|[%-]}}", "{-}"},
    {"MatchClassInSet", "{PatternMatch|{ab12|[%d]+}}", "{12}"},
    {"MatchNonSpaceRun", "{PatternMatch|{  ab cd|[^%s]+}}", "{ab}"},
    {"MatchEscapedPercent", "{PatternMatch|{50%|%d+%%}}", "{50%}"},
    {"MatchPunctuation", "{PatternMatch|{ab,;c|%p+}}", "{,;}"},
    {"MatchControl", "{PatternMatch|{a\tb|%c}}", "{\\x09}"},
    {"MatchHexRun", "{PatternMatch|{zz0fAg|%x+}}", "{0fA}"},
    {"MatchNonDigits", "{PatternMatch|{12ab3|%D+}}", "{ab}"},
    {"MatchHighBytesAreNoLetters", "{PatternMatch|{\xE9x|%a}}", "{x}"},
    {"MatchStartBeyondText", "{PatternMatch|{abc|$|99}}", "{}"},
    {"MatchUnfinishedCapture", "{PatternMatch|{abc|(a}}", ""},
    {"Match32Captures", "{PatternMatch|{" + Repeat("a", 32) + "|" + Repeat("(a)", 32) + "}}", CaptureList(32)},
    {"Match33Captures", "{PatternMatch|{" + Repeat("a", 33) + "|" + Repeat("(a)", 33) + "}}", ""},
    {"MatchDepthWithinLimit", "{PatternFind|{" + Repeat("a", 150) + "|" + Repeat("a?", 150) + "}}", "{0|149}"},
    {"MatchDepthLimit", "{PatternFind|{" + Repeat("a", 300) + "|" + Repeat("a?", 300) + "}}", ""},
    {"GlobalDigits", "{PatternGlobalMatch|{a1b22|%d+}}", "{{1}|{22}}"},
    {"GlobalEmptyEverywhere", "{PatternGlobalMatch|{ab|x*}}", "{{}|{}|{}}"},
    {"GlobalCaretIsLiteral", "{PatternGlobalMatch|{a^b^|^}}", "{{^}|{^}}"},
    {"GlobalCaptures", "{PatternGlobalMatch|{a=1, b=2|(%w)=(%w)}}", "{{a|1}|{b|2}}"},
    {"GlobalWords", "{PatternGlobalMatch|{THE (quick) fox|%f[%a]%a+}}", "{{THE}|{quick}|{fox}}"},
    {"GlobalFrontierAtEnds", "{PatternGlobalMatch|{ab|%f[%w]}}", "{{}}"},
    {"GlobalFrontierEnd", "{PatternGlobalMatch|{ab|%f[%W]}}", "{{}}"},
    {"GlobalUpperOnly", "{PatternGlobalMatch|{aBcD|%u}}", "{{B}|{D}}"},
    {"GlobalNone", "{PatternGlobalMatch|{abc|%d}}", ""},
    {"SubCount", "{PatternSub|{hello world|o|0}}", "{hell0 w0rld|2}"},
    {"SubMaximum", "{PatternSub|{hello|l|L|1}}", "{heLlo|1}"},
    {"SubZeroMaximumIsNoLimit", "{PatternSub|{hello|l|L|0}}", "{heLLo|2}"},
    {"SubWholeMatch", "{PatternSub|{abc|%w|%0%0}}", "{aabbcc|3}"},
    {"SubNoMatch", "{PatternSub|{abc|x|y}}", "{abc|0}"},
    {"SubAnchoredOnce", "{PatternSub|{aaa|^a|b}}", "{baa|1}"},
    {"SubAnchoredMiss", "{PatternSub|{baa|^a|b}}", "{baa|0}"},
    {"SubEmptyPattern", "{PatternSub|{ab||-}}", "{-a-b-|3}"},
    {"SubEmptyMatchesBetween", "{PatternSub|{abc|%d*|-}}", "{-a-b-c-|4}"},
    {"SubFirstCaptureIsWhole", "{PatternSub|{ab|%w|<%1>}}", "{<a><b>|2}"},
    {"SubCaptureBeyond", "{PatternSub|{ab|(%w)|%2%1}}", "{ab|2}"},
    {"SubPositionCapture", "{PatternSub|{ab|()%w|%1}}", "{01|2}"},
    {"SubPercentEscapes", "{PatternSub|{a|a|%%x%}}", "{%x|1}"},
    {"SubSwap", "{PatternSub|{hello world|(%w+) (%w+)|%2 %1}}", "{world hello|1}"},
    {"SubEmptyText", "{PatternSub|{|x|y}}", "{|0}"},
    {"MissingPattern", "{PatternFind|{abc}}", ""},
    {"MissingReplacement", "{PatternSub|{abc|a}}", ""},
    {"MalformedSet", "{PatternFind|{abc|[a}}", ""},
    {"MalformedSetEscapeAtEnd", "{PatternFind|{abc|[a%}}", ""},
    {"MalformedPercentAtEnd", "{PatternFind|{abc|a%}}", ""},
    {"MalformedBalance", "{PatternFind|{abc|%b(}}", ""},
    {"MalformedFrontier", "{PatternFind|{abc|%fa}}", ""},
    {"MalformedClose", "{PatternFind|{abc|a)}}", ""},
    {"MalformedInSub", "{PatternSub|{abc|[|x}}", ""},
    {"MalformedInGlobal", "{PatternGlobalMatch|{abc|%}}", ""},
    {"NulEndsTheText", "{PatternFind|{ab~cd|c}}", ""},
};

// Names each test after its row, as in Table/CommonPatterns.Answer/FindPlain, where the default
// would be the row's index. Inserting a row therefore leaves the other names, and filters that use
// them, unchanged.
INSTANTIATE_TEST_SUITE_P(Table, CommonPatterns, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
