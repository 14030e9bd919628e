// Round trips of a trivial plug-in command (the test plug-in's echo, letter
// A) through the runtime's call road, on the evaluator's thread and handed to
// a GUI thread (request kind 5), against a direct call of a local function
// and a plain cross-thread event ping-pong. Prints ratios only.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dispatch/dispatch.h"
#include "eval/datastack.h"
#include "eval/value.h"
#include "gui_request.h"
#include "plugins.h"

using namespace vorka;

namespace {

// Has the plug-in command's signature and leaves the buffer untouched, so timing it gives little
// more than the cost of an indirect call.
uint32_t __stdcall LocalEcho(uint8_t*, uint32_t length) { return length; }

double Seconds(LARGE_INTEGER a, LARGE_INTEGER b) {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return double(b.QuadPart - a.QuadPart) / double(f.QuadPart);
}

template <class F>
double PerCall(int n, F&& f) {
  // The clock is read only before and after the whole loop, so its own cost is spread over n
  // calls.
  LARGE_INTEGER a, b;
  QueryPerformanceCounter(&a);
  for (int i = 0; i < n; ++i) f();
  QueryPerformanceCounter(&b);
  return Seconds(a, b) / n;
}

HANDLE g_request = nullptr, g_done = nullptr, g_ready = nullptr, g_stop = nullptr;
HWND g_gui_window = nullptr;
DWORD g_gui_thread = 0;

DWORD WINAPI GuiThread(void*) {
  // Windows delivers a window's messages to the thread that created it, so the window has to be
  // made here and not in main. HWND_MESSAGE keeps it invisible and message-only.
  g_gui_window = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr, nullptr, nullptr);
  g_gui_thread = GetCurrentThreadId();
  // Signalled only after the window and thread id are stored, because main reads both as soon as
  // its wait ends.
  SetEvent(g_ready);
  // When several handles are signalled the wait reports the lowest index, so stop goes first and
  // wins over a pending request.
  HANDLE handles[2] = {g_stop, g_request};
  for (;;) {
    DWORD r = MsgWaitForMultipleObjects(2, handles, FALSE, INFINITE, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0) return 0;
    if (r == WAIT_OBJECT_0 + 1) GuiRequestExecute();
    MSG m;
    // Empties the queue on every wake, since the wait does not return again for messages that were
    // already seen and left there.
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (HandleGuiRequestMessage(m.message)) continue;
      DispatchMessageA(&m);
    }
  }
}

HANDLE g_ping = nullptr, g_pong = nullptr;
DWORD WINAPI PongThread(void*) {
  for (;;) {
    WaitForSingleObject(g_ping, INFINITE);
    SetEvent(g_pong);
  }
}

void Load(uint32_t slot, const std::string& path) {
  // The path goes over without a terminator; its length travels with it.
  memcpy(DataStackTop, path.data(), path.size());
  WorkingValue = {DataStackTop, DataStackTop + path.size()};
  LoadDllSlot(slot, WorkingValue.start, WorkingValue.length());
}

void CallEcho(uint32_t slot) {
  // The input is written again for every call, so this small copy is part of the measured round
  // trip.
  memcpy(DataStackTop, "abc", 3);
  WorkingValue = {DataStackTop, DataStackTop + 3};
  CallDllFunction(slot, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 20000;
  char folder[MAX_PATH];
  GetModuleFileNameA(nullptr, folder, MAX_PATH);
  *strrchr(folder, '\\') = 0;
  std::string standin = std::string(folder) + "\\..\\..\\testing\\standins\\vpstandin.dll";
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  std::string gui = std::string(temp) + "vpbenchgui.dll";
  // The copy gives slot 1 a file of its own, which Windows loads as a separate module from the one
  // in slot 0.
  CopyFileA(standin.c_str(), gui.c_str(), FALSE);

  if (!CreateDataStack()) return 1;
  g_request = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  g_done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  g_ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Manual reset, so stop stays signalled once set; the other events reset themselves and release
  // one wait per signal.
  g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  CreateThread(nullptr, 0, GuiThread, nullptr, 0, nullptr);
  WaitForSingleObject(g_ready, INFINITE);
  SetGuiRequestObjects(g_request, g_done, g_gui_window);
  InstallPluginLayer();
  PluginEnv.mainThreadId = g_gui_thread;
  PluginEnv.evaluatorThreadId = GetCurrentThreadId();
  Load(0, standin);
  Load(1, gui);

  g_ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  g_pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  CreateThread(nullptr, 0, PongThread, nullptr, 0, nullptr);

  uint8_t buffer[8] = {'a', 'b', 'c'};
  // The volatile pointer forces a real call each time; otherwise the compiler could inline the
  // function and leave nothing to time.
  VorkaDllCommandFn volatile local = LocalEcho;
  // Cheaper calls are repeated more: by default 1000000 direct, 200000 on the evaluator thread and
  // 20000 across threads. Each result is divided by its own count, so they compare directly.
  double direct = PerCall(n * 50, [&] { local(buffer, 3); });
  double evaluator = PerCall(n * 10, [] { CallEcho(0); });
  double onGui = PerCall(n, [] { CallEcho(1); });
  double pingPong = PerCall(n, [] { SignalObjectAndWait(g_ping, g_pong, INFINITE, FALSE); });

  printf("plug-in command on the evaluator thread / direct call: %.1f\n", evaluator / direct);
  printf("plug-in command on the GUI thread / direct call:       %.1f\n", onGui / direct);
  printf("plug-in command on the GUI thread / event ping-pong:   %.2f\n", onGui / pingPong);
  printf("event ping-pong / direct call:                         %.1f\n", pingPong / direct);
  SetEvent(g_stop);
  UnloadAllDlls(1);
  return 0;
}
