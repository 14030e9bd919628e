// The pointer and input built-ins on the evaluator thread: the path, value
// and offsets of the last selection event through GUI request kind 1, the
// repeat count of the held button, the cancel area's activity, the mouse
// option, the purge of queued keys and the paste-splitting switch.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dispatch/dispatch.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "event_queue.h"
#include "gui_request.h"
#include "edit_controls.h"
#include "eval/raise.h"
#include "eval/value.h"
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

// BK: the empty value turns paste splitting off, an atom on; nil answers
// {s|n}, s nil while on and empty while off, n the separators pending.
void FunBK(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) {
    SetPasteSplitting(false);
    return;
  }
  if (*v.start == kListOpen) RaiseError(4);
  if (*v.start > kListOpen) {
    SetPasteSplitting(true);
    return;
  }
  char n[12];
  int len = snprintf(n, sizeof n, "%u", PendingPasteSeparators());
  std::string a = "\x01";
  if (PasteSplitting()) a += '\0';
  a += '\x03';
  a.append(n, static_cast<size_t>(len));
  a += '\x02';
  Answer(a.data(), static_cast<uint32_t>(a.size()));
}

}  // namespace

void InstallPointerBuiltins() {
  RegisterBuiltin('B', 'K', FunBK);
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
