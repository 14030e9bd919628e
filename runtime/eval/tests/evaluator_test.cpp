// Hand-assembled compiled members through the real statement loop.
#include <string>

#include "eval_fixture.h"

namespace vorka {
namespace testing_support {
namespace {

// Gives the tests below their own suite name; what they share, a fresh stack and evaluator plus
// the Member, Run and variable helpers, comes from EvalTest.
class Evaluator : public EvalTest {};

// One run: `code` executed with `start` as the initial value. `error` is the expected error
// number, and 0 means the run must finish; `expected` is compared only then, so error rows leave
// it empty.
struct Case {
  const char* name;
  std::string code;
  std::string start;
  std::string expected;
  uint32_t error;
};

// Runs the rows in order on one fixture, with no SetUp between them, so members stored beforehand
// serve the whole table. A run that does not raise counts as error 0, which makes an unexpected
// success fail as clearly as a wrong number. EXPECT lets the remaining rows run after a failure.
void RunTable(Evaluator& t, const Case* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    Outcome o = t.Run(c.code, c.start);
    EXPECT_EQ(o.raised ? o.number : 0u, c.error) << c.name;
    if (!c.error) {
      EXPECT_EQ(t.result, c.expected) << c.name;
    }
  }
}

TEST_F(Evaluator, ExpressionsAndForms) {
  // Operators have no precedence: 1+2*3 is (1+2)*3, so 9. In the nested put, B takes 2 and A takes
  // 3, and (A,B) gives 32. The short-circuit rows end in +1 to show that the rest of the statement
  // is skipped too. Literals are split, as in "\x01" "a", because a hex escape takes in all hex
  // digits that follow it, and code holding 0x00 needs an explicit length because a plain C string
  // would stop there.
  const Case cases[] = {
      {"left to right", "1+2*3;", "", "9", 0},
      {"statement carries its value", "4,+1;", "", "5", 0},
      {"number literal", "12AB.3;", "", "12AB.3", 0},
      {"string literal", "\"a b\";", "", "a b", 0},
      {"empty literal", "\"x\"\x05;", "", "", 0},
      {"nil literal", std::string("\x00;", 2), "", std::string("\x00", 1), 0},
      {"internal list", "\x01" "a\x01" "b\x02\x02;", "", "\x01" "a\x01" "b\x02\x02", 0},
      {"concatenation", "(\"a\",\"b\",3);", "", "ab3", 0},
      {"empty list", "{};", "", "\x01\x02", 0},
      {"list", "{\"a\",\"b\"};", "", "\x01" "a\x03" "b\x02", 0},
      {"nested list", "{1,{2,3}};", "", "\x01" "1\x03\x01" "2\x03" "3\x02\x02", 0},
      {"inline list operand", "`a,`b'';", "", "\x01" "a\x03\x01" "b\x02\x02", 0},
      {"protect restores", "[\"x\"^a,\"y\"];", "v", "v", 0},
      {"empty protect", "[];", "v", "v", 0},
      {"tilde protect keeps", "~[\"x\"];", "v", "x", 0},
      {"list put", "`1,2,3'^{A,,B},(A,B);", "", "13", 0},
      {"nested list put", "`1,`2,3',4'^{,{B,A}},(A,B);", "", "32", 0},
      {"list put on empty", "\x05^{A},(A,\"z\");", "", "z", 0},
      {"put leaves the value", "\"q\"^A,+0;", "", "0", 0},
      {"upper put and fetch", "\"q\"^A,\"r\",A;", "", "q", 0},
      {"lower put and fetch", "\"q\"^a,\"r\",a;", "", "q", 0},
      {"variable put into itself", "\"qrs\"^a,a^a,a^a,\"r\",a;", "", "qrs", 0},
      {"longer value replaces shorter", "\"q\"^A,\"longer text\"^A,\"r\",A;", "", "longer text", 0},
      {"shorter value replaces longer", "\"longer text\"^a,\"q\"^a,\"r\",a;", "", "q", 0},
      {"short circuit and", "\x05&&\"x\"+1;", "", "", 0},
      {"short circuit or", "\"k\"!!\"x\"+1;", "", "k", 0},
      {"display token", "\"x\"@DO;", "", "\x05\xc8x", 0},
      {"EV", "\"1+1\"" + Op(opcodes::UpperSlot('E', 'V')) + ";", "", "2", 0},
      {"EV source form", "\"1+1\"@EV;", "", "2", 0},
      {"EV empty", "\x05" + Op(opcodes::UpperSlot('E', 'V')) + ";", "", "", 0},
      {"after an operator D is a variable", "\"d\"^D,\"d\"=DO;", "", "", 0},
  };
  RunTable(*this, cases, sizeof cases / sizeof cases[0]);
}

TEST_F(Evaluator, NumberedErrors) {
  // The numbers tell apart what was left open: the same missing closer gives 5 in a subexpression,
  // 6 in a list, 7 in IF, 8 in DO and 9 in protect. The truncated opcode row has one byte after
  // 0x07 where two belong.
  const Case cases[] = {
      {"invalid byte", "\x08;", "", "", 2},
      {"apostrophe", "';", "", "", 2},
      {"unclosed string", "\"abc;", "", "", 2},
      {"unknown right operand", "1+);", "", "", 2},
      {"unknown operator", "1<2;", "", "", 2},
      {"undefined opcode", Op(9) + ";", "", "", 1},
      {"truncated opcode", "\x07\x01", "", "", 2},
      {"subexpression", "(1;", "", "", 5},
      {"list expression", "{1;", "", "", 6},
      {"if", "IF{1 2;", "", "", 7},
      {"do", "DO{\x05 1;", "", "", 8},
      {"protect", "[1;", "", "", 9},
      {"list put over an atom", "\"abc\"^{A};", "", "", 11},
      {"inline list", "`a`b'';", "", "", 12},
      {"put target", "^!;", "", "", 14},
      {"list put target", "`1,2'^{A!};", "", "", 15},
      {"member missing", Call(7) + ";", "", "", 16},
      {"not terminated", "1}", "", "", 39},
      {"code runs out", "1", "", "", 39},
      {"dot without paren", "@1.x;", "", "", 2},
      {"argument list not closed", "@1.(1,2;", "", "", 2},
      {"argument without call", "_1;", "", "", 4},
      {"unknown at form", "@\";", "", "", 1},
  };
  // The rows with '@1' need this member to exist; otherwise they would name a missing member,
  // which is the subject of the Call(7) row and its error 16. Member 7 must therefore stay
  // undefined here.
  Member(1, "1;");
  RunTable(*this, cases, sizeof cases / sizeof cases[0]);
}

// IF{x 1;y 2} and friends, assembled without markers, with the compiler's
// distances, with the distance 2 and with placeholders left at 0.
std::string IfBlock(int markers) {
  // IF{x M 1;M y M 2}
  auto m = [&](uint32_t d) { return markers < 0 ? std::string() : Marker(markers == 0 ? d : markers == 1 ? 2 : 0); };
  // A distance is counted from the byte after 0x04, so its first 2 covers the marker's own number.
  // For "1;" the sum is 2 + 2 - 1 = 3: two number bytes and the '1' are passed, and the skip lands
  // on the ';'.
  std::string afterFirstSpace = "1;";  // marker distance: to the ';' followed by a marker
  // The second distance, 2 + 6, passes "y " (2 bytes), the third marker (3) and the "2" (1) to
  // land on '}'; the third, 2 + 1, passes just the "2". Changing any text in this block means
  // recomputing these sums. A distance of 2 lands directly behind the marker and so skips nothing.
  return "IF{x " + m(2 + afterFirstSpace.size() - 1) + afterFirstSpace + m(2 + 6) + "y " + m(2 + 1) + "2};";
}

TEST_F(Evaluator, IfFormsWithAndWithoutSkipMarkers) {
  // -1 leaves the markers out, 0 uses the computed distances, 1 uses the distance 2 and 2 leaves
  // the placeholder 0. Results must be the same in all four forms, since a marker may save
  // scanning but must not change which clause runs.
  for (int markers : {-1, 0, 1, 2}) {
    const struct {
      const char* x;
      const char* y;
      const char* expected;
    } cases[] = {{"", "b", "2"}, {"", "", ""}, {"a", "", "1"}, {"a", "b", "1"}};
    for (const auto& c : cases) {
      SetLower('x', c.x);
      SetLower('y', c.y);
      Outcome o = Run(IfBlock(markers));
      EXPECT_FALSE(o.raised) << markers << " " << o.number;
      EXPECT_EQ(result, c.expected) << "markers " << markers << " x=" << c.x << " y=" << c.y;
    }
  }
  // A clause without statements gives the value of its condition, here the "a" held in x, and the
  // second clause is not reached.
  SetLower('x', "a");
  Run("IF{x;y 2};");
  EXPECT_EQ(result, "a");
}

TEST_F(Evaluator, DoFormsLoopUntilEveryConditionIsEmpty) {
  // DO{a a-1^a,n+1^n} with and without markers; always ends empty.
  for (bool markers : {false, true}) {
    // '-' gives the empty value at 0, so a goes 3, 2, 1, empty and the body runs three times. n
    // starts empty, counts as 0 in the first addition and ends at 3.
    SetLower('a', "3");
    SetLower('n', "");
    std::string body = "a-1^a,n+1^n";
    // The body is 11 bytes long, so the marker's distance is 13 and lands on the '}'. The ",n"
    // after the block is needed to see the count, because DO itself leaves the empty value.
    std::string code = markers ? "DO{a " + Marker(2 + body.size()) + body + "},n;" : "DO{a " + body + "},n;";
    Outcome o = Run(code);
    EXPECT_FALSE(o.raised) << o.number;
    EXPECT_EQ(result, "3");
    EXPECT_EQ(Lower('a'), "");
    // a is already empty here, so the first condition fails at once: this run checks the value of
    // a DO whose body never runs.
    Run(markers ? "DO{a " + Marker(2 + body.size()) + body + "};" : "DO{a " + body + "};");
    EXPECT_EQ(result, "");
  }
}

TEST_F(Evaluator, SubjectForms) {
  // In these forms the condition works on the incoming value: with "s", the clause ="s" holds.
  // When no clause holds, or the one that holds has no statements, the subject comes back
  // unchanged. For @DO{-1} the subject goes 3, 2, 1; the next condition is empty and ends the
  // loop, leaving 1 as the last subject.
  const Case cases[] = {
      {"@IF no condition holds", "@IF{x 1;y 2};", "s", "s", 0},
      {"@IF second clause", "@IF{x 1;=\"s\" 2};", "s", "2", 0},
      {"@IF condition only", "@IF{x;=\"s\"};", "s", "s", 0},
      {"@IF statements start from the subject", "@IF{=\"s\" " + Marker(2) + "+0};", "s", "0", 0},
      {"@DO condition becomes the subject", "@DO{-1};", "3", "1", 0},
      {"@DO statements give the subject", "@DO{-1 -1};", "3", "1", 0},
      {"@IF unterminated", "@IF{x 1;", "s", "", 7},
      {"@DO unterminated", "@DO{x 1;", "s", "", 8},
  };
  RunTable(*this, cases, sizeof cases / sizeof cases[0]);
}

TEST_F(Evaluator, CallsAndLazyArguments) {
  // Members 1 to 3 make the argument list visible: _0 gives the argument count, _3 an argument
  // that may be missing, and _1 the first argument.
  Member(1, "_0;");
  Member(2, "_3;");
  Member(3, "_1;");
  Member(4, Call(3) + ".(_1);");       // passes its own argument on
  Member(5, "\"q\"^A," + Call(3) + ".(A);");  // caller's variable, read in its frame
  Member(6, "DATA", 'L');
  Member(7, "^B,_1;", 'c');            // no frame: writes the caller's B
  // Puts "inner" into its own A before it reads _1. Called as @8.(A) from code whose A is "outer",
  // it must give "outer", which shows that the argument is evaluated late and in the caller's
  // frame.
  Member(8, "\"inner\"^A,_1;");
  // Several rows check where an argument ends: the comma inside "x,y", inside braces or inside an
  // inline list does not split it. An empty .() counts 0 arguments, whereas a call with no list at
  // all gives the empty value for _0. A missing argument is empty, but reading _1 without any list
  // raises 4.
  const Case cases[] = {
      {"argument count", Call(1) + ".(\"a\",\"b\");", "", "2", 0},
      {"no arguments", Call(1) + ".();", "", "0", 0},
      // A compiled '@X(' holds no '(' of its own; its ')' is not the list's.
      {"member-function argument", Call(1) + ".(" + Op(opcodes::kMemberFunUpperArg + 11) + "1),\"b\");", "", "2", 0},
      {"no argument list", Call(1) + ";", "", "", 0},
      {"missing argument", Call(2) + ".(\"a\",\"b\");", "", "", 0},
      {"text argument", Call(3) + ".(\"x,y\");", "", "x,y", 0},
      {"brace argument", Call(3) + ".({a,\"b,c\"});", "", "\x01" "a\x03" "b,c\x02", 0},
      {"inline list argument", Call(3) + ".(`a,b');", "", "\x01" "a\x03" "b\x02", 0},
      {"empty argument", Call(3) + ".(,1);", "", "", 0},
      {"lower variable argument", "\"lv\"^z," + Call(3) + ".(z);", "", "lv", 0},
      {"two call levels", "@4.(\"deep\");", "", "deep", 0},
      {"caller's variable", Call(5) + ";", "", "q", 0},
      {"variable read in the caller's frame", "\"outer\"^A,@8.(A);", "", "outer", 0},
      {"number literal argument", Call(3) + ".(12);", "", "", 4},
      {"first argument without a list", Call(3) + ";", "", "", 4},
      {"other kind gives its data", Call(6) + ";", "", "DATA", 0},
      {"frameless member shares the frame", "\"w\"" + Call(7) + ".(\"1\"),B;", "", "w", 0},
      {"value passes into the callee", "\"in\"@9;", "", "in", 0},
  };
  Member(9, "=\"in\";");
  RunTable(*this, cases, sizeof cases / sizeof cases[0]);
  // Frames, call entries and arguments must all be given back when a run returns. The last row has
  // to be one that finishes, because a run ended by an error leaves its call entries in place.
  EXPECT_EQ(CodeMemberCallStack.used, 0u);
  EXPECT_EQ(UpperFrameStack.used, 0u);
  EXPECT_EQ(ArgumentStack.used, 0u);
}

TEST_F(Evaluator, ProxyMemberRunsItsTarget) {
  uint32_t other = CreateSet('C');
  StoreSetMember(other, 2, 'C', reinterpret_cast<const Byte*>("\"target\";"), 9);
  // A proxy's code is a two-element list, the set number and the member number, followed by the
  // closing ';'. Here it points at member 2 of the newly created set, not of the current one.
  std::string pair = "\x01" + std::to_string(other) + "\x03" "2\x02;";
  Member(1, pair, 'X');
  ASSERT_FALSE(Run(Call(1) + ";").raised);
  EXPECT_EQ(result, "target");
  // The first call through the proxy marks it as resolved, so this check has to come after the
  // run.
  EXPECT_TRUE(GetSetMember(CurrentCodeset, 1)->flags & kMemberResolved);
  // A proxy whose code ends without ';' is refused when it is called.
  Member(3, "\x01" "1\x03" "2\x02", 'X');
  Outcome o = Run(Call(3) + ";");
  EXPECT_EQ(o.raised ? o.number : 0u, 39u);
}

TEST_F(Evaluator, RecordMemberCalledGivesItsRecordList) {
  // A list member converted to records, as a codeset file's 'r' member loads.
  Member(4, "\x01" "a\x03\x01x\x03y\x02\x03\x02");
  Set* s = FindSet(CurrentCodeset);
  ASSERT_TRUE(ConvertToRecordMember(&s->slots[4]));
  ASSERT_FALSE(Run(Call(4) + ";").raised);
  EXPECT_EQ(result, "\x01" "a\x03\x01x\x03y\x02\x03\x02");
  // A record member without records is nil.
  Member(5, std::string("\x00", 1));
  s = FindSet(CurrentCodeset);
  ASSERT_TRUE(ConvertToRecordMember(&s->slots[5]));
  ASSERT_FALSE(Run("\x06" + U16(5) + ";").raised);
  EXPECT_EQ(result, std::string("\x00", 1));
}

TEST_F(Evaluator, DeepRecursionRaisesANumberedError) {
  // The member calls itself with no condition to stop it. The recursion has to end in error 72,
  // caught at the restart point, rather than in exhausting the native stack.
  Member(1, Call(1) + ";");
  Outcome o = Run(Call(1) + ";");
  EXPECT_TRUE(o.raised);
  EXPECT_EQ(o.number, 72u);
}

TEST_F(Evaluator, ErrorStatementText) {
  // The text turns compiled bytes back into source form: 0x01, 0x03, 0x02 and 0x00 print as {, |,
  // } and ~, 0x05 as "", and a skip marker leaves no trace. It ends with the statement's ';', so
  // "rest" must not appear. The explicit length 10 keeps the 0x00 in that row.
  const struct {
    std::string code;
    const char* expected;
  } cases[] = {
      {Call(12) + "5;", "@12,5;"},
      {Op(26) + ";", "@AB;"},
      {Op(0x5B6) + ";", "@(;"},
      {Op(0x548) + "\x02" "x;", "@aCx;"},
      {Op(0x57C) + U16(300) + ";", "@A300;"},
      {"a" + Marker(9) + std::string("\x01" "b\x03\x00\x02;rest", 10), "a{b|~};"},
      {"\x05+1;", "\"\"+1;"},
  };
  for (const auto& c : cases) {
    // EvaluatorPosition takes non-const pointers, so each row works on its own copy, which has to
    // stay alive until the text is built.
    std::string code = c.code;
    EvaluatorPosition.code = reinterpret_cast<Byte*>(&code[0]);
    EvaluatorPosition.codeEnd = EvaluatorPosition.code + code.size();
    BuildErrorStatementText();
    EXPECT_STREQ(ErrorStatementText, c.expected);
  }
  // Never past the end of the code.
  std::string cut = "abc";
  // Only code and codeEnd are set. With no ';' in "abc", the end pointer alone stops the text.
  EvaluatorPosition = {reinterpret_cast<Byte*>(&cut[0]), nullptr, nullptr, reinterpret_cast<Byte*>(&cut[0]) + 3};
  BuildErrorStatementText();
  EXPECT_STREQ(ErrorStatementText, "abc");
  EvaluatorPosition = {nullptr, nullptr, nullptr, nullptr};
  BuildErrorStatementText();
  EXPECT_STREQ(ErrorStatementText, "");
  // Through a real error: the raise itself builds the text of the failing
  // statement, and marks the error as being handled until the reset.
  ErrorStatementText[0] = 0;
  // The failing statement starts after the comma, so "a"^b is left out of the text, while the
  // opcode behind the missing member 9 is still shown.
  Outcome o = Run("\"a\"^b," + Call(9) + Op(26) + ";");
  EXPECT_EQ(o.number, 16u);
  EXPECT_STREQ(ErrorStatementText, "@9@AB;");
  EXPECT_EQ(ErrorBeingHandled, 1);
  ResetEvaluatorState();
  EXPECT_EQ(ErrorBeingHandled, 0);
}

TEST_F(Evaluator, CallEntriesOfAnAbandonedCallChainStayForTheReport) {
  Member(1, Call(2) + ";");
  Member(2, "\"x\"" + Op(opcodes::UpperSlot('Q', 'Q')) + ";");
  Outcome o = Run(Call(1) + ";");
  ASSERT_EQ(o.raised ? o.number : 0u, 1u);
  // An entry takes two 32-bit words, so three entries are 24 bytes. The second word of an entry is
  // the member number, which is why e[3] and e[5] are read for members 1 and 2.
  ASSERT_EQ(CodeMemberCallStack.used, 24u);  // members 0, 1 and 2
  const uint32_t* e = static_cast<const uint32_t*>(CodeMemberCallStack.block);
  EXPECT_EQ(e[3], 1u);
  EXPECT_EQ(e[5], 2u);
  EXPECT_STREQ(ErrorStatementText, "@QQ;");
}

}  // namespace
}  // namespace testing_support
}  // namespace vorka
