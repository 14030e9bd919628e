// Scanning into the viewer: 50 pages acquired from the test TWAIN source
// (installed as the prefix's sane.ds, through Wine's source manager and the
// Scan button of the standalone viewer) against the same 50 packed 8-bit
// DIBs made and inserted directly (the O command with a handle), at page
// sizes in 10x steps of pixels up to A4 at 300 dpi (2480 x 3508). The scan
// time counts from the chosen source's enabling (the "Select Source" dialog,
// answered by a watcher thread, is left out). A ratio of 2.0 means twice
// the direct insertion's time.
#include "../bench_timing.h"
#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "plughost.h"
#include "vtwainds.h"

namespace {

using bench::Now;

std::string Folder() {
  char p[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, p, MAX_PATH);
  while (n && p[n - 1] != '\\' && p[n - 1] != '/') --n;
  return std::string(p, n);
}

// The source's image: 8 bits, the grey ramp, pixel VtdsGrey(x, y), top-down.
HGLOBAL MakeDib(int w, int h) {
  uint32_t stride = (uint32_t(w) + 3) & ~3u;
  HGLOBAL g = GlobalAlloc(GHND, 40 + 1024 + size_t(stride) * h);
  uint8_t* p = (uint8_t*)GlobalLock(g);
  BITMAPINFOHEADER* bh = (BITMAPINFOHEADER*)p;
  bh->biSize = 40;
  bh->biWidth = w;
  bh->biHeight = -h;
  bh->biPlanes = 1;
  bh->biBitCount = 8;
  bh->biXPelsPerMeter = bh->biYPelsPerMeter = 11811;
  RGBQUAD* pal = (RGBQUAD*)(p + 40);
  for (int i = 0; i < 256; ++i) pal[i] = RGBQUAD{(BYTE)i, (BYTE)i, (BYTE)i, 0};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p[40 + 1024 + size_t(y) * stride + x] = VtdsGrey(x, y);
  GlobalUnlock(g);
  return g;
}

uint32_t PageCount(HMODULE dll) {
  auto here = (uint32_t(__stdcall*)(uint8_t*, uint32_t))(void*)GetProcAddress(dll, "Image_Enumerate");
  static uint8_t b[8192];
  uint32_t n = here(b, 0), pages = 0;
  for (uint32_t i = 1; i < n; ++i) pages += b[i] == 0x01;
  return pages;
}

}  // namespace

int main() {
  CreateDirectoryA("C:\\windows\\twain_32", nullptr);
  std::string ds = VTWAINDS_DLL;
  for (char& c : ds)
    if (c == '/') c = '\\';
  CopyFileA(ds.c_str(), "C:\\windows\\twain_32\\sane.ds", FALSE);
  HMODULE source = LoadLibraryA("C:\\windows\\twain_32\\sane.ds");
  if (!source) {
    printf("bench_scan_pages: test source not installed\n");
    return 1;
  }
  auto set = (VtdsSetFn)(void*)GetProcAddress(source, "VtdsSet");
  auto get = (VtdsGetFn)(void*)GetProcAddress(source, "VtdsGet");
  auto reset = (VtdsResetFn)(void*)GetProcAddress(source, "VtdsReset");
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop) {
      HWND d = FindWindowA("#32770", "Select Source");
      if (d && IsWindowVisible(d)) {
        DWORD_PTR r;
        SendMessageTimeoutA(GetDlgItem(d, IDOK), BM_CLICK, 0, 0, SMTO_NORMAL, 2000, &r);
      }
      Sleep(5);
    }
  });
  std::string first = Folder() + "bench_scan_first.bmp";
  {
    HGLOBAL g = MakeDib(4, 4);
    SIZE_T n = GlobalSize(g);
    std::string file = "BM";
    uint32_t total = uint32_t(14 + n), zero = 0, off = 14 + 40 + 1024;
    file.append((const char*)&total, 4);
    file.append((const char*)&zero, 4);
    file.append((const char*)&off, 4);
    file.append((const char*)GlobalLock(g), n);
    GlobalUnlock(g);
    GlobalFree(g);
    HANDLE f = CreateFileA(first.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written;
    WriteFile(f, file.data(), DWORD(file.size()), &written, nullptr);
    CloseHandle(f);
  }
  const int kPages = 50;
  const int sizes[][2] = {{248, 351}, {784, 1109}, {2480, 3508}};
  printf("%-12s %12s %12s %10s\n", "page", "direct ms", "scan ms", "scan/direct");
  for (auto& s : sizes) {
    int w = s[0], h = s[1];
    double direct = 0;
    {
      vplug::PluginHost host;
      if (!host.Load(Folder() + "ZImageDLL.dll")) return 1;
      double t = Now();
      for (int i = 0; i < kPages; ++i) {
        HGLOBAL g = MakeDib(w, h);
        host.Call('O', "?" + std::to_string((uintptr_t)g));
        GlobalFree(g);  // as the scan frees each handle the source gives
      }
      direct = Now() - t;
    }
    reset();
    set("pending", kPages);
    set("bpp", 8);
    set("width", w);
    set("height", -h);
    HMODULE dll = LoadLibraryA("ZImageDLL.dll");
    auto edit = (uint32_t(__stdcall*)(const char*, uint32_t))(void*)GetProcAddress(dll, "EditImage");
    std::thread viewer([&] { edit(first.c_str(), 0); });
    HWND frame = nullptr;
    for (int i = 0; i < 1000 && !(frame && FindWindowExA(frame, nullptr, "Image Display", nullptr)); ++i) {
      Sleep(10);
      frame = FindWindowA("Imaging by TALVORIN", nullptr);
    }
    HWND toolbar = FindWindowExA(frame, nullptr, TOOLBARCLASSNAMEA, nullptr);
    // The time runs from the source's enabling (state 5 or 6) to the last page.
    PostMessageA(frame, WM_COMMAND, 1042, LPARAM(toolbar));
    while (get("state") < 5) Sleep(0);
    double t = Now();
    while (PageCount(dll) < uint32_t(kPages + 1)) {
      SendMessageA(frame, WM_NULL, 0, 0);
      Sleep(1);
    }
    double scan = Now() - t;
    PostMessageA(frame, WM_CLOSE, 0, 0);
    viewer.join();
    FreeLibrary(dll);
    char name[32];
    snprintf(name, sizeof name, "%dx%d", w, h);
    printf("%-12s %12.1f %12.1f %10.2f\n", name, direct * 1000, scan * 1000, scan / direct);
  }
  stop = true;
  watcher.join();
  DeleteFileA(first.c_str());
  FreeLibrary(source);
  return 0;
}
