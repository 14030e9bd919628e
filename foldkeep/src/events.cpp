// The session's process table, the per-copy message queues with their event
// manager, and the per-process handle map.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "internal.h"

namespace foldkeep {

// ---- process table -------------------------------------------------------------

namespace {
// The process-table mutex, held; null when it cannot be had.
HANDLE LockProcessTable() {
  HANDLE mutex = CreateMutexA(Security(), FALSE, kProcessMutexName);
  if (!Wait(mutex)) {
    if (mutex) CloseHandle(mutex);
    return nullptr;
  }
  return mutex;
}

void UnlockProcessTable(HANDLE mutex) {
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

bool QueueExists(uint32_t pid, uint32_t tid) {
  char name[kNameMax];
  MakeName(name, kNameEventMap, 2, pid, tid);
  HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
  if (!m) return false;
  CloseHandle(m);
  return true;
}

bool FKPRegisterProcessTable(CopyState& c) {
  if (!FKPOpenProcessTable(c)) return false;
  HANDLE mutex = LockProcessTable();
  if (!mutex) return false;
  bool done = false;
  for (uint32_t i = 0; i < kProcessSlots && !done; ++i) {
    ProcessSlot& s = c.processView[i];
    if (s.pid == kSlotEnd || s.pid == kSlotFree || !QueueExists(s.pid, s.managerTid)) {
      s.managerTid = c.eventTid;
      s.pid = c.pid;
      done = true;
    }
  }
  if (!done) Trace("Foldkeep: process table full, copy not registered");
  UnlockProcessTable(mutex);
  return done;
}

bool AppendToQueue(QueueEntry* q, uint32_t code, uint32_t value) {
  for (uint32_t i = 1; i < kQueueEntries; ++i) {
    if (q[i].code == FILENOMESSAGE) {
      q[i].value = value;
      q[i].code = code;
      return true;
    }
  }
  return false;
}

// Delivers one message to another copy's queue; head = the table-update slot.
void FKPAddRemoteFileEvent(uint32_t pid, uint32_t tid, uint32_t code, uint32_t value, bool head) {
  char name[kNameMax];
  MakeName(name, kNameEventMutex, 2, pid, tid);
  HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
  if (!mutex) return;
  if (Wait(mutex)) {
    MakeName(name, kNameEventMap, 2, pid, tid);
    HANDLE m = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
    auto* q = m ? static_cast<QueueEntry*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, kQueueSize))
                : nullptr;
    if (q) {
      if (head) {
        q[0].value = value;
        q[0].code = code;
      } else if (!AppendToQueue(q, code, value)) {
        Trace("Foldkeep: queue full, message dropped");
      }
      UnmapViewOfFile(q);
    }
    if (m) CloseHandle(m);
    ReleaseMutex(mutex);
  }
  CloseHandle(mutex);
  MakeName(name, kNameEventMgr, 2, pid, tid);
  HANDLE wake = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name);
  if (wake) {
    SetEvent(wake);
    CloseHandle(wake);
  }
}

void Deliver(uint32_t value, uint32_t code, bool head) {
  CopyState& c = Copy();
  if (!c.processView) return;
  HANDLE mutex = LockProcessTable();
  if (!mutex) return;
  for (uint32_t i = 0; i < kProcessSlots; ++i) {
    ProcessSlot s = c.processView[i];
    if (s.pid == kSlotEnd) break;
    if (s.pid == kSlotFree) continue;
    bool same = s.pid == c.pid;
    if (same && s.managerTid == c.eventTid) continue;
    if ((code == FILELOCCREATEMSG || code == FILELOCDELETEMSG) && same) continue;
    if ((code == FHANDLELOCUPDATEMSG || code == FHNDLLOCADDPAGEMSG) && !same) continue;
    FKPAddRemoteFileEvent(s.pid, s.managerTid, code, value, head);
  }
  UnlockProcessTable(mutex);
}
}  // namespace

bool FKPOpenProcessTable(CopyState& c) {
  if (c.processView) return true;
  char name[kNameMax];
  MakeName(name, kNameProcess);
  HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, Security(), PAGE_READWRITE, 0,
                                kProcessTableSize, name);
  if (!m) return false;
  void* v = MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, kProcessTableSize);
  if (!v) {
    CloseHandle(m);
    return false;
  }
  c.processMapping = m;
  c.processView = static_cast<ProcessSlot*>(v);
  return true;
}

