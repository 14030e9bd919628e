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

// The first show makes a program's window the active one, which posts 262:
// programs take it with 262@JK before they read what a test sends; hiding
// the window (CW, the tray) deactivates it and posts 261.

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

// A key with the modifier held around it (0 none).
struct Stroke {
  WORD vk;
  WORD modifier = 0;
  Stroke(WORD key) : vk(key) {}  // NOLINT: keys are written as characters
  Stroke(WORD key, WORD mod) : vk(key), modifier(mod) {}
};

void TypeKeys(const std::vector<Stroke>& keys) {
  std::vector<INPUT> in;
  auto add = [&](WORD vk, bool up) {
    INPUT i = {};
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = vk;
    i.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    in.push_back(i);
  };
  for (const Stroke& k : keys) {
    if (k.modifier) add(k.modifier, false);
    add(k.vk, false);
    add(k.vk, true);
    if (k.modifier) add(k.modifier, true);
  }
  SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
}

struct Typed {
  vtest::ProcessResult result;
  bool shown = false;
  // The control as it was found: a wide window, and its extended style.
  bool unicode = false;
  LONG exStyle = 0;
};

// Runs the program, waits for the control of `kind`, focuses it and types.
Typed RunAndType(const std::string& name, const std::string& code, int kind,
                 const std::vector<Stroke>& keys, const std::vector<Stroke>& later = {},
                 const std::vector<Stroke>& last = {}) {
  Typed t;
  std::string codeset = vtest::PackMember0("vorka_edit_" + name, code);
  EXPECT_FALSE(codeset.empty());
  std::thread runner([&] { t.result = vtest::RunVorka(codeset, "", {}, 30000); });
  HWND main = nullptr;
  HWND edit = WaitForEdit(kind, &main);
  t.shown = edit != nullptr;
  if (edit) {
    t.unicode = IsWindowUnicode(edit) != 0;
    t.exStyle = GetWindowLongA(edit, GWL_EXSTYLE);
    // Other tests may take the foreground meanwhile: each step brings the
    // window back and clicks into the control before typing.
    auto typeInto = [&](const std::vector<Stroke>& k) {
      vtest::BringToFront(main);
      RECT r;
      GetClientRect(edit, &r);
      vtest::ClickAt(edit, r.right / 2, r.bottom / 2);
      Sleep(100);
      if (!k.empty()) TypeKeys(k);
    };
    Sleep(150);
    typeInto(keys);
    if (!later.empty()) {
      // Typed while the program is busy: it shows region H once it has
      // taken the first keys' event.
      for (int k = 0; k < 400 && !vtest::FindRegionWindow(main, "H WND"); ++k) Sleep(25);
      typeInto(later);
    }
    if (!last.empty()) {
      // Once the program has slept and replayed what waited; a key that
      // meets the ring still full is dropped, so it goes again until the
      // program closes its display.
      Sleep(2500);
      for (int k = 0; k < 40 && IsWindowVisible(main); ++k) {
        typeInto(last);
        Sleep(250);
      }
    }
  }
  runner.join();
  return t;
}

// 1, 2 and a into a numeric control: the digits are typed, the letter
// posts 97; the modified control reports its number first (257).
TEST(EditControls, NumericControlTypesDigitsAndPostsLetters) {
  Typed t = RunAndType("numeric", "@OW,@TW,262@JK,\"\"@NO@EO@Wb,@RK@Px,\";\"@Px,@VK@Px,\";\"@Px,@RK@Px,@CW;", 31,
                       {'1', '2', 'A'});
  ASSERT_TRUE(t.shown);
  ASSERT_FALSE(t.result.timedOut);
  EXPECT_EQ(vtest::Notation(t.result.out), "257;12;97") << t.result.err;
}

struct KindCase {
  const char* name;
  const char* item;  // the focus item's source
  int id;
  std::vector<Stroke> keys;
  const char* expected;
};

std::string CaseName(const testing::TestParamInfo<KindCase>& info) { return info.param.name; }

class EditKinds : public testing::TestWithParam<KindCase> {};

