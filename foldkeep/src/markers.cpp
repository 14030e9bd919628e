// The library's code is linked between these two routines: its objects put
// their code in ".text$fkb", and the linker orders ".text$*" by name.
#include "foldkeep/ztool.h"

extern "C" __attribute__((section(".text$fka"), noinline, used)) void FoldkeepCodeStart(void) {
  __asm__ volatile("");
}

extern "C" __attribute__((section(".text$fkz"), noinline, used)) void FoldkeepCodeEnd(void) {
  __asm__ volatile("");
}
