// The main window's frame services as programs run by Vorka.exe use them:
// title, icon, system-menu items, the tray icon and its popup, show states,
// template menus, the clipboard, logoff permission, session calls and MCI.
// Windows are found on the screen and driven from this process.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_files.h"
#include "process.h"
#include "program_output.h"
#include "ui_driver.h"
#include "vorka_program.h"

namespace {

// The first show makes a program's window the active one, which posts 262:
// programs take it with 262@JK before they read what a test sends; hiding
// the window (CW, the tray) deactivates it and posts 261.

using vtest::Shown;

vtest::ProcessResult RunCode(const std::string& name, const std::string& code, const std::string& tail = "") {
  std::string codeset = vtest::PackMember0("vorka_services_" + name, code);
  EXPECT_FALSE(codeset.empty());
  return vtest::RunVorka(codeset, tail, {}, 30000);
}


// Runs the program on a thread while `drive` acts on its windows.
vtest::ProcessResult RunDriven(const std::string& name, const std::string& code,
                               const std::function<void()>& drive) {
  std::string codeset = vtest::PackMember0("vorka_services_" + name, code);
  EXPECT_FALSE(codeset.empty());
  vtest::ProcessResult r;
  std::thread runner([&] { r = vtest::RunVorka(codeset, "", {}, 30000); });
  drive();
  runner.join();
  EXPECT_FALSE(r.timedOut) << name;
  return r;
}

// Waits (bounded) for a top-level window of the class, with the title when
// one is given, that satisfies `ready`.
HWND WaitForWindow(const char* cls, const char* title, const std::function<bool(HWND)>& ready = nullptr) {
  for (int k = 0; k < 300; ++k) {
    HWND h = FindWindowA(cls, title);
    if (h && (ready ? ready(h) : IsWindowVisible(h) != 0)) return h;
    Sleep(50);
  }
  return nullptr;
}

// The visible menu window (each thread may keep a hidden one).
HWND WaitForMenu(int tries = 200) {
  for (int k = 0; k < tries; ++k) {
    HWND h = nullptr;
    while ((h = FindWindowExA(nullptr, h, "#32768", nullptr)))
      if (IsWindowVisible(h)) return h;
    Sleep(50);
  }
  return nullptr;
}

HWND RuntimeWindow(const char* title) { return WaitForWindow("VorkaJX", title); }

void PressKeys(const std::vector<WORD>& keys) {
  for (WORD key : keys) {
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = key;
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof(INPUT));
    Sleep(60);
  }
}

// The error number a failing step raises, read through the program's own
// error handler.
std::string RaisedError(const std::string& name, const std::string& failing) {
  vtest::ProcessResult r = RunCode(name, "1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px," + failing + ";");
  std::string out = r.out.substr(r.out.find('|') + 1);
  size_t open = out.find('{'), close = out.find('}');
  return open == std::string::npos || close == std::string::npos ? Shown(r.out)
                                                                  : out.substr(open + 1, close - open - 1);
}

// ---- Title, icon and tray ----

// Ih names the window; the working value stays. TZ before the display adds
// the tray icon (BW 'T') and sets the title; once shown TZ raises 50.
TEST(WindowServices, TitleAndTrayIcon) {
  std::string title;
  vtest::ProcessResult r = RunDriven("title", "\"Ledger one\"@Ih@Px,@OW,@TW,262@JK,@RK,@CW;", [&] {
    if (HWND main = RuntimeWindow("Ledger one")) {
      char text[64] = {};
      GetWindowTextA(main, text, sizeof text);
      title = text;
      PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
    }
  });
  EXPECT_EQ(title, "Ledger one");
  EXPECT_EQ(Shown(r.out), "Ledger one");

  // Before the display only 'T' of SW acts.
  r = RunCode("tray", "@BW@Px,{\"\",\"In the tray\"}@TZ,@BW@Px,\"M\"@SW,@BW@Px;");
  EXPECT_EQ(Shown(r.out), "ITT");
  EXPECT_EQ(RaisedError("tray_shown", "@OW,@TW,262@JK,{\"\",\"x\"}@TZ"), "50");
  EXPECT_EQ(RaisedError("tray_atom", "\"x\"@TZ"), "3");
}

