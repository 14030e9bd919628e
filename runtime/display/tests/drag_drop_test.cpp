// Dragging items of programs run by Vorka.exe: the driver presses a real
// button on an item with SendInput, waits for the float window the drag
// request opens, moves the pointer over a drop target (of the same runtime
// or of a second Vorka.exe) and releases it there; the programs print the
// events, what Wi answered and what HK, OK and VK answer for the drop.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "ui_driver.h"
#include "vorka_program.h"

namespace {

constexpr uint32_t kBlue = 0xD4D4FFu;  // Bb
constexpr uint32_t kRed = 0xFFD4D4u;   // Br
constexpr char kFloatClass[] = "VorkaJX FloatWindow";

// Region B: a red item (the drag starts on it) above a blue one that is
// the drop target `target`; the window gets `title`.
std::string TwoItems(const std::string& title, const std::string& target) {
  return "\"" + title + "\"@Ih,@OW,@TW,262@JK,{{40,100}@IO@Br,{{40,100}@IO@Bb,\"\",\"\",\"\",\"\"," + target + "}@OO}@Av@Wb,";
}

// Every event until the window is closed: code:path/value/event value#.
const char kEventLoop[] = "DO{@RK^e e@Px,\":\"@Px,@HK@Px,\"/\"@Px,@OK@Px,\"/\"@Px,@VK@Px,\"#\"@Px},@CW;";

HWND FindShownWindow(const char* cls, const char* title) {
  HWND h = nullptr;
  while ((h = FindWindowExA(nullptr, h, cls, title)))
    if (IsWindowVisible(h)) return h;
  return nullptr;
}

HWND WaitForWindow(const char* cls, const char* title, int ms = 10000) {
  for (int k = 0; k < ms / 25; ++k) {
    if (HWND h = FindShownWindow(cls, title)) return h;
    Sleep(25);
  }
  return nullptr;
}

bool WaitUntilGone(const char* cls, int ms = 5000) {
  for (int k = 0; k < ms / 25; ++k) {
    if (!FindWindowA(cls, nullptr)) return true;
    Sleep(25);
  }
  return false;
}

std::string ClipboardText() {
  std::string text;
  if (!OpenClipboard(nullptr)) return text;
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
  if (!OpenClipboard(nullptr)) return;
  EmptyClipboard();
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
  std::memcpy(GlobalLock(h), text.c_str(), text.size() + 1);
  GlobalUnlock(h);
  SetClipboardData(CF_TEXT, h);
  CloseClipboard();
}

// A cursor's hot spot as x * 1000 + y; -1 when it cannot be read.
int HotSpot(HCURSOR cursor) {
  ICONINFO info = {};
  if (!cursor || !GetIconInfo(cursor, &info)) return -1;
  if (info.hbmMask) DeleteObject(info.hbmMask);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  return static_cast<int>(info.xHotspot * 1000 + info.yHotspot);
}

void Key(WORD vk) {
  INPUT in[2] = {};
  in[0].type = in[1].type = INPUT_KEYBOARD;
  in[0].ki.wVk = in[1].ki.wVk = vk;
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, in, sizeof(INPUT));
}

// A window's client pixels as 0xRRGGBB, read through its DC.
bool ReadWindow(HWND window, vtest::ReadBack* out) {
  RECT cr;
  if (!GetClientRect(window, &cr) || cr.right <= 0 || cr.bottom <= 0) return false;
  // The screen as shown: the window's own DC is not readable from
  // another process.
  POINT origin = {0, 0};
  ClientToScreen(window, &origin);
  HDC dc = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(dc);
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = cr.right;
  bi.bmiHeader.biHeight = -cr.bottom;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bm = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bm);
  bool ok = BitBlt(mem, 0, 0, cr.right, cr.bottom, dc, origin.x, origin.y, SRCCOPY) != 0;
  GdiFlush();
  if (ok) {
    out->w = cr.right;
    out->h = cr.bottom;
    const uint32_t* p = static_cast<const uint32_t*>(bits);
    out->rgb.assign(p, p + static_cast<size_t>(cr.right) * cr.bottom);
    for (uint32_t& c : out->rgb) c &= 0xFFFFFFu;
  }
  SelectObject(mem, old);
  DeleteObject(bm);
  DeleteDC(mem);
  ReleaseDC(nullptr, dc);
  return ok;
}

