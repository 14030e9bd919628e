// Ij: connect the runtime to a console or release it; Ir: how long file
// operations go on retrying a file that another process holds.
#include "io/console_options.h"

#include <windows.h>

#include <cstring>

#include "eval/datastack.h"
#include "eval/value.h"
#include "files.h"
#include "startup/startup.h"
#include "startup/stdio.h"
#include "values/decimal.h"

namespace vorka {

namespace {

constexpr uint32_t kRetryLimitSeconds = 16;

bool AllDigits(const Byte* p, const Byte* end) {
  if (p == end) return false;
  for (; p < end; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// The handles belong to the connection they were taken from: a new
// connection (or none) makes the next standard-handle built-in take them
// again, so that nothing writes to the handles of a console that is gone.
void ChangeConsoleState(LONG state) {
  if (ConsoleState == state) return;
  ConsoleState = state;
  ResetStdHandles();
}

}  // namespace

void FunIj(uint32_t) {
  ValueRange v = MoveValue(DataStackTop);
  if (v.empty()) {
    if (ConsoleState == 1) FreeConsole();
    ChangeConsoleState(0);
  } else if (ConsoleState == 0) {
    if (*v.start == kListOpen) {
      if (v.end[-1] == kListClose) ChangeConsoleState(-1);
    } else if (v.length() == 1 && *v.start == kNilByte) {
      if (AttachConsole(ATTACH_PARENT_PROCESS)) ChangeConsoleState(1);
    } else if (AllDigits(v.start, v.end)) {
      DWORD pid = ParseDecimal(v.start, v.end);
      BOOL ok = pid == GetCurrentProcessId() ? AllocConsole() : AttachConsole(pid);
      if (ok) ChangeConsoleState(1);
    }
  }
  WorkingValue = {DataStackTop, DataStackTop};
}

void FunIr(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) {
    FileRetryLimit = 0;
    return;
  }
  if (v.length() == 1 && *v.start == kNilByte) {
    uint32_t seconds = FileRetryLimit / 1000;
    if (seconds == 0) {
      WorkingValue = {DataStackTop, DataStackTop};
      return;
    }
    Byte* out = DataStackTop;
    ReserveDataStackBytes(out, 12);
    WorkingValue = {out, EmitDecimal(seconds, out)};
    return;
  }
  if (*v.start < '0' || *v.start > '9') {
    FileRetryLimit = 0;
    return;
  }
  uint32_t n = ParseDecimal(v.start, v.end);
  if (n > kRetryLimitSeconds) {
    FileRetryLimit = kRetryLimitSeconds * 1000;
    Byte* out = DataStackTop;
    ReserveDataStackBytes(out, 2);
    out[0] = '1';
    out[1] = '6';
    WorkingValue = {out, out + 2};
    return;
  }
  FileRetryLimit = n * 1000;
}

}  // namespace vorka