void FKPUnRegisterProcessTable(CopyState& c) {
  if (!c.processView) return;
  HANDLE mutex = LockProcessTable();
  if (!mutex) return;
  for (uint32_t i = 0; i < kProcessSlots; ++i) {
    ProcessSlot& s = c.processView[i];
    if (s.pid == kSlotEnd) break;
    if (s.pid == c.pid && s.managerTid == c.eventTid) {
      bool last = i + 1 == kProcessSlots || c.processView[i + 1].pid == kSlotEnd;
      s.pid = s.managerTid = last ? kSlotEnd : kSlotFree;
      break;
    }
  }
  UnlockProcessTable(mutex);
}

bool FKPProcessTableExists() {
  char name[kNameMax];
  MakeName(name, kNameProcess);
  HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
  if (!m) return false;
  CloseHandle(m);
  return true;
}

void FKPQueueRemoteFileEvent(uint32_t value, uint32_t code) { Deliver(value, code, false); }
void DeliverTableUpdate(uint32_t generation) { Deliver(generation, FTABLELOCUPDATEMSG, true); }

void FKPAddLocalFileEvent(uint32_t value, uint32_t code) {
  CopyState& c = Copy();
  if (!c.eventTid) return;
  // The own queue is reached by name like any other, so that the manager
  // thread and callers share one path.
  FKPAddRemoteFileEvent(c.pid, c.eventTid, code, value, false);
}

// ---- event manager -----------------------------------------------------------------

