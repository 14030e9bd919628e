// The sixteen built-in entries, the engine switch read at start, and the
// record-set files of ZC 3 and ZC 4.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include <foldkeep/ztool.h>

#include "eval/datastack.h"
#include "eval/dispatch/dispatch.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/values/collation.h"
#include "host/event_log.h"
#include "host/events/event_queue.h"
#include "host/files/files.h"
#include "host/io_failure.h"
#include "host/memory.h"
#include "host/startup/startup.h"
#include "host/system/clock.h"
#include "host/system/paths.h"
#include "sets/records/davo_engine.h"
#include "sets/records/recordset_functions.h"
#include "sets/records/xset_engine.h"
#include "vorka/recordset_file.h"

namespace vorka {

const char kRecordSetCodes[kRecordSetFunctionCount + 1] = "BCEFGKMOPQRSTVWZ";
PerRecordMember* DavoEmitMember = nullptr;

extern const RecordSetBody XsetBodies[kRecordSetFunctionCount];
XsetTag* XsetCurrentTag();
void XsetForgetCurrentTag();

namespace {

template <uint32_t kIndex>
void Entry(uint32_t) {
  // ZC keeps the record-set file status in the shared I/O record.
  if (kIndex == 15) BeginIoBuiltin("ZC");
  if (RecordSetBackEndSwitch && DavoBodies[kIndex]) DavoBodies[kIndex]();
  else XsetBodies[kIndex]();
}

template <uint32_t... k>
struct Entries {
  static constexpr BuiltinRoutine table[sizeof...(k)] = {Entry<k>...};
};
template <uint32_t... k>
constexpr BuiltinRoutine Entries<k...>::table[sizeof...(k)];
using AllEntries = Entries<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>;

// The callbacks the DAVO 3 engine is given.
int32_t DAVO_API CompareCallback(const Byte* a, uint32_t an, const Byte* b, uint32_t bn) {
  return CollateCompare(a, a + an, b, b + bn) == kCollateLess ? 1 : 0;
}
// Runs the member of the body under way on the bytes; the result goes to
// output (on the data stack, checked like every bulk write).
uint32_t DAVO_API EmitCallback(const Byte* value, uint32_t n, Byte* output) {
  if (!DavoEmitMember) return 0;
  ValueRange r = RunPerRecordMember(DavoEmitMember, nullptr, nullptr, value, n);
  uint32_t length = r.length();
  if (output && length) {
    if (OnDataStack(output)) ReserveDataStackBytes(output, length);
    std::memmove(output, r.start, length);
  }
  return length;
}
// The element after the separator (or opening byte) at p ends at the next
// separator or closing byte of the same depth.
const Byte* NextElementMark(const Byte* p) {
  int depth = 0;
  for (++p;; ++p) {
    if (*p == kListOpen) ++depth;
    else if (*p == kListClose && depth-- == 0) return p;
    else if (*p == kListSeparator && depth == 0) return p;
  }
}
// The pattern's elements against the key's from position on: an empty
// pattern element matches any one element, the others match by the
// element-match rule.
int32_t DAVO_API MatchCallback(const Byte* position, const Byte* pattern, uint32_t n) {
  const Byte* keyEnd = position - 1;
  while (*keyEnd != kListClose) keyEnd = NextElementMark(keyEnd);
  const Byte* cursor = position - 1;
  const Byte* end = pattern + n;
  const Byte* p = pattern;
  for (;;) {
    const Byte* e = p;
    int depth = 0;
    while (e < end && !(depth == 0 && (*e == kListSeparator || *e == kListClose))) {
      if (*e == kListOpen) ++depth;
      else if (*e == kListClose) --depth;
      ++e;
    }
    if (cursor >= keyEnd) return 0;
    if (e > p && MatchElement(cursor, keyEnd + 1, p, e) != 1) return 0;
    cursor = NextElementMark(cursor);
    if (e >= end || *e == kListClose) return 1;
    p = e + 1;
  }
}
const DavoCallbacks kCallbacks = {CompareCallback, EmitCallback, MatchCallback};

// ---- Files ----

constexpr uint32_t kWidePath = 1100;
wchar_t g_widePath[kWidePath];

// {set|path}: false for another shape.
bool SetAndPath(ValueRange v, uint32_t* set, const Byte** path, const Byte** pathEnd) {
  if (v.length() < 4 || v.start[0] != kListOpen || v.end[-1] != kListClose) return false;
  const Byte* p = v.start + 1;
  const Byte* sep = p;
  while (sep < v.end - 1 && *sep != kListSeparator) ++sep;
  if (sep == p || sep >= v.end - 1 || sep - p > 10) return false;
  uint64_t n = 0;
  for (const Byte* q = p; q < sep; ++q) {
    if (*q < '0' || *q > '9') return false;
    n = n * 10 + (*q - '0');
  }
  if (n > 0xFFFFFFFFull) return false;
  *set = static_cast<uint32_t>(n);
  *path = sep + 1;
  *pathEnd = v.end - 1;
  return true;
}

// NormalizePath, then the wide long form; false for a refused path.
bool WidePath(const Byte* s, const Byte* e) {
  char normal[kPathLimit + 8];
  uint32_t n = NormalizePath(s, e, normal);
  if (!n) return false;
  return MakeLongPathW(reinterpret_cast<const Byte*>(normal), reinterpret_cast<const Byte*>(normal) + n, g_widePath,
                       kWidePath) != 0;
}

// Opens with retries while another process holds the file.
HANDLE OpenWithRetry(DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  DWORD first = GetTickCount();
  DWORD pause = 1;
  for (;;) {
    HANDLE h = ZToolCreateFileW(g_widePath, access, share, FileSecurityAttributes(), disposition, flags, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    DWORD e = GetLastError();
    DWORD spent = GetTickCount() - first;
    if ((e != ERROR_SHARING_VIOLATION && e != ERROR_ACCESS_DENIED) || spent >= FileRetryLimit) {
      SetLastError(e);
      return INVALID_HANDLE_VALUE;
    }
    DWORD left = FileRetryLimit - spent;
    Sleep(pause < left ? pause : left);
    pause *= 2;
  }
}

void AnswerEmptyValue() { WorkingValue = {DataStackTop, DataStackTop}; }

}  // namespace

namespace {

// What ZC 3 and ZC 4 need of an engine.
struct RecordSetFileEngine {
  // Serialised size of a set, 0 when it does not exist or has no tags.
  uint32_t (*size)(uint32_t set);
  // Writes the set under the number given.
  void (*write)(uint32_t set, Byte* out);
  // Before anything is read: the set exists with tags (refused), exists
  // without tags (error 80 for the in-runtime engine) or not at all.
  enum Existing { kAbsent, kTagless, kWithTags };
  Existing (*existing)(uint32_t set);
  // Reads the serialised set of [p, end) into `set`: the bytes used, 0
  // when refused (then nothing of it is left); `taken` for a set that was
  // made meanwhile.
  uint32_t (*read)(const Byte* p, const Byte* end, uint32_t set, bool* taken);
  // Takes a read set back out.
  void (*drop)(uint32_t set, const Byte* serialised);
  // The in-runtime engine's buffers come from its context heap; DAVO 3
  // has none and takes the process heap.
  bool contextHeap;
};

Byte* FileBuffer(const RecordSetFileEngine& engine, uint32_t n) {
  if (engine.contextHeap) return static_cast<Byte*>(ContextHeapAlloc(n, nullptr));
  void* p = HeapAlloc(GetProcessHeap(), 0, n);
  if (!p) RaiseErrorExtra(71, n);
  return static_cast<Byte*>(p);
}
void FreeFileBuffer(const RecordSetFileEngine& engine, Byte* p) {
  if (engine.contextHeap) ContextHeapFree(p);
  else HeapFree(GetProcessHeap(), 0, p);
}

void SaveToFile(const RecordSetFileEngine& engine) {
  ValueRange v = WorkingValue;
  uint32_t set;
  const Byte *path, *pathEnd;
  if (!SetAndPath(v, &set, &path, &pathEnd)) RaiseError(4);
  uint32_t size = engine.size(set);
  if (size == 0) {
    AddIoFailure(kIoBadContent, 0);
    return AnswerEmptyValue();
  }
  if (!WidePath(path, pathEnd)) {
    AddIoFailure(kIoOpenFailed, ERROR_INVALID_NAME);
    return AnswerEmptyValue();
  }
  HANDLE h = OpenWithRetry(GENERIC_WRITE, 0, CREATE_ALWAYS, WriteThroughFlag);
  if (h == INVALID_HANDLE_VALUE) {
    AddIoFailure(kIoOpenFailed, GetLastError());
    return AnswerEmptyValue();
  }
  uint32_t total = size + recordset_file::kHeaderSize;
  Byte* buffer = FileBuffer(engine, total);
  std::memcpy(buffer, recordset_file::kSignature, 4);
  buffer[4] = 1;
  buffer[5] = 0;
  engine.write(set, buffer + recordset_file::kHeaderSize);
  uint64_t started = IoTimingEnabled() ? StartIoTiming() : 0;
  DWORD done = 0;
  BOOL ok = ZToolWriteFile(h, buffer, total, &done, nullptr);
  DWORD error = GetLastError();
  if (IoTimingEnabled()) StopIoTiming(started);
  ZToolCloseHandle(h);
  FreeFileBuffer(engine, buffer);
  if (!ok || done != total) RaiseErrorExtra(69, ok ? ERROR_WRITE_FAULT : error);
}

void LoadFromFile(const RecordSetFileEngine& engine) {
  ValueRange v = WorkingValue;
  uint32_t set;
  const Byte *path, *pathEnd;
  if (!SetAndPath(v, &set, &path, &pathEnd)) RaiseError(4);
  RecordSetFileEngine::Existing existing = engine.existing(set);
  if (existing == RecordSetFileEngine::kWithTags) {
    AddIoFailure(kIoBadContent, 0);
    return AnswerEmptyValue();
  }
  if (!WidePath(path, pathEnd)) {
    AddIoFailure(kIoOpenFailed, ERROR_INVALID_NAME);
    return AnswerEmptyValue();
  }
  HANDLE h = OpenWithRetry(GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
  if (h == INVALID_HANDLE_VALUE) {
    AddIoFailure(kIoOpenFailed, GetLastError());
    return AnswerEmptyValue();
  }
  LARGE_INTEGER size;
  if (!ZToolGetFileSizeEx(h, &size) || size.QuadPart >= (1LL << 32)) {
    DWORD e = GetLastError();
    ZToolCloseHandle(h);
    RaiseErrorExtra(69, e);
  }
  uint32_t n = static_cast<uint32_t>(size.QuadPart);
  Byte* buffer = FileBuffer(engine, n ? n : 1);
  DWORD got = 0;
  BOOL ok = n == 0 || ZToolReadFile(h, buffer, n, &got, nullptr);
  DWORD error = GetLastError();
  ZToolCloseHandle(h);
  if (!ok || got != n) {
    FreeFileBuffer(engine, buffer);
    RaiseErrorExtra(69, ok ? 0 : error);
  }
  if (n < recordset_file::kHeaderSize || std::memcmp(buffer, recordset_file::kSignature, 4) != 0 ||
      buffer[4] != 1 || buffer[5] != 0) {
    FreeFileBuffer(engine, buffer);
    RaiseErrorExtra(69, 0);
  }
  if (existing == RecordSetFileEngine::kTagless) {
    FreeFileBuffer(engine, buffer);
    RaiseErrorExtra(80, static_cast<uint32_t>(-1));
  }
  bool taken = false;
  const Byte* serialised = buffer + recordset_file::kHeaderSize;
  uint32_t used = engine.read(serialised, buffer + n, set, &taken);
  // A malformed set, or bytes after it: not a record-set file, and the set
  // goes back out (the file as a whole was not valid).
  bool whole = used && used == n - recordset_file::kHeaderSize;
  if (used && !whole) engine.drop(set, serialised);
  FreeFileBuffer(engine, buffer);
  if (taken) RaiseErrorExtra(80, static_cast<uint32_t>(-1));
  if (!whole) RaiseErrorExtra(69, 0);
}

const RecordSetFileEngine kXsetFiles = {
    XsetSerialisedSize,
    [](uint32_t set, Byte* out) { XsetWriteSet(set, static_cast<uint16_t>(set), out); },
    [](uint32_t set) {
      XsetCreateStorage();
      XsetSet* s = XsetFindSet(set);
      return !s ? RecordSetFileEngine::kAbsent
                : s->tagCount ? RecordSetFileEngine::kWithTags : RecordSetFileEngine::kTagless;
    },
    [](const Byte* p, const Byte* end, uint32_t set, bool* taken) { return XsetReadSet(p, end, set, taken); },
    [](uint32_t set, const Byte*) { XsetDropSet(set); },
    true,
};

// The DAVO 3 engine has no tagless sets a program can see: a set without
// tags takes a file like an absent one.
const RecordSetFileEngine kDavoFiles = {
    [](uint32_t set) { return static_cast<uint32_t>(DavoSetsize(DavoContextId, set)); },
    [](uint32_t set, Byte* out) { DavoSettobuf(DavoContextId, set, out); },
    [](uint32_t set) {
      return DavoSetsize(DavoContextId, set) ? RecordSetFileEngine::kWithTags : RecordSetFileEngine::kAbsent;
    },
    [](const Byte* p, const Byte* end, uint32_t set, bool*) {
      // The file's end bounds the read (the export's contract gives none).
      const Byte* past = DavoReadSet(static_cast<int32_t>(set), p, end);
      return past ? static_cast<uint32_t>(past - p) : 0u;
    },
    [](uint32_t set, const Byte* serialised) {
      // The read made tags 0 .. count - 1 in a set that had none.
      uint32_t tags = serialised[2] | (serialised[3] << 8);
      for (uint32_t t = 0; t < tags; ++t) DavoFunTCdelete(DavoContextId, set, t);
    },
    false,
};

}  // namespace

void XsetSaveToFile() { SaveToFile(kXsetFiles); }
void XsetLoadFromFile() { LoadFromFile(kXsetFiles); }
void DavoSaveToFile() { SaveToFile(kDavoFiles); }
void DavoLoadFromFile() { LoadFromFile(kDavoFiles); }

void XsetTextDump() {
  ValueRange v = WorkingValue;
  uint32_t set = 0;
  if (v.empty() || v.length() > 9) RaiseError(4);
  for (const Byte* p = v.start; p < v.end; ++p) {
    if (*p < '0' || *p > '9') RaiseError(4);
    set = set * 10 + (*p - '0');
  }
  char trace[32];
  snprintf(trace, sizeof trace, "DUMPC %u", set);
  OutputDebugStringA(trace);
  XsetWriteTextDump(set, XsetCurrentTag());
}

uint32_t SelectRecordSetEngine(const char* folder, const char* arguments) {
  RecordSetBackEndSwitch = 0;
  char marker[MAX_PATH + 16];
  if (!AppendPathName(folder, "davo3on", marker, sizeof marker)) return 0;
  if (ZToolGetFileAttributesA(marker) == INVALID_FILE_ATTRIBUTES) return 0;
  if (!DavoInitRoutine || DavoInitRoutine(&kCallbacks) == 0) return 0;
  RecordSetBackEndSwitch = 1;
  char text[1200];
  snprintf(text, sizeof text, "Using DAVO 3\r\n%.1000s\r\nPID %lu", arguments ? arguments : "",
           static_cast<unsigned long>(GetCurrentProcessId()));
  WriteEventLogEntry(kEventInformation, text);
  return 1;
}

namespace {
// RK's tidy step: an unforced compaction of every tag (the in-runtime
// engine only; the working value may cover records and moves out first).
void TidyRecordSets() {
  if (RecordSetBackEndSwitch || !XsetStorageExists()) return;
  if (!OnDataStack(WorkingValue.start)) WorkingValue = MoveValue(DataStackTop);
  XsetCompactAll(false);
}
}  // namespace

void InstallRecordSetBuiltins() {
  TidyRecordSetsHook = TidyRecordSets;
  InstallRecordSetStorageHook();
  // Set storage, and the context heap with it, went with the last run.
  XsetForgetStorage();
  XsetForgetCurrentTag();
  // The DAVO 3 engine's context went the same way: a fresh one per run.
  DavoEmitMember = nullptr;
  if (RecordSetBackEndSwitch) {
    DavoContextRemove(DavoContextId);
    DavoContextId = EvaluatorContextId;
    DavoContextAdd(DavoContextId);
  }
  for (uint32_t i = 0; i < kRecordSetFunctionCount; ++i)
    RegisterBuiltin(kRecordSetCodes[i], 'C', AllEntries::table[i]);
}

}  // namespace vorka
