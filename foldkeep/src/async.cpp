// The copy's overlapped requests on encrypted files: the node lists and the
// asynch manager thread, which sets a caller's event once the platform has
// completed the block transfer issued with the library's own OVERLAPPED.
#include <windows.h>

#include <cstring>

#include "internal.h"

namespace foldkeep {

// Hands out one mutable table, so an entry replaced through this reference is what later callers
// get.
PlatformCalls& Platform() {
  static PlatformCalls calls = {ReadFile, WriteFile, CancelIo, DeleteFileA, DeleteFileW, GetVersion};
  return calls;
}

namespace {

constexpr DWORD kStatusPending = 0x103;  // STATUS_PENDING
constexpr DWORD kStatusCancelled = 0xC0000120;

// False means the mutex is missing or could not be taken; the caller then holds nothing and must
// not call UnlockList. The manager clears the mutex when it stops, so later calls fail here.
bool LockList() {
  HANDLE m = Copy().asyncListMutex;
  return m && Wait(m);
}

void UnlockList() { ReleaseMutex(Copy().asyncListMutex); }

// The platform may still write into a transfer buffer whose request was
// cancelled or closed until it reports the request finished.
bool InFlight(const AsyncNode* n) { return n->ov.Internal == kStatusPending; }

// Counts what takes up capacity: reservations not yet turned into nodes, pending nodes, and
// free-list nodes whose transfer still runs. With 2 reserved, 3 pending and 4 free nodes of which
// 1 is in flight, the answer is 6.
uint32_t SlotsInUseLocked() {
  CopyState& c = Copy();
  uint32_t n = c.asyncReserved;
  for (AsyncNode* p = c.asyncPending; p; p = p->next) ++n;
  for (AsyncNode* p = c.asyncFree; p; p = p->next)
    if (InFlight(p)) ++n;
  return n;
}

void WakeManager() {
  HANDLE wake = Copy().asyncWake;
  if (wake) SetEvent(wake);
}

// The node must be off both lists, or its list about to be dropped, and its transfer finished. The
// buffer is wiped because it may hold file content.
void FreeNode(AsyncNode* n) {
  if (n->transfer) {
    SecureZeroMemory(n->transfer, n->transferSize);
    HeapFree(GetProcessHeap(), 0, n->transfer);
  }
  if (n->ov.hEvent) CloseHandle(n->ov.hEvent);
  HeapFree(GetProcessHeap(), 0, n);
}

// Moves the node to the free list instead of freeing it, since the platform may still write into
// its OVERLAPPED and buffer. ServeLocked frees it later.
void UnlinkLocked(AsyncNode* node) {
  CopyState& c = Copy();
  for (AsyncNode** p = &c.asyncPending; *p; p = &(*p)->next) {
    if (*p == node) {
      *p = node->next;
      break;
    }
  }
  // The event is manual-reset. Left set, it would make the manager's wait return at once while the
  // node is in the wait set.
  ResetEvent(node->ov.hEvent);
  node->next = c.asyncFree;
  c.asyncFree = node;
}

// One round of the manager, under the list mutex.
void ServeLocked() {
  CopyState& c = Copy();
  // Reset under the mutex: a list change made after this round signals again, so it gets a round
  // of its own.
  ResetEvent(c.asyncWake);
  for (AsyncNode* n = c.asyncPending; n; n = n->next) {
    // A completed request stays pending with done 1 until it is removed, so its caller is
    // signalled once only.
    if (n->done == 0 && WaitForSingleObject(n->ov.hEvent, 0) == WAIT_OBJECT_0) {
      n->done = 1;
      if (n->callerEvent) SetEvent(n->callerEvent);
    }
  }
  AsyncNode** p = &c.asyncFree;
  while (*p) {
    AsyncNode* n = *p;
    if (InFlight(n)) {
      p = &n->next;
      continue;
    }
    *p = n->next;
    // With done 2 the caller hears of the removal only now, when the platform has finished with
    // the buffer. Done 1 was signalled before, and done 0 means no signal was asked for.
    if (n->done == 2 && n->callerEvent) SetEvent(n->callerEvent);
    FreeNode(n);
  }
  // Slots 0 and 1 stay the stop and wake events. Pending nodes already signalled are left out,
  // because their set events would keep the loop spinning.
  DWORD count = 2;
  for (AsyncNode* n = c.asyncPending; n; n = n->next)
    if (n->done == 0 && count < kMaxPendingRequests + 2) c.asyncWaitSet[count++] = n->ov.hEvent;
  for (AsyncNode* n = c.asyncFree; n; n = n->next)
    if (count < kMaxPendingRequests + 2) c.asyncWaitSet[count++] = n->ov.hEvent;
  c.asyncWaitCount = count;
}

}  // namespace

// Signals started even when an event could not be created, so the starter is not left waiting; in
// that case the loop is skipped and the cleanup runs directly.
DWORD WINAPI FKPAsynchManagerThread(void* started) {
  CopyState& c = Copy();
  c.asyncStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  c.asyncWake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The wait reports the lowest signalled index, so a stop in slot 0 wins over wakes and
  // completions.
  c.asyncWaitSet[0] = c.asyncStop;
  c.asyncWaitSet[1] = c.asyncWake;
  c.asyncWaitCount = 2;
  bool ok = c.asyncStop && c.asyncWake;
  SetEvent(static_cast<HANDLE>(started));
  while (ok) {
    DWORD r = WaitForMultipleObjects(c.asyncWaitCount, c.asyncWaitSet, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) break;
    if (!LockList()) break;
    ServeLocked();
    UnlockList();
  }
  if (LockList()) {
    for (AsyncNode* n = c.asyncPending; n;) {
      AsyncNode* next = n->next;
      // The copy stops: the request ends as cancelled, and its waiter is
      // released rather than left waiting for ever.
      n->callerOverlapped->Internal = kStatusCancelled;
      n->callerOverlapped->InternalHigh = 0;
      if (n->done == 0 && n->callerEvent) SetEvent(n->callerEvent);
      n->next = c.asyncFree;
      c.asyncFree = n;
      n = next;
    }
    c.asyncPending = nullptr;
    for (AsyncNode* n = c.asyncFree; n;) {
      AsyncNode* next = n->next;
      // A transfer still running keeps its buffer and event: the platform
      // writes into them when it finishes.
      if (!InFlight(n)) FreeNode(n);
      n = next;
    }
    c.asyncFree = nullptr;
    HANDLE m = c.asyncListMutex;
    // Cleared while the mutex is still held, so a later LockList finds no mutex instead of a
    // closed handle.
    c.asyncListMutex = nullptr;
    ReleaseMutex(m);
    CloseHandle(m);
  }
  HANDLE stop = c.asyncStop, wake = c.asyncWake;
  c.asyncWake = nullptr;
  c.asyncStop = nullptr;
  if (wake) CloseHandle(wake);
  if (stop) CloseHandle(stop);
  return 0;
}

// Counting and reserving happen under one lock, so two threads cannot both take the last slot.
// MakeAsyncNode uses the reservation up; otherwise UnreserveAsyncSlot gives it back.
bool ReserveAsyncSlot() {
  if (!LockList()) return false;
  bool ok = SlotsInUseLocked() < kMaxPendingRequests;
  if (ok) ++Copy().asyncReserved;
  UnlockList();
  return ok;
}

void UnreserveAsyncSlot() {
  if (!LockList()) return;
  if (Copy().asyncReserved) --Copy().asyncReserved;
  UnlockList();
}

// On success the node owns the transfer buffer and FreeNode releases it; on null the buffer has
// not been freed. callerOv must stay valid while the node is pending, because cancelling writes a
// status through it.
AsyncNode* MakeAsyncNode(HANDLE file, DWORD operation, LPOVERLAPPED callerOv, void* callerBuffer,
                         DWORD callerCount, uint8_t* transfer, DWORD transferSize,
                         uint64_t transferOffset, DWORD blockOffset, uint64_t newSize,
                         DWORD firstBlock) {
  auto* n = static_cast<AsyncNode*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(AsyncNode)));
  HANDLE ev = n ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
  if (!n || !ev) {
    if (n) HeapFree(GetProcessHeap(), 0, n);
    UnreserveAsyncSlot();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  n->file = file;
  n->threadId = GetCurrentThreadId();
  n->operation = operation;
  n->ov.Internal = callerOv->Internal;
  n->ov.InternalHigh = callerOv->InternalHigh;
  n->ov.Offset = DWORD(transferOffset);
  n->ov.OffsetHigh = callerOv->OffsetHigh;
  n->ov.hEvent = ev;
  n->callerEvent = callerOv->hEvent;
  n->callerBuffer = callerBuffer;
  n->callerCount = callerCount;
  n->transfer = transfer;
  n->transferSize = transferSize;
  n->blockOffset = blockOffset;
  n->callerOverlapped = callerOv;
  n->newSizeLow = DWORD(newSize);
  n->newSizeHigh = DWORD(newSize >> 32);
  n->firstBlock = firstBlock;
  CopyState& c = Copy();
  if (!LockList()) {
    CloseHandle(ev);
    HeapFree(GetProcessHeap(), 0, n);
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The reservation becomes a node under the same lock, so the slot count does not change in
  // between.
  if (c.asyncReserved) --c.asyncReserved;
  // The list is sorted by falling handle value, and a new node goes behind older ones of the same
  // file.
  AsyncNode** p = &c.asyncPending;
  while (*p && uintptr_t((*p)->file) >= uintptr_t(file)) p = &(*p)->next;
  n->next = *p;
  *p = n;
  UnlockList();
  WakeManager();
  return n;
}

void RemoveAsyncNode(AsyncNode* node, bool signalCaller) {
  if (!LockList()) return;
  if (signalCaller && node->done != 1) node->done = 2;
  UnlinkLocked(node);
  UnlockList();
  WakeManager();
}

// A tid of 0 matches requests of every thread.
void RemoveAsyncNodesOf(HANDLE file, DWORD tid, DWORD status) {
  if (!LockList()) return;
  CopyState& c = Copy();
  bool any = false;
  for (AsyncNode* n = c.asyncPending; n;) {
    // Read before UnlinkLocked, which points n->next into the free list.
    AsyncNode* next = n->next;
    if (n->file == file && (tid == 0 || n->threadId == tid)) {
      // The caller's OVERLAPPED tells the platform's result calls that this
      // request ended, and its event does not stay unset for ever.
      n->callerOverlapped->Internal = status;
      n->callerOverlapped->InternalHigh = 0;
      if (n->done != 1) n->done = 2;
      UnlinkLocked(n);
      any = true;
    }
    n = next;
  }
  UnlockList();
  if (any) WakeManager();
}

// The caller's event must match too, so an OVERLAPPED reused with another event is not taken for
// the old request. The node is returned unlocked and lasts only until it is removed.
AsyncNode* FindAsyncNode(HANDLE file, const OVERLAPPED* callerOv) {
  if (!LockList()) return nullptr;
  AsyncNode* found = nullptr;
  for (AsyncNode* n = Copy().asyncPending; n && !found; n = n->next)
    if (n->file == file && n->callerOverlapped == callerOv && n->callerEvent == callerOv->hEvent)
      found = n;
  UnlockList();
  return found;
}

void CountAsyncNodes(uint32_t* pending, uint32_t* freed) {
  *pending = *freed = 0;
  if (!LockList()) return;
  for (AsyncNode* n = Copy().asyncPending; n; n = n->next) ++*pending;
  for (AsyncNode* n = Copy().asyncFree; n; n = n->next) ++*freed;
  UnlockList();
}

}  // namespace foldkeep
