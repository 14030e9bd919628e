/*
 * Runs one table case through the evaluator twice and compares the answers. Check first puts the
 * operand on the data stack, then holds it in variable a, where InMember also verifies that the
 * value survives. Expected and actual bytes both pass through Show, so a mismatch prints readably.
 */
#include "builtin_cases.h"

#include <cstdio>

#include "builtins.h"
#include "display_state.h"
#include "dispatch/dispatch.h"
#include "eval/operators.h"
#include "eval/values/atforms.h"
#include "eval/values/operators.h"

namespace vorka {
namespace testing_support {

std::string Show(const std::string& bytes) {
  std::string s;
  // Unsigned on purpose: as a negative char, 0xFF would print as more than two hex digits.
  for (unsigned char c : bytes) {
    if (c == 1) s += '{';
    else if (c == 2) s += '}';
    else if (c == 3) s += '|';
    else if (c == 0) s += '~';
    else if (c < 0x20 || c >= 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      s += b;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

std::ostream& operator<<(std::ostream& o, const BuiltinCase& c) {
  return o << c.code << " on " << Show(c.in);
}

void BuiltinTest::SetUp() {
  // The base fixture is set up first and torn down last, so the table is reset while it still
  // stands.
  EvalTest::SetUp();
  // The language's own operators, as programs meet them.
  ResetOperatorHooks();
  ResetBuiltinTable();
  InstallBuiltinDispatch();
  InstallEvaluatorBuiltins();
  InstallValueBuiltins();
  InstallValueOperators();
  InstallAtForms();
  ResetDisplayState();
  DecimalCommaFlag = 0;
}

void BuiltinTest::TearDown() {
  ResetBuiltinTable();
  EvalTest::TearDown();
}

Outcome BuiltinTest::OnStack(const std::string& code, const std::string& in) {
  return Run("@" + code + ";", in);
}

Outcome BuiltinTest::InMember(const std::string& code, const std::string& in) {
  // An empty operand is written as a literal, so there is no variable to compare afterwards.
  if (in.empty()) return Run("\"\"@" + code + ";");
  SetLower('a', in);
  Outcome o = Run("a@" + code + ";");
  EXPECT_EQ(Show(Lower('a')), Show(in)) << code << ": the member's value changed";
  return o;
}

void BuiltinTest::Check(const BuiltinCase& c) {
  Outcome o = OnStack(c.code, c.in);
  // Not raising counts as error 0, so one comparison covers both an unexpected error and a missing
  // one.
  EXPECT_EQ(o.raised ? o.number : 0u, c.error) << c << " (on the stack)";
  if (!c.error) {
    EXPECT_EQ(Show(result), Show(c.out)) << c << " (on the stack)";
  }
  o = InMember(c.code, c.in);
  EXPECT_EQ(o.raised ? o.number : 0u, c.error) << c << " (in a member)";
  if (!c.error) {
    EXPECT_EQ(Show(result), Show(c.out)) << c << " (in a member)";
  }
}

}  // namespace testing_support
}  // namespace vorka