// Each kind typed into, then the event that ends the input: the changed
// control's value (257) comes first, then that event.
TEST_P(EditKinds, TypedTextComesBackAsTheValue) {
  const KindCase& c = GetParam();
  Typed t = RunAndType(c.name, std::string("@OW,@TW,262@JK,") + c.item + "@EO@Wb,@RK@Px,\";\"@Px,@VK@Px,\";\"@Px,@RK@Px,@CW;",
                       c.id, c.keys);
  ASSERT_TRUE(t.shown);
  ASSERT_FALSE(t.result.timedOut);
  EXPECT_EQ(vtest::Notation(t.result.out), c.expected) << t.result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EditKinds,
    testing::Values(
        // '-' into 15 makes -15; a second '-' leaves it.
        KindCase{"minus", "\"15\"@NO", 31, {VK_END, VK_OEM_MINUS, VK_OEM_MINUS, VK_RETURN}, "257;-15;13"},
        // '-' into an empty numeric control is typed.
        KindCase{"minus_empty", "\"\"@NO", 31, {VK_OEM_MINUS, '5', VK_RETURN}, "257;-5;13"},
        // Enter types a new line in the multi-line control; Tab posts 9.
        KindCase{"lines", "\"\"@MO", 30, {'A', VK_RETURN, 'B', VK_TAB}, "257;{a|b};9"},
        // The password control answers the typed text.
        KindCase{"password", "\"\"@HO", 32, {'X', 'Y', VK_RETURN}, "257;xy;13"},
        // Esc posts 27 without a cancel area; Shift+Tab is 11.
        KindCase{"escape", "\"\"@LO", 29, {'A', VK_ESCAPE}, "257;a;27"},
        KindCase{"shift_tab", "\"q\"@LO", 29, {VK_END, 'A', Stroke(VK_TAB, VK_SHIFT)}, "257;qa;11"},
        // The item's text is the control's text; untouched, no 257.
        KindCase{"untouched", "\"keep\"@LO", 29, {VK_F2, VK_F3}, "16;\r\n;17"},
        // EO's limit: the characters past it are refused.
        KindCase{"limit", "{\"3\",\"ab\"@LO}", 29, {VK_END, 'C', 'D', 'E', VK_RETURN}, "257;abc;13"}),
    CaseName);

// Keys typed while the program is busy wait in the ring and are replayed
// in order at the next wait; the Tab among them posts 9 and the replay
// stops there until the program waits again.
TEST(EditControls, KeysTypedWhileBusyAreReplayedInOrder) {
  Typed t = RunAndType("typeahead",
                       "@OW,@TW,262@JK,\"\"@LO@EO@Wb,@RK@Px,\";\"@Px,\"x\"@Wh,1000@PT,1000@PT,@RK@Px,\";\"@Px,@VK@Px,\";\"@Px,"
                       "@RK@Px,\";\"@Px,@RK@Px,\";\"@Px,@VK@Px,\";\"@Px,@RK@Px,@CW;",
                       29, {VK_F1}, {'A', 'B', VK_TAB, 'C', VK_RETURN});
  ASSERT_TRUE(t.shown);
  ASSERT_FALSE(t.result.timedOut);
  EXPECT_EQ(vtest::Notation(t.result.out), "15;257;ab;9;257;abc;13") << t.result.err;
}

