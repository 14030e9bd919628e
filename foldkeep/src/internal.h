// State of one library copy and the routines shared by the library's files.
// The copy state is private to this copy (one per DLL or EXE that links the
// library); everything other copies must see lives in the named mappings.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vorka/foldkeep_shared.h"

namespace foldkeep {

struct HandlePage {
  uint32_t number;
  HANDLE mapping;
  HandleEntry* view;
};

struct SearchNode {
  HANDLE find;
  std::wstring pattern;  // wide searches
  std::string patternA;  // ANSI searches
  bool ansi = false;
};

// One overlapped request on an encrypted file, from the issuing call until
// ZToolGetOverlappedResult (or a cancel or close) is done with it. Private
// memory of the copy, twenty 32-bit words.
struct AsyncNode {
  AsyncNode* next;
  HANDLE file;
  DWORD threadId;
  DWORD operation;         // 1 read, 3 write
  OVERLAPPED ov;           // the library's own; hEvent is the node's event
  HANDLE callerEvent;
  void* callerBuffer;
  DWORD callerCount;       // clipped for reads
  uint8_t* transfer;
  DWORD transferSize;
  DWORD blockOffset;       // read: where the requested bytes start in the first block
  OVERLAPPED* callerOverlapped;  // told the outcome of a cancel or close
  DWORD newSizeLow;        // write: the logical size the write leaves
  DWORD newSizeHigh;
  DWORD done;              // 1 the manager set the caller's event; 2 it is to set it when freeing
  DWORD firstBlock;
};
static_assert(sizeof(void*) != 4 || sizeof(AsyncNode) == 80, "asynch node");

// The platform calls that tests replace to make transfers pend, or to look
// at a file before it is deleted. The product uses the platform's own.
struct PlatformCalls {
  BOOL(WINAPI* readFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* writeFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* cancelIo)(HANDLE);
  BOOL(WINAPI* deleteFileA)(LPCSTR);
  BOOL(WINAPI* deleteFileW)(LPCWSTR);
  DWORD(WINAPI* getVersion)(void);
};
PlatformCalls& Platform();

// At most 64 objects in one wait: the manager's stop and wake events and
// the events of 62 transfers.
constexpr uint32_t kMaxPendingRequests = 62;

struct CopyState {
  int trace = 0;
  bool disabled = false;
  bool running = false;
  uint32_t osClass = 0;
  bool haveSecurity = false;
  SECURITY_ATTRIBUTES sa{};
  SECURITY_DESCRIPTOR sd{};
  uint8_t acl[256]{};
  uint32_t pid = 0;

  HANDLE tableMutex = nullptr;  // kept open from start-up to clean-up
  HANDLE tableSemaphore = nullptr;
  HANDLE tableEvent = nullptr;
  HANDLE handleMapMutex = nullptr;
  HANDLE pageListMutex = nullptr;
  HANDLE searchListMutex = nullptr;
  HANDLE asyncListMutex = nullptr;

  HANDLE eventThread = nullptr;
  DWORD eventTid = 0;
  HANDLE asyncThread = nullptr;
  DWORD asyncTid = 0;
  HANDLE asyncStop = nullptr;
  HANDLE asyncWake = nullptr;
  HANDLE startEvent = nullptr;
  // Under asyncListMutex: requests in flight, sorted by falling handle, and
  // removed nodes that the manager frees. Reserved counts requests being
  // issued, so that the wait set can never overflow.
  AsyncNode* asyncPending = nullptr;
  AsyncNode* asyncFree = nullptr;
  uint32_t asyncReserved = 0;
  // The manager's own: kept here so that its frames stay within its small stack.
  HANDLE asyncWaitSet[kMaxPendingRequests + 2]{};
  DWORD asyncWaitCount = 0;

  // File table of the current generation.
  uint32_t generation = 0;
  HANDLE tableMapping = nullptr;
  uint8_t* tableView = nullptr;
  uint32_t tableBytes = 0;
  uint32_t recordCount = 0;

  // This process's data-map index, as seen by this copy.
  HANDLE indexMapping = nullptr;
  IndexEntry* indexView = nullptr;
  uint32_t indexBytes = 0;
  HANDLE indexMutex = nullptr;

  HANDLE processMapping = nullptr;
  ProcessSlot* processView = nullptr;

