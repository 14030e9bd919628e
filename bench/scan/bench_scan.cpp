// Skenvo's native transfer and display (V) against a direct DSM_Entry
// transfer plus CreateDIBitmap of the same image, and its BMP writer (U)
// against CreateFile/WriteFile of the same bytes, at 10x steps of image size.
// The test data source makes the images (the same cost on both sides).
// Needs a display: run under xvfb-run.
#include <windows.h>

#include <cstdio>
#include <string>

#include "plughost.h"
#include "vorka/twain_defs.h"
#include "vtwainds.h"

namespace {

// Builds a Windows path from an absolute Unix one, relying on Wine showing the Unix root as drive
// Z:. For example "/tmp/a.dll" becomes "Z:\tmp\a.dll"; a relative path would not give a usable
// result.
std::string WinPath(std::string p) {
  for (char& c : p)
    if (c == '/') c = '\\';
  return "Z:" + p;
}

double Now() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) / double(f.QuadPart);
}

VtdsSetFn g_set;
// The source manager fills in fields of both identities when they are opened, so later calls of a
// session must pass these same objects, not fresh copies.
TW_IDENTITY g_app, g_src;
DSMENTRYPROC g_dsm;

// Empties this thread's message queue and returns at once when nothing is waiting, so it never
// blocks.
void Pump() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

