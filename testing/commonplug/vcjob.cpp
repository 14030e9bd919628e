// vcjob <event name> [exit code]: a job for the common plug-in's tests. Shows
// no window until asked; ends with the exit code when the named event is
// set or its window is closed.
#include <windows.h>

#include <cstdlib>

static LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(h, m, w, l);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  if (__argc < 2) return 2;
  HANDLE signal = CreateEventA(nullptr, TRUE, FALSE, __argv[1]);
  int code = __argc > 2 ? atoi(__argv[2]) : 0;
  WNDCLASSA wc = {};
  wc.lpfnWndProc = Proc;
  wc.hInstance = instance;
  wc.lpszClassName = "VcJobWindow";
  RegisterClassA(&wc);
  // Titled by its event, so that a test finds its own job among others.
  CreateWindowExA(0, wc.lpszClassName, __argv[1], WS_OVERLAPPEDWINDOW, 10, 10, 200, 100, nullptr, nullptr,
                  instance, nullptr);
  for (;;) {
    DWORD r = MsgWaitForMultipleObjects(1, &signal, FALSE, INFINITE, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0) return code;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) return code;
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
}