// It takes an icon from a file; an index beyond the file's icons or a
// missing file empties the working value and leaves the class icon.
TEST(WindowServices, IconFromAFile) {
  vtest::ProcessResult r = RunDriven(
      "icon",
      "\"Icons\"@Ih,@OW,@TW,262@JK,\"C:\\windows\\system32\\shell32.dll\"@It@Px,\";\"@Px,@RK,"
      "{\"C:\\windows\\system32\\shell32.dll\",\"99999\"}@It@Px,\";\"@Px,\"C:\\none.ico\"@It@Px,@RK,@CW;",
      [&] {
        HWND main = RuntimeWindow("Icons");
        if (!main) return;
        PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
        Sleep(500);
        PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
      });
  EXPECT_EQ(Shown(r.out), "C:\\windows\\system32\\shell32.dll;;");
}

// ---- System menu ----

// Help items stand before Close; choosing one posts 263 with its text. The
// About item opens the dialog titled with the program's title.
TEST(WindowServices, SystemMenuItemsPostTheirText) {
  vtest::ProcessResult r = RunDriven(
      "sysmenu",
      "\"Menus\"@Ih,{\"alpha\",\"beta\",\"gamma\"}@Ii,{\"Tools\",\"line one\"}@Ia,@OW,@TW,262@JK,@RK@Px,\";\"@Px,@VK@Px,"
      "\";\"@Px,@RK@Px,\";\"@Px,@VK@Px,@CW;",
      [&] {
        HWND main = RuntimeWindow("Menus");
        if (!main) return;
        PostMessageA(main, WM_SYSCOMMAND, 0x121, 0);
        Sleep(300);
        // The About dialog is closed by the runner, which records it.
        PostMessageA(main, WM_SYSCOMMAND, 0x100, 0);
        Sleep(800);
        PostMessageA(main, WM_SYSCOMMAND, 0x122, 0);
      });
  EXPECT_EQ(Shown(r.out), "263;beta;263;gamma") << r.err;
  bool about = false;
  for (const vtest::MessageBoxSeen& box : r.boxes) about = about || box.title == "About Tools";
  EXPECT_TRUE(about);
}

// A help command beyond the items added, and the About command after an
// atom removed the item, post nothing.
TEST(WindowServices, RemovedItemsPostNothing) {
  vtest::ProcessResult r = RunDriven("sysmenu_gone", "\"Gone\"@Ih,\"\"@Ii,@OW,@TW,262@JK,@RK@Px,\";\"@Px,@VK@Px,@CW;", [&] {
    HWND main = RuntimeWindow("Gone");
    if (!main) return;
    PostMessageA(main, WM_SYSCOMMAND, 0x121, 0);
    PostMessageA(main, WM_SYSCOMMAND, 0x120, 0);
  });
  EXPECT_EQ(Shown(r.out), "263;Help");
}

// Help items have no count limit: the 17th takes command 0x130, which the
// popup menu also uses; the system menu's message decides, so it posts 263
// with its own text.
TEST(WindowServices, ManyHelpItemsKeepTheirCommands) {
  std::string items;
  for (int k = 1; k <= 20; ++k) items += (k > 1 ? "," : "") + std::string("\"h") + std::to_string(k) + "\"";
  vtest::ProcessResult r = RunDriven("sysmenu_many", "\"Many\"@Ih,{" + items + "}@Ii,@OW,@TW,262@JK,@RK@Px,\";\"@Px,@VK@Px,@CW;", [&] {
    HWND main = RuntimeWindow("Many");
    if (!main) return;
    // Without a popup menu the command posts nothing.
    PostMessageA(main, WM_COMMAND, 0x130, 0);
    PostMessageA(main, WM_SYSCOMMAND, 0x130, 0);
  });
  EXPECT_EQ(Shown(r.out), "263;h17");
}

// ---- Tray popup ----

