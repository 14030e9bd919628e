// Fetching the value of a single-line edit control holding 1, 10 and 60 KB
// of text against GetWindowTextA into a ready buffer plus one copy. The
// fetch sizes its buffer from the text length and drops control
// characters; a flat ratio shows no per-character allocation.
#include "../bench_timing.h"
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "edit_controls.h"

namespace {

using bench::Best;
using bench::Now;

}  // namespace

int main() {
  HWND edit = CreateWindowExA(0, "EDIT", "", WS_POPUP | ES_AUTOHSCROLL, 0, 0, 100, 20, nullptr, nullptr,
                              GetModuleHandleA(nullptr), nullptr);
  if (!edit) return 1;
  SendMessageA(edit, EM_LIMITTEXT, 0, 0);
  std::printf("%-8s %12s %12s %8s\n", "KB", "fetch ms", "copy ms", "ratio");
  for (int kb : {1, 10, 60}) {
    std::string text(static_cast<size_t>(kb) * 1024, 'x');
    for (size_t k = 7; k < text.size(); k += 13) text[k] = static_cast<char>('a' + k % 26);
    SetWindowTextA(edit, text.c_str());
    constexpr int kRounds = 50;
    volatile size_t sink = 0;
    double fetch = Best(9, [&] {
      for (int r = 0; r < kRounds; ++r) sink = sink + vorka::EditControlValue(edit, 2, false).size();
    });
    std::vector<char> buffer(text.size() + 1), copy(text.size() + 1);
    double direct = Best(9, [&] {
      for (int r = 0; r < kRounds; ++r) {
        int n = GetWindowTextA(edit, buffer.data(), static_cast<int>(buffer.size()));
        std::memcpy(copy.data(), buffer.data(), static_cast<size_t>(n));
        sink = sink + static_cast<size_t>(n);
      }
    });
    std::printf("%-8d %12.3f %12.3f %8.2f\n", kb, fetch * 1e3, direct * 1e3, fetch / direct);
  }
  DestroyWindow(edit);
  return 0;
}