namespace {
// DMAP.INDEX.MUTEX.{pid}.{slot}, held; null when it cannot be had. Taken
// before the handle-map mutex, never inside it.
HANDLE LockSlotIndex(uint32_t slot) {
  CopyState& c = Copy();
  char name[kNameMax];
  MakeName(name, kNameIndexMutex, 2, c.pid, slot);
  HANDLE mutex = CreateNamedMutex(name);
  if (!Wait(mutex)) {
    if (mutex) CloseHandle(mutex);
    return nullptr;
  }
  return mutex;
}

void UnlockSlotIndex(HANDLE mutex) {
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

void ServeSlotMessage(uint32_t code, uint32_t slot) {
  if (code != FILELOCCREATEMSG) {
    ReleaseIndexEntryUnlessOpen(slot);
    return;
  }
  HANDLE mutex = LockSlotIndex(slot);
  if (!mutex) return;
  if (!IndexHasMapping(slot)) {
    HANDLE m = nullptr;
    DataMap* v = FKPOpenFileDataMapping(slot, &m);
    if (v) SetIndexEntry(slot, m, v, 0, 0, 0);
  }
  UnlockSlotIndex(mutex);
}

bool PageViewByNumber(CopyState& c, uint32_t n, bool create);
}  // namespace

DWORD WINAPI FKPEventManagerThread(void* arg) {
  CopyState& c = Copy();
  DWORD tid = GetCurrentThreadId();
  char name[kNameMax];
  MakeName(name, kNameEventMgr, 2, c.pid, tid);
  HANDLE wake = CreateEventA(Security(), TRUE, FALSE, name);
  MakeName(name, kNameEventMap, 2, c.pid, tid);
  HANDLE qmap = CreateFileMappingA(INVALID_HANDLE_VALUE, Security(), PAGE_READWRITE, 0, kQueueSize,
                                   name);
  auto* q = qmap ? static_cast<QueueEntry*>(MapViewOfFile(qmap, FILE_MAP_ALL_ACCESS, 0, 0, 0))
                 : nullptr;
  MakeName(name, kNameEventMutex, 2, c.pid, tid);
  HANDLE qmutex = CreateNamedMutex(name);
  if (!wake || !q || !qmutex) {
    if (q) UnmapViewOfFile(q);
    if (qmap) CloseHandle(qmap);
    if (wake) CloseHandle(wake);
    if (qmutex) CloseHandle(qmutex);
    SetEvent(static_cast<HANDLE>(arg));
    return 1;
  }
  q[0].code = kServed;
  q[0].value = kServed;
  c.eventTid = tid;
  FKPRegisterProcessTable(c);
  SetEvent(static_cast<HANDLE>(arg));

  for (;;) {
    WaitForSingleObject(wake, INFINITE);
    ResetEvent(wake);
    if (!q) break;
    if (!Wait(qmutex)) continue;
    uint32_t skipped = 0;
    for (uint32_t i = 0; i < kQueueEntries && q;) {
      QueueEntry& e = q[i];
      if (e.code == kServed) {
        ++skipped;
        ++i;
        continue;
      }
      uint32_t code = e.code, value = e.value;
      bool stop = false;
      switch (code) {
        case FILENOMESSAGE:
          if (skipped) {
            for (uint32_t k = 1; k < i; ++k) q[k].code = q[k].value = 0;
          }
          stop = true;
          break;
        case FILELOCCREATEMSG:
        case FILELOCDELETEMSG:
          Trace(code == 1 ? "FKPEvtMgrThread: FILELOCCREATEMSG"
                          : "FKPEvtMgrThread: FILELOCDELETEMSG");
          ServeSlotMessage(code, value);
          break;
        case FILEREMCREATEMSG:
        case FILEREMDELETEMSG:
        case FTABLEREMUPDATEMSG:
        case FHNDLREMADDPAGEMSG: {
          e.code = e.value = kServed;
          ReleaseMutex(qmutex);
          uint32_t fwd = code == FILEREMCREATEMSG   ? FILELOCCREATEMSG
                         : code == FILEREMDELETEMSG ? FILELOCDELETEMSG
                         : code == FTABLEREMUPDATEMSG ? FTABLELOCUPDATEMSG
                                                      : FHNDLLOCADDPAGEMSG;
          if (fwd == FTABLELOCUPDATEMSG)
            DeliverTableUpdate(value);
          else
            FKPQueueRemoteFileEvent(value, fwd);
          Wait(qmutex);
          if (code == FHNDLREMADDPAGEMSG) {
            // Messages behind it wait for the next wake-up; make sure there is one.
            SetEvent(wake);
            stop = true;
          }
          ++i;
          continue;
        }
        case FTABLELOCUPDATEMSG:
          Trace("FKPEvtMgrThread: FTABLELOCUPDATEMSG");
          FKPUpdateFileTable(value);
          break;
        case EVTTABLERELEASEMSG:
          Trace("FKPEvtMgrThread: EVTTABLERELEASEMSG");
          e.code = e.value = kServed;
          UnmapViewOfFile(q);
          CloseHandle(qmap);
          q = nullptr;
          qmap = nullptr;
          SetEvent(wake);
          stop = true;
          break;
        case FHNDLLOCADDPAGEMSG:
          Trace("FKPEvtMgrThread: FHNDLLOCADDPAGEMSG");
          if (Wait(c.handleMapMutex)) {
            PageViewByNumber(c, value, false);
            ReleaseMutex(c.handleMapMutex);
          }
          e.code = e.value = kServed;
          SetEvent(wake);
          stop = true;
          break;
        default:
          break;
      }
      if (stop) break;
      e.code = e.value = kServed;
      ++i;
    }
    ReleaseMutex(qmutex);
  }
  CloseHandle(qmutex);
  CloseHandle(wake);
  return 0;
}

// ---- handle map -----------------------------------------------------------------------

namespace {
// Maps page n into this copy's list (opening it by name, or creating it when
// create is set). Caller holds the handle-map mutex.
bool PageViewByNumber(CopyState& c, uint32_t n, bool create) {
  if (!Wait(c.pageListMutex)) return false;
  bool have = std::any_of(c.pages.begin(), c.pages.end(),
                          [n](const HandlePage& p) { return p.number == n; });
  bool added = false;
  if (!have) {
    char name[kNameMax];
    MakeName(name, kNameHandleMap, 2, c.pid, n);
    HANDLE m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (!m && create)
      m = CreateFileMappingA(INVALID_HANDLE_VALUE, Security(), PAGE_READWRITE, 0, kHandlePageSize,
                             name);
    void* v = m ? MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, kHandlePageSize) : nullptr;
    if (v) {
      HandlePage p{n, m, static_cast<HandleEntry*>(v)};
      AcquireSRWLockExclusive(&c.pagesLock);
      c.pages.insert(std::upper_bound(c.pages.begin(), c.pages.end(), p,
                                      [](const HandlePage& a, const HandlePage& b) {
                                        return a.number < b.number;
                                      }),
                     p);
      ReleaseSRWLockExclusive(&c.pagesLock);
      added = true;
    } else if (m) {
      CloseHandle(m);
    }
  }
  ReleaseMutex(c.pageListMutex);
  return added;
}

HandleEntry* FindEntry(CopyState& c, HANDLE h) {
  uint32_t hv = uint32_t(uintptr_t(h));
  for (;;) {
    for (const HandlePage& p : c.pages) {
      for (uint32_t i = 0; i < kHandlesPerPage; ++i) {
        uint32_t v = p.view[i].handle;
        if (v == kHandleEnd) break;
        if (v == hv) return &p.view[i];
      }
    }
    // Another copy of this process may have made a page whose message has
    // not been served here yet. Pages are only added once every entry of the
    // last one has been used, and a page's last entry never returns to the
    // end mark, so while it holds the mark there is no next page to open
    // (opening a missing mapping by name is what made every plain-handle
    // call slow).
    if (!c.pages.empty() && c.pages.back().view[kHandlesPerPage - 1].handle == kHandleEnd) return nullptr;
    uint32_t next = c.pages.empty() ? 1 : c.pages.back().number + 1;
    if (!PageViewByNumber(c, next, false)) return nullptr;
  }
}
}  // namespace

