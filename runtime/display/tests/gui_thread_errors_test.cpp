// Errors met on the runtime's GUI thread while it handles a message another
// program sent, or while a menu's loop runs there: the sender gets its
// answer, the menu leaves the screen, and the runtime goes on with the
// restarted program. The test plug-in (a copy that runs on the GUI thread)
// provides the window and the menu; each case runs ten times.
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "ui_driver.h"
#include "vorka_program.h"

namespace {

constexpr UINT kFailMessage = WM_APP + 1;

std::string Quote(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return "\"" + s + "\"";
}

std::string GuiPlugin() {
  std::string path = vtest::TempFolder() + "vpgui_errors.dll";
  vtest::PlacePluginCopy(vtest::WinePath(VORKA_TEST_PLUGIN_DLL), path);
  return path;
}

// The first run meets the error (mode 1: restart) and would wait for ever;
// Zi is refused after it, so the restarted run takes the second clause
// (`then`).
std::string Program(const std::string& command, const std::string& then) {
  return "IF{\"1\"@Zi \"first\"@Px," + Quote(GuiPlugin()) + "@Xa,\"" + command + "\"@aU,DO{1 1000@PT};1 \"second\"@Px" +
         then + "};";
}
// The restarted run shows region B and waits for the key the test posts.
constexpr char kShowAndWait[] = ",@OW,@TW,262@JK,\"x\"@Wb,97@JK,@CW";

HWND WaitForTarget() {
  for (int k = 0; k < 400; ++k) {
    if (HWND h = FindWindowA("VorkaStandinTarget", "standin target")) return h;
    Sleep(50);
  }
  return nullptr;
}

struct MenuSearch {
  DWORD pid;
  bool found;
};

BOOL CALLBACK FindShownMenu(HWND w, LPARAM p) {
  auto* s = reinterpret_cast<MenuSearch*>(p);
  char name[16] = {};
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  if (pid == s->pid && IsWindowVisible(w) && GetClassNameA(w, name, sizeof name) && lstrcmpA(name, "#32768") == 0)
    s->found = true;
  return TRUE;
}

bool MenuShown(DWORD pid) {
  MenuSearch s = {pid, false};
  EnumWindows(FindShownMenu, reinterpret_cast<LPARAM>(&s));
  return s.found;
}

struct ErrorRun {
  vtest::ProcessResult result;
  std::thread runner;
  explicit ErrorRun(const std::string& name, const std::string& code) {
    std::string codeset = vtest::PackMember0(name, code);
    EXPECT_FALSE(codeset.empty());
    runner = std::thread([this, codeset] { result = vtest::RunVorka(codeset, "", {}, 60000); });
  }
  // The restarted run's window, which a key then lets end.
  bool RestartedRunShown() {
    HWND main = nullptr;
    HWND body = vtest::WaitForBodyWindow(&main);
    if (body) PostMessageA(main, WM_CHAR, 'a', 0);
    return body != nullptr;
  }
  std::string Finish() {
    runner.join();
    return result.out;
  }
};

// Ten rounds of one message sent to the plug-in's window, which meets a
// raised error (`fault` 0) or a fault (1) while handling it: the sender
// gets the answer 0 and the restarted run shows its window.
void ExpectSenderAnsweredAndRunRestarted(const std::string& name, WPARAM fault) {
  for (int round = 0; round < 10; ++round) {
    ErrorRun run(name, Program("sent:", kShowAndWait));
    HWND target = WaitForTarget();
    DWORD_PTR answer = 7;
    LRESULT sent = target ? SendMessageTimeoutA(target, kFailMessage, fault, 0, SMTO_NORMAL, 20000, &answer)
                          : 0;
    bool shown = target && run.RestartedRunShown();
    std::string out = run.Finish();
    ASSERT_NE(target, nullptr) << "round " << round << ": " << out << run.result.err;
    EXPECT_NE(sent, 0) << "round " << round;
    EXPECT_EQ(answer, 0u) << "round " << round;
    EXPECT_TRUE(shown) << "round " << round;
    ASSERT_FALSE(run.result.timedOut) << "round " << round;
    EXPECT_EQ(out, "firstsecond") << "round " << round << ": " << run.result.err;
  }
}

// Without the reply the sender would wait for as long as it allows
// (SendMessageTimeout answers 0 then).
TEST(GuiThreadErrors, InsideASentMessageTheSenderGetsItsAnswer) {
  ExpectSenderAnsweredAndRunRestarted("vorka_guierr_sent", 0);
}

constexpr DWORD kProbeException = 0xE0564B50u;
volatile LONG g_probe_filtered = 0;

LONG WINAPI ProbeFilter(EXCEPTION_POINTERS* ep) {
  if (ep->ExceptionRecord->ExceptionCode != kProbeException) return EXCEPTION_CONTINUE_SEARCH;
  InterlockedExchange(&g_probe_filtered, 1);
  return EXCEPTION_CONTINUE_EXECUTION;
}

LRESULT CALLBACK ProbeProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == kFailMessage) {
    RaiseException(kProbeException, 0, 0, nullptr);
    return 1;
  }
  if (m == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcA(h, m, wp, lp);
}

