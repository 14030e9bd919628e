// Edit controls over focus items of programs run by Vorka.exe: the driver
// types into the control with SendInput and the program prints the events
// and the values VK answers.
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "ui_driver.h"
#include "vorka_program.h"

namespace {

// Control ids of the kinds: 29 text, 30 lines, 31 number, 32 password.
// The kind's control of the runtime's region B, once shown (its window
// text is what it holds, so it is found by its id).
HWND WaitForEdit(int id, HWND* mainOut) {
  HWND main = nullptr;
  HWND body = vtest::WaitForBodyWindow(&main);
  if (mainOut) *mainOut = main;
  for (int k = 0; body && k < 400; ++k) {
    HWND c = nullptr;
    while ((c = FindWindowExA(body, c, "EDIT", nullptr)))
      if (GetDlgCtrlID(c) == id && IsWindowVisible(c)) return c;
    Sleep(25);
  }
  return nullptr;
}

void TypeKeys(const std::vector<WORD>& keys) {
  std::vector<INPUT> in;
  for (WORD vk : keys) {
    INPUT i = {};
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = vk;
    in.push_back(i);
    i.ki.dwFlags = KEYEVENTF_KEYUP;
    in.push_back(i);
  }
  SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
}

struct Typed {
  vtest::ProcessResult result;
  bool shown = false;
};

// Runs the program, waits for the control of `kind`, focuses it and types.
Typed RunAndType(const std::string& name, const std::string& code, int kind,
                 const std::vector<WORD>& keys) {
  Typed t;
  std::string codeset = vtest::PackMember0("vorka_edit_" + name, code);
  EXPECT_FALSE(codeset.empty());
  std::thread runner([&] { t.result = vtest::RunVorka(codeset, "", {}, 30000); });
  HWND main = nullptr;
  HWND edit = WaitForEdit(kind, &main);
  t.shown = edit != nullptr;
  if (edit) {
    SetForegroundWindow(main);
    Sleep(150);
    RECT r;
    GetClientRect(edit, &r);
    vtest::ClickAt(edit, r.right / 2, r.bottom / 2);
    Sleep(100);
    TypeKeys(keys);
  }
  runner.join();
  return t;
}

// 1, 2 and a into a numeric control: the digits are typed, the letter
// posts 97; the modified control reports its number first (257).
TEST(EditControls, NumericControlTypesDigitsAndPostsLetters) {
  Typed t = RunAndType("numeric", "@OW,@TW,\"\"@NO@EO@Wb,@RK@Px,\";\"@Px,@VK@Px,\";\"@Px,@RK@Px,@CW;", 31,
                       {'1', '2', 'A'});
  ASSERT_TRUE(t.shown);
  ASSERT_FALSE(t.result.timedOut);
  EXPECT_EQ(vtest::Notation(t.result.out), "257;12;97") << t.result.err;
}

}  // namespace
