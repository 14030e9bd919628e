// Start and stop of one library copy, the last-process clean-up and the
// safe suspension of a thread.
#include <windows.h>

#include <cstring>
#include <string>

#include "internal.h"

namespace foldkeep {
namespace {

// The process id goes into the name, so start and stop exclude each other inside one process
// without holding up others. The handle comes back unowned: the caller must Wait on it, then use
// ReleaseClose, or CloseIf when the wait failed.
HANDLE OpenInitMutex(CopyState& c) {
  char name[kNameMax];
  MakeName(name, kNameInit, 1, GetCurrentProcessId());
  return CreateNamedMutex(name);
}

void ReleaseClose(HANDLE h) {
  if (!h) return;
  ReleaseMutex(h);
  CloseHandle(h);
}

void CloseIf(HANDLE& h) {
  if (h) CloseHandle(h);
  h = nullptr;
}

// The new thread gets the event as its argument, and the caller waits up to 10 seconds for it to
// be set. The answer tells only whether the thread was created, not whether it signalled in time.
bool StartManager(CopyState& c, LPTHREAD_START_ROUTINE fn, HANDLE* thread, DWORD* tid) {
  HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!started) return false;
  // 1 KiB is the commit size; the reserve stays the module's default.
  *thread = CreateThread(nullptr, 1024, fn, started, 0, tid);
  if (*thread) WaitForSingleObject(started, 10000);
  CloseHandle(started);
  return *thread != nullptr;
}

// Makes a 1 MiB read-only mapping backed by the paging file, whose pages the system hands out as
// zeros; FlushedZeros writes from it. With destroyView null, FlushedZeros uses zero buffers of its
// own.
bool FKPCreateFileDestroyMap(CopyState& c) {
  char name[kNameMax];
  MakeName(name, kNameDestroyMutex);
  HANDLE mutex = CreateNamedMutex(name);
  if (!Wait(mutex)) {
    CloseIf(mutex);
    return false;
  }
  MakeName(name, kNameDestroy);
  c.destroyMapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, Security(), PAGE_READONLY, 0, 1u << 20, name);
  if (c.destroyMapping)
    c.destroyView = static_cast<const uint8_t*>(MapViewOfFile(c.destroyMapping, FILE_MAP_READ, 0, 0, 0));
  ReleaseClose(mutex);
  return c.destroyView != nullptr;
}

void FKPReleaseFileDestroyMap(CopyState& c) {
  if (c.destroyView) UnmapViewOfFile(c.destroyView);
  c.destroyView = nullptr;
  CloseIf(c.destroyMapping);
}

// A failed allocation or mutex does not stop the start: Staging takes a heap block when either is
// null, while CopyLoop refuses to copy without its buffer and mutex.
void FKPCreateFileBuffers(CopyState& c) {
  HANDLE heap = GetProcessHeap();
  c.readBuffer = static_cast<uint8_t*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, kStagingSize));
  c.writeBuffer = static_cast<uint8_t*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, kStagingSize));
  c.copyBuffer = static_cast<uint8_t*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, kStagingSize));
  c.readMutex = CreateMutexA(nullptr, FALSE, nullptr);
  c.writeMutex = CreateMutexA(nullptr, FALSE, nullptr);
  c.copyMutex = CreateMutexA(nullptr, FALSE, nullptr);
}

void FKPReleaseFileBuffers(CopyState& c) {
  HANDLE heap = GetProcessHeap();
  for (uint8_t** b : {&c.readBuffer, &c.writeBuffer, &c.copyBuffer}) {
    if (*b) {
      // These buffers carried plain file content, so they are wiped before the heap can reuse
      // them.
      SecureZeroMemory(*b, kStagingSize);
      HeapFree(heap, 0, *b);
    }
    *b = nullptr;
  }
  CloseIf(c.readMutex);
  CloseIf(c.writeMutex);
  CloseIf(c.copyMutex);
}

}  // namespace

