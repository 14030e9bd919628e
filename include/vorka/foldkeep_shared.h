// Binary layouts that every Foldkeep copy shares with every other copy: in
// other DLLs of the same process, in other processes of the logon session,
// and in other versions of the library. Nothing here may change size or
// move; the static_asserts below freeze them.
#pragma once
#include <cstddef>
#include <cstdint>

namespace foldkeep {

// Every shared object name starts with this; "Local\" goes in front where
// the platform has kernel-object namespaces (except kProcessMutexName).
constexpr const char kNameBase[] = "TALVORIN.FKP.KxEF.";
constexpr const char kLocalPrefix[] = "Local\\";
constexpr const char kProcessMutexName[] = "TALVORIN.FKP.KxEF.PROCESS.MUTEX";

// Fixed parts after kNameBase; numbers follow separated by '.'.
constexpr const char kNameInit[] = "INIT.";                 // {pid}
constexpr const char kNameTableMutex[] = "TABLE.MUTEX";
constexpr const char kNameTableSemaphore[] = "TABLE.SEMAPHORE";
constexpr const char kNameTableEvent[] = "TABLE.EVENT";
constexpr const char kNameTable[] = "TABLE.";               // {gen}
constexpr const char kNameDestroy[] = "DESTROY";
constexpr const char kNameDestroyMutex[] = "DESTROY.MUTEX";
constexpr const char kNameProcess[] = "PROCESS";
constexpr const char kNameDataMap[] = "DMAP.";              // {slot}
constexpr const char kNameDataMapMutex[] = "DMAP.MUTEX.";   // {slot}
constexpr const char kNameIndex[] = "DMAP.INDEX.";          // {gen}.{pid}
constexpr const char kNameIndexMutex[] = "DMAP.INDEX.MUTEX.";  // {pid}[.{slot}]
constexpr const char kNameHandleMap[] = "HNDL.MAP.";        // {pid}.{n}
constexpr const char kNameHandleMapMutex[] = "HNDL.MAP.MUTEX.";  // {pid}
constexpr const char kNameEventMgr[] = "FILE.EVENT.MGR.";   // {pid}.{tid}
constexpr const char kNameEventMap[] = "FILE.EVENT.MAP.";   // {pid}.{tid}
constexpr const char kNameEventMutex[] = "FILE.EVENT.MUTEX.";  // {pid}.{tid}

constexpr uint32_t kTableSemaphoreUnits = 256;

// ---- File table -----------------------------------------------------------
constexpr uint32_t kRecordSize = 1024;
constexpr uint32_t kRecordsPerGrowth = 1024;
constexpr uint32_t kPathField = 1016;       // at most 1015 characters + NUL
constexpr uint32_t kStateEnd = 0;           // first word of a record
constexpr uint32_t kStateFree = 0xFFFFFFFFu;
constexpr uint32_t kKindPlain = 0;
constexpr uint32_t kKindFile = 1;
constexpr uint32_t kKindFolder = 3;

#pragma pack(push, 1)
struct FileRecord {
  uint16_t pathLength;
  uint8_t checksum;
  uint8_t inUse;  // 1 in a used record
  uint32_t kind;
  char path[kPathField];
};

// ---- Data map -------------------------------------------------------------
constexpr uint32_t kDataMapSize = 1024;
constexpr uint16_t kDefaultBlockSize = 256;
constexpr uint32_t kScheduleWords = 60;  // AES-256: 15 round keys of 4 words

struct DataMap {
  uint32_t sizeLow;
  uint32_t sizeHigh;
  uint16_t blockSize;
  uint8_t reserved0;  // written as 0
  uint8_t reserved1;  // written as 1
  uint32_t mapSize;   // 1024
  uint32_t encSchedule[kScheduleWords];
  uint32_t decSchedule[kScheduleWords];
  uint8_t zero[528];
};

// One per file-table record in a process's data-map index.
struct IndexEntry {
  uint32_t mapping;  // HANDLE of this process, 0 when none
  uint32_t view;     // address in this process, 0 when none
  uint16_t pathLength;
  uint8_t checksum;
  uint8_t flag;      // reserved, 0 in new entries
  uint32_t kind;
};

// ---- Process table --------------------------------------------------------
constexpr uint32_t kProcessTableSize = 16384;
constexpr uint32_t kProcessSlots = 2048;
constexpr uint32_t kSlotEnd = 0;
constexpr uint32_t kSlotFree = 0xFFFFFFFFu;

struct ProcessSlot {
  uint32_t pid;
  uint32_t managerTid;
};

// ---- Event queues ---------------------------------------------------------
constexpr uint32_t kQueueSize = 65536;
constexpr uint32_t kQueueEntries = 8192;
constexpr uint32_t kServed = 0xFFFFFFFFu;

struct QueueEntry {
  uint32_t code;
  uint32_t value;
};

enum MessageCode : uint32_t {
  FILENOMESSAGE = 0,
  FILELOCCREATEMSG = 1,
  FILEREMCREATEMSG = 2,
  FILELOCDELETEMSG = 3,
  FILEREMDELETEMSG = 4,
  FTABLELOCUPDATEMSG = 5,
  FTABLEREMUPDATEMSG = 6,
  FHANDLELOCUPDATEMSG = 7,
  FHANDLEREMUPDATEMSG = 8,
  EVTTABLERELEASEMSG = 9,
  FHNDLLOCADDPAGEMSG = 10,
  FHNDLREMADDPAGEMSG = 11,
};

// ---- Handle map -----------------------------------------------------------
constexpr uint32_t kHandlePageSize = 32768;
constexpr uint32_t kHandlesPerPage = 1024;
constexpr uint32_t kHandleEnd = 0;
constexpr uint32_t kHandleFree = 0xFFFFFFFFu;

struct HandleEntry {
  uint32_t handle;
  uint32_t slot;
  uint32_t positionLow;
  uint32_t positionHigh;
  uint16_t pathLength;
  uint8_t checksum;
  uint8_t access;  // access mask >> 28: 8 read, 4 write, 2 execute, 1 all
  uint8_t spare[12];
};
#pragma pack(pop)

constexpr uint8_t kAccessRead = 8;
constexpr uint8_t kAccessWrite = 4;
constexpr uint8_t kAccessExecute = 2;
constexpr uint8_t kAccessAll = 1;

static_assert(sizeof(FileRecord) == kRecordSize, "file-table record");
static_assert(offsetof(FileRecord, checksum) == 2 && offsetof(FileRecord, inUse) == 3 &&
                  offsetof(FileRecord, kind) == 4 && offsetof(FileRecord, path) == 8,
              "file-table record fields");
static_assert(sizeof(DataMap) == kDataMapSize, "data map");
static_assert(offsetof(DataMap, sizeHigh) == 4 && offsetof(DataMap, blockSize) == 8 &&
                  offsetof(DataMap, reserved0) == 10 && offsetof(DataMap, reserved1) == 11 &&
                  offsetof(DataMap, mapSize) == 12 && offsetof(DataMap, encSchedule) == 16 &&
                  offsetof(DataMap, decSchedule) == 256 && offsetof(DataMap, zero) == 496,
              "data map fields");
static_assert(sizeof(IndexEntry) == 16 && offsetof(IndexEntry, view) == 4 &&
                  offsetof(IndexEntry, pathLength) == 8 && offsetof(IndexEntry, checksum) == 10 &&
                  offsetof(IndexEntry, flag) == 11 && offsetof(IndexEntry, kind) == 12,
              "data-map index entry");
static_assert(sizeof(ProcessSlot) * kProcessSlots == kProcessTableSize, "process table");
static_assert(sizeof(QueueEntry) * kQueueEntries == kQueueSize, "event queue");
static_assert(sizeof(HandleEntry) * kHandlesPerPage == kHandlePageSize, "handle-map page");
static_assert(offsetof(HandleEntry, slot) == 4 && offsetof(HandleEntry, positionLow) == 8 &&
                  offsetof(HandleEntry, positionHigh) == 12 &&
                  offsetof(HandleEntry, pathLength) == 16 && offsetof(HandleEntry, checksum) == 18 &&
                  offsetof(HandleEntry, access) == 19 && offsetof(HandleEntry, spare) == 20,
              "handle-map entry fields");

}  // namespace foldkeep
