/*
 * Passes requests for threads, disk space and message boxes to Windows, adapting types and
 * optional outputs.
 */
#include "platform_calls.h"

#include <windows.h>

namespace vorka {

void* StartThread(void* security, uint32_t stack, ThreadProc proc, void* argument, uint32_t flags,
                  unsigned long* thread_id) {
  auto* sa = static_cast<SECURITY_ATTRIBUTES*>(security);
  DWORD id = 0;
  HANDLE h = CreateThread(sa, stack, reinterpret_cast<LPTHREAD_START_ROUTINE>(proc), argument, flags, &id);
  if (thread_id) *thread_id = id;
  return h;
}

int GetDiskFreeBytes(const char* folder, uint64_t* total, uint64_t* free_bytes) {
  ULARGE_INTEGER t{}, f{};
  // Results go to locals first, so the outputs stay untouched on failure. The free count is the
  // volume's whole free space, not the caller's quota.
  if (!GetDiskFreeSpaceExA(folder, nullptr, &t, &f)) return 0;
  if (total) *total = t.QuadPart;
  if (free_bytes) *free_bytes = f.QuadPart;
  return 1;
}

int ShowMessageBox(void* owner, const char* text, const char* caption, uint32_t style) {
  return MessageBoxA(static_cast<HWND>(owner), text, caption, style);
}

int32_t ReturnZero() { return 0; }

}  // namespace vorka
