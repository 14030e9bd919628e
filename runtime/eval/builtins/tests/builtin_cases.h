// Tables of built-in cases run through the real evaluator: each operand is
// given once on the data stack at the top (rewritten in place where a
// built-in does so) and once as a variable's value in member storage (which
// must stay untouched), and both runs must answer the same.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "eval_fixture.h"
#include "notation.h"

namespace vorka {
namespace testing_support {

// The display form of a list as list bytes: '{' 0x01, '}' 0x02, '|' 0x03,
// '~' 0x00.
inline std::string L(const std::string& display) { return vtest::FromNotation(display); }
// Bytes shown readably in failure messages.
std::string Show(const std::string& bytes);

struct BuiltinCase {
  std::string code;  // e.g. "UA"
  std::string in;
  std::string out;
  uint32_t error;    // 0: none
};
std::ostream& operator<<(std::ostream& o, const BuiltinCase& c);

class BuiltinTest : public EvalTest {
 public:
  void SetUp() override;
  void TearDown() override;
  // Runs '@' code on `in` placed on the data stack; answers the outcome.
  Outcome OnStack(const std::string& code, const std::string& in);
  // Runs it on `in` held by lower variable a; checks that a is unchanged.
  Outcome InMember(const std::string& code, const std::string& in);
  void Check(const BuiltinCase& c);
};

}  // namespace testing_support
}  // namespace vorka
