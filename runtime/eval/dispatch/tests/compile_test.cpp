// Code text to compiled code: exact bytes, kinds and skip lengths.
#include <string>

#include "dispatch/compile.h"
#include "dispatch_fixture.h"

namespace vorka {
namespace testing_support {
namespace {

using namespace opcodes;

std::string M(uint32_t d) { return Marker(d); }

class CompileTest : public DispatchTest {
 public:
  void TearDown() override {
    CompileOptions = 0;
    DispatchTest::TearDown();
  }
  // Compiles into member 5 of the current codeset.
  Outcome Compile(const std::string& source, uint8_t kind = 'C') {
    return Guard([&] {
      Byte* p = DataStackTop;
      PutOnStack(source);
      CompileCodeMember(CurrentCodeset, 5, p, static_cast<uint32_t>(source.size()), kind);
    });
  }
  std::string Code() {
    SetMember* m = GetSetMember(CurrentCodeset, 5);
    return m ? std::string(reinterpret_cast<char*>(m->data), m->length) : "<none>";
  }
  uint8_t Kind() { return GetSetMember(CurrentCodeset, 5)->kind; }
};

TEST_F(CompileTest, SourceToBytes) {
  struct Case { std::string source; std::string code; };
  const Case cases[] = {
      {"@12,A;", "\x06\x0C" + std::string(1, '\0') + ",A;"},
      {"x,y;", "xy;"},
      {",x;", "x;"},
      {"(x,y);", "(x,y);"},
      {"{x,y};", "{x,y};"},
      {"[x,y];", "[xy];"},
      {"1,2;", "1,2;"},
      {"a,1;", "a1;"},
      {"\"a,b\"`c,'d';", "\"a,b\"`c,'d';"},
      {"@AB;", Op(26) + ";"},
      {"@Ab;", Op(677) + ";"},
      {"@IF;", Op(138) + ";"},
      {"@DO;", Op(367) + ";"},
      {"@aB;", Op(kPluginCommand) + std::string(1, '\x01') + ";"},
      {"@cd;", Op(kToolsetMember + 2) + std::string(1, '\x03') + ";"},
      {"@X3;", Op(kMemberFunUpper + 23) + U16(3) + ";"},
      {"@x65535;", Op(kMemberFunLower + 23) + U16(65535) + ";"},
      {"@X#;", Op(kMemberFunUpperWild + 23) + ";"},
      {"@x#;", Op(kMemberFunLowerWild + 23) + ";"},
      {"@X(a,b);", Op(kMemberFunUpperArg + 23) + "a,b);"},
      {"@x(1);", Op(kMemberFunLowerArg + 23) + "1);"},
      {"@![a,b];", Op(kAtPunctuation) + "[a,b];"},
      {"@[a,b];", Op(kAtBracketBody) + "a,b];"},
      {"@.[n,m];", Op(kAtPunctuation + 10) + "[n,m];"},
      {"@ x;", "@ x;"},
      {"@A;", "@A;"},
      // Blocks: a ' ' skips to the next ';', a ';' to the block's '}'.
      {"@IF{a b;c};", "@IF{a " + M(3) + "b;" + M(3) + "c};"},
      {"@IF{a b c;d};", "@IF{a " + M(0) + "b " + M(3) + "c;" + M(3) + "d};"},
      {"@DO{a b};", "@DO{a " + M(3) + "b};"},
      {"@IF{a {b c};d};", "@IF{a " + M(7) + "{b c};" + M(3) + "d};"},
      // Parentheses are the block's own level: only the last ' ' is filled.
      {"@IF{a (b c);d};", "@IF{a " + M(0) + "(b " + M(4) + "c);" + M(3) + "d};"},
      {"@IF{a @{b c};d};", "@IF{a " + M(9) + Op(kAtBraceBody) + "b c};" + M(3) + "d};"},
      {"@IF{a @IF{b c};d};", "@IF{a " + M(13) + "@IF{b " + M(3) + "c};" + M(3) + "d};"},
      {"@IF{a,b x,y};", "@IF{ab " + M(4) + "xy};"},
  };
  for (const Case& c : cases) {
    Outcome o = Compile(c.source);
    ASSERT_FALSE(o.raised) << c.source << " " << o.number;
    EXPECT_EQ(Code(), c.code) << c.source;
    EXPECT_EQ(Str(WorkingValue), c.code) << c.source;
  }
  for (const char* tooBig : {"@70000;", "@X70000;", "@x65536;"}) EXPECT_EQ(Compile(tooBig).number, 68u) << tooBig;
}

TEST_F(CompileTest, TextFormsOption) {
  CompileOptions = kCompileTextForms;
  ASSERT_FALSE(Compile("@AB,c;").raised);
  EXPECT_EQ(Code(), "@ABc;");
  ASSERT_FALSE(Compile("@X[a,b],c;").raised);
  EXPECT_EQ(Code(), "@X[a,b]c;");
}

TEST_F(CompileTest, KindFromFrameVariables) {
  struct Case { const char* source; uint32_t options; uint8_t kind; };
  const Case cases[] = {
      {"x+y;", 0, 'c'},       {"B;", 0, 'C'},         {"x+y;", kCompileKeepKind, 'C'},
      {"\"AB\"`C';", 0, 'c'}, {"12AB.5E;", 0, 'c'},   {"@AB;", 0, 'c'},
      {"@.[Name];", 0, 'c'},  {"@EV;", 0, 'C'},       {"@IF{x y};", 0, 'c'},
      {"@IF{X y};", 0, 'C'},  {"@AB C;", 0, 'C'},
  };
  for (const Case& c : cases) {
    CompileOptions = c.options;
    ASSERT_FALSE(Compile(c.source).raised) << c.source;
    EXPECT_EQ(Kind(), c.kind) << c.source;
  }
  ASSERT_FALSE(Compile("x;", 'L').raised);
  EXPECT_EQ(Kind(), 'L');
}

TEST_F(CompileTest, LongBlockAndHighBytes) {
  std::string body(70000, 'x');
  ASSERT_FALSE(Compile("@IF{a " + body + ";b};").raised);
  std::string code = Code();
  EXPECT_EQ(code.substr(0, 9), "@IF{a " + M(2));
  std::string tail = code.substr(9 + body.size());
  EXPECT_EQ(tail, ";" + M(3) + "b};");
  // A byte above 0x7F outside literals stops the walk: the member gets the
  // code, the working value is empty.
  ASSERT_FALSE(Compile("\"\xE9\"@IF{a b};").raised);
  EXPECT_EQ(Code(), "\"\xE9\"@IF{a " + M(3) + "b};");
  EXPECT_FALSE(WorkingValue.empty());
  ASSERT_FALSE(Compile("\xE9;@IF{a b};").raised);
  EXPECT_EQ(Code(), "\xE9;@IF{a " + M(0) + "b};");
  EXPECT_TRUE(WorkingValue.empty());
}

// The evaluator gives the same result whatever the skip lengths hold.
TEST_F(CompileTest, SkipLengthsDoNotChangeResults) {
  const std::string source = "@IF{x 1;y 2;3};";
  ASSERT_FALSE(Compile(source).raised);
  std::string stored = Code();
  std::string zero = stored, scan = stored;
  for (size_t i = 0; i < stored.size(); ++i)
    if (stored[i] == '\x04') {
      zero[i + 1] = zero[i + 2] = 0;
      scan[i + 1] = 2, scan[i + 2] = 0;
    }
  struct Vars { const char* x; const char* y; };
  for (Vars v : {Vars{"7", ""}, Vars{"", "7"}, Vars{"", ""}}) {
    SetLower('x', v.x);
    SetLower('y', v.y);
    ASSERT_FALSE(Run(source).raised);
    std::string expected = result;
    for (const std::string& code : {stored, zero, scan}) {
      Outcome o = Run(code);
      EXPECT_FALSE(o.raised) << o.number;
      EXPECT_EQ(result, expected) << v.x << "/" << v.y;
    }
  }
}

TEST_F(CompileTest, NestingHasNoFixedDepth) {
  // A comma is kept inside parentheses at any depth (a fixed table of 256
  // levels used to drop the levels beyond it, and the comma with them).
  for (size_t depth : {255u, 256u, 300u, 100000u}) {
    std::string inner = std::string(depth, '(') + "a,b" + std::string(depth, ')');
    ASSERT_FALSE(Compile(inner + ";").raised) << depth;
    EXPECT_EQ(Code(), inner + ";") << depth;
    // Top-level commas after the nest are still dropped.
    ASSERT_FALSE(Compile(inner + ",x,y;").raised) << depth;
    EXPECT_EQ(Code(), inner + "xy;") << depth;
  }
}

TEST_F(CompileTest, BlocksOfBlanksAndSemicolonsFillTheReserve) {
  // Every ' ' and ';' of a block gains a three-byte marker: the output
  // reaches four bytes per source byte, which the reserve must hold.
  std::string body(20000, ' ');
  std::string source = "IF{" + body + "};";
  ASSERT_FALSE(Compile(source).raised);
  EXPECT_EQ(Code().size(), 3 + 4 * body.size() + 2);
  EXPECT_LE(Code().size(), CompiledCodeBound(static_cast<uint32_t>(source.size())));
  std::string semis = "DO{" + std::string(20000, ';') + "};";
  ASSERT_FALSE(Compile(semis).raised);
  EXPECT_EQ(Code().size(), 3 + 4 * 20000 + 2);
}

}  // namespace
}  // namespace testing_support
}  // namespace vorka