// Deletes the files behind the remaining records, then the records. ZToolCleanup calls it while
// already owning the table mutex through a second handle; a Win32 mutex can be taken again by its
// owning thread, so this Wait does not block.
void FKPLastProcessCleanup() {
  CopyState& c = Copy();
  if (!Wait(c.tableMutex)) return;
  char path[kPathField + 8];
  for (int slot = FKPGetNextFileTableMapEntry(0); slot >= 0;
       slot = FKPGetNextFileTableMapEntry(uint32_t(slot) + 1)) {
    FileRecord* r = RecordAt(uint32_t(slot));
    uint32_t n = FKPCopyFilePathFormatted(path, r);
    if (r->kind == kKindPlain || r->kind == kKindFile) {
      if (!DeleteFileA(path)) {
        std::wstring wide = L"\\\\?\\";
        int len = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
        if (len > 0) {
          std::wstring rest(size_t(len), L'\0');
          MultiByteToWideChar(CP_ACP, 0, path, -1, &rest[0], len);
          rest.resize(size_t(len - 1));
          wide += rest;
          DeleteFileW(wide.c_str());
        }
      }
    } else if (r->kind == kKindFolder) {
      DeleteFileA(path);
      while (n > 0 && path[n - 1] != '\\' && path[n - 1] != '/') --n;
      // Cuts the file name and its separator, leaving the folder: C:\x\!R becomes C:\x, which is
      // removed if empty. For C:\f only C: remains, two characters, so the length test leaves a
      // drive root alone.
      if (n > 0) path[--n] = 0;
      if (n >= 3) RemoveDirectoryA(path);
    }
    ReleaseIndexEntry(uint32_t(slot));
    FKPRemoveFileTableEntry(uint32_t(slot));
  }
  ReleaseMutex(c.tableMutex);
}

}  // namespace foldkeep

using namespace foldkeep;

extern "C" int ZToolInitialize(int traceSwitch) {
  CopyState& c = Copy();
  if (c.trace == 0) c.trace = traceSwitch;
  if (c.disabled) return 1;
  if (!c.running && FKPIsDisabled()) {
    c.disabled = true;
    return 1;
  }
  c.osClass = FKPDetectOSClass();
  FKPInitSecurityAttributes(c);
  HANDLE init = OpenInitMutex(c);
  if (!Wait(init)) {
    CloseIf(init);
    return 0;
  }
  if (c.running) {
    ReleaseClose(init);
    return 1;
  }
  char name[kNameMax];
  MakeName(name, kNameTableMutex);
  c.tableMutex = CreateNamedMutex(name);
  // Held until running is set, so a process waiting on the same named mutex does not find
  // half-built tables.
  if (!Wait(c.tableMutex)) {
    CloseIf(c.tableMutex);
    ReleaseClose(init);
    return 0;
  }
  c.pid = GetCurrentProcessId();
  c.pageListMutex = CreateMutexA(nullptr, FALSE, nullptr);
  c.searchListMutex = CreateMutexA(nullptr, FALSE, nullptr);
  MakeName(name, kNameTableEvent);
  c.tableEvent = CreateEventA(Security(), TRUE, TRUE, name);
  MakeName(name, kNameTableSemaphore);
  c.tableSemaphore =
      CreateSemaphoreA(Security(), kTableSemaphoreUnits, kTableSemaphoreUnits, name);
  MakeName(name, kNameHandleMapMutex, 1, c.pid);
  c.handleMapMutex = CreateNamedMutex(name);

  FKPCreateFileTableMap(c);
  FKPCreateFileHandleMap(c);
  FKPCreateFileDestroyMap(c);

  StartManager(c, FKPEventManagerThread, &c.eventThread, &c.eventTid);
  c.asyncListMutex = CreateMutexA(nullptr, FALSE, nullptr);
  StartManager(c, FKPAsynchManagerThread, &c.asyncThread, &c.asyncTid);

  FKPCreateFileTableDataMapIndex(c);
  FKPCreateFileBuffers(c);

  // Set last, because Active in ztool.cpp takes this flag to mean that the tables exist.
  c.running = true;
  ReleaseMutex(c.tableMutex);
  ReleaseClose(init);
  return 1;
}

