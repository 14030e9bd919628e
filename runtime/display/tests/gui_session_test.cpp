// Requests from a second thread to a display opened in this process, the
// way the evaluator sends them: display-code runs (kind 17), the kind that
// answers error 80 (18), and the end-session loop that keeps serving
// requests while Windows ends the session.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "display.h"
#include "event_queue.h"
#include "gui_request.h"
#include "host/errors.h"
#include "render/palette.h"
#include "render/render.h"

namespace vorka {
extern volatile uint32_t DisplayRequestError;
}  // namespace vorka

namespace {

using namespace vorka;

LRESULT CALLBACK SessionHostProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  intptr_t answer = 0;
  if (HandleGuiRequestMessage(m)) return 0;
  if (DisplayMainWindowMessage(h, m, w, l, &answer)) return answer;
  return DefWindowProcA(h, m, w, l);
}

std::string Bytes(std::initializer_list<int> codes) {
  std::string s;
  for (int c : codes) s.push_back(static_cast<char>(c));
  return s;
}

class SessionHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = SessionHostProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "VorkaSessionHost";
    RegisterClassA(&wc);
    RegisterDisplayWindowClasses(wc.hInstance);
  }

  void SetUp() override {
    main_ = CreateWindowExA(0, "VorkaSessionHost", "session host", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, 0, 400,
                            300, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(main_, nullptr);
    request_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    done_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    layout_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    RegisterGuiRequestMessage();
    SetGuiRequestObjects(request_, done_, main_);
    InstallDisplay(main_, layout_);
    DisplayRequestError = 0;
    ErrorState.flag = 0;
  }

  void TearDown() override {
    ErrorState.flag = 0;
    InterlockedExchange(ExitRequestedAddress(), 0);
    SetGuiRequestObjects(nullptr, nullptr, nullptr);
    DestroyWindow(main_);
    for (HANDLE h : {request_, done_, layout_}) CloseHandle(h);
  }

  // The main thread's side: the request event served and messages pumped
  // until the evaluator's work is done.
  template <typename F>
  void ServeWhile(F evaluator) {
    std::atomic<bool> finished(false);
    std::thread t([&] {
      evaluator();
      finished = true;
      PostMessageA(main_, WM_NULL, 0, 0);
    });
    while (!finished) {
      DWORD r = MsgWaitForMultipleObjects(1, &request_, FALSE, 20000, QS_ALLINPUT);
      if (r == static_cast<DWORD>(WAIT_TIMEOUT)) break;
      if (r == WAIT_OBJECT_0) GuiRequestExecute();
      MSG msg;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    t.join();
  }

  HWND main_ = nullptr;
  HANDLE request_ = nullptr, done_ = nullptr, layout_ = nullptr;
};

int32_t RunCodes(const std::string& text, DisplayCodeAttributes* out, uint32_t* error) {
  DisplayRequestError = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  int32_t r = RequestGuiIntoBlock(GuiRequestKind::RunDisplayCodes, out, p, p + text.size());
  *error = DisplayRequestError;
  return r;
}

// Kind 17 applies every token of a text in order to a pass's defaults and
// answers the record's first word; bytes between tokens are passed over.
// A code without an apply operation completes the request with error 1,
// and kind 18 with error 80: the requester sees the error, the main thread
// never hangs.
TEST_F(SessionHost, DisplayCodeRunsAndErrorsReachTheRequestingThread) {
  DisplayCodeAttributes plain = {}, edged = {}, cut = {};
  int32_t plainWord = 0, edgedWord = 0, badWord = -1, eighteen = -1, cutWord = 0;
  uint32_t plainError = 9, edgedError = 9, badError = 0, eighteenError = 0, cutError = 9;
  DWORD evaluatorThread = 0;
  ServeWhile([&] {
    evaluatorThread = GetCurrentThreadId();
    plainWord = RunCodes("no tokens here", &plain, &plainError);
    // Eb then Es: width 2 with style 2; Br: background 15.
    edgedWord = RunCodes(Bytes({0x05, 150, 'x', 0x05, 155, 0x01, 0x05, 37, 0x02}), &edged, &edgedError);
    badWord = RunCodes(Bytes({0x05, 0x00}), nullptr, &badError);
    // A token cut by the end of the text is absent.
    cutWord = RunCodes(Bytes({0x05, 150, 0x05}), &cut, &cutError);
    DisplayRequestError = 0;
    eighteen = RequestGuiOperation(GuiRequestKind::Unsupported, 0, nullptr, nullptr);
    eighteenError = DisplayRequestError;
  });
  EXPECT_NE(evaluatorThread, GetCurrentThreadId());
  EXPECT_EQ(plainError, 0u);
  EXPECT_EQ(plain.edgeWidth, 0);
  EXPECT_EQ(plain.box, 0);
  EXPECT_EQ(plain.alignment, 0x55);
  EXPECT_EQ(plain.arrangement, 9);
  EXPECT_EQ(plain.kind, 1);
  EXPECT_EQ(plain.m, 5u);
  EXPECT_EQ(plain.letter, -1);
  EXPECT_EQ(plain.background, DefaultBackground(kRegionOffWindowId, true));
  EXPECT_EQ(static_cast<uint32_t>(plainWord), static_cast<uint32_t>(plain.font));

  EXPECT_EQ(edgedError, 0u);
  EXPECT_EQ(edged.edgeWidth, 2);
  EXPECT_EQ(edged.edgeStyle & 0x7F, 2);
  EXPECT_EQ(edged.background, 15);
  EXPECT_EQ(static_cast<uint32_t>(edgedWord), static_cast<uint32_t>(edged.font) | (2u << 24));

  EXPECT_EQ(badError, 1u);
  EXPECT_EQ(badWord, 0);
  EXPECT_EQ(cutError, 0u);
  EXPECT_EQ(cut.edgeWidth, 1);
  EXPECT_EQ(cutWord, static_cast<int32_t>(cut.font | (1u << 24)));
  EXPECT_EQ(eighteenError, 80u);
  EXPECT_EQ(eighteen, 0);
  // The window is still served after the errors.
  EXPECT_TRUE(IsWindow(main_));
}

int32_t Echo(void* argument) { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(argument)); }

