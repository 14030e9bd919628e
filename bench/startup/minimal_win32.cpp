// The reference for start-up cost: a Win32 program that creates a hidden
// window and a thread, waits for the thread, and ends.
#include <windows.h>

static DWORD WINAPI Worker(LPVOID) { return 0; }

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.hInstance = instance;
  wc.lpszClassName = "BenchMinimal";
  RegisterClassA(&wc);
  HWND w = CreateWindowExA(0, "BenchMinimal", "bench", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 100,
                           100, nullptr, nullptr, instance, nullptr);
  HANDLE t = CreateThread(nullptr, 0, Worker, nullptr, 0, nullptr);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  DestroyWindow(w);
  return 0;
}
