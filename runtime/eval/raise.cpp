/*
 * Ends a failing evaluation: the error is recorded in globals, an optional hook and handler run,
 * and control then jumps to the innermost restart point. Restart points form a linked list through
 * their outer fields, newest at the head, and lie in storage owned by the code that arms them, so
 * a point must be disarmed before its frame ends. The list and the last error are plain globals,
 * not kept per thread.
 */
#include "eval/raise.h"
#include "eval/restart.h"

#include <windows.h>
#include <cstdio>

namespace vorka {

EvaluatorRestartPoint* InnermostRestartPoint = nullptr;
RaisedError LastRaisedError = {0, 0};

namespace {
RaiseErrorHandler g_raiseHandler = nullptr;
FatalErrorHandler g_fatalHandler = nullptr;
const void* g_raisingAddress = nullptr;
RaiseOnEvaluatorHook g_evaluatorHook = nullptr;
uint32_t g_evaluatorThread = 0;

inline void* ReadSehChain() {
  void* chain;
  __asm__ volatile("movl %%fs:0, %0" : "=r"(chain));
  return chain;
}
inline void WriteSehChain(void* chain) {
  __asm__ volatile("movl %0, %%fs:0" : : "r"(chain) : "memory");
}
}  // namespace

void SetRaiseErrorHandler(RaiseErrorHandler handler) { g_raiseHandler = handler; }
void SetFatalErrorHandler(FatalErrorHandler handler) { g_fatalHandler = handler; }

void LinkRestartPoint(EvaluatorRestartPoint* point) {
  point->outer = InnermostRestartPoint;
  point->sehChain = ReadSehChain();
  InnermostRestartPoint = point;
}

// A point that is not in the list leaves the list unchanged.
void DisarmRestartPoint(EvaluatorRestartPoint* point) {
  // Points armed inside this one were abandoned by a jump; drop them too.
  for (EvaluatorRestartPoint* p = InnermostRestartPoint; p; p = p->outer) {
    if (p == point) {
      InnermostRestartPoint = point->outer;
      return;
    }
  }
}

// Kept out of line so that the longjmp never shares a frame with a setjmp.
__attribute__((noinline, noreturn)) static void LongJumpTo(EvaluatorRestartPoint* point) {
  // The chain may still name handler records in the abandoned frames, so it is put back before the
  // stack pointer moves.
  WriteSehChain(point->sehChain);
  __builtin_longjmp(point->jump, 1);
}

void JumpToEvaluatorRestart() {
  EvaluatorRestartPoint* point = InnermostRestartPoint;
  if (!point) {
    std::fprintf(stderr, "runtime error %u without a restart point\n",
                 static_cast<unsigned>(LastRaisedError.number));
    std::fflush(stderr);
    ExitProcess(1000 + LastRaisedError.number);
  }
  LongJumpTo(point);
}

void SetRaiseOnEvaluatorHook(RaiseOnEvaluatorHook hook) {
  g_evaluatorHook = hook;
  // Ties the hook to the calling thread; raises on other threads skip it.
  g_evaluatorThread = GetCurrentThreadId();
}

const void* RaisingCodeAddress() { return g_raisingAddress; }

namespace {

[[noreturn]] void Raise(uint32_t number, uint32_t extra, const void* address) {
  LastRaisedError.number = number;
  LastRaisedError.extra = extra;
  g_raisingAddress = address;
  if (g_evaluatorHook && GetCurrentThreadId() == g_evaluatorThread) g_evaluatorHook();
  if (g_raiseHandler) g_raiseHandler(number, extra);
  g_raisingAddress = nullptr;
  // A handler that returns (it must not) still abandons the evaluation.
  JumpToEvaluatorRestart();
}

}  // namespace

// The return address is taken here because inside Raise it would name this function instead of the
// failing call.
void RaiseErrorExtra(uint32_t number, uint32_t extra) { Raise(number, extra, __builtin_return_address(0)); }

void RaiseError(uint32_t number) { Raise(number, 0, __builtin_return_address(0)); }

void EvaluatorFatalError(const char* text) {
  if (g_fatalHandler) g_fatalHandler(text);
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  ExitProcess(3);
}

}  // namespace vorka