// Direct session: seconds per transfer + CreateDIBitmap + end.
double DirectTransfers(HWND window, int iterations) {
  HMODULE lib = LoadLibraryA("Twain_32.dll");
  g_dsm = (DSMENTRYPROC)(void*)GetProcAddress(lib, "DSM_Entry");
  g_app = TW_IDENTITY();
  g_app.ProtocolMajor = 1;
  g_app.ProtocolMinor = 7;
  g_app.SupportedGroups = DG_SUPPORTED_CONTROL_IMAGE;
  strcpy(g_app.ProductName, "bench");
  // The manager takes the parent window by address; the same variable serves again for
  // MSG_CLOSEDSM.
  HWND w = window;
  g_dsm(&g_app, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &w);
  g_src = TW_IDENTITY();
  strcpy(g_src.ProductName, VTDS_PRODUCT_NAME);
  g_dsm(&g_app, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &g_src);
  TW_USERINTERFACE ui = {0, 0, window};
  g_dsm(&g_app, &g_src, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
  Pump();
  HDC screen = GetDC(nullptr);
  // The clock starts once the source is open and enabled, so session set-up stays out of the time
  // per image.
  double t0 = Now();
  for (int i = 0; i < iterations; ++i) {
    TW_UINT32 handle = 0;
    if (g_dsm(&g_app, &g_src, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle) != TWRC_XFERDONE) break;
    TW_PENDINGXFERS p = {};
    // Ends the transfer just made; without it the source would not move on to the next pending
    // image for the next MSG_GET.
    g_dsm(&g_app, &g_src, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p);
    // The transfer delivers a 32-bit number, widened here to a global memory handle. The
    // application owns that block after TWRC_XFERDONE, hence the GlobalFree in each round.
    HGLOBAL h = (HGLOBAL)(uintptr_t)handle;
    const BITMAPINFOHEADER* bh = (const BITMAPINFOHEADER*)GlobalLock(h);
    // The pixels are taken to start right after the header, which holds for 24-bit images because
    // they carry no colour table.
    HBITMAP bmp = CreateDIBitmap(screen, bh, CBM_INIT, (const uint8_t*)bh + bh->biSize, (const BITMAPINFO*)bh,
                                 DIB_RGB_COLORS);
    GlobalUnlock(h);
    DeleteObject(bmp);
    GlobalFree(h);
  }
  double t = (Now() - t0) / iterations;
  ReleaseDC(nullptr, screen);
  TW_PENDINGXFERS p = {};
  // Drops the images still pending, since far more are offered than taken; then the session is
  // undone in the reverse order of its opening.
  g_dsm(&g_app, &g_src, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &p);
  g_dsm(&g_app, &g_src, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
  g_dsm(&g_app, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &g_src);
  g_dsm(&g_app, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &w);
  FreeLibrary(lib);
  return t;
}

// Writes the 14 bytes of the BMP file header and then the rest in a second call. CREATE_ALWAYS
// empties the file, so each round writes it in full.
double DirectWrite(const std::string& bytes, const char* path, int iterations) {
  double t0 = Now();
  for (int i = 0; i < iterations; ++i) {
    HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD n = 0;
    WriteFile(f, bytes.data(), 14, &n, nullptr);
    WriteFile(f, bytes.data() + 14, (DWORD)bytes.size() - 14, &n, nullptr);
    CloseHandle(f);
  }
  return (Now() - t0) / iterations;
}

// Answers an empty string when the file cannot be opened.
std::string ReadAll(const char* path) {
  std::string s;
  FILE* f = fopen(path, "rb");
  if (!f) return s;
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

}  // namespace

int main() {
  // This window both proves that a display exists and serves as parent for the direct session. A
  // missing display ends with 0, so it does not count as a failure.
  HWND probe = CreateWindowExA(0, "STATIC", "", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  if (!probe) {
    printf("bench_scan: no display (run under xvfb-run)\n");
    return 0;
  }
  // The tests switch the debug log on for the prefix; measured without it.
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Talvorin\\Skenvo", 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    RegDeleteValueA(key, "DebugLog");
    RegCloseKey(key);
  }
  CreateDirectoryA("C:\\windows\\twain_32", nullptr);
  CopyFileA(WinPath(VTWAINDS_DLL).c_str(), "C:\\windows\\twain_32\\sane.ds", FALSE);
  // The module is not freed before the program ends, which keeps g_set and reset valid for all
  // sizes.
  HMODULE ds = LoadLibraryA("C:\\windows\\twain_32\\sane.ds");
  if (!ds) {
    printf("bench_scan: test data source not installed\n");
    return 1;
  }
  g_set = (VtdsSetFn)(void*)GetProcAddress(ds, "VtdsSet");
  auto reset = (VtdsResetFn)(void*)GetProcAddress(ds, "VtdsReset");
  const int sizes[][2] = {{81, 104}, {255, 330}, {806, 1043}, {2550, 3300}};
  char folder[MAX_PATH];
  GetTempPathA(sizeof folder, folder);
  std::string ref = std::string(folder) + "bench_scan_ref.bmp", out = std::string(folder) + "bench_scan_u.bmp";
  printf("speed ratios: reference time / Skenvo time (1.0 = as fast as the direct calls)\n");
  for (auto& s : sizes) {
    int w = s[0], h = s[1];
    // Aims at about 20 million pixels per row, within 3 to 2000 rounds. 81x104 gives 2374, cut to
    // 2000; 255x330 gives 237; 2550x3300 gives 2, raised to 3.
    int iterations = (int)(20000000.0 / (w * (double)h));
    if (iterations < 3) iterations = 3;
    if (iterations > 2000) iterations = 2000;
    reset();
    g_set("width", w);
    g_set("height", h);
    // Well above the cap of 2000 rounds, so the source does not run out of images within a loop.
    g_set("pending", 30000);
    double direct = DirectTransfers(probe, iterations);

    // The same settings again, so that Skenvo's side starts from the same source state as the
    // direct one.
    reset();
    g_set("width", w);
    g_set("height", h);
    g_set("pending", 30000);
    vplug::PluginHost host;
    if (!host.Load(WinPath(SKENVO_DLL)) || !host.initialized()) {
      printf("bench_scan: Skenvo.dll did not initialise\n");
      return 1;
    }
    host.Call('O', VTDS_PRODUCT_NAME);
    host.Call('B', "");
    // Polls until M answers something, with at most 100 sleeps of 10 ms, about a second, before
    // going on regardless.
    for (int i = 0; i < 100 && host.Call('M', "").result.empty(); ++i) Sleep(10);
    double t0 = Now();
    for (int i = 0; i < iterations; ++i) host.Call('V', "");
    double viewer = (Now() - t0) / iterations;
    t0 = Now();
    for (int i = 0; i < iterations; ++i) host.Call('U', out);
    double update = (Now() - t0) / iterations;
    // Has to follow the U loop: the reference writes exactly the bytes that U left in its file.
    std::string bytes = ReadAll(out.c_str());
    double write = DirectWrite(bytes, ref.c_str(), iterations);
    host.Call('C', "c");
    printf("%5dx%-5d x24 (%9zu bytes)  V %8.3f ms vs %8.3f ms  ratio %.2f   U %8.3f ms vs %8.3f ms  ratio %.2f\n", w, h,
           bytes.size(), viewer * 1e3, direct * 1e3, direct / viewer, update * 1e3, write * 1e3, write / update);
  }
  DeleteFileA(ref.c_str());
  DeleteFileA(out.c_str());
  return 0;
}
