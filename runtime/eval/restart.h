// The evaluator's restart point: where an abandoned evaluation lands.
//
// An error (RaiseError), a data-stack overflow seen by the fault handler, or a
// fault the host redirects, all end by jumping back to the innermost restart
// point with JumpToEvaluatorRestart(). The jump resets the processor stack and
// the thread's SEH chain to what they were when the point was armed; nothing
// between is unwound, no destructor runs.
//
// RULES FOR EVERY AUTHOR OF EVALUATOR AND BUILT-IN CODE
//  1. Grow the data stack (GrowDataStack) before handing any of its bytes to a
//     platform call: the system does not fault into our handler, it fails.
//  2. Every bulk write into the data stack checks its end against
//     base + reserve size and raises error 59 (ReserveDataStackBytes does it).
//  3. Every routine that reads code or values carries an end bound and raises
//     its own numbered error there; nothing scans "until the terminator".
//  4. No RAII-owned resources in frames that can reach RaiseError (no
//     std::string, std::vector, unique_ptr, lock guards): the frames are
//     abandoned, not unwound. Keep surviving state in plain globals that the
//     restart path resets; hold no lock across a raising call except SetLock
//     (counted) and EvaluatorLock (re-created by the recovery).
//  5. Slot, opcode and display-code numbers come from the generated tables.
//
// Arming a point (the function that arms it must stay active while it is armed;
// locals changed after arming must be volatile to be read after a jump):
//
//   vorka::EvaluatorRestartPoint point;
//   if (VORKA_ARM_RESTART_POINT(point) == 0) {
//     ... evaluate ...            // RaiseError lands in the else branch
//   } else {
//     ... read vorka::LastRaisedError ...
//   }
//   vorka::DisarmRestartPoint(&point);
#pragma once
#include <cstdint>

namespace vorka {

struct EvaluatorRestartPoint {
  void* jump[5];                 // __builtin_setjmp buffer
  void* sehChain;                // fs:[0] when armed
  EvaluatorRestartPoint* outer;  // the point that was innermost before
};

// The innermost armed point, or null.
extern EvaluatorRestartPoint* InnermostRestartPoint;

// Number and extra of the last RaiseError, kept for the handler and tests.
struct RaisedError {
  uint32_t number;
  uint32_t extra;
};
extern RaisedError LastRaisedError;

void LinkRestartPoint(EvaluatorRestartPoint* point);
// Unlinks the point (and every point armed inside it).
void DisarmRestartPoint(EvaluatorRestartPoint* point);

#define VORKA_ARM_RESTART_POINT(point) \
  (::vorka::LinkRestartPoint(&(point)), __builtin_setjmp((point).jump))

// Jumps to the innermost restart point; the point stays armed (an evaluator
// restart loop re-enters through it). Safe to call from a thread whose context
// a fault handler has redirected. With no point armed the process ends with
// exit code 1000 + LastRaisedError.number.
[[noreturn]] void JumpToEvaluatorRestart();

// A failure the runtime cannot continue from ("System cannot create data
// stack"). The host installs its fatal-error policy; by default the text goes
// to standard error and the process ends with exit code 3.
using FatalErrorHandler = void (*)(const char* text);
void SetFatalErrorHandler(FatalErrorHandler handler);
[[noreturn]] void EvaluatorFatalError(const char* text);

}  // namespace vorka
