// EZ (logoff permission and the shutdown-block reason), ZZ (log off,
// hibernate, lock), IZ (the security of created files) and CZ (the command
// line's argument text).
#include "session_builtins.h"

#include <windows.h>

#include <cstring>

#include "dispatch/dispatch.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/value.h"
#include "shutdown_block.h"
#include "startup.h"

namespace vorka {

namespace {

int PlatformLogOff() { return ExitWindowsEx(EWX_LOGOFF, 0) ? 1 : 0; }

// powrprof is looked up, so the runtime starts where it is missing.
int PlatformHibernate() {
  HMODULE power = LoadLibraryA("powrprof.dll");
  using Fn = BOOLEAN(WINAPI*)(BOOLEAN, BOOLEAN, BOOLEAN);
  auto f = power ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(power, "SetSuspendState"))) : nullptr;
  int ok = f && f(TRUE, FALSE, FALSE) ? 1 : 0;
  if (power) FreeLibrary(power);
  return ok;
}

int PlatformLock() { return LockWorkStation() ? 1 : 0; }

const SessionCalls kPlatform = {PlatformLogOff, PlatformHibernate, PlatformLock};
const SessionCalls* g_calls = &kPlatform;

constexpr uint32_t kReasonValueLimit = 127;

void EmptyWorkingValue() { WorkingValue = {DataStackTop, DataStackTop}; }

// EZ: empty allows logoff and removes the reason; an atom refuses it; a list
// of at most 127 bytes refuses it with its elements, joined by CR, as the
// reason.
void FunEZ(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) {
    ShutdownState = 1;
    RequestShutdownBlock(false, MainWindow);
    return;
  }
  if (*v.start != kListOpen) {
    ShutdownState = 0;
    return;
  }
  if (v.length() > kReasonValueLimit) RaiseError(4);
  uint32_t n = 0;
  for (const Byte* p = v.start; p < v.end && n < kShutdownReasonChars - 1; ++p) {
    if (*p == kListSeparator) ShutdownReasonText[n++] = L'\r';
    else if (*p > kListSeparator) ShutdownReasonText[n++] = static_cast<wchar_t>(*p);
  }
  ShutdownReasonText[n] = 0;
  ShutdownState = -1;
  RequestShutdownBlock(true, MainWindow);
}

void FunZZ(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) {
    ShutdownState = 1;
    g_calls->log_off();
    return;
  }
  uint8_t letter = *v.start;
  if (v.length() == 1 && (letter == 'H' || letter == 'h')) {
    if (!g_calls->hibernate()) EmptyWorkingValue();
  } else if (v.length() == 1 && (letter == 'L' || letter == 'l')) {
    if (!g_calls->lock()) EmptyWorkingValue();
  } else {
    EmptyWorkingValue();
  }
}

void FunIZ(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.length() == 1 && (*v.start == 'I' || *v.start == 'E' || *v.start == 'S'))
    SelectFileSecurity(static_cast<char>(*v.start));
}

void FunCZ(uint32_t) {
  uint32_t n = static_cast<uint32_t>(std::strlen(CommandLineRest));
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, n);
  std::memcpy(out, CommandLineRest, n);
  WorkingValue = {out, out + n};
}

}  // namespace

void SetSessionCalls(const SessionCalls* calls) { g_calls = calls ? calls : &kPlatform; }

void RegisterSessionBuiltins() {
  ShutdownState = 1;
  RegisterBuiltin('E', 'Z', FunEZ);
  RegisterBuiltin('Z', 'Z', FunZZ);
  RegisterBuiltin('I', 'Z', FunIZ);
  RegisterBuiltin('C', 'Z', FunCZ);
}

}  // namespace vorka
