// How the evaluator thread has the main (GUI) thread act for it: one request
// at a time is stored in the GuiRequestBlock, the main thread is woken through
// the GUI-request event (or, while a modal loop runs, the registered message
// "VORKA.WMDOMEINUI" posted to the main window), runs it with
// GuiRequestExecute and sets the done event; the evaluator waits for that
// without time-out.
#pragma once
#include <cstdint>

namespace vorka {

enum class GuiRequestKind : uint32_t {
  InvalidateRegion = 0,
  Query = 1,
  EventValue = 2,
  QueryDisplayCode = 3,
  RenderToBitmap = 4,
  DllCall = 5,
  MainDisplay = 6,
  ModalWindow = 7,
  RenderSize = 8,
  LayoutWindows = 9,
  WindowState = 10,
  ScreenMetrics = 11,
  RegionGeometry = 12,
  TemplateMenu = 13,
  PlaceControls = 14,
  ReplayTypeAhead = 15,
  Print = 16,
  RunDisplayCodes = 17,
  Unsupported = 18,
  RunRoutine = 19,
};
constexpr uint32_t kGuiRequestKindCount = 20;

struct GuiRequestBlock {
  uint32_t kind;           // GuiRequestKind
  uint32_t argument;       // sub-operation, letter or code
  const uint8_t* value_start;
  const uint8_t* value_end;
  int32_t (*routine)(void*);  // kind 19
  void* routine_argument;  // kind 19: the routine's argument; kind 17: the caller's block
  int32_t result;
  volatile int32_t pending;  // 1 from the store until the main thread is done
};

// The objects the requests travel through (created by the main loop): the
// GUI-request event, the done event (the evaluator's acknowledgement event)
// and the main window that receives the request message.
void SetGuiRequestObjects(void* request_event, void* done_event, void* main_window);
// Posted to the main window instead of the event while set (modal loops).
void SetGuiRequestViaMessage(bool via_message);
// The same for the item scroll bar's scroll loop (a flag of its own, so the
// plug-in service that sets and clears the first one leaves it alone).
void SetGuiRequestViaScrollLoop(bool via_message);
bool GuiRequestViaScrollLoop();
constexpr char kGuiRequestMessageName[] = "VORKA.WMDOMEINUI";
// Registers the request message once; 0 when the system refuses.
uint32_t RegisterGuiRequestMessage();
uint32_t GuiRequestMessage();
// The GUI-request event, for the loops of the main thread that serve
// requests besides the main loop.
void* GuiRequestEventHandle();

// Runs on the main thread; answers the request's result.
using GuiRequestHandler = int32_t (*)(GuiRequestBlock* block);
void SetGuiRequestHandler(GuiRequestKind kind, GuiRequestHandler handler);
// The plug-in call on the GUI thread (code, value start, value end).
using GuiDllCallRunner = int32_t (*)(uint32_t code, const uint8_t* start, const uint8_t* end);
void SetGuiDllCallRunner(GuiDllCallRunner runner);

// The evaluator side. On the main thread itself the request runs at once.
int32_t RequestGuiOperation(GuiRequestKind kind, uint32_t argument, const uint8_t* value_start,
                            const uint8_t* value_end);
// code = slot * 256 + function (0-25 commands A-Z, 26 Initialize, 27 Cleanup);
// answers the result length of the plug-in call.
int32_t RequestGuiDllCall(uint32_t code, const uint8_t* value_start, const uint8_t* value_end);
// Kinds that fill a caller's block on the main thread (kind 17: the
// attributes of a text's display tokens): the block travels beside the
// value, never through the 32-bit argument.
int32_t RequestGuiIntoBlock(GuiRequestKind kind, void* block, const uint8_t* value_start, const uint8_t* value_end);
// Kind 19: runs routine(argument) on the main thread.
using GuiRoutine = int32_t (*)(void* argument);
int32_t RequestGuiRoutine(GuiRoutine routine, void* argument);

// The main side: runs the pending request, stores the result and sets the
// done event. Does nothing when none is pending.
void GuiRequestExecute();
// For the main window procedure: true when `message` was the request message
// (the request has then been run).
bool HandleGuiRequestMessage(uint32_t message);
// The error recovery forgets a request whose requester is gone.
void AbandonGuiRequest();
// On the main thread, before an error or a fault is handled there: replies
// to a message another thread sent and ends a running menu.
void SettleGuiThreadForError();
const GuiRequestBlock& CurrentGuiRequest();

}  // namespace vorka