extern "C" int ZToolCleanup(void) {
  CopyState& c = Copy();
  if (!c.running && c.disabled) return 1;
  HANDLE init = OpenInitMutex(c);
  if (!Wait(init)) {
    CloseIf(init);
    return 1;
  }
  if (!c.running) {
    ReleaseClose(init);
    return 1;
  }
  char name[kNameMax];
  MakeName(name, kNameTableMutex);
  // A second handle to the same named mutex. It keeps the mutex owned after c.tableMutex is closed
  // below, until the tables have been released.
  HANDLE second = CreateNamedMutex(name);
  if (!Wait(second)) {
    CloseIf(second);
    ReleaseClose(init);
    return 1;
  }
  FKPUnRegisterProcessTable(c);

  // The manager frees its nodes and closes its events and the list mutex.
  if (c.asyncStop) SetEvent(c.asyncStop);
  bool asyncEnded = c.asyncThread && WaitForSingleObject(c.asyncThread, 10000) == WAIT_OBJECT_0;
  CloseIf(c.asyncThread);
  if (!asyncEnded) {
    CloseIf(c.asyncStop);
    CloseIf(c.asyncWake);
  }

  if (c.eventThread) {
    FKPAddLocalFileEvent(0, EVTTABLERELEASEMSG);
    WaitForSingleObject(c.eventThread, 10000);
  }
  CloseIf(c.eventThread);
  c.eventTid = 0;

  // This process's own view and handle go before the test, so they cannot keep the process table
  // in being; the clean-up of files runs only when the test finds no table.
  if (c.processView) UnmapViewOfFile(c.processView);
  c.processView = nullptr;
  CloseIf(c.processMapping);
  if (!FKPProcessTableExists()) FKPLastProcessCleanup();

  FKPReleaseKxEFHandleMap(c);
  CloseIf(c.handleMapMutex);
  CloseIf(c.pageListMutex);
  CloseIf(c.searchListMutex);
  CloseIf(c.asyncListMutex);
  c.searches.clear();
  CloseIf(c.tableMutex);

  FKPReleaseFileBuffers(c);
  ReleaseDataMapMutexes(c);
  FKPReleaseFileTableDataMapIndex(c);
  ReleaseFileTable(c);
  FKPReleaseFileDestroyMap(c);
  // A copy that starts again starts as a fresh one would.
  c.generation = 0;
  c.tableBytes = 0;
  c.recordCount = 0;

  c.running = false;
  ReleaseClose(second);
  CloseIf(c.tableSemaphore);
  CloseIf(c.tableEvent);
  ReleaseClose(init);
  return 1;
}

namespace {
// What ZToolHoldLibraryLocks took, for ZToolReleaseLibraryLocks (one holder
// at a time: the gate is exclusive).
HANDLE g_heldOrder[7];
bool g_held[7];
}  // namespace

// The exclusive gate waits until no public call holds it shared in this process; then the mutexes
// are taken in a fixed order. Null or failed ones are noted as not held, so the release skips
// them. A thread already holding the gate must not call this: SRW locks are not recursive.
extern "C" int ZToolHoldLibraryLocks(void) {
  CopyState& c = Copy();
  AcquireSRWLockExclusive(&c.gate);
  HANDLE order[7] = {c.searchListMutex, c.tableMutex, c.copyMutex, c.readMutex,
                     c.writeMutex, c.handleMapMutex, c.running ? IndexMutex() : nullptr};
  for (int i = 0; i < 7; ++i) {
    g_heldOrder[i] = order[i];
    g_held[i] = order[i] && Wait(order[i]);
  }
  return 1;
}

extern "C" void ZToolReleaseLibraryLocks(void) {
  static const int kRelease[7] = {1, 6, 5, 4, 3, 2, 0};
  for (int i : kRelease)
    if (g_held[i]) ReleaseMutex(g_heldOrder[i]);
  for (int i = 0; i < 7; ++i) g_held[i] = false;
  ReleaseSRWLockExclusive(&Copy().gate);
}

// A thread stopped while owning one of these locks would block later callers, so they are held
// here during the suspension. A thread must not pass its own handle: it would stop with all of
// them held. The error code is saved because the release may change it.
extern "C" DWORD ZToolSuspendThreadSafely(HANDLE thread) {
  ZToolHoldLibraryLocks();
  DWORD result = SuspendThread(thread);
  DWORD err = GetLastError();
  ZToolReleaseLibraryLocks();
  SetLastError(err);
  return result;
}