// A right click on the tray icon opens the popup of Iy; its item posts 264
// with its text. A left click removes the icon, shows the window and posts
// 264 with an empty value. The popup makes the hidden window the active one
// first (262).
TEST(WindowServices, TrayPopupAndClick) {
  UINT tray = RegisterWindowMessageA("VORKA.NOTIFYICONMSG");
  bool menu_seen = false, shown_after = false;
  vtest::ProcessResult r = RunDriven(
      "tray_popup",
      "\"Tray\"@Ih,{{\"Open\",\"\",\"Close\"}}@Iy,@OW,@TW,262@JK,\"T\"@SW,261@JK,@BW@Px,262@JK,@RK@Px,\";\"@Px,@VK@Px,\";\"@Px,"
      "@RK@Px,\";\"@Px,@VK@Px,\";\"@Px,@BW@Px,@RK,@CW;",
      [&] {
        HWND main = WaitForWindow("VorkaJX", "Tray", [](HWND h) { return !IsWindowVisible(h); });
        if (!main) return;
        Sleep(300);
        PostMessageA(main, tray, 1, WM_RBUTTONUP);
        menu_seen = WaitForMenu() != nullptr;
        // Open, separator, Close: the keys skip the separator.
        PressKeys({VK_DOWN, VK_DOWN, VK_RETURN});
        Sleep(300);
        PostMessageA(main, tray, 1, WM_LBUTTONUP);
        HWND shown = WaitForWindow("VorkaJX", "Tray");
        shown_after = shown != nullptr;
        PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
      });
  EXPECT_TRUE(menu_seen);
  EXPECT_TRUE(shown_after);
  EXPECT_EQ(Shown(r.out), "T264;Close;264;;M");
}

// Iy keeps 15 items of 20; a value that is not a list inside a list leaves
// no popup, so a right click on the icon opens nothing.
TEST(WindowServices, PopupKeepsFifteenItems) {
  std::string items;
  for (int k = 1; k <= 20; ++k) items += (k > 1 ? "," : "") + std::string("\"i") + std::to_string(k) + "\"";
  UINT tray = RegisterWindowMessageA("VORKA.NOTIFYICONMSG");
  vtest::ProcessResult r = RunDriven(
      "tray_fifteen", "\"Fifteen\"@Ih,{{" + items + "}}@Iy,@OW,@TW,262@JK,\"T\"@SW,261@JK,262@JK,@RK@Px,\";\"@Px,@VK@Px,@CW;", [&] {
        HWND main = WaitForWindow("VorkaJX", "Fifteen", [](HWND h) { return !IsWindowVisible(h); });
        if (!main) return;
        Sleep(300);
        PostMessageA(main, tray, 1, WM_RBUTTONUP);
        if (!WaitForMenu()) return;
        // Up from the top wraps to the last item.
        PressKeys({VK_UP, VK_RETURN});
      });
  EXPECT_EQ(Shown(r.out), "264;i15");
  UINT tray2 = tray;
  bool opened = true;
  r = RunDriven("tray_none", "\"NoPopup\"@Ih,{\"Open\"}@Iy,@OW,@TW,262@JK,\"T\"@SW,261@JK,262@JK,@RK,@CW;", [&] {
    HWND main = WaitForWindow("VorkaJX", "NoPopup", [](HWND h) { return !IsWindowVisible(h); });
    if (!main) return;
    Sleep(300);
    PostMessageA(main, tray2, 1, WM_RBUTTONUP);
    Sleep(500);
    opened = WaitForMenu(1) != nullptr;
    PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
  });
  EXPECT_FALSE(opened);
}

// ---- Show states ----

// SW's letters and BW agree: minimised, maximised, normal; the tray hides
// the window and any other letter brings it back.
TEST(WindowServices, ShowStatesAndTheStateLetter) {
  vtest::ProcessResult r = RunCode("states",
                                   "@OW,@TW,262@JK,@BW@Px,\"S\"@SW,@BW@Px,\"L\"@SW,@BW@Px,\"M\"@SW,@BW@Px,\"T\"@SW,@BW@Px,"
                                   "\"L\"@SW,@BW@Px,\"R\"@SW,@BW@Px,\"q\"@SW,@BW@Px,@CW;");
  // 'L' right after the tray only stores its command: the window comes back
  // as it was.
  EXPECT_EQ(Shown(r.out), "MSLMTMMM") << r.err;
}

