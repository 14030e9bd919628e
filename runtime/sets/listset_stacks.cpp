#include "sets/listset_stacks.h"

#include "eval/raise.h"
#include "sets/evaluator_links.h"
#include "sets/exchange_set.h"
#include "sets/member_storage.h"

namespace vorka {

namespace {

constexpr uint32_t kSavedEntries = 20;
constexpr uint32_t kWildEntries = 30;

// Open and close put every member's cursor back where a fresh walk starts.
void ResetPositions(uint32_t set, int lower, bool checkDepth) {
  Set* s = FindSet(set);
  if (!s || s == kSetOutOfRange) RaiseError(38);
  for (uint32_t k = 0; k < s->slotCount; ++k) {
    SetMember* m = s->slots[k];
    if (!m) continue;
    if (checkDepth && m->openDepth) RaiseError(lower ? 29 : 30);
  }
  for (uint32_t k = 0; k < s->slotCount; ++k)
    if (SetMember* m = s->slots[k]) ResetMemberCursor(m, !checkDepth);
}

}  // namespace

OpenedListsetStack& ListsetStack(int lower) { return lower ? LowerListsetStack : UpperListsetStack; }

void OpenListset(int lower, int mode, uint32_t set) {
  OpenedListsetStack& st = ListsetStack(lower);
  if (st.savedCount >= kSavedEntries) RaiseError(31);
  st.saved[st.savedCount++] = st.currentListset;
  if (st.wildCount >= kWildEntries) RaiseError(85);
  st.wildMembers[st.wildCount++] = st.currentWildMember;
  st.currentListset = set;
  st.currentWildMember = kNoSet;
  if (lower) st.wildCursorMember = nullptr, st.wildCursorSlot = nullptr;
  // The stacks have changed already: a refused open leaves the refused number
  // current until the evaluator restarts.
  if (set == NamedMemberSet && set != kNoSet) RaiseError(42);
  if (set == SharedExchangeSet && set != kNoSet) {
    // Plug-ins read the busy mark under the evaluator lock.
    if (mode != kOpenKeepPositions) RaiseError(42);
    SetBusyFlag(true, set);
    return;
  }
  if (mode == kOpenKeepPositions) return;
  ResetPositions(set, lower, false);
}

void CloseListset(int lower, int mode) {
  OpenedListsetStack& st = ListsetStack(lower);
  if (st.savedCount == 0) RaiseError(35);
  uint32_t closed = st.currentListset;
  st.currentListset = st.saved[--st.savedCount];
  if (st.wildCount == 0) RaiseError(85);
  if (st.currentWildMember != kNoSet) {
    // Wild members pushed by ML/MU since the open sit above a -1 mark.
    for (;;) {
      if (st.wildCount == 0) RaiseError(85);
      if (st.wildMembers[--st.wildCount] == kNoSet) break;
    }
    if (st.wildCount == 0) RaiseError(85);
  }
  st.currentWildMember = st.wildMembers[--st.wildCount];
  if (!lower) st.wildCursorMember = nullptr, st.wildCursorSlot = nullptr;
  if (closed == SharedExchangeSet && closed != kNoSet) {
    if (mode != kCloseKeepPositions) RaiseError(42);
    if (SetExists(closed)) SetBusyFlag(false, closed);
    return;
  }
  if (mode == kCloseDelete) {
    // The working value may lie inside the set that goes.
    if (!WorkingValue.empty() && WorkingValue.start != DataStackTop) {
      ReserveDataStackBytes(DataStackTop, WorkingValue.length());
      MoveValue(DataStackTop);
    }
    DeleteSetChecked(closed);
    return;
  }
  if (mode == kCloseKeepPositions) return;
  ResetPositions(closed, lower, true);
}

void PushWildMember(int lower, uint32_t member) {
  OpenedListsetStack& st = ListsetStack(lower);
  if (st.wildCount >= kWildEntries) RaiseError(85);
  st.wildMembers[st.wildCount++] = st.currentWildMember;
  st.currentWildMember = member;
  st.wildCursorMember = nullptr;
  st.wildCursorSlot = nullptr;
}

void PopWildMember(int lower) {
  OpenedListsetStack& st = ListsetStack(lower);
  // An empty stack is refused before the -1 rule applies.
  if (st.wildCount == 0) RaiseError(85);
  if (st.currentWildMember == kNoSet) return;
  st.currentWildMember = st.wildMembers[--st.wildCount];
  st.wildCursorMember = nullptr;
  st.wildCursorSlot = nullptr;
}

namespace {

Byte* WriteSaved(Byte* out, const OpenedListsetStack& st) {
  if (st.savedCount <= 1) {
    *out++ = kNilByte;
    return out;
  }
  for (uint32_t i = st.savedCount; i-- > 1;) {
    *out++ = i + 1 == st.savedCount ? kListOpen : kListSeparator;
    out = EmitDecimalOnDataStack(out, st.saved[i]);
  }
  *out++ = kListClose;
  return out;
}

}  // namespace

Byte* WriteOpenedStacksList(Byte* out) {
  // 2 lists of at most 20 numbers of 10 digits and their bytes.
  ReserveDataStackBytes(out, 2 * 20 * 11 + 8);
  *out++ = kListOpen;
  out = WriteSaved(out, UpperListsetStack);
  *out++ = kListSeparator;
  out = WriteSaved(out, LowerListsetStack);
  *out++ = kListClose;
  return out;
}

}  // namespace vorka
