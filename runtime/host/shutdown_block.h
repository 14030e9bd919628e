// The main window's shutdown-block reason (built-in EZ): set or removed on
// the main thread, where the window lives.
#pragma once
#include <cstdint>

namespace vorka {

// The reason text EZ prepares: at most 127 UTF-16 characters and a zero.
constexpr uint32_t kShutdownReasonChars = 128;
extern wchar_t ShutdownReasonText[kShutdownReasonChars];
// 1 logoff allowed (from start-up), 0 refused, -1 refused with the reason.
extern volatile int32_t ShutdownState;

// Main thread: on creates the window's shutdown-block reason from
// ShutdownReasonText, off destroys it. Answers the platform's answer (1/0).
int32_t SetShutdownBlock(bool on, void* window);
// Evaluator thread: SetShutdownBlock through GUI request 19.
int32_t RequestShutdownBlock(bool on, void* window);

// The platform calls, replaceable by tests (the effect cannot be observed
// where the platform answers FALSE); null restores them.
struct ShutdownBlockCalls {
  int (__stdcall* create)(void* window, const wchar_t* reason);
  int (__stdcall* destroy)(void* window);
};
void SetShutdownBlockCalls(const ShutdownBlockCalls* calls);

}  // namespace vorka
