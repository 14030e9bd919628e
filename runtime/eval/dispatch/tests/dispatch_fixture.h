// Evaluator tests with the built-in dispatch installed and every table back
// at its start state.
#pragma once
#include "dispatch/dispatch.h"
#include "eval/values/atforms.h"
#include "eval_fixture.h"

namespace vorka {
namespace testing_support {

class DispatchTest : public EvalTest {
 public:
  void SetUp() override {
    EvalTest::SetUp();
    ResetBuiltinTable();
    InstallBuiltinDispatch();
    InstallAtForms();
    ListsetHooks = nullptr;
    PluginHooks = nullptr;
    ToolsetCallHook = nullptr;
    ToolsetByNameHook = nullptr;
  }
  void TearDown() override {
    ListsetHooks = nullptr;
    PluginHooks = nullptr;
    ToolsetCallHook = nullptr;
    ResetBuiltinTable();
    EvalTest::TearDown();
  }
};

}  // namespace testing_support
}  // namespace vorka