// A runtime whose window is found by its title, with B read back.
struct Runtime {
  vtest::ProcessResult result;
  std::thread runner;
  HWND main = nullptr, body = nullptr;
  vtest::ReadBack shown;
  bool ready = false;
  int redX = 0, redY = 0, blueX = 0, blueY = 0;

  Runtime(const std::string& name, const std::string& title, const std::string& code, bool needBlue = true) {
    std::string codeset = vtest::PackMember0("vorka_drag_" + name, code);
    EXPECT_FALSE(codeset.empty());
    runner = std::thread([this, codeset] { result = vtest::RunVorka(codeset, "", {}, 60000); });
    for (int k = 0; k < 800 && !body; ++k) {
      main = FindShownWindow("VorkaJX", title.c_str());
      body = main ? vtest::FindRegionWindow(main, "B WND") : nullptr;
      if (!body) Sleep(25);
    }
    // The window's own pixels, read until both items are painted.
    for (int k = 0; k < 400 && body && !ready; ++k) {
      ready = ReadWindow(body, &shown) && shown.Find(kRed, &redX, &redY) &&
              (!needBlue || shown.Find(kBlue, &blueX, &blueY));
      if (!ready) Sleep(25);
    }
  }
  void PlaceAt(int x, int y) {
    SetWindowPos(main, HWND_TOPMOST, x, y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    Sleep(200);
  }
  // Presses on the red item and waits for the drag's float window.
  HWND PressAndWaitForFloat(bool right = false) {
    vtest::MouseMoveTo(body, redX + 6, redY + 6);
    Sleep(50);
    vtest::MouseButton(right, true);
    return WaitForWindow(kFloatClass, nullptr, 5000);
  }
  std::string Describe() const {
    std::string d = "shown " + std::to_string(shown.w) + "x" + std::to_string(shown.h) + " colours";
    std::vector<uint32_t> seen;
    for (uint32_t c : shown.rgb)
      if (std::find(seen.begin(), seen.end(), c) == seen.end() && seen.size() < 8) seen.push_back(c);
    char t[12];
    for (uint32_t c : seen) {
      snprintf(t, sizeof t, " %06x", c);
      d += t;
    }
    return d;
  }
  std::string Finish() {
    if (main && IsWindow(main)) PostMessageA(main, WM_CLOSE, 0, 0);
    runner.join();
    return vtest::Notation(result.out);
  }
};

// The pointer moved in steps, as a hand moves it, to a point of `window`.
void GlideTo(HWND window, int x, int y) {
  POINT from;
  GetCursorPos(&from);
  POINT to = {x, y};
  ClientToScreen(window, &to);
  for (int k = 1; k <= 6; ++k) {
    POINT p = {from.x + (to.x - from.x) * k / 6, from.y + (to.y - from.y) * k / 6};
    ScreenToClient(window, &p);
    vtest::MouseMoveTo(window, p.x, p.y);
    Sleep(40);
  }
  Sleep(100);
}

// Dropped on a target of the same runtime: Wi answers its value, the press
// is released (29), then 273 names the target {B|{1}} (HK), answers the
// target element (OK) and the payload with its NUL byte back, and 0x04
// bytes of the payload come back as NUL bytes too; the user's clipboard
// text is back and the float window gone.
TEST(DragDrop, DropOnATargetOfTheSameRuntime) {
  PutClipboardText("user text");
  Runtime run("same", "drag same",
              TwoItems("drag same", "\"T1\"") +
                  "{{20,30}@IO@Bb}@Pi^s,@RK@Px,\";\"@Px,{s,\"\",{\"T0\",\"T1\"},\"pa\\x00y\\x04l\"}@Wi@Px,\";\"@Px,"
                  "@Gk@Px,\";\"@Px," + kEventLoop);
  HWND floatWindow = nullptr;
  bool gone = false;
  std::string during;
  if (run.ready) {
    vtest::BringToFront(run.main);
    Sleep(100);
    floatWindow = run.PressAndWaitForFloat();
    if (floatWindow) {
      during = ClipboardText();
      GlideTo(run.body, run.blueX + 20, run.blueY + 10);
      vtest::MouseButton(false, false);
      gone = WaitUntilGone(kFloatClass);
    } else {
      vtest::MouseButton(false, false);
    }
    Sleep(500);
  }
  std::string out = run.Finish();
  ASSERT_TRUE(run.ready) << out << run.result.err << run.Describe();
  ASSERT_NE(floatWindow, nullptr) << out << run.result.err;
  EXPECT_TRUE(gone);
  ASSERT_FALSE(run.result.timedOut) << out;
  // While the drag is on, the clipboard carries the drag data.
  EXPECT_EQ(vtest::Notation(during), "{{T0}|{T1}}");
  EXPECT_EQ(out.find("28;{0||{T0|T1}|pa~y"), 0u) << out << run.result.err;
  EXPECT_NE(out.find("l};user text;"), std::string::npos) << out;
  EXPECT_NE(out.find("29:{B|0}/\r\n/\r\n#273:{B|{1}}/T1/pa~y~l#"), std::string::npos) << out;
  EXPECT_EQ(ClipboardText(), "user text");
}

// A drag started with the right button: the press is 30, the release 31,
// and the drop on the target posts 273 as with the left button.
TEST(DragDrop, RightButtonDrag) {
  Runtime run("right", "drag right",
              TwoItems("drag right", "\"T1\"") +
                  "{{20,30}@IO@Bb}@Pi^s,@RK@Px,\";\"@Px,{s,\"\",{\"T1\"},\"r\"}@Wi@Px,\";\"@Px," + kEventLoop);
  HWND floatWindow = nullptr;
  if (run.ready) {
    vtest::BringToFront(run.main);
    Sleep(100);
    floatWindow = run.PressAndWaitForFloat(true);
    if (floatWindow) GlideTo(run.body, run.blueX + 20, run.blueY + 10);
    vtest::MouseButton(true, false);
    WaitUntilGone(kFloatClass);
    Sleep(500);
  }
  std::string out = run.Finish();
  ASSERT_TRUE(run.ready) << out << run.Describe();
  ASSERT_NE(floatWindow, nullptr) << out;
  EXPECT_EQ(out.find("30;{0||{T1}|r};"), 0u) << out;
  EXPECT_NE(out.find("31:{B|0}/\r\n/\r\n#273:{B|{1}}/T1/r#"), std::string::npos) << out;
}

// The drag image rendered from the request's own image element with the
// T option: the float window has the image's size, is layered with the
// alpha given, and its class and styles keep it out of WindowFromPoint.
// A release over an item that is no target posts the release but no 273,
// and Wi answers empty.
TEST(DragDrop, RenderedImageAlphaAndReleaseOffTarget) {
  struct Case {
    const char* option;
    BYTE alpha;
  } cases[] = {{"T128", 128}, {"T10", 255}, {"T300", 255}};
  for (const Case& c : cases) {
    Runtime run("alpha", "drag alpha",
                TwoItems("drag alpha", "\"T1\"") + "@RK@Px,\";\"@Px,{{{20,30}@IO@Bb},\"" +
                    c.option + "\",{\"T9\"},\"x\"}@Wi@Px,\";\"@Px," + kEventLoop);
    HWND floatWindow = nullptr;
    RECT fr = {};
    BYTE alpha = 0;
    DWORD flags = 0;
    COLORREF key = 0;
    LONG exStyle = 0;
    BOOL attributes = FALSE;
    if (run.ready) {
      vtest::BringToFront(run.main);
      Sleep(100);
      floatWindow = run.PressAndWaitForFloat();
      if (floatWindow) {
        GetWindowRect(floatWindow, &fr);
        exStyle = GetWindowLongA(floatWindow, GWL_EXSTYLE);
        attributes = GetLayeredWindowAttributes(floatWindow, &key, &alpha, &flags);
        GlideTo(run.body, run.blueX + 20, run.blueY + 10);
      }
      vtest::MouseButton(false, false);
      WaitUntilGone(kFloatClass);
      Sleep(300);
    }
    std::string out = run.Finish();
    ASSERT_TRUE(run.ready) << c.option << out << run.result.err;
    ASSERT_NE(floatWindow, nullptr) << c.option << out;
    EXPECT_TRUE(exStyle & WS_EX_LAYERED) << c.option;
    EXPECT_TRUE(exStyle & WS_EX_TRANSPARENT) << c.option;
    // The item's size, whichever way round the item takes its numbers.
    int w = fr.right - fr.left, h = fr.bottom - fr.top;
    EXPECT_EQ(w * h, 600) << c.option << " " << w << "x" << h;
    EXPECT_EQ(std::min(w, h), 20) << c.option;
    if (attributes) EXPECT_EQ(alpha, c.alpha) << c.option;
    else ADD_FAILURE() << "GetLayeredWindowAttributes failed " << GetLastError();
    // No target matched: nothing accepted the drop.
    EXPECT_EQ(out.find("28;\r\n;"), 0u) << c.option << out;
    EXPECT_NE(out.find("29:{B|0}"), std::string::npos) << out;
    EXPECT_EQ(out.find("273:"), std::string::npos) << out;
  }
}

// A target whose entry starts with a list carries a tooltip: over it the
// list shows in a Quiptip window beside the pointer, which goes when the
// pointer leaves the target; the drop answers that list for OK.
TEST(DragDrop, TooltipTargetShowsItsListWhileOverIt) {
  Runtime run("tip", "drag tip",
              TwoItems("drag tip", "{\"Drop\"}") +
                  "{{20,30}@IO@Bb}@Pi^s,@RK@Px,\";\"@Px,{s,\"\",{{\"Drop\"}},\"p\"}@Wi@Px,\";\"@Px," + kEventLoop);
  HWND floatWindow = nullptr, tipOver = nullptr, tipAway = nullptr;
  POINT cursor = {};
  RECT tipRect = {};
  if (run.ready) {
    vtest::BringToFront(run.main);
    Sleep(100);
    floatWindow = run.PressAndWaitForFloat();
    if (floatWindow) {
      GlideTo(run.body, run.blueX + 20, run.blueY + 10);
      tipOver = WaitForWindow("VorkaJX Quiptip", nullptr, 2000);
      GetCursorPos(&cursor);
      if (tipOver) GetWindowRect(tipOver, &tipRect);
      GlideTo(run.body, run.redX + 20, run.redY + 10);
      tipAway = FindShownWindow("VorkaJX Quiptip", nullptr);
      GlideTo(run.body, run.blueX + 20, run.blueY + 10);
    }
    vtest::MouseButton(false, false);
    WaitUntilGone(kFloatClass);
    Sleep(500);
  }
  std::string out = run.Finish();
  ASSERT_TRUE(run.ready) << out << run.Describe();
  ASSERT_NE(floatWindow, nullptr) << out;
  ASSERT_NE(tipOver, nullptr) << out;
  // Beside the pointer, never under it.
  EXPECT_FALSE(PtInRect(&tipRect, cursor));
  EXPECT_EQ(tipAway, nullptr);
  EXPECT_EQ(FindShownWindow("VorkaJX Quiptip", nullptr), nullptr);
  EXPECT_NE(out.find("273:{B|{1}}/{Drop}/p#"), std::string::npos) << out;
}

// Escape ends the drag: the float window goes, the release that follows
// posts nothing, Wi answers empty and the clipboard text is back. A drag
// request outside a press answers empty and starts nothing; one with a
// fifth element is error 4.
TEST(DragDrop, EscapeOutsideAPressAndAFifthElement) {
  PutClipboardText("kept");
  Runtime run("escape", "drag escape",
              TwoItems("drag escape", "\"T1\"") +
                  "{{20,30}@IO@Bb}@Pi^s,{s,\"\",{\"T1\"},\"x\"}@Wi@Px,\";\"@Px,@RK@Px,\";\"@Px,{s,\"\",{\"T1\"},\"x\"}@Wi@Px,"
                  "\";\"@Px,@Gk@Px,\";\"@Px,@RK@Px,\";\"@Px,{s,\"\",{\"T1\"},\"x\",\"y\"}@Wi@Px,\"after\"@Px;");
  HWND first = nullptr;
  bool gone = false;
  if (run.ready) {
    vtest::BringToFront(run.main);
    Sleep(100);
    first = run.PressAndWaitForFloat();
    if (first) {
      // Beside the items: no target under the pointer.
      GlideTo(run.body, run.shown.w - 3, run.shown.h - 3);
      Key(VK_ESCAPE);
      gone = WaitUntilGone(kFloatClass);
    }
    vtest::MouseButton(false, false);
    Sleep(500);
    // The second press meets the request with five elements.
    vtest::MouseMoveTo(run.body, run.redX + 6, run.redY + 6);
    vtest::MouseButton(false, true);
    Sleep(300);
    vtest::MouseButton(false, false);
  }
  std::string out = run.Finish();
  ASSERT_TRUE(run.ready) << out << run.result.err << run.Describe();
  ASSERT_NE(first, nullptr) << out;
  EXPECT_TRUE(gone);
  ASSERT_FALSE(run.result.timedOut) << out;
  // Outside a press: empty; Escape: empty, no release event, the text back;
  // then the second press and error 4.
  EXPECT_EQ(out, "\r\n;28;\r\n;kept;28;") << out;
  // The fifth element stops the program with an error (its report box)
  // before "after".
  bool errorBox = false;
  for (const auto& b : run.result.boxes) errorBox = errorBox || b.title == "Vorka Error";
  EXPECT_TRUE(errorBox) << out;
}

// Two runtimes side by side: a drag from the sender's red item onto the
// receiver's blue target posts 273 in the receiver (HK {B|{1}}, OK the
// target, VK the payload with its NUL byte) and Wi answers its value in
// the sender, whose release still arrives; the sender's clipboard text is
// back. Over a runtime that never ran TD nil nothing is posted and Wi
// answers empty; a drag without targets (nil) drops anywhere on a TD
// runtime with an empty path.
TEST(DragDrop, BetweenTwoRuntimes) {
  struct Case {
    const char* name;
    bool acceptsDrops;
    const char* targets;
    const char* wiAnswer;  // notation after the slot number, empty for none
    const char* received;  // in the receiver's events, or null for none
  } cases[] = {
      {"other", true, "{\"T1\"}", "||{T1}|pa~yl}", "273:{B|{1}}/T1/pa~yl#"},
      {"nota", false, "{\"T1\"}", "", nullptr},
      {"nil", true, "\"\\x00\"", "||~|pa~yl}", "273:\r\n/\r\n/pa~yl#"},
      // Both sides list the target with a tooltip at the same place: the
      // sender shows the entry its own member holds at the offset answered.
      {"tip", true, "{{\"Drop\"}}", "||{{Drop}}|pa~yl}", "273:{B|{1}}/{Drop}/pa~yl#"},
  };
  bool cursorUnreadable = false;
  for (const Case& c : cases) {
    PutClipboardText("sender text");
    Runtime receiver(std::string("recv_") + c.name, "drag receiver",
                     std::string(c.acceptsDrops ? "\"\\x00\"@TD," : "") +
                         TwoItems("drag receiver", std::strcmp(c.name, "tip") ? "\"T1\"" : "{\"Drop\"}") + kEventLoop);
    Runtime sender(std::string("send_") + c.name, "drag sender",
                   TwoItems("drag sender", std::strcmp(c.name, "tip") ? "\"T1\"" : "{\"Drop\"}") + "{{20,30}@IO@Bb}@Pi^s,@RK@Px,\";\"@Px,{s,\"\"," + c.targets +
                       ",\"pa\\x00yl\"}@Wi@Px,\";\"@Px,@Gk@Px,\";\"@Px," + kEventLoop);
    HWND floatWindow = nullptr;
    HCURSOR cursorOver = nullptr;
    bool tipShown = false;
    if (receiver.ready && sender.ready) {
      receiver.PlaceAt(520, 60);
      sender.PlaceAt(10, 60);
      vtest::BringToFront(sender.main);
      Sleep(200);
      floatWindow = sender.PressAndWaitForFloat();
      if (floatWindow) {
        GlideTo(receiver.body, receiver.blueX + 20, receiver.blueY + 10);
        CURSORINFO ci = {};
        ci.cbSize = sizeof ci;
        if (GetCursorInfo(&ci)) cursorOver = ci.hCursor;
        tipShown = FindShownWindow("VorkaJX Quiptip", nullptr) != nullptr;
      }
      vtest::MouseButton(false, false);
      WaitUntilGone(kFloatClass);
      Sleep(700);
    }
    std::string sent = sender.Finish();
    std::string got = receiver.Finish();
    ASSERT_TRUE(receiver.ready && sender.ready) << c.name << sent << got << sender.result.err << receiver.result.err;
    ASSERT_NE(floatWindow, nullptr) << c.name << sent << sender.result.err;
    ASSERT_FALSE(sender.result.timedOut || receiver.result.timedOut) << c.name;
    size_t semi = sent.find(';', 3);
    ASSERT_NE(semi, std::string::npos) << sent;
    std::string wi = sent.substr(3, semi - 3);
    // The slot number the sender's Pi gave leads the answer.
    if (*c.wiAnswer) {
      ASSERT_FALSE(wi.empty()) << c.name << " " << sent;
      EXPECT_EQ(wi.substr(wi.find('|')), c.wiAnswer) << c.name << " " << sent;
    } else {
      EXPECT_EQ(wi, "\r\n") << c.name << " " << sent;
    }
    EXPECT_EQ(tipShown, std::strcmp(c.name, "tip") == 0) << c.name;
    EXPECT_NE(sent.find(";sender text;"), std::string::npos) << c.name << " " << sent;
    EXPECT_NE(sent.find("29:"), std::string::npos) << c.name << " " << sent;
    if (c.received) EXPECT_NE(got.find(c.received), std::string::npos) << c.name << " got " << got << " sent " << sent;
    else EXPECT_EQ(got.find("273:"), std::string::npos) << c.name << " " << got;
    // The "no" cursor over a runtime that takes no drops, the arrow over a
    // target (a drag without targets keeps the arrow it started with).
    // Cursor handles differ between processes: the cursors are told apart
    // by their hot spots, where the other process's cursor can be read.
    if (HotSpot(cursorOver) == -1) cursorUnreadable = true;
    else EXPECT_EQ(HotSpot(cursorOver), HotSpot(LoadCursorA(nullptr, c.acceptsDrops ? IDC_ARROW : IDC_NO))) << c.name;
    EXPECT_EQ(ClipboardText(), "sender text") << c.name << " got " << got << " sent " << sent;
  }
  if (cursorUnreadable)
    GTEST_SKIP() << "the cursor GetCursorInfo answers while another process sets it cannot be read with GetIconInfo "
                    "under Wine 8 (measured: GetIconInfo fails on it); the arrow and the no cursor show through Wi's "
                    "answer above";
}

// A window that accepts drops but whose thread never answers (it sleeps):
// every protocol step gives up after its time-out, the drag still ends at
// the release with its press released, nothing is accepted and the
// sender's clipboard text is back.
TEST(DragDrop, AReceiverThatDoesNotAnswer) {
  char name[64];
  snprintf(name, sizeof name, "TALVORIN.VORKA.DDOK.%lu", static_cast<unsigned long>(GetCurrentProcessId()));
  HANDLE accepts = CreateEventA(nullptr, FALSE, FALSE, name);
  HWND silent = nullptr;
  HANDLE created = CreateEventA(nullptr, TRUE, FALSE, nullptr), release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread hung([&] {
    silent = CreateWindowExA(WS_EX_TOPMOST, "STATIC", "silent receiver", WS_POPUP | WS_VISIBLE, 600, 100, 300, 300,
                             nullptr, nullptr, nullptr, nullptr);
    SetEvent(created);
    // Never reads its messages until the test is done.
    WaitForSingleObject(release, 60000);
    DestroyWindow(silent);
  });
  WaitForSingleObject(created, 5000);
  PutClipboardText("sender text");
  Runtime sender("silent", "drag silent",
                 TwoItems("drag silent", "\"T1\"") +
                     "{{20,30}@IO@Bb}@Pi^s,@RK@Px,\";\"@Px,{s,\"\",{\"T1\"},\"p\"}@Wi@Px,\";\"@Px,@Gk@Px,\";\"@Px," +
                     kEventLoop);
  HWND floatWindow = nullptr;
  bool gone = false;
  if (sender.ready && silent) {
    sender.PlaceAt(10, 60);
    vtest::BringToFront(sender.main);
    Sleep(200);
    floatWindow = sender.PressAndWaitForFloat();
    if (floatWindow) {
      vtest::MouseMoveTo(silent, 150, 150);
      Sleep(300);
    }
    vtest::MouseButton(false, false);
    gone = WaitUntilGone(kFloatClass, 20000);
    Sleep(300);
  }
  std::string sent = sender.Finish();
  SetEvent(release);
  hung.join();
  CloseHandle(accepts);
  CloseHandle(created);
  CloseHandle(release);
  ASSERT_TRUE(sender.ready && silent) << sent;
  ASSERT_NE(floatWindow, nullptr) << sent;
  EXPECT_TRUE(gone);
  ASSERT_FALSE(sender.result.timedOut) << sent;
  EXPECT_EQ(sent.find("28;\r\n;sender text;29:{B|0}"), 0u) << sent;
}

// Region B scrolled by the wheel during a drag: its targets move with the
// content, so the target that came into view takes the drop.
TEST(DragDrop, TargetsFollowABodyScrolledDuringTheDrag) {
  std::string rows;
  for (int k = 0; k < 20; ++k) rows += "{40,100}@IO@Br,";
  Runtime run("scroll", "drag scroll",
              "\"drag scroll\"@Ih,@OW,@TW,262@JK,{" + rows +
                  "{{40,100}@IO@Bb,\"\",\"\",\"\",\"\",\"T1\"}@OO}@Av@Wb,{{20,30}@IO@Br}@Pi^s,@RK@Px,\";\"@Px,"
                  "{s,\"\",{\"T1\"},\"p\"}@Wi@Px,\";\"@Px," + kEventLoop,
              /*needBlue=*/false);
  HWND floatWindow = nullptr;
  bool blueShown = false;
  if (run.ready) {
    vtest::BringToFront(run.main);
    Sleep(100);
    floatWindow = run.PressAndWaitForFloat();
    if (floatWindow) {
      for (int k = 0; k < 12; ++k) {
        INPUT in = {};
        in.type = INPUT_MOUSE;
        in.mi.dwFlags = MOUSEEVENTF_WHEEL;
        in.mi.mouseData = static_cast<DWORD>(-WHEEL_DELTA);
        SendInput(1, &in, sizeof in);
        Sleep(30);
      }
      for (int k = 0; k < 80 && !blueShown; ++k) {
        Sleep(25);
        blueShown = ReadWindow(run.body, &run.shown) && run.shown.Find(kBlue, &run.blueX, &run.blueY);
      }
      if (blueShown) GlideTo(run.body, run.blueX + 20, run.blueY + 10);
    }
    vtest::MouseButton(false, false);
    WaitUntilGone(kFloatClass);
    Sleep(500);
  }
  std::string out = run.Finish();
  ASSERT_TRUE(run.ready) << out << run.Describe();
  ASSERT_NE(floatWindow, nullptr) << out;
  ASSERT_TRUE(blueShown) << out << run.Describe();
  EXPECT_EQ(out.find("28;{0||{T1}|p};"), 0u) << out;
  EXPECT_NE(out.find("273:{B|{20}}/T1/p#"), std::string::npos) << out;
}

// The receiver's side driven step by step from this process: the ticket
// is read once, the probe answers the target under the point, a payload
// longer than announced is cut to the announced length, a drop step with
// a code the receiver did not answer itself posts nothing, another step
// answers -1; the drop with its own answer posts 273 once.
TEST(DragDrop, ReceiverStepsFromAnotherProcess) {
  Runtime receiver("steps", "drag steps", "\"\\x00\"@TD," + TwoItems("drag steps", "\"T1\"") + kEventLoop);
  UINT message = RegisterWindowMessageA("VORKA.DRAGDROPMSG");
  DWORD_PTR ticketAnswer = 0, again = 0, probe = 0, other = 0, secondProbe = 0, dummy = 0;
  auto step = [&](WPARAM w, LPARAM l, DWORD_PTR* answer) {
    SendMessageTimeoutA(receiver.main, message, w, l, SMTO_NORMAL, 5000, answer);
  };
  if (receiver.ready) {
    receiver.PlaceAt(300, 80);
    vtest::BringToFront(receiver.main);
    Sleep(200);
    POINT blue = {receiver.blueX + 20, receiver.blueY + 10};
    ClientToScreen(receiver.body, &blue);
    LPARAM at = MAKELONG(blue.x, blue.y);
    PutClipboardText(vtest::FromNotation("{{T1}}"));
    step(1, 0x30001, &ticketAnswer);
    step(1, 0x30001, &again);
    step(WM_MOUSEMOVE, at, &probe);
    step(WM_LBUTTONUP, at, &dummy);
    PutClipboardText("abcdefgh");
    step(static_cast<WPARAM>(-2), 3, &dummy);
    step(static_cast<WPARAM>(-1), static_cast<LPARAM>(probe + 1), &dummy);
    step(WM_LBUTTONUP, at, &secondProbe);
    PutClipboardText("abcdefgh");
    step(static_cast<WPARAM>(-2), 3, &dummy);
    step(static_cast<WPARAM>(-1), static_cast<LPARAM>(secondProbe), &dummy);
    step(7, 0, &other);
    Sleep(500);
  }
  std::string got = receiver.Finish();
  ASSERT_TRUE(receiver.ready) << got << receiver.Describe();
  EXPECT_EQ(ticketAnswer, 6u);
  EXPECT_EQ(again, 0x30001u);
  EXPECT_EQ(probe >> 24, 44u) << std::hex << probe;
  EXPECT_EQ(secondProbe, probe);
  EXPECT_EQ(static_cast<int32_t>(other), -1);
  size_t drop = got.find("273:");
  EXPECT_NE(drop, std::string::npos) << got;
  EXPECT_EQ(got.find("273:", drop + 1), std::string::npos) << got;
  EXPECT_NE(got.find("273:{B|{1}}/T1/abc#"), std::string::npos) << got;
  // The payload step took the text off the clipboard.
  EXPECT_EQ(ClipboardText(), "");
}

}  // namespace
