// Turns a raised error into a C++ exception for the plain value tests (only
// value code, no Win32 callback or foreign frame, runs in between).
#include <gtest/gtest.h>

#include "eval/raise.h"
#include "value_text.h"

namespace {
[[noreturn]] void ThrowRaised(uint32_t number, uint32_t) {
  throw vorka::testing_values::Raised{number};
}
struct InstallHandler : ::testing::Environment {
  void SetUp() override { vorka::SetRaiseErrorHandler(ThrowRaised); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new InstallHandler);
}  // namespace
