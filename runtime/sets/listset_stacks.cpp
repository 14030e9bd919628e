/*
 * Records which listsets are open on the upper and the lower side, and undoes each open on close.
 * OpenListset saves the side's current listset and wild member and makes the new set current;
 * CloseListset takes both back in reverse order. An optional text trace per side gains an entry on
 * an open and loses its last one on a close. OpenedStacksList renders the saved numbers and traces
 * as a list, and SnapshotOpenedStacks keeps that text together with the two current numbers for
 * queries after an error.
 */
#include "sets/listset_stacks.h"

#include <cstring>

#include "eval/raise.h"
#include "sets/code_position.h"
#include "sets/evaluator_links.h"
#include "sets/exchange_set.h"
#include "sets/member_storage.h"

namespace vorka {

namespace {

constexpr uint32_t kSavedEntries = 20;
// Every open takes one entry here as well, so 20 nested opens leave 10 entries for PushWildMember
// before error 85.
constexpr uint32_t kWildEntries = 30;

// The traces live outside set storage: they outlive a restart of the set heap
// only until ResetOpenedListsetStacks, which frees them.
// Reached through functions: the stacks are reset while statics are still
// being constructed.
std::string* Traces() {
  // A single nil byte means the trace is on with no open recorded; a started trace is never an
  // empty string.
  static std::string traces[2];  // [upper, lower]; empty: off
  return traces;
}

// Kept across the restart that follows an error.
std::string& Snapshot() {
  static std::string snapshot;  // OpenedStacksList(0) at the last error, empty when none
  return snapshot;
}
uint32_t g_snapshotCurrent[2] = {kNoSet, kNoSet};

// With set 5, {{3|x}} becomes {{3|x}|{5|y}}: the closing is dropped, a separator and the entry are
// added, and the list is closed again.
void AppendTraceEntry(int lower, uint32_t set) {
  std::string& t = Traces()[lower ? 1 : 0];
  if (t.empty()) return;
  std::string entry(1, static_cast<char>(kListOpen));
  std::string number;
  // Digits come out lowest first and go in at the front; the break follows the insert, so set 0
  // still gives one digit.
  for (uint32_t n = set;; n /= 10) {
    number.insert(number.begin(), static_cast<char>('0' + n % 10));
    if (n < 10) break;
  }
  entry += number;
  entry += static_cast<char>(kListSeparator);
  CodePositionOf(ValueRange{nullptr, nullptr}, &entry);
  entry += static_cast<char>(kListClose);
  if (t.size() == 1 && t[0] == static_cast<char>(kNilByte)) {
    t.assign(1, static_cast<char>(kListOpen));
  } else {
    t.pop_back();  // the closing
    t += static_cast<char>(kListSeparator);
  }
  t += entry;
  t += static_cast<char>(kListClose);
}

// Cuts the list at its last separator outside any entry, so {{3|x}|{5|y}} becomes {{3|x}}. With
// one entry left there is no such separator and the trace returns to nil. This relies on closes
// coming in the reverse order of opens.
void RemoveTraceEntry(int lower) {
  std::string& t = Traces()[lower ? 1 : 0];
  // True for a trace that is off and for nil, so closing a set opened before the trace began
  // changes nothing.
  if (t.size() < 2 || t[0] != static_cast<char>(kListOpen)) return;
  // The last separator at the top level of the trace list.
  size_t last = std::string::npos;
  uint32_t depth = 0;
  // The outer opening and closing are left out of the walk, so depth 0 means between entries and
  // the separator inside an entry is passed over.
  for (size_t i = 1; i + 1 < t.size(); ++i) {
    Byte b = static_cast<Byte>(t[i]);
    if (b == kListOpen) ++depth;
    else if (b == kListClose && depth) --depth;
    else if (b == kListSeparator && depth == 0) last = i;
  }
  if (last == std::string::npos) {
    t.assign(1, static_cast<char>(kNilByte));
    return;
  }
  t.resize(last);
  t += static_cast<char>(kListClose);
}

// Open and close put every member's cursor back where a fresh walk starts.
void ResetPositions(uint32_t set, int lower, bool checkDepth) {
  Set* s = FindSet(set);
  if (!s || s == kSetOutOfRange) RaiseError(38);
  for (uint32_t k = 0; k < s->slotCount; ++k) {
    SetMember* m = s->slots[k];
    if (!m) continue;
    if (checkDepth && m->openDepth) RaiseError(lower ? 29 : 30);
  }
  // A separate pass, so a refusal with 29 or 30 comes before any cursor has moved. Open also
  // clears openDepth; close need not, as the first pass found it zero everywhere.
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
  // kNoSet is what the first PushWildMember after this open will save, and that mark is where
  // CloseListset stops unwinding.
  st.currentWildMember = kNoSet;
  if (lower) st.wildCursorMember = nullptr, st.wildCursorSlot = nullptr;
  // The stacks have changed already: a refused open leaves the refused number
  // current until the evaluator restarts.
  if (set == NamedMemberSet && set != kNoSet) RaiseError(42);
  if (set == SharedExchangeSet && set != kNoSet) {
    // Plug-ins read the busy mark under the evaluator lock.
    if (mode != kOpenKeepPositions) RaiseError(42);
    SetBusyFlag(true, set);
    // Added only after SetBusyFlag has accepted the set, so a refused open leaves no trace entry.
    AppendTraceEntry(lower, set);
    return;
  }
  if (mode != kOpenKeepPositions) ResetPositions(set, lower, false);
  AppendTraceEntry(lower, set);
}

void CloseListset(int lower, int mode) {
  OpenedListsetStack& st = ListsetStack(lower);
  if (st.savedCount == 0) RaiseError(35);
  uint32_t closed = st.currentListset;
  st.currentListset = st.saved[--st.savedCount];
  if (st.wildCount == 0) RaiseError(85);
  // Example: wild member 2 is current, a set is opened, then 5 and 7 are pushed. The stack holds
  // 2, -1, 5 and 7 is current. The loop drops 5 and the mark, and the pop after it makes 2 current
  // again. With no push since the open, the current value is still kNoSet and the loop must be
  // skipped, or it would eat entries of outer opens.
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
    // SetBusyFlag raises 38 for a missing set, so the existence test lets a set that is already
    // gone be closed.
    if (SetExists(closed)) SetBusyFlag(false, closed);
    RemoveTraceEntry(lower);
    return;
  }
  if (mode == kCloseDelete) {
    // The working value may lie inside the set that goes.
    if (!WorkingValue.empty() && WorkingValue.start != DataStackTop) {
      // The value is brought to the top of the data stack before its storage is deleted; one that
      // starts there already needs no move.
      ReserveDataStackBytes(DataStackTop, WorkingValue.length());
      MoveValue(DataStackTop);
    }
    DeleteSetChecked(closed);
  } else if (mode != kCloseKeepPositions) {
    ResetPositions(closed, lower, true);
  }
  RemoveTraceEntry(lower);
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
  // kNoSet means nothing was pushed since the open; the top entry then belongs to OpenListset and
  // must stay for CloseListset.
  if (st.currentWildMember == kNoSet) return;
  st.currentWildMember = st.wildMembers[--st.wildCount];
  st.wildCursorMember = nullptr;
  st.wildCursorSlot = nullptr;
}

namespace {

// Entry 0, the value from before the first open, is left out. Saved values -1, 4, 9 give {9|4}:
// the newest entry writes the opening, the others a separator.
void AppendSaved(std::string* out, const OpenedListsetStack& st) {
  if (st.savedCount <= 1) {
    out->push_back(static_cast<char>(kNilByte));
    return;
  }
  char digits[12];
  for (uint32_t i = st.savedCount; i-- > 1;) {
    out->push_back(static_cast<char>(i + 1 == st.savedCount ? kListOpen : kListSeparator));
    int len = 0;
    uint32_t n = st.saved[i];
    do {
      digits[len++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n);
    while (len) out->push_back(digits[--len]);
  }
  out->push_back(static_cast<char>(kListClose));
}

void AppendTrace(std::string* out, int lower) {
  const std::string& t = Traces()[lower];
  if (t.empty()) out->push_back(static_cast<char>(kNilByte));
  else *out += t;
}

}  // namespace

// With nothing saved and mode 1 the result is a list of two nils; mode 0 makes it four elements,
// whatever the state of the traces.
std::string OpenedStacksList(int mode) {
  std::string out(1, static_cast<char>(kListOpen));
  AppendSaved(&out, UpperListsetStack);
  out.push_back(static_cast<char>(kListSeparator));
  AppendSaved(&out, LowerListsetStack);
  if (mode == 0) {
    out.push_back(static_cast<char>(kListSeparator));
    AppendTrace(&out, 0);
    out.push_back(static_cast<char>(kListSeparator));
    AppendTrace(&out, 1);
  }
  out.push_back(static_cast<char>(kListClose));
  return out;
}

Byte* WriteOpenedStacksList(Byte* out) {
  std::string list = OpenedStacksList(1);
  ReserveDataStackBytes(out, static_cast<uint32_t>(list.size()));
  std::memcpy(out, list.data(), list.size());
  return out + list.size();
}

void ListsetTraceControl(Byte letter) {
  switch (letter) {
    case 'U':
      // Starting a trace that is already running throws its entries away and begins again from
      // nil.
      Traces()[0].assign(1, static_cast<char>(kNilByte));
      return;
    case 'L':
      Traces()[1].assign(1, static_cast<char>(kNilByte));
      return;
    case 'u':
      // Swapping with a temporary gives the buffer up, where clear() could keep its capacity.
      std::string().swap(Traces()[0]);
      return;
    case 'l':
      std::string().swap(Traces()[1]);
      return;
    default:
      RaiseError(4);
  }
}

const std::string& ListsetTrace(int lower) { return Traces()[lower ? 1 : 0]; }

void ResetListsetTraces() {
  std::string().swap(Traces()[0]);
  std::string().swap(Traces()[1]);
}

// The current numbers are stored separately because OpenedStacksList shows only saved ones.
void SnapshotOpenedStacks() {
  g_snapshotCurrent[0] = UpperListsetStack.currentListset;
  g_snapshotCurrent[1] = LowerListsetStack.currentListset;
  Snapshot() = OpenedStacksList(0);
}

const std::string& OpenedStacksSnapshot() { return Snapshot(); }

// Upper 12 with no lower listset gives {12|}; the separator is written even when an element is
// empty.
std::string CurrentListsetsAtError() {
  std::string out(1, static_cast<char>(kListOpen));
  for (int i = 0; i < 2; ++i) {
    if (i) out.push_back(static_cast<char>(kListSeparator));
    uint32_t n = g_snapshotCurrent[i];
    if (n == kNoSet) continue;
    std::string digits;
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + n % 10));
      n /= 10;
    } while (n);
    out += digits;
  }
  out.push_back(static_cast<char>(kListClose));
  return out;
}

}  // namespace vorka
