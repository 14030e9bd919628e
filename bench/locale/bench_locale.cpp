// 10,000 Lt calls through the runtime's built-in against 10,000 direct calls
// of the locale stand-in's "Kxlocale_Gettext" on the same text, the text
// copied into a writable buffer each time in both, at text lengths in 10x
// steps. Prints ratios only.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "eval/datastack.h"
#include "eval/value.h"
#include "locale_library.h"

using namespace vorka;

namespace {

double Seconds(LARGE_INTEGER a, LARGE_INTEGER b) {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return double(b.QuadPart - a.QuadPart) / double(f.QuadPart);
}

template <class F>
double Time(int n, F&& f) {
  LARGE_INTEGER a, b;
  QueryPerformanceCounter(&a);
  for (int i = 0; i < n; ++i) f();
  QueryPerformanceCounter(&b);
  return Seconds(a, b);
}

std::string WinPath(const char* unixPath) {
  std::string s = std::string("Z:") + unixPath;
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

void SetValue(const std::string& bytes) {
  memcpy(DataStackTop, bytes.data(), bytes.size());
  WorkingValue = {DataStackTop, DataStackTop + bytes.size()};
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 10000;
  std::string dll = WinPath(VORKA_KXLOCALE_STANDIN);
  std::string folder = dll.substr(0, dll.rfind('\\'));
  if (!CreateDataStack()) return 1;
  LocaleLibraryFolder = folder.c_str();
  SetValue("\x01" "de\x03" "DE\x03" "x\x02");
  FunIl(0);
  SetValue(" word ");
  FunLt(0);  // waits for the background load
  if (std::string(reinterpret_cast<char*>(WorkingValue.start), WorkingValue.length()) != " Wort ") {
    printf("the locale did not load from %s\n", folder.c_str());
    return 1;
  }
  HMODULE library = GetModuleHandleA("Kxlocale.dll");
  auto gettext = reinterpret_cast<uint32_t(__stdcall*)(char*)>(
      reinterpret_cast<void*>(GetProcAddress(library, "Kxlocale_Gettext")));
  static char buffer[1 << 16];
  for (size_t length = 10; length <= 10000; length *= 10) {
    // An untranslated text: the library compares and counts it, nothing more.
    std::string text(length, 'x');
    text.back() = 'y';
    double direct = Time(n, [&] {
      memcpy(buffer, text.data(), text.size());
      buffer[text.size()] = 0;
      gettext(buffer);
    });
    double viaLt = Time(n, [&] {
      SetValue(text);
      FunLt(0);
    });
    printf("%d Lt calls / %d direct Gettext calls, text of %5zu bytes: %.2f\n", n, n, length, viaLt / direct);
  }
  LocaleDllFree();
  return 0;
}