  HANDLE destroyMapping = nullptr;
  const uint8_t* destroyView = nullptr;

  uint8_t* readBuffer = nullptr;
  uint8_t* writeBuffer = nullptr;
  uint8_t* copyBuffer = nullptr;
  HANDLE readMutex = nullptr;
  HANDLE writeMutex = nullptr;
  HANDLE copyMutex = nullptr;

  std::vector<HandlePage> pages;      // sorted by number, under pageListMutex
  // Also taken, exclusively, around every change of `pages` (and shared by
  // the lock-free test for handles that are surely plain).
  SRWLOCK pagesLock = SRWLOCK_INIT;
  std::vector<SearchNode> searches;   // under searchListMutex
  // DMAP.MUTEX.{slot} handles, opened on first use and kept until clean-up:
  // every block transfer takes its slot's mutex.
  std::vector<HANDLE> dataMapMutexes;  // under dataMapMutexLock
  SRWLOCK dataMapMutexLock = SRWLOCK_INIT;

  // Public calls hold this shared; ZToolSuspendThreadSafely holds it
  // exclusively around SuspendThread so that no thread of this copy is
  // frozen anywhere inside the library.
  SRWLOCK gate = SRWLOCK_INIT;
};

CopyState& Copy();

constexpr uint32_t kStagingSize = 16384;
constexpr uint32_t kNameMax = 128;

// ---- names, locks, security ------------------------------------------------
uint32_t FKPDetectOSClass();
bool FKPInitSecurityAttributes(CopyState& c);
SECURITY_ATTRIBUTES* Security();
int FKPAddLocalPrefix(char* buffer);
uint32_t FKPCopyString(const char* source, char* destination);
void FKPFormatNumber(uint32_t value, char** out);
// Local prefix + base + fixed + numbers separated by '.'; count numbers.
void MakeName(char* out, const char* fixed, int count = 0, uint32_t a = 0, uint32_t b = 0);
bool Wait(HANDLE h);  // no time-out; WAIT_ABANDONED counts as success
HANDLE CreateNamedMutex(const char* name);
bool FKPIsDisabled();
bool FKPIsServerOS();

// ---- file table --------------------------------------------------------------
struct Normalised {
  char path[kPathField];
  uint16_t length;
  uint8_t checksum;
};
bool NormaliseA(const char* path, Normalised* out);
bool NormaliseW(const wchar_t* path, Normalised* out);
FileRecord* RecordAt(uint32_t slot);
bool SlotUsed(uint32_t slot);
int LookupSlot(const Normalised& n);
int FKPFileExistsInFileTableAscii(const char* path);
int FKPFileExistsInFileTableWide(const wchar_t* path);
// Caller holds TABLE.MUTEX.
int InsertRecord(const Normalised& n, uint32_t kind);
int FKPRemoveFileTableEntry(uint32_t slot);
int FKPGetNextFileTableMapEntry(uint32_t slot);
int RenameRecord(uint32_t slot, const Normalised& n);
bool FKPCreateFileTableMap(CopyState& c);
void ReleaseFileTable(CopyState& c);
void FKPUpdateFileTable(uint32_t newGeneration);
uint32_t FKPCopyFilePathFormatted(char* buffer, const FileRecord* record);

// ---- data maps and index -----------------------------------------------------
DataMap* FKPCreateFileDataMapping(uint32_t slot, HANDLE* mapping);
DataMap* FKPOpenFileDataMapping(uint32_t slot, HANDLE* mapping);
uint64_t FKPGetDataMapFileSize(const DataMap* map, uint32_t slot);
void FKPSetDataMapFileSize(DataMap* map, uint32_t slot, uint64_t size);
// Holds a slot's data-map mutex (named, shared by every process) for its
// lifetime. Writers keep it across a block's read-modify-write so that two
// writers of one block, in any processes, cannot undo each other's bytes.
class DataMapLock {
 public:
  explicit DataMapLock(uint32_t slot);
  ~DataMapLock();
  DataMapLock(const DataMapLock&) = delete;
  DataMapLock& operator=(const DataMapLock&) = delete;
 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};
void ReleaseDataMapMutexes(CopyState& c);
bool FKPCreateFileTableDataMapIndex(CopyState& c);
void FKPReleaseFileTableDataMapIndex(CopyState& c);
void SetIndexEntry(uint32_t slot, HANDLE mapping, void* view, uint16_t length, uint8_t checksum,
                   uint32_t kind);
bool IndexHasMapping(uint32_t slot);
void ReleaseIndexEntry(uint32_t slot);
// Releases this process's index entry of a slot whose record is gone, unless
// a handle of this process still uses the slot: its reads go through that
// view until the last such handle closes. Takes the slot's index mutex.
void ReleaseIndexEntryUnlessOpen(uint32_t slot);
bool CopyIndexToGeneration(CopyState& c, uint32_t gen, uint32_t newCount, HANDLE* mapping,
                           IndexEntry** view);
HANDLE IndexMutex();  // DMAP.INDEX.MUTEX.{pid}, opened on first use

// A view of a slot's data map for the length of one call: the index entry
// when it holds one, else the map opened by name (closed again at the end).
class DataMapRef {
 public:
  explicit DataMapRef(uint32_t slot);
  ~DataMapRef();
  DataMap* get() const { return map_; }
 private:
  DataMap* map_ = nullptr;
  HANDLE temp_ = nullptr;
};

// ---- process table, queues, handle map ----------------------------------
DWORD WINAPI FKPEventManagerThread(void* arg);
void FKPAddLocalFileEvent(uint32_t value, uint32_t code);
void FKPQueueRemoteFileEvent(uint32_t value, uint32_t code);
void DeliverTableUpdate(uint32_t generation);
bool FKPOpenProcessTable(CopyState& c);
void FKPUnRegisterProcessTable(CopyState& c);
bool FKPProcessTableExists();

bool FKPCreateFileHandleMap(CopyState& c);
void FKPReleaseKxEFHandleMap(CopyState& c);
struct HandleInfo {
  uint32_t slot;
  uint64_t position;
  uint8_t access;
};
bool InsertHandleEntry(HANDLE h, uint32_t slot, uint64_t position, uint16_t length,
                       uint8_t checksum, uint8_t access);
bool FindHandle(HANDLE h, HandleInfo* info);
// Whether any handle of this process has an entry for the slot.
bool HandleMapHoldsSlot(uint32_t slot);
bool SetHandlePosition(HANDLE h, uint64_t position);
bool ReadProcessHandleEntry(uint32_t pid, HANDLE h, bool release, HandleEntry* out);
// Closes the platform handle and drops its entry, under the handle-map lock.
// Answers -1 when the handle has no entry (nothing done).
int CloseEncryptedHandle(HANDLE h);

// ---- overlapped requests (async.cpp) ------------------------------------
DWORD WINAPI FKPAsynchManagerThread(void* started);
// Holds a place for one request; false (nothing reserved) when 62 are in flight.
bool ReserveAsyncSlot();
void UnreserveAsyncSlot();
// Fills, inserts and wakes the manager; consumes the reservation. nullptr
// (reservation given back) when the node or its event cannot be had.
AsyncNode* MakeAsyncNode(HANDLE file, DWORD operation, LPOVERLAPPED callerOv, void* callerBuffer,
                         DWORD callerCount, uint8_t* transfer, DWORD transferSize,
                         uint64_t transferOffset, DWORD blockOffset, uint64_t newSize,
                         DWORD firstBlock);
void RemoveAsyncNode(AsyncNode* node, bool signalCaller);
// Removes every pending node of the handle (only the thread's when tid is
// not 0); their callers' OVERLAPPEDs report status and their events are set.
void RemoveAsyncNodesOf(HANDLE file, DWORD tid, DWORD status);
AsyncNode* FindAsyncNode(HANDLE file, const OVERLAPPED* callerOv);
void CountAsyncNodes(uint32_t* pending, uint32_t* freed);

// "0" + upper-case hex digits + "h" into out (11 bytes); answers the length.
uint32_t FKPFormatHex(uint32_t value, char* out);

// ---- lifecycle -----------------------------------------------------------
void FKPLastProcessCleanup();

// Debug trace lines, sent to the debugger while the copy's trace switch
// (ZToolInitialize's argument) is not 0.
void Trace(const char* text);
void TraceInt(uint32_t code, uint32_t value);
void TraceString(uint32_t code, const char* text);
void TraceWide(uint32_t code, const wchar_t* text);
void TraceMore(uint32_t code, uint32_t value, const char* text);

}  // namespace foldkeep
