/*
 * Keeps the table that maps set numbers to Set headers, and creates, looks up, checks and deletes
 * sets through it. Numbers are indexes into one growable pointer array, and a null entry marks a
 * number free for reuse. Table lookups and changes run under a counted lock, which error recovery
 * can unwind. Deletion first detaches whatever may still point into a set, then frees its members
 * and header. The global set numbers, the listset stacks and the current listmember cursor live
 * here too, and are reset when all storage is destroyed.
 */
#include <cstring>

#include "eval/raise.h"
#include "host/memory.h"
#include "sets/codeset_io.h"
#include "sets/evaluator_links.h"
#include "sets/set_registry.h"

namespace vorka {

uint32_t UpperVariableSet = kNoSet;
uint32_t LowerVariableSet = kNoSet;
uint32_t WindowWorkSet = kNoSet;
uint32_t NamedMemberSet = kNoSet;
uint32_t SharedExchangeSet = kNoSet;

OpenedListsetStack UpperListsetStack;
OpenedListsetStack LowerListsetStack;
ListmemberCursor CurrentListmember;

namespace {

ReserveBuffer g_registry = {nullptr, 0, 0};  // Set* entries; used = 4 * count

Lock g_setLock;
bool g_setLockReady = false;
volatile uint32_t g_setLockCount = 0;

Set** Entries() { return static_cast<Set**>(g_registry.block); }
uint32_t Count() { return g_registry.used / sizeof(Set*); }

void ResetStack(OpenedListsetStack* s) {
  std::memset(s, 0, sizeof *s);
  // Set numbers start at 0, so a zeroed field would name set 0; the explicit kNoSet means no set
  // is current.
  s->currentListset = kNoSet;
  s->currentWildMember = kNoSet;
}

bool IsStackSaved(const OpenedListsetStack& s, uint32_t set) {
  for (uint32_t i = 0; i < s.savedCount && i < 20; ++i)
    if (s.saved[i] == set) return true;
  return false;
}

// The lowest free number, appending one entry when none is free.
uint32_t TakeFreeNumber() {
  // The caller holds the set lock and must fill the entry before leaving it, since a null entry
  // would be handed out again. With entries {A, null, B} the answer is 1; with three filled
  // entries the table grows and the answer is 3.
  uint32_t count = Count();
  for (uint32_t i = 0; i < count; ++i)
    if (!Entries()[i]) return i;
  uint32_t need = (count + 1) * sizeof(Set*);
  if (ReserveBufferSpace(&g_registry, need, 0) < need) RaiseErrorExtra(72, need);
  Entries()[count] = nullptr;
  g_registry.used = (count + 1) * sizeof(Set*);
  return count;
}

// Storage that a working value might still point into.
void KeepWorkingValueOut(Set* s) {
  // Must run before anything in the set is freed: it checks the image range and the storage of
  // each member, and has the working value moved out of those ranges.
  if (!WorkingValue.start || WorkingValue.empty()) return;
  if (s->flags & kSetImageBacked) {
    const Byte* start;
    uint32_t size;
    if (SetImageRange(s->imageIndex, &start, &size)) MoveWorkingValueOutOf(start, start + size);
  }
  for (uint32_t m = 0; m < s->slotCount; ++m) {
    SetMember* p = s->slots[m];
    if (!p) continue;
    if (p->kind == 'a') {
      auto* a = reinterpret_cast<AtomicMember*>(p);
      if (a->data) MoveWorkingValueOutOf(a->data, a->data + a->capacity);
    } else if (p->kind == 'r' && !(p->flags & kMemberShared)) {
      auto* r = reinterpret_cast<RecordMember*>(p);
      for (uint32_t i = 0; i < r->recordCount; ++i) {
        Byte* rec = r->records[i];
        // A record is a 4-byte length followed by its bytes, so a length of 10 covers 14 bytes.
        MoveWorkingValueOutOf(rec, rec + 4 + *reinterpret_cast<uint32_t*>(rec));
      }
    } else if (p->data) {
      // The capacity can be smaller than the length, so the larger one bounds the range: capacity
      // 0 with length 12 still covers 12 bytes.
      MoveWorkingValueOutOf(p->data, p->data + (p->capacity > p->length ? p->capacity : p->length));
    }
  }
}

}  // namespace

void ResetListsetTraces();

void ResetOpenedListsetStacks() {
  ResetStack(&UpperListsetStack);
  ResetStack(&LowerListsetStack);
  CurrentListmember = {};
  ResetListsetTraces();
}

void ClearWildMemberCursors() {
  UpperListsetStack.wildCursorMember = nullptr;
  UpperListsetStack.wildCursorSlot = nullptr;
  LowerListsetStack.wildCursorMember = nullptr;
  LowerListsetStack.wildCursorSlot = nullptr;
}

// The stacks start empty even before the evaluator resets them.
static const bool g_stacksReset = (ResetOpenedListsetStacks(), true);

// ---- SetLock ----

static void EnsureSetLock() {
  if (g_setLockReady) return;
  InitializeLock(&g_setLock);
  g_setLockReady = true;
}

void EnterSetLock() {
  EnsureSetLock();
  EnterLock(&g_setLock);
  // Raised only once the lock is held, so the count tells RecoverSetLock how many levels were
  // entered.
  g_setLockCount = g_setLockCount + 1;
}

void LeaveSetLock() {
  if (g_setLockCount > 0) {
    g_setLockCount = g_setLockCount - 1;
    LeaveLock(&g_setLock);
  }
}

// An error raised between EnterSetLock and LeaveSetLock, such as 38 in GetSet, skips the leave.
// This gives those levels back: at a count of 2 it leaves three times, twice for the count and
// once for its own try.
void RecoverSetLock() {
  EnsureSetLock();
  if (!TryEnterLock(&g_setLock)) return;  // held by another thread: not ours to free
  while (g_setLockCount > 0) {
    g_setLockCount = g_setLockCount - 1;
    LeaveLock(&g_setLock);
  }
  LeaveLock(&g_setLock);
}

// Drops the old lock whatever its count, so no thread may be inside it or waiting for it.
void RecreateSetLock() {
  if (g_setLockReady) DeleteLock(&g_setLock);
  g_setLockCount = 0;
  InitializeLock(&g_setLock);
  g_setLockReady = true;
}

uint32_t SetLockDepth() { return g_setLockCount; }

// ---- Registry ----

uint32_t SetRegistryCount() { return Count(); }

// Called with false before the named member set is looked up or deleted, and with true when all
// set storage is destroyed; in each case before the lock is taken.
void (*NamedMemberSetHook)(bool discard) = nullptr;

// Raises 38 beyond the table but returns null for a freed number. The lock covers the lookup only,
// so the returned header is not protected from a later DeleteSet.
Set* GetSet(uint32_t set) {
  if (set == NamedMemberSet && NamedMemberSetHook) NamedMemberSetHook(false);
  EnterSetLock();
  if (set >= Count()) RaiseError(38);
  Set* s = Entries()[set];
  LeaveSetLock();
  return s;
}

Set* FindSet(uint32_t set) {
  if (set == NamedMemberSet && NamedMemberSetHook) NamedMemberSetHook(false);
  EnterSetLock();
  // Two different failures: with 5 entries, number 5 gives kSetOutOfRange, while a freed number
  // below 5 gives null. Callers must test for both before using the pointer.
  Set* s = set < Count() ? Entries()[set] : kSetOutOfRange;
  LeaveSetLock();
  return s;
}

bool SetExists(uint32_t set) {
  Set* s = FindSet(set);
  return s && s != kSetOutOfRange;
}

void StoreSetPointer(uint32_t set, Set* header) {
  EnterSetLock();
  if (set >= Count()) RaiseError(38);
  // The previous header is not freed here, and storing null makes the number free again.
  Entries()[set] = header;
  LeaveSetLock();
}

Set* CreateSetHeader(uint8_t kind, uint32_t* number) {
  EnsureRuntimeHeap();
  EnterSetLock();
  // The entry stays null until the header is ready, so an allocation error leaves the number free.
  uint32_t n = TakeFreeNumber();
  uint32_t size = kSetFixedSize + kInitialSetSlots * sizeof(SetMember*);
  uint32_t real = 0;
  auto* s = static_cast<Set*>(RuntimeHeapAllocOrReclaim(size, &real));  // error 71 with the size
  // Clears the size actually granted, which may exceed the request, so spare slot space starts out
  // null as well.
  std::memset(s, 0, real);
  s->kind = kind;
  s->allocatedBytes = real;
  s->slotCount = 0;
  s->usedBytes = kSetFixedSize;
  Entries()[n] = s;
  LeaveSetLock();
  if (number) *number = n;
  return s;
}

uint32_t CreateSet(uint8_t kind) {
  uint32_t n = 0;
  CreateSetHeader(kind, &n);
  return n;
}

uint32_t RegisterSet(Set* header) {
  EnterSetLock();
  uint32_t n = TakeFreeNumber();
  Entries()[n] = header;
  LeaveSetLock();
  return n;
}

// Makes no in-use checks; those belong to DeleteSetChecked. The header itself goes back to the
// runtime heap, so one passed to RegisterSet must come from there.
void DeleteSet(uint32_t set) {
  if (set == NamedMemberSet && NamedMemberSetHook) NamedMemberSetHook(false);
  EnterSetLock();
  if (set >= Count() || !Entries()[set]) RaiseError(38);
  Set* s = Entries()[set];
  // Cleared first, so the proxy scan below no longer visits the set being deleted.
  Entries()[set] = nullptr;
  KeepWorkingValueOut(s);
  if (s->flags & kSetProxyTarget) ReleaseProxyResolutions(set, kNoMemberNumber);
  if (s->flags & kSetImageBacked) ReleaseSetImage(s->imageIndex);
  if (s->memberNameIndex && s->memberNameIndex != kNoMemberNames) RuntimeHeapFree(s->memberNameIndex);
  s->memberNameIndex = nullptr;
  for (uint32_t m = 0; m < s->slotCount; ++m) {
    if (s->slots[m]) FreeMemberBlock(s->slots[m]);
    s->slots[m] = nullptr;
  }
  // The cursor's slot points into this header's slot array, so it would dangle once the header is
  // freed.
  if (CurrentListmember.member && CurrentListmember.slot >= s->slots &&
      CurrentListmember.slot < s->slots + s->slotCount)
    CurrentListmember = {};
  RuntimeHeapFree(s);
  LeaveSetLock();
}

// Clears only the resolved flag; proxySet and proxyMember keep their values. kNoMemberNumber
// matches every member of the set, while member 3 affects only proxies to member 3.
void ReleaseProxyResolutions(uint32_t set, uint32_t member) {
  uint32_t count = Count();
  for (uint32_t i = 0; i < count; ++i) {
    Set* s = Entries()[i];
    if (!s || !(s->flags & kSetHoldsProxies)) continue;
    for (uint32_t m = 0; m < s->slotCount; ++m) {
      SetMember* p = s->slots[m];
      if (p && p->kind == 'X' && (p->flags & kMemberResolved) && p->proxySet == set &&
          (member == kNoMemberNumber || p->proxyMember == member))
        p->flags &= static_cast<uint8_t>(~kMemberResolved);
    }
  }
}

// Returns only when the set is free of the uses tested. Mode 1 also refuses a set that is a
// current listset; saved listsets are refused in every mode.
void CheckSetNotInUse(uint32_t set, int mode) {
  if (mode == 1 && (set == UpperListsetStack.currentListset || set == LowerListsetStack.currentListset))
    RaiseError(43);
  if (set == CurrentCodeset || set == UpperVariableSet || set == LowerVariableSet || set == WindowWorkSet ||
      set == NamedMemberSet)
    RaiseError(42);
  if (IsStackSaved(UpperListsetStack, set) || IsStackSaved(LowerListsetStack, set)) RaiseError(43);
  // A set whose code runs further up the call stack (entered through XS or
  // a toolset call) would leave the evaluator resuming in freed code.
  const uint32_t* calls = static_cast<const uint32_t*>(CodeMemberCallStack.block);
  // Entries are pairs of 32-bit words with the set number first. With 16 bytes used there are four
  // words, and words 0 and 2 are compared.
  for (uint32_t i = 0; calls && i + 1 < CodeMemberCallStack.used / 4; i += 2)
    if (calls[i] == set) RaiseError(42);
}

void DeleteSetChecked(uint32_t set) {
  CheckSetNotInUse(set, 1);
  if (set == SharedExchangeSet) RaiseError(42);
  DeleteSet(set);
}

void DeleteLoadedSet(uint32_t set, bool convert) {
  if (convert) {
    Set* s = FindSet(set);
    if (s && s != kSetOutOfRange) {
      // Relabelled before deletion because DeleteSet would otherwise treat an 'r' member as a
      // RecordMember and walk its record pointers.
      for (uint32_t m = 0; m < s->slotCount; ++m)
        if (s->slots[m] && s->slots[m]->kind == 'r') s->slots[m]->kind = 'L';
    }
  }
  DeleteSet(set);
}

SetMember* GetSetMember(uint32_t set, uint32_t member) {
  Set* s = FindSet(set);
  if (!s || s == kSetOutOfRange || member >= s->slotCount) return nullptr;
  return s->slots[member];
}

// On success this also moves CurrentListmember to the member found; on failure both the cursor and
// out are left untouched.
bool FindCodeMember(uint32_t set, uint32_t member, CodeMemberRef* out) {
  Set* s = FindSet(set);
  if (!s || s == kSetOutOfRange || member >= s->slotCount) return false;
  SetMember* m = s->slots[member];
  if (!m) return false;
  CurrentListmember.slot = &s->slots[member];
  CurrentListmember.member = m;
  CurrentListmember.position = m->kind == 'a' ? nullptr : m->position;
  out->kind = m->kind;
  out->length = m->length;
  out->data = m->kind == 'a' ? reinterpret_cast<AtomicMember*>(m)->data : m->data;
  return true;
}

static void MakeEmptySlots(uint32_t set, uint32_t count) {
  // Takes the highest index, so a count of 26 asks for slot 25; a count of 0 would wrap round.
  EnsureSetSlot(set, count - 1);
}

void CreateVariableSets() {
  UpperVariableSet = CreateSet('L');
  MakeEmptySlots(UpperVariableSet, 26);
  if (ReserveBufferSpace(&UpperFrameStack, 4096, 1) < 4096) RaiseErrorExtra(71, 4096);
  if (ReserveBufferSpace(&CodeMemberCallStack, 1024, 1) < 1024) RaiseErrorExtra(71, 1024);
  if (!ArgumentStack.block && ReserveBufferSpace(&ArgumentStack, 1024, 1) < 1024) RaiseErrorExtra(71, 1024);
  LowerVariableSet = CreateSet('L');
  MakeEmptySlots(LowerVariableSet, 26);
  LowerVariableBase = 0;
}

void CreateWindowWorkSet() {
  WindowWorkSet = CreateSet('W');
  AddSetMember(WindowWorkSet, 63, -1, 1024, nullptr);
}

void DeleteWindowWorkSet() {
  if (WindowWorkSet == kNoSet) return;
  uint32_t set = WindowWorkSet;
  // Forgotten before the deletion, so the global never names a deleted set. The number may already
  // be free, hence the SetExists test.
  WindowWorkSet = kNoSet;
  if (SetExists(set)) DeleteSet(set);
}

// Sets are not deleted one by one: their headers and members go with the runtime heap. The table
// is therefore emptied before that heap is destroyed, and the global numbers are reset so none
// refers to a vanished set.
void DestroySetStorage() {
  if (NamedMemberSetHook) NamedMemberSetHook(true);
  EnterSetLock();
  ReleaseAllSetImages();
  ReleaseCachedImages();
  ReserveBufferSpace(&g_registry, 0, 1);
  g_registry = {nullptr, 0, 0};
  DestroyRuntimeHeap();
  if (RecordSetStorageHook) RecordSetStorageHook();
  DestroyContextHeap();
  CurrentCodeset = UpperVariableSet = LowerVariableSet = kNoSet;
  WindowWorkSet = NamedMemberSet = SharedExchangeSet = kNoSet;
  ResetOpenedListsetStacks();
  LeaveSetLock();
  if (ClearToolsetsHook) ClearToolsetsHook();
}

// Both hooks are optional: DestroySetStorage skips a null one. It calls this one after leaving the
// set lock, and RecordSetStorageHook while still holding it.
void (*ClearToolsetsHook)() = nullptr;
void (*RecordSetStorageHook)() = nullptr;

}  // namespace vorka