// WM_ENDSESSION asks the program to stop and keeps serving its requests
// (closing the display here) until the shut-down sets the error state; the
// request that comes while the loop sits in its message wait is served too,
// woken by the loop's timer. The message answers only then.
TEST_F(SessionHost, EndSessionServesRequestsUntilTheShutDownBegins) {
  ASSERT_EQ(RequestGuiOperation(GuiRequestKind::MainDisplay, 'O', nullptr, nullptr), 1);
  InterlockedExchange(ExitRequestedAddress(), 0);
  HANDLE inLoop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> served(0);
  int32_t closed = -1, echoed = -1;
  std::atomic<bool> answeredEarly(false), breakSeen(false);
  std::atomic<bool> replied(false);
  std::thread evaluator([&] {
    WaitForSingleObject(inLoop, INFINITE);
    closed = RequestGuiOperation(GuiRequestKind::MainDisplay, 'C', nullptr, nullptr);
    ++served;
    // The break request came before the loop started serving.
    breakSeen = *ExitRequestedAddress() == 1;
    // Long enough for the loop to be waiting for a message, with no other
    // message to come than its own timer's.
    Sleep(300);
    echoed = RequestGuiRoutine(Echo, reinterpret_cast<void*>(static_cast<uintptr_t>(77)));
    ++served;
    if (replied) answeredEarly = true;
    ErrorState.flag = -1;
  });
  // The message is sent from this (the main) thread, as the system's
  // logoff reaches the window procedure.
  SetEvent(inLoop);
  SendMessageA(main_, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  replied = true;
  evaluator.join();
  CloseHandle(inLoop);
  EXPECT_EQ(served, 2);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(echoed, 77);
  EXPECT_FALSE(answeredEarly);
  EXPECT_TRUE(breakSeen);
  EXPECT_EQ(WindowType, -1) << "the close was served inside the loop";
  EXPECT_EQ(*ExitRequestedAddress(), 1);
}

// A session that does not end (wParam 0) runs no loop.
TEST_F(SessionHost, ASessionThatGoesOnRunsNoLoop) {
  std::atomic<bool> released(false);
  std::thread guard([&] {
    // Ends a loop that should not have started, so the test fails instead
    // of hanging.
    for (int k = 0; k < 100 && !released; ++k) Sleep(20);
    if (!released) ErrorState.flag = -1;
  });
  SendMessageA(main_, WM_ENDSESSION, FALSE, 0);
  bool loopRan = ErrorState.flag != 0;
  released = true;
  guard.join();
  EXPECT_FALSE(loopRan);
  EXPECT_EQ(*ExitRequestedAddress(), 0);
}

// The colour table holds colours as the screen shows them (its nearest
// colour); black set before the table is filled counts as undefined, and a
// program's colour set later is stored as the screen shows it too.
TEST(Palette, TableColoursAreTheScreensNearest) {
  ResetPalette();
  DefineTableColor(3, 0);
  InitializePalette();
  if (PaletteMode()) {
    ResetPalette();
    GTEST_SKIP() << "a palette display: the table holds palette indexes";
  }
  HDC screen = GetDC(nullptr);
  const COLORREF defaults[] = {RGB(0, 0, 0), RGB(200, 0, 0), RGB(160, 160, 0), RGB(0, 144, 0), RGB(0, 144, 144)};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(TableColor(i), GetNearestColor(screen, defaults[i])) << i;
  EXPECT_EQ(TableColor(68), 0u) << "no palette: the fill behind transparent areas is black";
  EXPECT_EQ(TableColor(67), RGB(0, 254, 254));
  DefineTableColor(5, RGB(12, 34, 56));
  EXPECT_EQ(TableColor(5), GetNearestColor(screen, RGB(12, 34, 56)));
  ReleaseDC(nullptr, screen);
  ResetPalette();
}

// On a palette display every table colour reads back as a palette index
// with bit 24 set (68 is the system palette's colour itself).
TEST(Palette, OnAPaletteDisplayTableColoursArePaletteIndexes) {
  ResetPalette();
  InitializePalette();
  bool palette = PaletteMode();
  if (palette) {
    for (uint32_t i = 0; i < 72; ++i)
      if (i != 68 && TableColor(i)) EXPECT_EQ(TableColor(i) & 0xFF000000u, 0x01000000u) << i;
  }
  ResetPalette();
  if (!palette) GTEST_SKIP() << "Xvfb's screen is 24 bits (Wine reports 32 bits per pixel, no RC_PALETTE)";
}

}  // namespace
