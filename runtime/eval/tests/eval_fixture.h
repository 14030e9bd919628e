// Shared set-up for evaluator tests: a fresh data stack and evaluator per test,
// errors caught at a restart point, and a few test-local operator routines.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/restart.h"

namespace vorka {
namespace testing_support {

struct Outcome {
  bool raised;
  uint32_t number;
  uint32_t extra;
};

Outcome RunGuarded(void (*fn)(void*), void* context);
template <class F>
Outcome Guard(F&& f) {
  return RunGuarded([](void* c) { (*static_cast<F*>(c))(); }, &f);
}

std::string Str(ValueRange v);
ValueRange PutOnStack(const std::string& bytes);  // at DataStackTop, unprotected
std::string U16(uint32_t n);
inline std::string Call(uint32_t member) { return "\x06" + U16(member); }
inline std::string Op(uint32_t opcode) { return "\x07" + U16(opcode); }
inline std::string Marker(uint32_t distance) { return "\x04" + U16(distance); }

// Installs '+', '-', '*' and '=' for small unsigned numbers ('-' gives the
// empty value when the difference is 0 or negative), over the real built-in
// dispatch, '@'-form table and evaluator built-ins (EV, CV, ...).
void InstallTestOperators();

class EvalTest : public ::testing::Test {

 public:
  void SetUp() override;
  void TearDown() override;
  // Stores a code member of the current codeset.
  void Member(uint32_t n, const std::string& code, uint8_t kind = 'C');
  void SetLower(char letter, const std::string& value);
  std::string Lower(char letter);
  std::string Upper(char letter);
  // Runs `code` (ending with ';') as member 0 from `start`.
  Outcome Run(const std::string& code, const std::string& start = "");
  std::string result;
};

}  // namespace testing_support
}  // namespace vorka