// Whether an exception in a window procedure, met while it handles a
// message another thread sent, reaches the unhandled-exception filter with
// the callback policy the runtime sets at start-up (the platform may end
// it itself and answer the sender).
bool CallbackExceptionsReachTheFilter() {
  HMODULE k32 = GetModuleHandleA("kernel32.dll");
  using GetPolicy = BOOL(WINAPI*)(LPDWORD);
  using SetPolicy = BOOL(WINAPI*)(DWORD);
  auto get = reinterpret_cast<GetPolicy>(reinterpret_cast<void*>(GetProcAddress(k32, "GetProcessUserModeExceptionPolicy")));
  auto set = reinterpret_cast<SetPolicy>(reinterpret_cast<void*>(GetProcAddress(k32, "SetProcessUserModeExceptionPolicy")));
  DWORD policy = 0;
  bool restore = get && set && get(&policy) && set(policy & ~1u);
  LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(ProbeFilter);
  InterlockedExchange(&g_probe_filtered, 0);
  HWND window = nullptr;
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread owner([&] {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = ProbeProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "VorkaCallbackProbe";
    RegisterClassA(&wc);
    window = CreateWindowExA(0, wc.lpszClassName, "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
    SetEvent(ready);
    MSG msg;
    while (window && GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  });
  WaitForSingleObject(ready, 10000);
  DWORD_PTR answer = 0;
  if (window) SendMessageTimeoutA(window, kFailMessage, 0, 0, SMTO_NORMAL, 10000, &answer);
  if (window) PostMessageA(window, WM_CLOSE, 0, 0);
  owner.join();
  CloseHandle(ready);
  SetUnhandledExceptionFilter(previous);
  if (restore) set(policy);
  return g_probe_filtered != 0;
}

// A fault (not a raised error) in the same place: the fault handling
// answers the sender and restarts the program.
TEST(GuiThreadErrors, AFaultInsideASentMessageAnswersTheSenderAndRestarts) {
  if (!CallbackExceptionsReachTheFilter())
    GTEST_SKIP() << "the platform ends an exception in a window procedure that handles a sent message itself "
                    "and answers the sender 0, whatever the callback policy (measured under Wine 8.0: "
                    "\"KiUserCallbackDispatcher ignoring exception\"; the runtime never learns of the fault and the "
                    "first run goes on)";
  ExpectSenderAnsweredAndRunRestarted("vorka_guierr_fault", 1);
}

// A runtime error inside a menu's loop (a timer of the test plug-in fires
// there): the menu is gone once the restarted run shows its window.
TEST(GuiThreadErrorsInMenus, TheMenuLeavesTheScreen) {
  for (int round = 0; round < 10; ++round) {
    ErrorRun run("vorka_guierr_menu", Program("menu:", kShowAndWait));
    HWND target = WaitForTarget();
    DWORD pid = 0;
    if (target) GetWindowThreadProcessId(target, &pid);
    bool seen = false;
    for (int k = 0; k < 400 && pid && !seen; ++k) {
      seen = MenuShown(pid);
      if (!seen) Sleep(10);
    }
    bool shown = run.RestartedRunShown();
    bool menuAfter = pid && MenuShown(pid);
    std::string out = run.Finish();
    ASSERT_NE(target, nullptr) << "round " << round << ": " << out << " err " << run.result.err << " exit " << run.result.exitCode;
    EXPECT_TRUE(seen) << "round " << round;
    EXPECT_TRUE(shown) << "round " << round;
    EXPECT_FALSE(menuAfter) << "round " << round;
    ASSERT_FALSE(run.result.timedOut) << "round " << round;
    EXPECT_EQ(out, "firstsecond") << "round " << round << ": " << run.result.err;
  }
}

}  // namespace
