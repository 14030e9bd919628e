// The launcher with one seam: its own file's path comes from the variable
// PLIX_SEAM_MODULE_PATH, answered the way GetModuleFileNameW answers for a
// path of that length (Wine cannot start a program whose path is that long).
// Everything else is the launcher's own code.
#include <cwchar>

#include "launcher.h"

namespace {

DWORD WINAPI SeamModuleFileName(HMODULE, LPWSTR buffer, DWORD size) {
  static wchar_t value[32768];
  DWORD n = GetEnvironmentVariableW(L"PLIX_SEAM_MODULE_PATH", value, 32768);
  if (n == 0 || n >= 32768 || size == 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (n >= size) {
    // Cut to the buffer and terminated; the answer is the buffer's size.
    wmemcpy(buffer, value, size - 1);
    buffer[size - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  wmemcpy(buffer, value, n + 1);
  return n;
}

}  // namespace

int wmain() { return static_cast<int>(plix::runLauncher(SeamModuleFileName)); }