// With paste splitting on, a pasted x Tab y CR types x, posts 9, types y,
// posts 13; the final Ctrl+Y is still pending after the 13 (BK answers
// {nil|1}); a key typed later waits behind it, and once both are replayed
// nothing is pending.
TEST(EditControls, PasteSplittingTypesTheFieldsOneByOne) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  const char text[] = "x\ty\r";
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, sizeof text);
  memcpy(GlobalLock(g), text, sizeof text);
  GlobalUnlock(g);
  SetClipboardData(CF_TEXT, g);
  CloseClipboard();
  Typed t = RunAndType("paste",
                       "\"1\"@BK,@OW,@TW,262@JK,\"\"@LO@EO@Wb,@RK@Px,\";\"@Px,@VK@Px,\";\"@Px,@RK@Px,\";\"@Px,@RK@Px,\";\"@Px,"
                       "@VK@Px,\";\"@Px,@RK@Px,\";\"@Px,\"\\x00\"@BK@Px,\";\"@Px,\"x\"@Wh,@RK@Px,\";\"@Px,\"\\x00\"@BK@Px,\";\"@Px,"
                       "\"\"@BK,\"\\x00\"@BK@Px,@CW;",
                       29, {Stroke('V', VK_CONTROL)}, {VK_F2});
  ASSERT_TRUE(t.shown);
  ASSERT_FALSE(t.result.timedOut);
  EXPECT_EQ(vtest::Notation(t.result.out), "257;x;9;257;xy;13;{~|1};16;{~|0};{|0}") << t.result.err;
}

// More keys than the ring holds while the program is busy: the ring keeps
// the first 255 records (85 letters of three records each) in order and
// drops the rest; nothing is read twice, and later keys arrive as usual.
TEST(EditControls, AFullRingDropsNewKeysAndKeepsTheOldOnes) {
  Typed t = RunAndType("fullring", "@OW,@TW,262@JK,\"\"@LO@EO@Wb,@RK@Px,\";\"@Px,\"x\"@Wh,1000@PT,1000@PT,@RK@Px,\";\"@Px,@VK@Px,"
                       "\";\"@Px,@RK@Px,@CW;",
                       29, {VK_F1}, std::vector<Stroke>(150, Stroke('A')), {VK_RETURN});
  ASSERT_TRUE(t.shown);
  ASSERT_FALSE(t.result.timedOut);
  EXPECT_EQ(vtest::Notation(t.result.out), "15;257;" + std::string(85, 'a') + ";13") << t.result.err;
}

// A megabyte pasted with paste splitting on goes to the control whole, not
// through the ring (no 9 for its Tab): the single-line control keeps what
// its text limit allows (65533 characters without an EO limit), and the
// value drops the Tab.
TEST(EditControls, AMegabytePasteIsPastedWhole) {
  std::string text(1 << 20, 'p');
  text[1000] = '\t';
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
  memcpy(GlobalLock(g), text.c_str(), text.size() + 1);
  GlobalUnlock(g);
  SetClipboardData(CF_TEXT, g);
  CloseClipboard();
  Typed t = RunAndType("bigpaste", "\"1\"@BK,@OW,@TW,262@JK,\"\"@LO@EO@Wb,@RK@Px,\";\"@Px,@VK@Px,\";\"@Px,@RK@Px,@CW;", 29,
                       {Stroke('V', VK_CONTROL), VK_RETURN});
  ASSERT_TRUE(t.shown);
  ASSERT_FALSE(t.result.timedOut);
  std::string want = "257;" + std::string(65532, 'p') + ";13";
  EXPECT_TRUE(t.result.out == want) << t.result.out.size() << " " << vtest::Notation(t.result.out.substr(0, 40)) << " " << t.result.err;
}

// The control takes the focus item's colours: its background is the
// item's (blue here, read from the screen inside the control).
TEST(EditControls, TheControlShowsTheItemsColours) {
  std::string codeset = vtest::PackMember0("vorka_edit_colours", "@OW,@TW,262@JK,{\"\"@LO@EO@Bb}@Av@Wb,@RK,@CW;");
  vtest::ProcessResult r;
  std::thread runner([&] { r = vtest::RunVorka(codeset, "", {}, 30000); });
  HWND main = nullptr;
  HWND edit = WaitForEdit(29, &main);
  int blue = 0, white = 0, all = 0;
  if (edit) {
    vtest::BringToFront(main);
    Sleep(300);
    RECT er;
    GetWindowRect(edit, &er);
    HDC screen = GetDC(nullptr);
    int y = (er.top + er.bottom) / 2;
    for (int x = er.left + 2; x < er.right - 2; x += 3) {
      COLORREF c = GetPixel(screen, x, y);
      blue += c == RGB(0xD4, 0xD4, 0xFF);
      white += c == RGB(0xFF, 0xFF, 0xFF);
      ++all;
    }
    ReleaseDC(nullptr, screen);
    PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
  }
  runner.join();
  ASSERT_NE(edit, nullptr);
  ASSERT_GT(all, 10);
  EXPECT_EQ(blue, all) << white << " white";
}

