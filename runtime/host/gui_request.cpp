/*
 * Carries calls to the thread that owns the main window and brings back an integer result. The
 * request functions fill a local block for Submit, which runs it directly on that thread or else
 * stores it in g_block, wakes the thread and waits until pending drops to 0. g_block holds a
 * single request, so requesters must not overlap, and the events and window must be set first.
 */
#include "gui_request.h"

#include <windows.h>

namespace vorka {
namespace {

GuiRequestBlock g_block = {};
HANDLE g_request_event = nullptr;
HANDLE g_done_event = nullptr;
HWND g_main_window = nullptr;
volatile bool g_via_message = false;
// Set while the user works the item scroll bar (the system's scroll loop).
volatile bool g_via_scroll_loop = false;
// While this is 0, Submit uses the event even if one of the two message flags is set.
UINT g_request_message = 0;
GuiRequestHandler g_handlers[kGuiRequestKindCount] = {};
GuiDllCallRunner g_dll_runner = nullptr;

bool OnMainThread() {
  return g_main_window && GetWindowThreadProcessId(g_main_window, nullptr) == GetCurrentThreadId();
}

// DllCall and RunRoutine never look in g_handlers, so a handler registered for them is not called.
// A missing target or an unknown kind gives 0, which the requester cannot tell from a real result
// of 0.
int32_t RunBlock(GuiRequestBlock* block) {
  switch (static_cast<GuiRequestKind>(block->kind)) {
    case GuiRequestKind::DllCall:
      return g_dll_runner ? g_dll_runner(block->argument, block->value_start, block->value_end) : 0;
    case GuiRequestKind::RunRoutine:
      return block->routine ? block->routine(block->routine_argument) : 0;
    default:
      break;
  }
  GuiRequestHandler handler = block->kind < kGuiRequestKindCount ? g_handlers[block->kind] : nullptr;
  return handler ? handler(block) : 0;
}

// Taken by value: a request made on the main thread, say from inside a handler, runs on its own
// copy and leaves the one waiting in g_block alone.
int32_t Submit(GuiRequestBlock request) {
  if (OnMainThread()) return RunBlock(&request);
  request.pending = 1;
  request.result = 0;
  g_block = request;
  MemoryBarrier();
  // A modal loop of the system or of a plug-in dispatches posted messages but
  // never returns to the main loop that waits on the event.
  if ((g_via_message || g_via_scroll_loop) && g_request_message) PostMessageA(g_main_window, g_request_message, 0, 0);
  else SetEvent(g_request_event);
  // No time-out: the main thread always completes a request, and the error
  // recovery ends or replaces this thread when the request itself fails.
  while (g_block.pending) WaitForSingleObject(g_done_event, INFINITE);
  return g_block.result;
}

}  // namespace

void SetGuiRequestObjects(void* request_event, void* done_event, void* main_window) {
  g_request_event = request_event;
  g_done_event = done_event;
  g_main_window = static_cast<HWND>(main_window);
}

void SetGuiRequestViaMessage(bool via_message) { g_via_message = via_message; }

void SetGuiRequestViaScrollLoop(bool via_message) { g_via_scroll_loop = via_message; }

bool GuiRequestViaScrollLoop() { return g_via_scroll_loop; }

uint32_t RegisterGuiRequestMessage() {
  if (!g_request_message) g_request_message = RegisterWindowMessageA(kGuiRequestMessageName);
  return g_request_message;
}

uint32_t GuiRequestMessage() { return g_request_message; }

void* GuiRequestEventHandle() { return g_request_event; }

void SetGuiRequestHandler(GuiRequestKind kind, GuiRequestHandler handler) {
  auto index = static_cast<uint32_t>(kind);
  if (index < kGuiRequestKindCount) g_handlers[index] = handler;
}

void SetGuiDllCallRunner(GuiDllCallRunner runner) { g_dll_runner = runner; }

int32_t RequestGuiOperation(GuiRequestKind kind, uint32_t argument, const uint8_t* value_start,
                            const uint8_t* value_end) {
  GuiRequestBlock request = {};
  request.kind = static_cast<uint32_t>(kind);
  request.argument = argument;
  request.value_start = value_start;
  request.value_end = value_end;
  return Submit(request);
}

int32_t RequestGuiDllCall(uint32_t code, const uint8_t* value_start, const uint8_t* value_end) {
  return RequestGuiOperation(GuiRequestKind::DllCall, code, value_start, value_end);
}

int32_t RequestGuiIntoBlock(GuiRequestKind kind, void* block, const uint8_t* value_start, const uint8_t* value_end) {
  GuiRequestBlock request = {};
  request.kind = static_cast<uint32_t>(kind);
  request.value_start = value_start;
  request.value_end = value_end;
  // The handler finds the caller's block here; routine stays null, so this path does not suit
  // RunRoutine.
  request.routine_argument = block;
  return Submit(request);
}

int32_t RequestGuiRoutine(GuiRoutine routine, void* argument) {
  GuiRequestBlock request = {};
  request.kind = static_cast<uint32_t>(GuiRequestKind::RunRoutine);
  request.routine = routine;
  request.routine_argument = argument;
  return Submit(request);
}

void GuiRequestExecute() {
  if (!g_block.pending) return;
  // The result must be stored before pending drops, because the waiting thread may read it as soon
  // as it sees 0. The event comes last: a waiter woken while pending is still 1 would go back to
  // sleep.
  g_block.result = RunBlock(&g_block);
  g_block.pending = 0;
  MemoryBarrier();
  SetEvent(g_done_event);
}

bool HandleGuiRequestMessage(uint32_t message) {
  // Before registration the stored number is 0, which is also WM_NULL; the first test keeps that
  // message from passing as a request.
  if (!g_request_message || message != g_request_message) return false;
  GuiRequestExecute();
  return true;
}

// Clears the flag without setting the done event, so this alone does not wake a thread blocked in
// Submit.
void AbandonGuiRequest() { g_block.pending = 0; }

const GuiRequestBlock& CurrentGuiRequest() { return g_block; }

}  // namespace vorka
