/*
 * Keeps one process-wide event source handle, which registering opens once and deregistering
 * closes. A write goes to the attached sink first, so the sink gets the entry even while no source
 * is registered and the write answers false.
 */
#include "event_log.h"

#include <windows.h>

namespace vorka {
namespace {
HANDLE g_source = nullptr;
EventLogSink g_sink = nullptr;
}  // namespace

const char kEventSourceName[] = "VorkaJX8";

void RegisterRuntimeEventSource() {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\EventLog\\Application\\VorkaJX8",
                      0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    char path[MAX_PATH] = {0};
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // GetModuleFileNameA answers the full buffer size when it had to cut the path, so only a
    // shorter length is stored; n + 1 includes the ending NUL that REG_SZ data needs.
    if (n > 0 && n < sizeof path)
      RegSetValueExA(key, "EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), n + 1);
    DWORD types = 7;
    RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
    RegCloseKey(key);
  }
  if (!g_source) g_source = RegisterEventSourceA(nullptr, kEventSourceName);
}

void DeregisterRuntimeEventSource() {
  if (g_source) DeregisterEventSource(g_source);
  g_source = nullptr;
}

bool WriteEventLogEntry(uint16_t type, const char* text) {
  if (g_sink) g_sink(type, text);
  if (!g_source) return false;
  const char* strings[1] = {text};
  return ReportEventA(g_source, type, 0, 0, nullptr, 1, 0, strings, nullptr) != 0;
}

void SetEventLogSink(EventLogSink sink) { g_sink = sink; }

}  // namespace vorka