bool FKPCreateFileHandleMap(CopyState& c) {
  if (!Wait(c.handleMapMutex)) return false;
  bool ok = PageViewByNumber(c, 1, true) ||
            std::any_of(c.pages.begin(), c.pages.end(),
                        [](const HandlePage& p) { return p.number == 1; });
  ReleaseMutex(c.handleMapMutex);
  return ok;
}

void FKPReleaseKxEFHandleMap(CopyState& c) {
  Wait(c.pageListMutex);
  AcquireSRWLockExclusive(&c.pagesLock);
  for (HandlePage& p : c.pages) {
    UnmapViewOfFile(p.view);
    CloseHandle(p.mapping);
  }
  c.pages.clear();
  ReleaseSRWLockExclusive(&c.pagesLock);
  ReleaseMutex(c.pageListMutex);
}

bool InsertHandleEntry(HANDLE h, uint32_t slot, uint64_t position, uint16_t length,
                       uint8_t checksum, uint8_t access) {
  CopyState& c = Copy();
  if (!Wait(c.handleMapMutex)) return false;
  HandleEntry* target = nullptr;
  uint32_t newPage = 0;
  for (size_t k = 0; !target; ++k) {
    if (k == c.pages.size()) {
      uint32_t next = c.pages.empty() ? 1 : c.pages.back().number + 1;
      bool existed = false;
      char name[kNameMax];
      MakeName(name, kNameHandleMap, 2, c.pid, next);
      HANDLE probe = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
      if (probe) {
        existed = true;
        CloseHandle(probe);
      }
      if (!PageViewByNumber(c, next, true)) break;
      if (!existed) newPage = next;
    }
    HandleEntry* page = c.pages[k].view;
    for (uint32_t i = 0; i < kHandlesPerPage; ++i) {
      if (page[i].handle == kHandleEnd || page[i].handle == kHandleFree) {
        target = &page[i];
        break;
      }
    }
  }
  if (target) {
    HandleEntry e{};
    e.slot = slot;
    e.positionLow = uint32_t(position);
    e.positionHigh = uint32_t(position >> 32);
    e.pathLength = length;
    e.checksum = checksum;
    e.access = access;
    e.handle = uint32_t(uintptr_t(h));
    std::memcpy(target, &e, sizeof(e));
  }
  ReleaseMutex(c.handleMapMutex);
  // Posted only after the handle-map mutex is released: the manager takes
  // that mutex while it serves the page message.
  if (newPage) FKPAddLocalFileEvent(newPage, FHNDLREMADDPAGEMSG);
  return target != nullptr;
}

bool HandleMapHoldsSlot(uint32_t slot) {
  CopyState& c = Copy();
  if (!Wait(c.handleMapMutex)) return true;  // unsure: keep the view
  bool held = false;
  for (size_t k = 0; !held; ++k) {
    // Pages another copy of this process made may not be mapped here yet.
    if (k == c.pages.size() && !PageViewByNumber(c, c.pages.empty() ? 1 : c.pages.back().number + 1, false))
      break;
    const HandleEntry* page = c.pages[k].view;
    for (uint32_t i = 0; i < kHandlesPerPage && !held; ++i) {
      if (page[i].handle == kHandleEnd) break;
      held = page[i].handle != kHandleFree && page[i].slot == slot;
    }
  }
  ReleaseMutex(c.handleMapMutex);
  return held;
}

void ReleaseIndexEntryUnlessOpen(uint32_t slot) {
  HANDLE mutex = LockSlotIndex(slot);
  if (!mutex) return;
  if (!SlotUsed(slot) && !HandleMapHoldsSlot(slot)) ReleaseIndexEntry(slot);
  UnlockSlotIndex(mutex);
}