// 'F' twice saves the frame once: 'R' puts back the old place and style.
TEST(WindowServices, FullScreenAndBack) {
  vtest::ProcessResult r = RunCode("fullscreen", "@OW,@TW,262@JK,\"\"@DW@Px,\"F\"@SW,\"F\"@SW,\"\"@DW@Px,\"R\"@SW,\"\"@DW@Px,@CW;");
  std::string out = Shown(r.out);
  std::string full = "{" + std::to_string(GetSystemMetrics(SM_CYSCREEN) + 2 * GetSystemMetrics(SM_CYFRAME) +
                                          GetSystemMetrics(SM_CYCAPTION)) +
                     "|" + std::to_string(GetSystemMetrics(SM_CXSCREEN) + 2 * GetSystemMetrics(SM_CXFRAME)) + "}";
  size_t first = out.find('}');
  ASSERT_NE(first, std::string::npos) << out;
  std::string before = out.substr(0, first + 1);
  EXPECT_EQ(out, before + full + before) << r.err;
}

// ---- Region dump ----

// BZ: the hit map with paths (the root {B}), the committed image without
// its last byte, the paint items under their header; other letters nil.
TEST(RegionDump, HitMapImageAndPaintItems) {
  vtest::ProcessResult r = RunCode("dump", "@OW,{\"a\",\"b\"}@Wb,@TW,262@JK,\"b0\"@BZ@Px,\";\"@Px,\"b\"@BZ@Px,\";\"@Px,"
                                           "\"B\"@BZ@Px,\";\"@Px,\"q\"@BZ@Px,\";\"@Px,\"h0\"@BZ@Px,\";\"@Px,@CW;");
  std::string out = Shown(r.out);
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = out.find(';', from)) != std::string::npos; from = at + 1) parts.push_back(out.substr(from, at - from));
  ASSERT_EQ(parts.size(), 5u) << out;
  EXPECT_EQ(parts[0].substr(0, 5), "{{{B}") << parts[0];
  EXPECT_NE(parts[0].find("{{B|0}|{"), std::string::npos) << parts[0];
  EXPECT_NE(parts[0].find("{{B|1}|{"), std::string::npos) << parts[0];
  EXPECT_EQ(parts[1], "{a|b");
  EXPECT_EQ(parts[2].find("{{#|rulx|ruly|rlrx|rlry|type|b|@Bclr|@Fclr|Y|C}|{0|"), 0u) << parts[2];
  EXPECT_NE(parts[2].find("}|{1|"), std::string::npos) << parts[2];
  // Nil: an unknown letter, and a region without a window.
  EXPECT_EQ(parts[3], "~");
  EXPECT_EQ(parts[4], "~");
}

// Wo replaces the value of the entry its key names in a region's tooltip
// list: by value for a lowercase letter, by path for an uppercase one; an
// unmatched key empties the working value and leaves the list.
TEST(RegionDump, OptionListEntriesAreReplaced) {
  vtest::ProcessResult r = RunCode(
      "options", "@OW,{{\"a\",\"tip a\",\"\",\"\",\"\",\"\"}@OO,{\"b\",\"tip b\",\"\",\"\",\"\",\"\"}@OO}@Wb,@TW,262@JK,"
                 "\"b1\"@BZ@Px,\";\"@Px,{\"b\",\"h\",\"tip b\",\"new b\"}@Wo@Px,\";\"@Px,{\"b\",\"H\",{0},\"zero\"}@Wo@Px,"
                 "\";\"@Px,{\"b\",\"h\",\"none\",\"x\"}@Wo@Px,\";\"@Px,\"b1\"@BZ@Px,@CW;");
  std::string out = Shown(r.out);
  EXPECT_EQ(out.substr(0, out.find(';')), "{{{0}|tip a}|{{1}|tip b}}") << out << r.err;
  EXPECT_NE(out.find(";{b|h|tip b|new b};"), std::string::npos) << out;
  EXPECT_NE(out.find(";{b|H|{0}|zero};;{{{0}|zero}|{{1}|new b}}"), std::string::npos) << out;
}

// ---- Template menus ----

struct MenuCase {
  const char* name;
  std::string menu;
  std::vector<WORD> keys;  // empty: no menu may appear
  const char* answer;
};

class TemplateMenus : public ::testing::TestWithParam<MenuCase> {};

