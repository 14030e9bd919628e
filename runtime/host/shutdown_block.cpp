/*
 * Sets or removes a window's shutdown-block reason through a replaceable pair of calls.
 * RequestShutdownBlock packs its arguments for RequestGuiRoutine, and RunBlockRequest unpacks them
 * into SetShutdownBlock. ShutdownReasonText must be filled before switching on.
 */
#include "shutdown_block.h"

#include <windows.h>

#include "gui_request.h"

namespace vorka {

wchar_t ShutdownReasonText[kShutdownReasonChars] = {};
volatile int32_t ShutdownState = 1;

namespace {

// user32 has both calls from Windows Vista on; they are looked up so that the
// runtime also starts where they are missing (then nothing is blocked).
int __stdcall PlatformCreate(void* window, const wchar_t* reason) {
  using Fn = BOOL(WINAPI*)(HWND, LPCWSTR);
  // Looked up once, on the first call; if the export is missing, f stays null and every call
  // answers 0.
  static Fn f = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), "ShutdownBlockReasonCreate")));
  return f && f(static_cast<HWND>(window), reason) ? 1 : 0;
}
int __stdcall PlatformDestroy(void* window) {
  using Fn = BOOL(WINAPI*)(HWND);
  static Fn f = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), "ShutdownBlockReasonDestroy")));
  return f && f(static_cast<HWND>(window)) ? 1 : 0;
}

const ShutdownBlockCalls kPlatform = {PlatformCreate, PlatformDestroy};
const ShutdownBlockCalls* g_calls = &kPlatform;

struct BlockRequest {
  bool on;
  void* window;
};

int32_t RunBlockRequest(void* argument) {
  auto* r = static_cast<BlockRequest*>(argument);
  return SetShutdownBlock(r->on, r->window);
}

}  // namespace

void SetShutdownBlockCalls(const ShutdownBlockCalls* calls) { g_calls = calls ? calls : &kPlatform; }

int32_t SetShutdownBlock(bool on, void* window) {
  if (on) {
    // Ends the text even when the buffer was filled to its last element, so create cannot read
    // past it.
    ShutdownReasonText[kShutdownReasonChars - 1] = 0;
    return g_calls->create(window, ShutdownReasonText);
  }
  return g_calls->destroy(window);
}

int32_t RequestShutdownBlock(bool on, void* window) {
  // r lives in this frame, so RunBlockRequest must be done with it before RequestGuiRoutine
  // returns.
  BlockRequest r = {on, window};
  return RequestGuiRoutine(RunBlockRequest, &r);
}

}  // namespace vorka
