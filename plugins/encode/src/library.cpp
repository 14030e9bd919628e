// Library framework: reporting, the per-thread record and data stack, the
// coder chain, the list interface, the flat buffer interface and the plug-in
// entry points.
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "internal.h"
#include "vorka/plugin_abi.h"

namespace KxEncode {

namespace {
HMODULE gModule = nullptr;
PVOID gVehHandle = nullptr;
DWORD gTlsIndex = TLS_OUT_OF_INDEXES;
volatile LONG gLogLevel = 0;
KxEncode_LoggingCallback volatile gCallback = nullptr;
// End of the runtime's data area, kept from the environment block when the
// library is loaded as a plug-in; 0 while unknown. The runtime may move its
// data area (Iz re-creates it) without telling its plug-ins, so while its
// host service answers the current bound (service 23) that answer is asked
// for at every command instead.
volatile uint32_t gHighWaterMark = 0;
VorkaDllHostServiceFn volatile gHostService = nullptr;
DWORD gPageSize = 4096;

// The thread's record is found through a TLS slot (also from the fault
// handler, which must not allocate). Records are freed from DllMain: at thread
// detach for the ending thread, and when the library is unloaded for every
// thread that still has one. No C++ thread_local object is used: its
// destructor registration pins the module, so FreeLibrary would leave the
// image mapped and a later load would get the old one back.
CRITICAL_SECTION gRecordsLock;
TlsData* gRecords = nullptr;  // every thread's record, linked through nextRecord

void LinkRecord(TlsData* d) {
  EnterCriticalSection(&gRecordsLock);
  d->prevRecord = nullptr;
  d->nextRecord = gRecords;
  if (gRecords) gRecords->prevRecord = d;
  gRecords = d;
  LeaveCriticalSection(&gRecordsLock);
}

void UnlinkRecord(TlsData* d) {
  EnterCriticalSection(&gRecordsLock);
  if (d->prevRecord) d->prevRecord->nextRecord = d->nextRecord;
  else if (gRecords == d) gRecords = d->nextRecord;
  if (d->nextRecord) d->nextRecord->prevRecord = d->prevRecord;
  d->prevRecord = d->nextRecord = nullptr;
  LeaveCriticalSection(&gRecordsLock);
}

// The calling thread's record goes while the slot still names it: its
// clean-up may still report through it.
void FreeThreadRecord() {
  if (gTlsIndex == TLS_OUT_OF_INDEXES) return;
  if (TlsData* d = (TlsData*)TlsGetValue(gTlsIndex)) {
    UnlinkRecord(d);
    delete d;
    TlsSetValue(gTlsIndex, nullptr);
  }
}

// At unload no thread runs in the library any more: every record left is freed.
void FreeAllRecords() {
  FreeThreadRecord();
  for (;;) {
    EnterCriticalSection(&gRecordsLock);
    TlsData* d = gRecords;
    LeaveCriticalSection(&gRecordsLock);
    if (!d) break;
    UnlinkRecord(d);
    delete d;
  }
  FreeThreadRecord();  // a report while freeing may have made one for this thread
}
}  // namespace

TlsData* ThreadData() {
  TlsData* d = ThreadDataIfAny();
  if (!d) {
    d = new TlsData();
    LinkRecord(d);
    TlsSetValue(gTlsIndex, d);
  }
  return d;
}

TlsData* ThreadDataIfAny() {
  if (gTlsIndex == TLS_OUT_OF_INDEXES) return nullptr;
  DWORD saved = GetLastError();
  TlsData* d = (TlsData*)TlsGetValue(gTlsIndex);
  SetLastError(saved);
  return d;
}

// ---- reporting ---------------------------------------------------------------------

void LogEncoderMessage(const char* module, const char* function, int line, int level,
                       uint32_t code, const char* format, ...) {
  SYSTEMTIME now;
  GetSystemTime(&now);
  if (level == kLogError) ThreadData()->lastError = code;
  KxEncode_LoggingCallback cb = gCallback;
  if (!cb || level > gLogLevel) return;
  char small[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0) return;
  std::unique_ptr<char[]> big;
  const char* text = small;
  if ((size_t)n >= sizeof small) {
    size_t size = (size_t)n + 1 > 4096 ? 4096 : (size_t)n + 1;
    big.reset(new (std::nothrow) char[size]);
    if (!big) return;
    va_start(ap, format);
    int m = vsnprintf(big.get(), size, format, ap);
    va_end(ap);
    if (m < 0) return;
    text = big.get();
  }
  KxEncode_Time t = {now.wYear,   now.wMonth,  now.wDayOfWeek, now.wDay,
                     now.wHour,   now.wMinute, now.wSecond,    now.wMilliseconds};
  cb(level, module, function, line, &t, text);
}

// ---- per-thread data stack ---------------------------------------------------------

TlsData::TlsData() = default;

TlsData::~TlsData() {
  if (base && !VirtualFree(base, 0, MEM_RELEASE)) {
    // The report must not replace the thread's last error.
    uint32_t keep = lastError;
    LogEncoderMessage("TlsData", "KxEncode::TlsData::~TlsData", __LINE__, kLogError, 0,
                      "VirtualFree failed to release data stack");
    lastError = keep;
  }
}

bool TlsData::initDs(bool* commitFailed) {
  if (base) return true;
  uint8_t* p = (uint8_t*)VirtualAlloc(nullptr, kDataStackSize + gPageSize,
                                      MEM_RESERVE | MEM_TOP_DOWN, PAGE_READWRITE);
  if (!p) {
    LogEncoderMessage("TlsData", "KxEncode::TlsData::initDs", __LINE__, kLogError,
                      KxEncodeError_DataStackReserve,
                      "VirtualAlloc failed when initializing the data stack");
    return false;
  }
  if (!VirtualAlloc(p, kDataStackStep, MEM_COMMIT, PAGE_READWRITE)) {
    LogEncoderMessage("TlsData", "KxEncode::TlsData::initDs", __LINE__, kLogError,
                      KxEncodeError_DataStackCommit, "VirtualAlloc failed committing pages");
    // Without its first 64 KB the reservation is of no use; a later call tries again.
    VirtualFree(p, 0, MEM_RELEASE);
    if (commitFailed) *commitFailed = true;
    return false;
  }
  base = p;
  committedEnd = p + kDataStackStep;
  guardStart = p + kDataStackSize;
  if (VirtualAlloc(guardStart, gPageSize, MEM_COMMIT, PAGE_READONLY | PAGE_GUARD)) {
    guardEnd = guardStart + gPageSize;
  } else {
    LogEncoderMessage("TlsData", "KxEncode::TlsData::initDs", __LINE__, kLogWarning, 0,
                      "VirtualAlloc failed to mark guard page");
  }
  return true;
}

void TlsData::shrink() {
  if (!base) return;
  uint8_t* keep = base + kDataStackStep;
  if (committedEnd > keep) {
    VirtualFree(keep, (SIZE_T)(committedEnd - keep), MEM_DECOMMIT);
    committedEnd = keep;
  }
}

namespace {
// One growth step for a touch at `addr`, as the fault handler makes it.
bool CommitFor(TlsData* t, uint8_t* addr) {
  uint32_t size = (uint32_t)((addr - t->base) & ~(uintptr_t)(kDataStackStep - 1)) + kDataStackStep;
  if (!VirtualAlloc(t->base, size, MEM_COMMIT, PAGE_READWRITE)) return false;
  t->committedEnd = t->base + size;
  LogEncoderMessage("DataStack", "DataStackVEH", __LINE__, kLogInfo, 0,
                    "data-stack for thread %u has been enlarged to %u bytes",
                    (unsigned)GetCurrentThreadId(), (unsigned)size);
  return true;
}

void ReportOverflow(TlsData* t) {
  LogEncoderMessage("DataStack", "DataStackVEH", __LINE__, kLogError,
                    KxEncodeError_DataStackExceeded,
                    "exceeded internal data stack size of %u bytes, address: %p",
                    (unsigned)kDataStackSize, (void*)t->guardStart);
}
}  // namespace

bool TlsData::growTo(uint8_t* end) {
  if (end > guardStart) {
    ReportOverflow(this);
    return false;
  }
  while (committedEnd < end)
    if (!CommitFor(this, committedEnd)) return false;
  return true;
}

namespace {

bool GrowDataStackOut(OutBuf& o, size_t n) {
  TlsData* t = (TlsData*)o.owner;
  if ((size_t)(t->guardStart - o.cur) < n) {
    ReportOverflow(t);
    return false;
  }
  if (!t->growTo(o.cur + n)) return false;
  o.committed = t->committedEnd;
  return true;
}

OutBuf DataStackOut(TlsData* t) {
  OutBuf o;
  o.begin = o.cur = t->base;
  o.committed = t->committedEnd;
  // Overflow is decided by the grow step so that it reports like the handler.
  o.limit = (uint8_t*)~(uintptr_t)0;
  o.grow = GrowDataStackOut;
  o.owner = t;
  return o;
}

LONG CALLBACK DataStackVEH(EXCEPTION_POINTERS* ep) {
  const EXCEPTION_RECORD* r = ep->ExceptionRecord;
  if (r->ExceptionCode != STATUS_GUARD_PAGE_VIOLATION &&
      r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
    return EXCEPTION_CONTINUE_SEARCH;
  if (r->NumberParameters < 2 || gTlsIndex == TLS_OUT_OF_INDEXES) return EXCEPTION_CONTINUE_SEARCH;
  DWORD savedError = GetLastError();
  TlsData* t = ThreadDataIfAny();
  if (!t || !t->base) return EXCEPTION_CONTINUE_SEARCH;
  uint8_t* addr = (uint8_t*)r->ExceptionInformation[1];
  if (r->ExceptionCode == STATUS_GUARD_PAGE_VIOLATION) {
    if (t->guardEnd && addr >= t->guardStart && addr < t->guardEnd) ReportOverflow(t);
    return EXCEPTION_CONTINUE_SEARCH;
  }
  if (addr >= t->base && addr < t->guardStart) {
    if (!CommitFor(t, addr)) return EXCEPTION_CONTINUE_SEARCH;
    SetLastError(savedError);
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void DataStackInit() {
  bool commitFailed = false;
  if (!ThreadData()->initDs(&commitFailed) && commitFailed) throw "KxEncode Fatal Exception";
}

void DataStackShrink() {
  if (TlsData* t = ThreadDataIfAny()) t->shrink();
}

uint8_t* GetDataStackBeg() {
  TlsData* t = ThreadDataIfAny();
  return t ? t->base : nullptr;
}

uint8_t* GetDataStackEnd() {
  TlsData* t = ThreadDataIfAny();
  return t ? t->committedEnd : nullptr;
}

// ---- coder chain ---------------------------------------------------------------------

namespace {

size_t WorkSize(size_t len) { return (len & ~(size_t)4095) + 4096; }

template <bool kEncode>
bool RunCoder(KxEncode_Encoding id, const uint8_t* in, size_t len, OutBuf& out) {
  switch (id) {
#define CASE(enumId, Cls)                                                              \
  case enumId: {                                                                       \
    std::unique_ptr<Cls> c(new Cls());                                                 \
    return kEncode ? c->encodeInto(in, len, out) : c->decodeInto(in, len, out);        \
  }
    CASE(KxEncode_Json, JsonCoder)
    CASE(KxEncode_Base64, Base64Coder)
    CASE(KxEncode_Url, UrlCoder)
    CASE(KxEncode_HtmlChars, HtmlCoder)
    CASE(KxEncode_Deflate, DeflateCoder)
#undef CASE
  }
  return false;
}

template <bool kEncode>
size_t RunChain(const KxEncode_Encoding* ids, uint32_t count, const uint8_t* data, size_t length,
                OutBuf& out) {
  if (!ids || count == 0) return 0;
  size_t workSize = WorkSize(length);
  std::unique_ptr<uint8_t, decltype(&free)> work((uint8_t*)malloc(workSize), &free);
  if (!work) return 0;
  memcpy(work.get(), data, length);
  size_t current = length;
  bool ran = false;
  for (uint32_t i = 0; i < count; ++i) {
    if ((uint32_t)ids[i] > (uint32_t)KxEncode_Deflate) continue;
    out.rewind();
    if (!RunCoder<kEncode>(ids[i], work.get(), current, out)) return 0;
    size_t produced = out.length();
    if (produced == 0) return 0;
    ran = true;
    current = produced;
    bool more = false;
    for (uint32_t j = i + 1; j < count; ++j)
      if ((uint32_t)ids[j] <= (uint32_t)KxEncode_Deflate) more = true;
    if (!more) break;
    if (produced > workSize) {
      workSize = WorkSize(produced);
      work.reset((uint8_t*)malloc(workSize));
      if (!work) return 0;
    }
    memcpy(work.get(), out.begin, produced);
  }
  if (ran) return current;
  out.rewind();
  if (!out.write(work.get(), length)) return 0;
  return length;
}

}  // namespace

size_t RunEncoderChain(const KxEncode_Encoding* ids, uint32_t count, const uint8_t* data,
                       size_t length, OutBuf& out) {
  return RunChain<true>(ids, count, data, length, out);
}

size_t RunDecoderChain(const KxEncode_Encoding* ids, uint32_t count, const uint8_t* data,
                       size_t length, OutBuf& out) {
  return RunChain<false>(ids, count, data, length, out);
}

// ---- list interface ----------------------------------------------------------------------

namespace {

const char* const KxEncodeCoderNames[] = {"json", "base64", "url", "htmlchars", "deflate"};

struct CoderList {
  std::vector<KxEncode_Encoding> ids;
};

bool addCoder(const uint8_t* name, size_t len, CoderList& chain) {
  for (int id = 0; id <= KxEncode_Deflate; ++id) {
    const char* n = KxEncodeCoderNames[id];
    if (strlen(n) == len && memcmp(n, name, len) == 0) {
      chain.ids.push_back((KxEncode_Encoding)id);
      return true;
    }
  }
  LogEncoderMessage("JX", "addCoder", __LINE__, kLogError, KxEncodeError_UnknownEncoder,
                    "unknown coder %.*s", (int)len, (const char*)name);
  return false;
}

using ChainRunner = size_t (*)(const KxEncode_Encoding*, uint32_t, const uint8_t*, size_t,
                               OutBuf&);

// Where a result over the command buffer must end: the runtime's highWaterMark
// when it is known and lies above the buffer.
uint8_t* CommandBufferEnd(uint8_t* buffer) {
  VorkaDllHostServiceFn host = gHostService;
  uint32_t bound = host ? (uint32_t)host(VORKA_HS_HIGH_WATER_MARK, 0, 0, 0) : gHighWaterMark;
  uint8_t* hwm = (uint8_t*)(uintptr_t)bound;
  return (hwm && hwm > buffer) ? hwm : nullptr;
}

#define LIST_FAIL(...)                                                                 \
  do {                                                                                 \
    LogEncoderMessage("JX", "EncodeOrDecode", __LINE__, kLogError,                     \
                      KxEncodeError_MalformedList, __VA_ARGS__);                       \
    return 0;                                                                          \
  } while (0)

uint32_t EncodeOrDecode(ChainRunner run, uint8_t* buffer, uint32_t length) {
  if (length == 0 || (length == 1 && buffer[0] == 0x00)) return 0;
  if (buffer[0] != 0x01) LIST_FAIL("expected '{' but found %02x at offset 0", buffer[0]);
  if (buffer[length - 1] != 0x02)
    LIST_FAIL("value on stack is not terminated with '}', found %02x instead", buffer[length - 1]);
  CoderList chain;
  uint32_t pos = 1;
  auto nameEnd = [&](uint32_t from) {
    while (from < length && buffer[from] > 0x03) ++from;
    return from;
  };
  if (buffer[1] == 0x01) {
    pos = 2;
    for (;;) {
      uint32_t e = nameEnd(pos);
      if (e > pos && !addCoder(buffer + pos, e - pos, chain)) return 0;
      uint8_t b = buffer[e];  // the last byte is 0x02, so e < length
      if (b == 0x03) {
        pos = e + 1;
        continue;
      }
      if (b == 0x02) {
        pos = e + 1;
        break;
      }
      LIST_FAIL("expected '|' but found %02x at offset %u", b, e);
    }
  } else {
    uint32_t e = nameEnd(1);
    if (e > 1 && !addCoder(buffer + 1, e - 1, chain)) return 0;
    pos = e;
  }
  if (pos >= length) LIST_FAIL("unexpectantly found end of stack");
  if (buffer[pos] == 0x02 && pos == length - 1) return 0;
  if (buffer[pos] != 0x03) LIST_FAIL("expected '|' but found %02x at offset %u", buffer[pos], pos);
  const uint8_t* data = buffer + pos + 1;
  size_t dataLen = length - 1 - (pos + 1);
  if (chain.ids.empty()) {
    memmove(buffer, data, dataLen);
    return (uint32_t)dataLen;
  }
  OutBuf out = OutBuf::Bounded(buffer, CommandBufferEnd(buffer));
  return (uint32_t)run(chain.ids.data(), (uint32_t)chain.ids.size(), data, dataLen, out);
}
#undef LIST_FAIL

}  // namespace

}  // namespace KxEncode

using namespace KxEncode;

// ---- exported flat interface ------------------------------------------------------------------

extern "C" {

uint32_t __stdcall KxEncode_JXEncode(uint8_t* buffer, uint32_t length) {
  try {
    return EncodeOrDecode(RunEncoderChain, buffer, length);
  } catch (...) {
    return 0;
  }
}

uint32_t __stdcall KxEncode_JXDecode(uint8_t* buffer, uint32_t length) {
  try {
    return EncodeOrDecode(RunDecoderChain, buffer, length);
  } catch (...) {
    return 0;
  }
}

uint32_t __stdcall KxEncode_JXGetlastError(uint8_t* buffer, uint32_t length) {
  try {
    TlsData* t = ThreadDataIfAny();
    uint32_t code = t ? t->lastError : 0;
    uint8_t* end = CommandBufferEnd(buffer);
    if (code == 0) {
      if (end && end - buffer < 3) return 0;
      buffer[0] = 0x01;
      buffer[1] = '0';
      buffer[2] = 0x02;
      return 3;
    }
    // The system allocates the text: a caller's buffer of 64 KB is refused by
    // some FormatMessage implementations (Wine takes at most 32767 bytes).
    char* text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                             gModule, code, 0, (LPSTR)&text, 0, nullptr);
    struct LocalText {
      char* p;
      ~LocalText() { if (p) LocalFree(p); }
    } textOwner{text};
    if (!text) n = 0;
    if (n > 65535) n = 65535;
    char digits[16];
    int d = snprintf(digits, sizeof digits, "%u", (unsigned)code);
    size_t total = 1 + (size_t)d + 1 + n + 1;
    if (end && (size_t)(end - buffer) < total) return 0;
    uint8_t* p = buffer;
    *p++ = 0x01;
    memcpy(p, digits, (size_t)d);
    p += d;
    *p++ = 0x03;
    if (n) memcpy(p, text, n);
    p += n;
    *p++ = 0x02;
    return (uint32_t)(p - buffer);
  } catch (...) {
    return 0;
  }
}

uint32_t __stdcall KxEncode_GetLastError(void) {
  TlsData* t = ThreadDataIfAny();
  return t ? t->lastError : 0;
}

uint32_t __stdcall KxEncode_GetMaxEncoding(void) { return KxEncode_Deflate; }

int __stdcall KxEncode_SetLogLevel(int level) {
  gLogLevel = level;
  return level;
}

KxEncode_LoggingCallback __stdcall KxEncode_SetLoggingCallback(KxEncode_LoggingCallback cb) {
  gCallback = cb;
  return cb;
}

static uint32_t BufferCall(bool encode, const KxEncode_Encoding* ids, uint32_t count,
                           const uint8_t* data, uint32_t length, uint8_t** result) {
  if (result) *result = nullptr;
  try {
    TlsData* t = ThreadData();
    if (!t->initDs() || !t->base) return 0;
    if (!data && length) return 0;
    OutBuf out = DataStackOut(t);
    size_t n = encode ? RunEncoderChain(ids, count, data, length, out)
                      : RunDecoderChain(ids, count, data, length, out);
    if (n && result) {
      uint8_t* copy = (uint8_t*)malloc(n);
      if (copy) {
        memcpy(copy, t->base, n);
        *result = copy;
      } else {
        n = 0;
      }
    }
    if (!result) n = 0;
    t->shrink();
    return (uint32_t)n;
  } catch (...) {
    if (TlsData* t = ThreadDataIfAny()) t->shrink();
    return 0;
  }
}

uint32_t __stdcall KxEncode_Encode(const KxEncode_Encoding* ids, uint32_t count,
                                   const uint8_t* data, uint32_t length, uint8_t** result) {
  return BufferCall(true, ids, count, data, length, result);
}

uint32_t __stdcall KxEncode_Decode(const KxEncode_Encoding* ids, uint32_t count,
                                   const uint8_t* data, uint32_t length, uint8_t** result) {
  return BufferCall(false, ids, count, data, length, result);
}

void __stdcall KxEncode_Free(void* buffer) { free(buffer); }

// ---- plug-in entries by ordinal ------------------------------------------------------------------

uint32_t __stdcall KxEncode_PluginLastError(uint8_t* buffer, uint32_t length) {
  return KxEncode_JXGetlastError(buffer, length);
}

// Initialise and clean up: answers the size given. The data area's end is kept
// so that results over the command buffer never pass it.
uint32_t __stdcall KxEncode_PluginInit(void* block, uint32_t size) {
  if (block && VORKA_ENV_HAS_WORD(size, VORKA_ENV_HIGH_WATER_MARK))
    gHighWaterMark = ((const VorkaDllEnvBlock*)block)->highWaterMark;
  gHostService = nullptr;
  if (block && VORKA_ENV_HAS_WORD(size, VORKA_ENV_HOST_SERVICE)) {
    uint32_t word = ((const VorkaDllEnvBlock*)block)->hostService;
    auto host = (VorkaDllHostServiceFn)(uintptr_t)word;
    // A host must say that it offers the service before it is relied on.
    if (word && word != 0xFFFFFFFFu &&
        host(VORKA_HS_QUERY, VORKA_HS_HIGH_WATER_MARK, 0, 0) == VORKA_HS_HIGH_WATER_MARK)
      gHostService = host;
  }
  return size;
}

uint32_t __stdcall KxEncode_PluginThreadFlags(void*, uint32_t) { return 0; }

uint32_t __stdcall KxEncode_PluginStub(void*, uint32_t) { return 0; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    InitializeCriticalSection(&gRecordsLock);
    gModule = instance;
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    gPageSize = si.dwPageSize;
    gTlsIndex = TlsAlloc();
    BuildHtmlEntityMaps();
    gVehHandle = AddVectoredExceptionHandler(0, DataStackVEH);
  } else if (reason == DLL_THREAD_DETACH) {
    FreeThreadRecord();
  } else if (reason == DLL_PROCESS_DETACH) {
    if (gVehHandle) RemoveVectoredExceptionHandler(gVehHandle);
    gVehHandle = nullptr;
    // At process end the other threads are gone and the system takes the
    // memory back; only an unload has to give the records' reservations back.
    if (!reserved) FreeAllRecords();
    else FreeThreadRecord();
    FreeHtmlEntityMaps();
    if (!reserved && gTlsIndex != TLS_OUT_OF_INDEXES) TlsFree(gTlsIndex);
    if (!reserved) gTlsIndex = TLS_OUT_OF_INDEXES;
  }
  return TRUE;
}

}  // extern "C"
