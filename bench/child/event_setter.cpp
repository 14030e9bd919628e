// The reference for a child's start: a console program that opens the named
// event given as its argument, sets it and ends.
#include <windows.h>

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[1]);
  if (!e) return 2;
  SetEvent(e);
  CloseHandle(e);
  return 0;
}
