// The image plug-in's own Code 39 and Code 128 decoders (Q with an empty
// argument: every row band and every column, both directions) against ZBar
// on the same one-bit page (Q "ZBAR"), as ratios measured in one run, at
// page sizes in 10x steps of pixels up to a letter page at 300 dpi
// (2550 x 3300). Each page carries one symbol of each kind. A ratio of 2.0
// means twice ZBar's time.
#include "../bench_timing.h"
#include <windows.h>

#include <cstdio>
#include <string>

#include "barcode_pages.h"
#include "plughost.h"

namespace {

using bench::Now;

using bench::Best;

std::string Folder() {
  char p[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, p, MAX_PATH);
  while (n && p[n - 1] != '\\' && p[n - 1] != '/') --n;
  return std::string(p, n);
}

std::string WinPath(std::string p) {
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

}  // namespace

int main() {
  vplug::PluginHost h;
  std::string error;
  if (!h.Load(Folder() + "ZImageDLL.dll", &error)) {
    printf("cannot load the plug-in: %s\n", error.c_str());
    return 1;
  }
  std::string zbar = "\x01ZBAR\x03" + WinPath(ZBAR_DLL) + "\x02";
  if (h.CallByName("DllLoad", zbar).result != zbar) {
    printf("cannot load ZBar from %s\n", ZBAR_DLL);
    return 1;
  }
  struct Size {
    uint32_t w, h;
  } sizes[] = {{255, 330}, {806, 1044}, {2550, 3300}};
  printf("%-12s %10s %12s %8s\n", "page", "pixels", "ZBar ms", "own/ZBar");
  for (const Size& s : sizes) {
    zit::BarPage page(s.w, s.h);
    uint32_t module = s.w >= 2000 ? 4 : 2, height = s.h / 6;
    zit::DrawSymbol(page, zit::Code39Elements(s.w >= 800 ? "BENCH-39" : "B9"), 20, s.h / 8, height, module);
    zit::DrawSymbol(page, zit::Code128Elements({105, 12, 34}), 20, s.h / 2, height, module);
    std::string path = Folder() + "bench_barcodes.bmp";
    std::string bmp = zit::BarPageBmp(page, zit::BmpLook());
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(f, bmp.data(), DWORD(bmp.size()), &written, nullptr);
    CloseHandle(f);
    while (!h.Call('D', "").result.empty()) {
    }
    h.Call('O', path);
    std::string own, theirs;
    double tZbar = Best(3, [&] { theirs = h.Call('Q', "ZBAR").result; });
    double tOwn = Best(3, [&] { own = h.Call('Q', "").result; });
    char name[32];
    snprintf(name, sizeof name, "%ux%u", s.w, s.h);
    printf("%-12s %10u %12.2f %8.2f%s\n", name, s.w * s.h, tZbar * 1000, tOwn / tZbar,
           own.size() > 2 && theirs.size() > 2 ? "" : "  (a symbol was not read)");
    DeleteFileA(path.c_str());
  }
  return 0;
}