TEST_P(TemplateMenus, AnswerTheChosenPath) {
  const MenuCase& c = GetParam();
  bool shown = false;
  vtest::ProcessResult r =
      RunDriven(std::string("menu_") + c.name, "@OW,@TW,262@JK,\"[\"@Px," + c.menu + "@PW@Px,\"]\"@Px,@CW;", [&] {
        if (c.keys.empty()) return;
        shown = WaitForMenu() != nullptr;
        if (shown) PressKeys(c.keys);
      });
  if (!c.keys.empty()) EXPECT_TRUE(shown);
  EXPECT_EQ(Shown(r.out), std::string("[") + c.answer + "]") << r.err;
}

std::string Items(int n) {
  std::string s;
  for (int k = 0; k < n; ++k) s += (k ? ",\"" : "\"") + std::to_string(k) + "\"";
  return "{" + s + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Menus, TemplateMenus,
    ::testing::Values(
        MenuCase{"nested", "{\"a\",\"b\",{\"c\",{\"x\",\"y\"}}}", {VK_DOWN, VK_DOWN, VK_DOWN, VK_RIGHT, VK_DOWN, VK_RETURN},
                 "{2|1}"},
        MenuCase{"separator", "{\"a\",\"\",\"b\"}", {VK_DOWN, VK_DOWN, VK_RETURN}, "{2}"},
        MenuCase{"escape", "{\"a\",\"b\"}", {VK_ESCAPE}, ""},
        MenuCase{"atom", "\"a\"", {}, ""},
        MenuCase{"long_level", Items(32), {}, ""},
        MenuCase{"four_levels", "{{\"1\",{{\"2\",{{\"3\",{{\"4\",{\"x\"}}}}}}}}}", {}, ""},
        MenuCase{"too_long", "{\"" + std::string(1023, 'a') + "\"}", {}, ""}),
    [](const ::testing::TestParamInfo<MenuCase>& info) { return std::string(info.param.name); });

// Exactly 1024 value bytes are shown; 31 entries on a level are shown.
TEST(TemplateMenuBounds, LimitsStillShow) {
  for (const std::string& menu : {"{\"" + std::string(1022, 'a') + "\"}", Items(31)}) {
    bool shown = false;
    vtest::ProcessResult r = RunDriven("menu_limit", "@OW,@TW,262@JK," + menu + "@PW@Px,\"]\"@Px,@CW;", [&] {
      shown = WaitForMenu() != nullptr;
      if (shown) PressKeys({VK_DOWN, VK_RETURN});
    });
    EXPECT_TRUE(shown) << menu.size();
    EXPECT_EQ(Shown(r.out), "{0}]");
  }
}

// ---- Clipboard ----

