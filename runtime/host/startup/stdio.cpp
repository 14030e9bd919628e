#include "stdio.h"

#include "eval/datastack.h"
#include "eval/value.h"

namespace vorka {

volatile LONG ConsoleState = 0;
HANDLE StdHandles[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};

void ResetStdHandles() {
  for (HANDLE& h : StdHandles) h = INVALID_HANDLE_VALUE;
}

void AttachStdConsole() {
  if (ConsoleState == 0) {
    STARTUPINFOA si;
    si.cb = sizeof si;
    GetStartupInfoA(&si);
    if (si.dwFlags & STARTF_USESTDHANDLES) ConsoleState = -1;
    else if (AttachConsole(ATTACH_PARENT_PROCESS)) ConsoleState = -1;
    else if (AllocConsole()) ConsoleState = 1;
  }
  static const DWORD kWhich[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i)
    if (StdHandles[i] == INVALID_HANDLE_VALUE) {
      HANDLE h = GetStdHandle(kWhich[i]);
      // A handle once taken is kept even when it is unusable; only a missing
      // one (-1 itself) stays to be asked for again.
      StdHandles[i] = h;
    }
}

bool WriteStdout(int which, const uint8_t* start, const uint8_t* end) {
  AttachStdConsole();
  HANDLE h = StdHandles[which];
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  if (!WriteFile(h, start, 0, &written, nullptr)) return false;
  if (start == end) return WriteFile(h, "\r\n", 2, &written, nullptr) != 0;
  return WriteFile(h, start, static_cast<DWORD>(end - start), &written, nullptr) != 0;
}

namespace {
void WriteWorkingValue(int which) {
  // The data-stack bytes are committed already: the value lies in them.
  if (!WriteStdout(which, WorkingValue.start, WorkingValue.end)) WorkingValue = {DataStackTop, DataStackTop};
}
}  // namespace

void FunPx() { WriteWorkingValue(1); }
void FunPr() { WriteWorkingValue(2); }

}  // namespace vorka