// A new image without a focus item takes the control away.
TEST(EditControls, AnImageWithoutAFocusItemHidesTheControl) {
  std::string codeset =
      vtest::PackMember0("vorka_edit_gone", "@OW,@TW,262@JK,\"\"@LO@EO@Wb,@RK,\"plain\"@Wb,@RK,@CW;");
  vtest::ProcessResult r;
  std::thread runner([&] { r = vtest::RunVorka(codeset, "", {}, 30000); });
  HWND main = nullptr;
  HWND edit = WaitForEdit(29, &main);
  bool hidden = false;
  if (edit) {
    PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
    for (int k = 0; k < 200 && !hidden; ++k) {
      hidden = !IsWindowVisible(edit);
      if (!hidden) Sleep(25);
    }
    PostMessageA(main, WM_KEYDOWN, VK_F3, 0);
  }
  runner.join();
  ASSERT_NE(edit, nullptr);
  EXPECT_TRUE(hidden);
}

// With change events on, typing posts 270 once per burst (coalesced while
// one is pending) and VK answers the text at the moment it is asked; the
// next event then finds the control modified (257). The activation event
// is taken only after the typing: an event taken before it would make the
// keys wait in the type-ahead ring.
TEST(EditControls, ChangeEventsAreCoalesced) {
  Typed t = RunAndType("changes",
                       "@OW,@TW,\"\"@LO@EO@Pe@Wb,\"x\"@Wh,1000@PT,1000@PT,262@JK,@RK@Px,\";\"@Px,@VK@Px,\";\"@Px,@RK@Px,"
                       "\";\"@Px,@RK@Px,@CW;",
                       29, {}, {'A', 'B', VK_BACK, 'C', VK_RETURN});
  ASSERT_TRUE(t.shown);
  ASSERT_FALSE(t.result.timedOut);
  EXPECT_EQ(vtest::Notation(t.result.out), "270;ac;257;13") << t.result.err;
}

// An edit item with the button flag draws its drop-down button: a
// triangle of colour 0 (black), 7 pixels wide with its point 3 rows lower
// in the middle, inside the item's right 15 pixels.
TEST(EditControls, ButtonItemsDrawTheirDropDownTriangle) {
  std::string plugin = vtest::TempFolder() + "vpgui_editbutton.dll";
  vtest::PlacePluginCopy(vtest::WinePath(VORKA_TEST_PLUGIN_DLL), plugin);
  std::string file = vtest::TempFolder() + "vorka_edit_button.rgb";
  DeleteFileA(file.c_str());
  auto slashes = [](std::string t) {
    for (char& ch : t)
      if (ch == '\\') ch = '/';
    return t;
  };
  std::string codeset = vtest::PackMember0(
      "vorka_edit_button", "\"" + slashes(plugin) + "\"@Xa,@OW,@TW,262@JK,{{20,10}@IO,\"\"@LO@BO@Bw}@Av@Wb,\"b|" + slashes(file) +
                               "\"@aY,@RK,@CW;");
  vtest::ProcessResult r;
  std::thread runner([&] { r = vtest::RunVorka(codeset, "", {}, 30000); });
  HWND main = nullptr;
  HWND body = vtest::WaitForBodyWindow(&main);
  vtest::ReadBack shown;
  bool readBack = body && vtest::WaitForReadBack(file, body, &shown);
  if (main) PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
  runner.join();
  ASSERT_TRUE(readBack);
  int found = 0;
  for (int y = 0; y + 3 < shown.h; ++y)
    for (int x = 0; x + 7 <= shown.w; ++x) {
      bool run = true;
      for (int k = 0; k < 7 && run; ++k) run = shown.at(x + k, y) == 0;
      if (!run || (x > 0 && shown.at(x - 1, y) == 0) || (x + 7 < shown.w && shown.at(x + 7, y) == 0)) continue;
      if (shown.at(x + 3, y + 3) == 0 && shown.at(x + 1, y + 3) != 0 && shown.at(x + 5, y + 3) != 0) ++found;
    }
  std::string rows;
  for (int y = 0; y < shown.h; ++y) {
    std::string row;
    for (int x = 0; x < shown.w; ++x)
      if (shown.at(x, y) == 0) row += std::to_string(x) + " ";
    if (!row.empty()) rows += std::to_string(y) + ": " + row + "\n";
  }
  EXPECT_EQ(found, 1) << rows.substr(0, 2000);
}