std::string ReadClipboardText() {
  std::string text;
  for (int k = 0; k < 20 && !OpenClipboard(nullptr); ++k) Sleep(50);
  if (HANDLE h = GetClipboardData(CF_TEXT)) {
    if (const char* p = static_cast<const char*>(GlobalLock(h))) {
      text = p;
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return text;
}

void PutClipboardText(const std::string& text) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
  std::memcpy(GlobalLock(h), text.c_str(), text.size() + 1);
  GlobalUnlock(h);
  SetClipboardData(CF_TEXT, h);
  CloseClipboard();
}

// Pk's text is read by another process; Gk reads what another process put;
// the empty value puts an empty text.
TEST(Clipboard, TextBetweenProcesses) {
  PutClipboardText("from the test");
  vtest::ProcessResult r = RunCode("clip", "@Gk@Px,\";\"@Px,\"from a program\"@Pk@Px;");
  EXPECT_EQ(r.out, "from the test;from a program");
  EXPECT_EQ(ReadClipboardText(), "from a program");
  r = RunCode("clip_empty", "\"\"@Pk,@Gk@Px,\"end\"@Px;");
  EXPECT_EQ(Shown(r.out), "end");
  EXPECT_EQ(ReadClipboardText(), "");
}

// While another window holds the clipboard open, Pk changes nothing and Gk
// answers empty; the holder's text is still there afterwards.
TEST(Clipboard, HeldByAnotherWindow) {
  PutClipboardText("kept");
  HWND holder = CreateWindowA("STATIC", "holder", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(OpenClipboard(holder));
  vtest::ProcessResult r = RunCode("clip_held", "\"lost\"@Pk@Px,\";\"@Px,@Gk@Px,\";\"@Px;");
  CloseClipboard();
  DestroyWindow(holder);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(Shown(r.out), "lost;;");
  EXPECT_EQ(ReadClipboardText(), "kept");
}

// ---- Screen-area copy ----

INPUT Mouse(DWORD flags, int x, int y) {
  INPUT in = {};
  in.type = INPUT_MOUSE;
  in.mi.dx = x * 65536 / GetSystemMetrics(SM_CXSCREEN);
  in.mi.dy = y * 65536 / GetSystemMetrics(SM_CYSCREEN);
  in.mi.dwFlags = flags | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_MOVE;
  return in;
}

INPUT Key(WORD key, bool up) {
  INPUT in = {};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = key;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyA(key, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  return in;
}

// Ctrl + right press at one corner of the rectangle, moves to the other
// and the release, then Ctrl+C (with Shift: Ctrl+Shift+C). Each step waits
// until the runtime has taken the input before the next.
void SendAll(std::vector<INPUT> in) {
  SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
  Sleep(60);
}

void SendCopyKeys(const RECT& r, bool bitmap);

void DragAndCopy(const RECT& r, bool bitmap) {
  SendAll({Key(VK_CONTROL, false), Mouse(0, r.left, r.top), Mouse(MOUSEEVENTF_RIGHTDOWN, r.left, r.top)});
  for (int k = 1; k <= 8; ++k) SendAll({Mouse(0, r.left + (r.right - r.left) * k / 8, r.top + (r.bottom - r.top) * k / 8)});
  SendAll({Mouse(MOUSEEVENTF_RIGHTUP, r.right, r.bottom), Key(VK_CONTROL, true)});
  SendCopyKeys(r, bitmap);
}

// Ctrl+C (Ctrl+Shift+C for a bitmap) to the runtime's window under the
// selection: keys go to the foreground window, which another test's
// process may have taken meanwhile.
void SendCopyKeys(const RECT& r, bool bitmap) {
  if (HWND under = WindowFromPoint(POINT{r.left + 1, r.top + 1})) SetForegroundWindow(GetAncestor(under, GA_ROOT));
  std::vector<INPUT> keys = {Key(VK_CONTROL, false)};
  if (bitmap) keys.push_back(Key(VK_SHIFT, false));
  keys.push_back(Key('C', false));
  keys.push_back(Key('C', true));
  if (bitmap) keys.push_back(Key(VK_SHIFT, true));
  keys.push_back(Key(VK_CONTROL, true));
  SendAll(keys);
}

HWND RegionBWindow(HWND main) {
  HWND outer = FindWindowExA(main, nullptr, "VorkaJX Display", "");
  HWND inner = outer ? FindWindowExA(outer, nullptr, "VorkaJX Display", "") : nullptr;
  return inner ? FindWindowExA(inner, nullptr, "VorkaJX Display", "B WND") : nullptr;
}

// A Ctrl + right drag over a 2 x 2 grid of texts and Ctrl+C put the texts
// on the clipboard, items of a row separated by TAB, rows by CR LF;
// Ctrl+Shift+C puts the selected pixels, equal to the screen's.
TEST(ScreenCopy, TextAndBitmapOfTheSelection) {
  PutClipboardText("before");
  std::string text;
  bool bitmapMatches = false;
  std::string why;
  LONG bitmapWidth = 0;
  vtest::ProcessResult r = RunDriven("capture", "\"Capture\"@Ih,@OW,{{\"aa\",\"bb\"}@Ah,{\"cc\",\"dd\"}@Ah}@Av@Wb,@TW,262@JK,@RK,@CW;", [&] {
    HWND main = RuntimeWindow("Capture");
    HWND b = main ? RegionBWindow(main) : nullptr;
    if (!b) return;
    SetForegroundWindow(main);
    RECT c;
    GetClientRect(b, &c);
    for (int k = 0; k < 100 && GetForegroundWindow() != main; ++k) Sleep(50);
    // The texts are painted once the client area holds dark pixels.
    POINT origin = {0, 0};
    ClientToScreen(b, &origin);
    bool painted = false;
    for (int k = 0; k < 200 && !painted; ++k) {
      std::vector<uint32_t> pixels = vtest::ScreenPixels({origin.x, origin.y, origin.x + c.right, origin.y + c.bottom});
      for (uint32_t p : pixels) painted = painted || ((p & 0xFF) < 0x40 && ((p >> 8) & 0xFF) < 0x40 && ((p >> 16) & 0xFF) < 0x40);
      if (!painted) Sleep(50);
    }
    // The whole client area: the selection then has nothing to snap to
    // beyond it.
    POINT tl = {1, 1}, br = {c.right - 2, c.bottom - 2};
    ClientToScreen(b, &tl);
    ClientToScreen(b, &br);
    RECT r = {tl.x, tl.y, br.x, br.y};
    DragAndCopy(r, false);
    for (int k = 0; k < 100 && (text = ReadClipboardText()) != "aa\tbb\r\ncc\tdd"; ++k) {
      Sleep(50);
      if (k == 40) SendCopyKeys(r, false);
    }
    // The screen as it is before the capture marks it.
    HDC screenBefore = GetDC(nullptr);
    HDC before = CreateCompatibleDC(screenBefore);
    HBITMAP beforeBitmap = CreateCompatibleBitmap(screenBefore, r.right - r.left + 1, r.bottom - r.top + 1);
    HGDIOBJ beforeOld = SelectObject(before, beforeBitmap);
    BitBlt(before, 0, 0, r.right - r.left + 1, r.bottom - r.top + 1, screenBefore, r.left, r.top, SRCCOPY);
    ReleaseDC(nullptr, screenBefore);
    DragAndCopy(r, true);
    HBITMAP copy = nullptr;
    for (int k = 0; k < 100 && !copy; ++k) {
      if (OpenClipboard(nullptr)) {
        // The device-independent form keeps the colours exactly.
        if (HANDLE h = GetClipboardData(CF_DIB)) {
          if (auto* bi = static_cast<BITMAPINFO*>(GlobalLock(h))) {
            HDC screenNow = GetDC(nullptr);
            const BYTE* bits = reinterpret_cast<const BYTE*>(bi) + bi->bmiHeader.biSize +
                               (bi->bmiHeader.biCompression == BI_BITFIELDS ? 12 : 0) +
                               bi->bmiHeader.biClrUsed * sizeof(RGBQUAD);
            copy = CreateDIBitmap(screenNow, &bi->bmiHeader, CBM_INIT, bits, bi, DIB_RGB_COLORS);
            ReleaseDC(nullptr, screenNow);
            GlobalUnlock(h);
          }
        }
        CloseClipboard();
      }
      if (!copy) Sleep(50);
      // Keys that reached another window are sent once more.
      if (!copy && k == 40) SendCopyKeys(r, true);
    }
    if (copy) {
      BITMAP info = {};
      GetObjectA(copy, sizeof info, &info);
      bitmapWidth = info.bmWidth;
      HDC mem = CreateCompatibleDC(before);
      HGDIOBJ old = SelectObject(mem, copy);
      // The selection starts at the rectangle's top-left corner (nothing
      // lies further up or left to snap to) and covers the grid.
      bitmapMatches = info.bmWidth > (r.right - r.left) / 2 && info.bmHeight > (r.bottom - r.top) / 2;
      why = "size " + std::to_string(info.bmWidth) + " x " + std::to_string(info.bmHeight);
      for (int y = 0; bitmapMatches && y < info.bmHeight; y += 7)
        for (int x = 0; bitmapMatches && x < info.bmWidth; x += 5) {
          bitmapMatches = GetPixel(mem, x, y) == GetPixel(before, x, y);
          if (!bitmapMatches) {
            char t[96];
            snprintf(t, sizeof t, "pixel %d,%d: %06lx on the clipboard, %06lx on the screen", x, y, GetPixel(mem, x, y),
                     GetPixel(before, x, y));
            why = t;
          }
        }
      SelectObject(mem, old);
      DeleteDC(mem);
      DeleteObject(copy);
    }
    SelectObject(before, beforeOld);
    DeleteObject(beforeBitmap);
    DeleteDC(before);
    PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
  });
  EXPECT_EQ(text, "aa\tbb\r\ncc\tdd") << r.err;
  EXPECT_GT(bitmapWidth, 0) << r.err;
  EXPECT_TRUE(bitmapMatches) << why;
}

// ---- Logoff permission and the session ----

LRESULT QueryLogoff(HWND main) {
  DWORD_PTR answer = 1;
  SendMessageTimeoutA(main, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000, &answer);
  return static_cast<LRESULT>(answer);
}

// Logoff is allowed from the start; EZ with an atom or a reason list refuses
// it and posts 267; EZ empty allows it again.
TEST(Session, LogoffPermission) {
  LRESULT start = 0, refused = 1, reason = 1, again = 0;
  vtest::ProcessResult r = RunDriven(
      "logoff", "\"Logoff\"@Ih,@OW,@TW,262@JK,@RK,\"x\"@EZ,@RK@Px,\";\"@Px,{\"saving\",\"data\"}@EZ,@RK@Px,\";\"@Px,"
                "\"\"@EZ,\"ok\"@Px,@RK,@CW;",
      [&] {
        HWND main = RuntimeWindow("Logoff");
        if (!main) return;
        start = QueryLogoff(main);
        PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
        Sleep(400);
        refused = QueryLogoff(main);
        Sleep(400);
        reason = QueryLogoff(main);
        Sleep(400);
        again = QueryLogoff(main);
        PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
      });
  EXPECT_NE(start, 0);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(reason, 0);
  EXPECT_NE(again, 0);
  EXPECT_EQ(Shown(r.out), "267;267;ok");
}

// A reason list of 127 bytes is taken, 128 bytes raise 4.
TEST(Session, ReasonLength) {
  EXPECT_EQ(RaisedError("ez_long", "{\"" + std::string(126, 'r') + "\"}@EZ"), "4");
  vtest::ProcessResult r = RunCode("ez_fits", "{\"" + std::string(125, 'r') + "\"}@EZ,\"fits\"@Px;");
  EXPECT_EQ(r.out, "fits");
}

// Under Wine hibernating "succeeds" (a stub) and locking fails; other
// letters answer empty. CZ answers the command line's argument text.
TEST(Session, HibernateLockAndCommandLine) {
  vtest::ProcessResult r = RunCode("session", "\"L\"@ZZ@Px,\";\"@Px,\"q\"@ZZ@Px,\";\"@Px,\"E\"@IZ@Px,\";\"@Px,@CZ@Px;",
                                   " first second");
  std::string out = Shown(r.out);
  EXPECT_EQ(out.substr(0, 4), ";;E;") << out;
  EXPECT_NE(out.find("first second"), std::string::npos) << out;
}

// ---- MCI and sound ----

// WY answers the command's text, EY explains a failed command; a missing
// file is error 275's text. PZ with a name beyond a path plays nothing and
// keeps the working value.
TEST(Media, MciCommandsAndTheirErrors) {
  std::string wav = vtest::WriteWave("services_tone.wav", 300);
  std::string longName(300, 'n');
  vtest::ProcessResult r = RunCode(
      "mci", "\"open " + wav + " alias tone\"@WY@Px,\";\"@Px,@EY@Px,\";\"@Px,\"sysinfo all quantity open\"@WY@Px,\";\"@Px,@EY@Px,\";\"@Px,"
             "\"close tone\"@WY,\"sysinfo all quantity open\"@WY@Px,\";\"@Px,"
             "\"open C:\\missing.wav alias m\"@WY@Px,\";\"@Px,@EY@Px,\";\"@Px,\"" + longName + "\"@PZ@Px,\";\"@Px,"
             "\"" + wav + "\"@PZ,\"\"@PZ,\"end\"@Px;");
  std::vector<std::string> parts;
  size_t from = 0;
  std::string out = Shown(r.out);
  for (size_t at; (at = out.find(';', from)) != std::string::npos; from = at + 1)
    parts.push_back(out.substr(from, at - from));
  parts.push_back(out.substr(from));
  ASSERT_EQ(parts.size(), 9u) << out;
  EXPECT_EQ(parts[0], "1") << parts[1] << wav;
  EXPECT_EQ(parts[2], "1");
  EXPECT_EQ(parts[3], "");
  EXPECT_EQ(parts[4], "0");
  EXPECT_EQ(parts[5], "");
  EXPECT_NE(parts[6].find("file"), std::string::npos) << parts[6];
  EXPECT_EQ(parts[7], longName);
  EXPECT_EQ(parts[8], "end");
}

}  // namespace