namespace {
// True unless h is surely a plain handle. Read without the handle-map mutex
// (a server call per file call otherwise): entries are written whole and
// never move, and a handle the caller holds open as a plain file cannot be
// being registered meanwhile, so a miss here is a real miss. Anything else
// (a hit, or a full last page that may have a successor not mapped here
// yet) goes the locked way.
bool MaybeEncrypted(CopyState& c, HANDLE h) {
  uint32_t hv = uint32_t(uintptr_t(h));
  AcquireSRWLockShared(&c.pagesLock);
  bool maybe = c.pages.empty();
  for (size_t k = 0; k < c.pages.size() && !maybe; ++k) {
    const volatile HandleEntry* page = c.pages[k].view;
    for (uint32_t i = 0; i < kHandlesPerPage; ++i) {
      uint32_t v = page[i].handle;
      if (v == kHandleEnd) break;
      if (v == hv) {
        maybe = true;
        break;
      }
    }
  }
  if (!maybe && c.pages.back().view[kHandlesPerPage - 1].handle != kHandleEnd) maybe = true;
  ReleaseSRWLockShared(&c.pagesLock);
  return maybe;
}
}  // namespace

bool FindHandle(HANDLE h, HandleInfo* info) {
  CopyState& c = Copy();
  if (!c.running || c.disabled || h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  if (!MaybeEncrypted(c, h)) return false;
  if (!Wait(c.handleMapMutex)) return false;
  HandleEntry* e = FindEntry(c, h);
  if (e && info) {
    info->slot = e->slot;
    info->position = (uint64_t(e->positionHigh) << 32) | e->positionLow;
    info->access = e->access;
  }
  ReleaseMutex(c.handleMapMutex);
  return e != nullptr;
}

bool SetHandlePosition(HANDLE h, uint64_t position) {
  CopyState& c = Copy();
  if (!Wait(c.handleMapMutex)) return false;
  HandleEntry* e = FindEntry(c, h);
  if (e) {
    e->positionLow = uint32_t(position);
    e->positionHigh = uint32_t(position >> 32);
  }
  ReleaseMutex(c.handleMapMutex);
  return e != nullptr;
}

int CloseEncryptedHandle(HANDLE h) {
  CopyState& c = Copy();
  if (!c.running || c.disabled) return -1;
  if (!Wait(c.handleMapMutex)) return -1;
  HandleEntry* e = FindEntry(c, h);
  int result = -1;
  uint32_t slot = 0;
  if (e) {
    slot = e->slot;
    result = CloseHandle(h) ? 1 : 0;
    if (result) {
      // Which page holds it decides whether it may become the end marker.
      for (const HandlePage& p : c.pages) {
        if (e >= p.view && e < p.view + kHandlesPerPage) {
          bool lastOfPage = e == p.view + kHandlesPerPage - 1;
          e->handle = (!lastOfPage && e[1].handle == kHandleEnd) ? kHandleEnd : kHandleFree;
          std::memset(e->spare, 0, sizeof(e->spare));
          break;
        }
      }
    }
  }
  DWORD err = GetLastError();
  ReleaseMutex(c.handleMapMutex);
  // A file deleted while this handle read it kept its view for the handle;
  // the last close lets it go.
  if (result == 1 && !SlotUsed(slot)) ReleaseIndexEntryUnlessOpen(slot);
  SetLastError(err);
  return result;
}

// Another process's entry of a handle, read from its handle map under its
// handle-map mutex; with release the entry is freed there (the handle was
// closed in that process).
bool ReadProcessHandleEntry(uint32_t pid, HANDLE h, bool release, HandleEntry* out) {
  char name[kNameMax];
  MakeName(name, kNameHandleMapMutex, 1, pid);
  HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
  if (!mutex) return false;
  if (!Wait(mutex)) {
    CloseHandle(mutex);
    return false;
  }
  uint32_t hv = uint32_t(uintptr_t(h));
  bool found = false;
  for (uint32_t n = 1; !found; ++n) {
    MakeName(name, kNameHandleMap, 2, pid, n);
    HANDLE m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (!m) break;
    auto* page = static_cast<HandleEntry*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, kHandlePageSize));
    if (page) {
      for (uint32_t i = 0; i < kHandlesPerPage; ++i) {
        if (page[i].handle == kHandleEnd) break;
        if (page[i].handle != hv) continue;
        std::memcpy(out, &page[i], sizeof(*out));
        if (release) {
          bool lastOfPage = i == kHandlesPerPage - 1;
          page[i].handle = (!lastOfPage && page[i + 1].handle == kHandleEnd) ? kHandleEnd : kHandleFree;
        }
        found = true;
        break;
      }
      UnmapViewOfFile(page);
    }
    CloseHandle(m);
  }
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  return found;
}

}  // namespace foldkeep
