// The one way runtime code reports a failure.
//
// RaiseError never returns. It is called from deep inside the evaluator, from
// built-ins, from fault handlers (with the faulting thread's context
// redirected) and from the main thread. MinGW's i686 C++ exceptions cannot
// unwind through Win32 callbacks, plug-in frames or a redirected fault
// context, so an error abandons the evaluator's frames by jumping back to the
// evaluator's restart point (see EvaluatorRestartPoint in restart.h).
//
// RULE FOR EVALUATOR AUTHORS: evaluator code must be safe to abandon at any
// instruction. Keep no RAII-owned resource (std::string, std::vector, unique_ptr,
// lock guards) in a frame that can reach RaiseError; hold no lock across a
// call that can raise except SetLock (counted, recovered on restart) and
// EvaluatorLock (re-created by the recovery). All evaluator state that must
// survive lives in plain globals that the restart path resets.
#pragma once
#include <cstdint>

namespace vorka {

// Both raisers stay out of line: each records its own return address, so that
// every raising call reports its own code offset.
[[noreturn]] __attribute__((noinline)) void RaiseError(uint32_t number);
// `extra` is the requested size for errors 71/72, the extra of error 67 or the
// exception code of a fault.
[[noreturn]] __attribute__((noinline)) void RaiseErrorExtra(uint32_t number, uint32_t extra);

// The address of the raising call of the error being raised (null outside a
// raise): the handler reports it as the error's code offset.
const void* RaisingCodeAddress();

// Run first by every raise on the evaluator thread, before the handler, while
// the evaluator's position still names the failing statement. The evaluator
// installs it at its start, on its own thread.
using RaiseOnEvaluatorHook = void (*)();
void SetRaiseOnEvaluatorHook(RaiseOnEvaluatorHook hook);

// The host installs its error policy here (reports, error modes, recovery).
// The handler must not return; when no handler is installed, RaiseError jumps
// to the innermost restart point, and with none it ends the process with a
// non-zero exit code.
using RaiseErrorHandler = void (*)(uint32_t number, uint32_t extra);
void SetRaiseErrorHandler(RaiseErrorHandler handler);

}  // namespace vorka