// Ix "G": the numeric control reads ',' as the decimal point and drops
// the '.' that groups digits.
TEST(EditControls, DecimalCommaOfIxReadsTheNumber) {
  Typed t = RunAndType("decimal_comma", "\"G\"@Ix,@OW,@TW,262@JK,\"\"@NO@EO@Wb,@RK@Px,\";\"@Px,@VK@Px,\";\"@Px,@RK@Px,@CW;", 31,
                       {'1', VK_OEM_PERIOD, '2', '3', '4', VK_OEM_COMMA, '5', VK_RETURN});
  ASSERT_TRUE(t.shown);
  ASSERT_FALSE(t.result.timedOut);
  EXPECT_EQ(vtest::Notation(t.result.out), "257;1234.5;13") << t.result.err;
}

// A right-to-left code page (Ix "A") makes the controls wide windows whose
// text comes back in the code page; an item of right-to-left script (Ta)
// reads right to left, a plain one left to right.
TEST(EditControls, RightToLeftCodePagesMakeWideControls) {
  struct Case {
    const char* item;
    bool rtl;
  };
  for (const Case& c : {Case{"\"ab\"@Ta@LO", true}, Case{"\"ab\"@LO", false}}) {
    Typed t = RunAndType(c.rtl ? "rtl" : "ltr_wide",
                         std::string("\"A\"@Ix,@OW,@TW,262@JK,") + c.item + "@EO@Wb,@RK@Px,\";\"@Px,@VK@Px,\";\"@Px,@RK@Px,@CW;",
                         29, {VK_END, 'X', 'Y', VK_RETURN});
    ASSERT_TRUE(t.shown) << c.item;
    ASSERT_FALSE(t.result.timedOut) << c.item;
    EXPECT_TRUE(t.unicode) << c.item;
    EXPECT_EQ((t.exStyle & WS_EX_RTLREADING) != 0, c.rtl) << c.item;
    EXPECT_EQ((t.exStyle & WS_EX_RIGHT) != 0, c.rtl) << c.item;
    EXPECT_EQ(vtest::Notation(t.result.out), "257;abxy;13") << c.item << t.result.err;
  }
}

}  // namespace

namespace {

// A character refused at EO's limit drops the key events still queued (the
// 15 of F1, typed while the program sleeps before its first wait); typed
// within the limit, the 15 stays for JK.
TEST(EditControls, TheTextLimitDropsQueuedKeyEvents) {
  struct Case {
    const char* name;
    std::vector<Stroke> keys;
    const char* expected;
  };
  for (const Case& c : {Case{"maxtext", {VK_F1, VK_END, 'C', 'D'}, "<\r\n>"},
                        Case{"within_limit", {VK_F1, VK_END, 'C'}, "<15>"}}) {
    Typed t = RunAndType(c.name,
                         "@OW,@TW,{\"3\",\"ab\"@LO}@EO@Wb,@TW,1000@PT,1000@PT,1000@PT,\"<\"@Px,{{15}}@JK@Px,\">\"@Px,@CW;",
                         29, c.keys);
    ASSERT_TRUE(t.shown) << c.name;
    ASSERT_FALSE(t.result.timedOut) << c.name;
    EXPECT_EQ(vtest::Notation(t.result.out), c.expected) << c.name << t.result.err;
  }
}

}  // namespace
