// The selection built-ins on the evaluator thread: the path, value and
// offsets of the last selection event through GUI request kind 1, the
// repeat count of the held button, the cancel area's activity, the mouse
// option and the purge of queued keys.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dispatch/dispatch.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "event_queue.h"
#include "gui_request.h"
#include "pointer_input.h"

namespace vorka {

const std::string& PointerQueryAnswer();
uint32_t PointerRepeatCount();
bool CancelAreaActivity();
void SetMouseOption(int32_t v);

namespace {

void Answer(const void* bytes, uint32_t n) {
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, n);
  if (n) std::memcpy(out, bytes, n);
  WorkingValue = {out, out + n};
}

void AskLetter(char letter) {
  RequestGuiOperation(GuiRequestKind::Query, static_cast<uint32_t>(letter), WorkingValue.start, WorkingValue.end);
  // The main thread's answer stays put until the next query, which only
  // this thread asks.
  const std::string& a = PointerQueryAnswer();
  Answer(a.data(), static_cast<uint32_t>(a.size()));
}

void FunGK(uint32_t) { AskLetter('G'); }
void FunHK(uint32_t) { AskLetter('H'); }
void FunOK(uint32_t) { AskLetter('O'); }
void FunPK(uint32_t) { AskLetter('P'); }

void FunNK(uint32_t) {
  char t[12];
  int n = snprintf(t, sizeof t, "%u", PointerRepeatCount());
  Answer(t, static_cast<uint32_t>(n));
}

void FunKK(uint32_t) {
  static const Byte kTrue = 0x7F;
  Answer(&kTrue, CancelAreaActivity() ? 1 : 0);
}

void FunFK(uint32_t) { SetMouseOption(WorkingValue.empty() ? 0 : 1); }

void FunAK(uint32_t) {
  PurgeEventQueue();
  WorkingValue = {DataStackTop, DataStackTop};
}

}  // namespace

void InstallPointerBuiltins() {
  RegisterBuiltin('G', 'K', FunGK);
  RegisterBuiltin('H', 'K', FunHK);
  RegisterBuiltin('O', 'K', FunOK);
  RegisterBuiltin('P', 'K', FunPK);
  RegisterBuiltin('N', 'K', FunNK);
  RegisterBuiltin('K', 'K', FunKK);
  RegisterBuiltin('F', 'K', FunFK);
  RegisterBuiltin('A', 'K', FunAK);
}

}  // namespace vorka
