// The dump files, the call-stack file, the minidump and built-in Zf.
//
// Every writer here may run on the error path (the raising thread, after the
// first error of the process): nothing raises, nothing is written onto the
// data stack, and the facts come through the report's answer hook, which
// answers empty for what it does not know.
#include "dump.h"

#include <windows.h>
#include <dbghelp.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "decimal.h"
#include "dispatch/dispatch.h"
#include "list_spans.h"
#include "errors.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "foldkeep/ztool.h"
#include "memory.h"
#include "paths.h"
#include "platform_calls.h"
#include "files/files.h"
#include "plugins.h"
#include "sets/codeset_io.h"
#include "sets/records/recordset_functions.h"
#include "sets/records/xset_engine.h"
#include "sets/set_registry.h"

namespace vorka {

// Defined by the runtime's start-up: the security every file is created with.
SECURITY_ATTRIBUTES* FileSecurityAttributes();

char DumpFolder[kDumpFolderCapacity] = {0};
char DebuggerFolder[kDumpFolderCapacity] = {0};
bool PlainDumps = false;
uint32_t DumpFreeSpaceLimit = 0;
volatile long DumpingFlag = 0;
volatile long FaultMinidumpFlag = 0;
bool DumpMarkedSetsOnly = false;
int32_t LastDumpResult = 0;

namespace {

constexpr uint32_t kStackDumpLimit = 131072;
constexpr uint32_t kCallStackBytes = 4096;
constexpr uint32_t kMembersPerSet = 4096;
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
constexpr Byte kOpen = 0x01, kClose = 0x02, kSep = 0x03, kNil = 0x00, kOutside = 0x7F;
constexpr char kEncryptedPrefix[] = "KxEF\\";

bool PlatformFreeSpace(const char* folder, uint64_t* freeBytes) {
  return GetDiskFreeBytes(folder, nullptr, freeBytes) != 0;
}

// ---- The work buffer ----

Byte* g_work = nullptr;
uint32_t g_work_size = 0;

}  // namespace

bool DumpWorkBufferExists() { return g_work != nullptr; }

namespace {

bool EnsureWorkBuffer() {
  if (g_work) return true;
  for (uint32_t size : {4u << 20, 1u << 20, 256u << 10}) {
    g_work = static_cast<Byte*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (g_work) {
      g_work_size = size;
      return true;
    }
  }
  return false;
}

// One dump file: bytes gather in the work buffer and go out when it fills.
struct DumpFile {
  HANDLE file = INVALID_HANDLE_VALUE;
  uint32_t pending = 0;
  bool failed = false;
  char path[kDumpFolderCapacity + 64];

  bool WriteOut(const void* bytes, uint32_t n) {
    while (n && !failed) {
      DWORD put = 0;
      if (!ZToolWriteFile(file, bytes, n, &put, nullptr) || put == 0) failed = true;
      bytes = static_cast<const Byte*>(bytes) + put;
      n -= put;
    }
    return !failed;
  }
  void Flush() {  // WriteDumpBytes
    if (pending) WriteOut(g_work, pending);
    pending = 0;
  }
  void Put(const void* bytes, uint32_t n) {  // WriteDumpList
    if (g_work_size - pending < n + 64) Flush();
    if (n + 64 > g_work_size) {
      WriteOut(bytes, n);
      return;
    }
    std::memcpy(g_work + pending, bytes, n);
    pending += n;
  }
  void Byte1(Byte b) { Put(&b, 1); }
  void Text(const char* t) { Put(t, static_cast<uint32_t>(std::strlen(t))); }
  void Number(uint64_t v) {
    uint8_t text[24];
    Put(text, static_cast<uint32_t>(EmitDecimal64(v, text) - text));
  }
  // The answer of another built-in, written straight into the work buffer.
  void Answer(const char* code) {
    Flush();
    const ErrorHooks& h = GetErrorHooks();
    uint32_t n = h.builtin_answer ? h.builtin_answer(code, g_work, g_work_size) : 0;
    if (n > g_work_size) n = 0;
    pending = n;
  }
};

// An empty path when it does not fit: the create or delete then fails.
void DumpPath(const char* name, bool plain, char* out, uint32_t capacity) {
  uint32_t prefix = plain ? 0 : static_cast<uint32_t>(std::strlen(kEncryptedPrefix));
  if (capacity <= prefix) {
    out[0] = 0;
    return;
  }
  std::memcpy(out, kEncryptedPrefix, prefix);
  if (!AppendPathName(DumpFolder, name, out + prefix, capacity - prefix)) out[0] = 0;
}

// CreateDumpFile: through the encrypted layer unless plain.
bool CreateDumpFile(const char* name, bool plain, DumpFile* f) {
  DumpPath(name, plain, f->path, sizeof f->path);
  f->file = ZToolCreateFileA(f->path, GENERIC_WRITE, 0, FileSecurityAttributes(), CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
  f->pending = 0;
  f->failed = f->file == INVALID_HANDLE_VALUE;
  return !f->failed;
}

// A file whose writing failed part-way is deleted: each file stands alone.
void CloseDumpFile(DumpFile* f) {
  if (f->file == INVALID_HANDLE_VALUE) return;
  f->Flush();
  ZToolCloseHandle(f->file);
  f->file = INVALID_HANDLE_VALUE;
  if (f->failed) ZToolDeleteFileA(f->path);
}

bool FolderReady() {
  DWORD a = GetFileAttributesA(DumpFolder);
  if (a == INVALID_FILE_ATTRIBUTES) {
    const uint8_t* name = reinterpret_cast<const uint8_t*>(DumpFolder);
    if (!EnsureDirectory(name, name + std::strlen(DumpFolder)) && !CreateDirectoryA(DumpFolder, nullptr)) return false;
    a = GetFileAttributesA(DumpFolder);
  }
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// False when the disk has fewer free bytes than the limit; 4 GiB or more
// free always passes.
bool EnoughSpace() {
  if (DumpFreeSpaceLimit == 0 || DumpFreeSpaceLimit == kNoLimit) return true;
  uint64_t free = 0;
  // The folder may not exist yet: its disk is what counts.
  char root[kDumpFolderCapacity];
  std::strncpy(root, DumpFolder, sizeof root - 1);
  root[sizeof root - 1] = 0;
  if (!DumpFreeSpace(root, &free)) {
    if (std::strlen(root) >= 3) root[3] = 0;
    if (!DumpFreeSpace(root, &free)) return true;
  }
  return free >= (4ull << 30) || free >= DumpFreeSpaceLimit;
}

// ---- The files ----

void DeleteBoth(const char* name) {
  char path[kDumpFolderCapacity + 64];
  DumpPath(name, true, path, sizeof path);
  ZToolDeleteFileA(path);
  DumpPath(name, false, path, sizeof path);
  ZToolDeleteFileA(path);
}

void ClearDumpFolder() {
  for (const char* name : {"error.cdb", "KXDEBUG.VKS", "debug.cdb", "stack.dmp", "uw.vks"}) DeleteBoth(name);
  char pattern[kDumpFolderCapacity + 16];
  for (bool plain : {true, false}) {
    DumpPath("s*.v*s", plain, pattern, sizeof pattern);
    WIN32_FIND_DATAA fd;
    HANDLE h = ZToolFindFirstFileA(pattern, &fd);
    if (h == INVALID_HANDLE_VALUE) continue;
    do {
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      char path[kDumpFolderCapacity + 300];
      DumpPath(fd.cFileName, plain, path, sizeof path);
      ZToolDeleteFileA(path);
    } while (ZToolFindNextFileA(h, &fd));
    ZToolFindClose(h);
  }
}

void Pair(DumpFile* f, const char* code, bool first) {
  f->Byte1(first ? kOpen : kSep);
  f->Byte1(kOpen);
  f->Text(code);
  f->Byte1(kSep);
  f->Answer(code);
  f->Byte1(kClose);
}

void Pairs(DumpFile* f, const char* const* codes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) Pair(f, codes[i], i == 0);
  f->Byte1(kClose);
}

const char* const kErrorCodes[] = {"RT", "GT", "ZT", "NZ", "OZ", "JZ", "Zc", "Zd", "Zh", "Zj",
                                   "Zl", "Zm", "Zs", "Zt", "Zz", "Qe", "ML", "MU", "NS", "NS#"};
const char* const kDebugCodes[] = {"RT", "GT", "ZT", "NZ", "OZ", "JZ", "Za", "Zc", "Zg", "Zh", "Zj", "Zk",
                                   "Zl", "Zm", "Zo", "Zp", "Zq", "Zr", "Zs", "Zt", "Zw", "Zx", "Zz", "Qx",
                                   "Qy", "Qe", "ML", "MU", "NS", "NS#", "DS", "SS", "Il", "Lj", "Lu"};

void WriteErrorCdb() {
  DumpFile f;
  if (!CreateDumpFile("error.cdb", true, &f)) return;
  Pairs(&f, kErrorCodes, sizeof kErrorCodes / sizeof *kErrorCodes);
  CloseDumpFile(&f);
}

bool SystemSet(uint32_t n) {
  return n == CurrentCodeset || n == UpperVariableSet || n == LowerVariableSet || n == WindowWorkSet ||
         n == NamedMemberSet || n == SharedExchangeSet;
}

// The memory map: one element per set number.
void WriteMemoryMap(DumpFile* f) {
  uint32_t count = SetRegistryCount();
  f->Byte1(kOpen);
  for (uint32_t n = 0; n < count; ++n) {
    if (n) f->Byte1(kSep);
    Set* s = FindSet(n);
    if (!s || s == kSetOutOfRange) {
      f->Byte1(kNil);
      continue;
    }
    f->Byte1(kOpen);
    uint32_t written = 0;
    for (uint32_t i = 0; i < s->slotCount; ++i) {
      SetMember* m = s->slots[i];
      if (!m) continue;
      if (written) f->Byte1(kSep);
      if (written == kMembersPerSet) {
        f->Byte1(kNil);  // the list was cut here
        break;
      }
      f->Byte1(kOpen);
      f->Number(i);
      f->Byte1(kSep);
      f->Number(m->length);
      f->Byte1(kSep);
      if (m->flags & kMemberShared) f->Byte1(kOutside);
      f->Byte1(kSep);
      f->Byte1(m->kind);
      f->Byte1(kSep);
      if (!(m->flags & kMemberAtomic) && m->kind != 'r' && m->kind != 'a') f->Number(m->capacity);
      f->Byte1(kClose);
      ++written;
    }
    if (!written) f->Byte1(kNil);
    f->Byte1(kClose);
  }
  f->Byte1(kClose);
}

void WriteDebugCdb() {
  DumpFile f;
  if (!CreateDumpFile("debug.cdb", true, &f)) return;
  Pairs(&f, kDebugCodes, sizeof kDebugCodes / sizeof *kDebugCodes);
  WriteMemoryMap(&f);
  CloseDumpFile(&f);
}

bool Readable(const Byte* p, uint32_t n) {
  while (n) {
    MEMORY_BASIC_INFORMATION mbi;
    if (!VirtualQuery(p, &mbi, sizeof mbi) || mbi.State != MEM_COMMIT ||
        (mbi.Protect & (PAGE_NOACCESS | PAGE_GUARD)) || !mbi.Protect)
      return false;
    uintptr_t end = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
    uint32_t here = static_cast<uint32_t>(end - reinterpret_cast<uintptr_t>(p));
    if (here >= n) return true;
    p += here;
    n -= here;
  }
  return true;
}

void WriteStackDump() {
  const Byte* start = EvaluatorPosition.valueStart;
  const Byte* end = EvaluatorPosition.valueEnd;
  DumpFile f;
  if (!CreateDumpFile("stack.dmp", PlainDumps, &f)) return;
  if (start && end > start) {
    uint32_t n = static_cast<uint32_t>(end - start);
    if (n > kStackDumpLimit) n = kStackDumpLimit;
    if (Readable(start, n)) f.WriteOut(start, n);
  }
  CloseDumpFile(&f);
}

// One member record of a set file: u32 length, kind 'L', the bytes.
void PutListRecord(DumpFile* f, const Byte* bytes, uint32_t n) {
  Byte head[5];
  std::memcpy(head, &n, 4);
  head[4] = 'L';
  f->Put(head, 5);
  if (n) f->Put(bytes, n);
}

// "s0.vks": the upper-case variables of every active member call, innermost
// first, 26 records a call. A call of a member with frame variables ('C')
// owns the next frame down the frame stack; the outermost call also owns a
// frame its first assignment made. A call whose set or member is gone ends
// the walk, and the file is not kept: its frames could not be told apart.
void WriteVariableFrames() {
  DumpFile f;
  if (!CreateDumpFile("s0.vks", PlainDumps, &f)) return;
  const Byte* calls = static_cast<const Byte*>(CodeMemberCallStack.block);
  uint32_t entries = calls ? CodeMemberCallStack.used / 8 : 0;
  uint32_t frameTop = UpperFrameStack.block ? UpperFrameStack.used : 0;
  SetMember* variables[26];
  for (uint32_t k = 0; k < 26; ++k) variables[k] = GetSetMember(UpperVariableSet, k);
  for (uint32_t i = entries; i-- > 0 && !f.failed;) {
    uint32_t set, member;
    std::memcpy(&set, calls + i * 8, 4);
    std::memcpy(&member, calls + i * 8 + 4, 4);
    SetMember* m = GetSetMember(set, member);
    if (!m) {
      f.failed = true;
      break;
    }
    bool own = frameTop >= kFrameSize && (m->kind == 'C' || i == 0);
    const uint32_t* frame =
        own ? reinterpret_cast<const uint32_t*>(static_cast<const Byte*>(UpperFrameStack.block) + frameTop - kFrameSize)
            : nullptr;
    if (own) frameTop -= kFrameSize;
    for (uint32_t k = 0; k < 26; ++k) {
      uint32_t offset = frame ? frame[2 * k] : 0, length = frame ? frame[2 * k + 1] : 0;
      SetMember* v = variables[k];
      if (!length || !v || !v->data || offset > v->length || length > v->length - offset) length = 0;
      PutListRecord(&f, length ? v->data + offset : nullptr, length);
    }
  }
  CloseDumpFile(&f);
}

void WriteSetDumps() {
  WriteVariableFrames();
  uint32_t count = SetRegistryCount();
  for (uint32_t n = 1; n < count; ++n) {
    Set* s = FindSet(n);
    if (!s || s == kSetOutOfRange || SystemSet(n)) continue;
    if (DumpMarkedSetsOnly && !(s->flags & kSetDumpMark)) continue;
    s->flags &= static_cast<uint8_t>(~kSetDumpMark);
    char kind = s->kind == 'L' ? 'k' : static_cast<char>(s->kind | 0x20);
    char name[32];
    snprintf(name, sizeof name, "s%u.v%cs", n, kind);
    char path[kDumpFolderCapacity + 64];
    DumpPath(name, PlainDumps, path, sizeof path);
    uint32_t os = 0;
    if (ListsetWrite(0, n, reinterpret_cast<const Byte*>(path), static_cast<uint32_t>(std::strlen(path)), &os) < 0)
      ZToolDeleteFileA(path);
  }
  DumpMarkedSetsOnly = false;
}

// The record-set list files "x" + n + ".vks", one per record set. DAVO 3:
// the engine builds each set's list dump in the work buffer and
// hands it over one buffer at a time. Only the engine knows which slots
// hold a set (one whose tags were all deleted still has its file, with an
// empty entry per tag number): a file it answers nothing for goes again.
uint32_t DAVO_API FlushDavoDump(void* argument, uint8_t* buffer, uint32_t used) {
  static_cast<DumpFile*>(argument)->WriteOut(buffer, used);
  return 0;
}
void WriteDavoListDumps() {
  uint32_t slots = static_cast<uint32_t>(DavoSetstats(DavoContextId, 1));
  for (uint32_t n = 0; n < slots; ++n) {
    char name[32];
    snprintf(name, sizeof name, "x%u.vks", n);
    DumpFile f;
    if (!CreateDumpFile(name, PlainDumps, &f)) continue;
    if (!g_work || !DavoSetdump(DavoContextId, n, g_work, g_work_size, FlushDavoDump, &f)) f.failed = true;
    CloseDumpFile(&f);
  }
}

// The in-runtime engine: a set's image is built whole in a block of its own
// (it can be far larger than the work buffer) and written out in one go.
void WriteRecordSetListDumps() {
  if (RecordSetBackEndSwitch != 0) return WriteDavoListDumps();
  uint32_t slots = XsetSlotCount();
  for (uint32_t n = 0; n < slots; ++n) {
    uint32_t size = XsetListDumpSize(n);
    if (!XsetFindSet(n)) continue;
    char name[32];
    snprintf(name, sizeof name, "x%u.vks", n);
    DumpFile f;
    if (!CreateDumpFile(name, PlainDumps, &f)) continue;
    if (size) {
      void* image = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
      if (image && XsetListDump(n, static_cast<Byte*>(image)) == size) f.WriteOut(image, size);
      else f.failed = true;
      if (image) VirtualFree(image, 0, MEM_RELEASE);
    }
    CloseDumpFile(&f);
  }
}

uint32_t AlertFlags() { return (ErrorState.flag == 1 ? 1u : 0u) | (PlainDumps ? 0u : 2u); }

// ---- The minidump, from a helper thread: a stack overflow leaves the
// faulting thread no room for it ----

struct MiniDumpJob {
  EXCEPTION_POINTERS* pointers;
  DWORD thread;
};

DWORD WINAPI MiniDumpThread(void* p) {
  auto* job = static_cast<MiniDumpJob*>(p);
  char path[kDumpFolderCapacity + 32];
  DumpPath("vorka.dmp", true, path, sizeof path);
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, FileSecurityAttributes(), CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
  MINIDUMP_EXCEPTION_INFORMATION info = {job->thread, job->pointers, FALSE};
  BOOL ok = process && MiniDumpWriteDump(process, GetCurrentProcessId(), file, MiniDumpWithFullMemory,
                                          job->pointers ? &info : nullptr, nullptr, nullptr);
  if (process) CloseHandle(process);
  CloseHandle(file);
  return ok ? 0 : 1;
}

// ---- Zf and Zz ----

constexpr Byte kTrueByte = 0x7F;

void AnswerEmpty() { WorkingValue = {DataStackTop, DataStackTop}; }

using Span = ElementSpan;

constexpr auto Elements = ListElementSpans;

bool SetFolder(Span s, char* out) {
  if (!s.n) {
    out[0] = 0;
    return true;
  }
  return NormalizePath(s.p, s.p + s.n, out) != 0;
}

void RunZf(uint32_t) {
  ValueRange v = WorkingValue;
  PlainDumps = false;
  if (DumpFreeSpaceLimit != kNoLimit) DumpFreeSpaceLimit = 0;
  uint32_t n = v.length();
  if (n == 0 || (n == 1 && v.start[0] == kNil)) {
    DumpFolder[0] = 0;
    DebuggerFolder[0] = 0;
    return;
  }
  if (v.start[0] != kOpen) {
    if (!SetFolder({v.start, n}, DumpFolder)) DumpFolder[0] = 0;
    return;
  }
  Span e[4] = {};
  Elements(v.start, n, e, 4);
  if (!SetFolder(e[0], DumpFolder)) DumpFolder[0] = 0;
  if (e[1].n) {
    char folder[kDumpFolderCapacity];
    DWORD a = SetFolder(e[1], folder) ? GetFileAttributesA(folder) : INVALID_FILE_ATTRIBUTES;
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) {
      AnswerEmpty();
      return;
    }
    std::strcpy(DebuggerFolder, folder);
  } else {
    DebuggerFolder[0] = 0;
  }
  if (e[2].n && (e[2].p[0] == 'C' || e[2].p[0] == 'c')) PlainDumps = true;
  if (e[3].n) {
    uint64_t mb = 0;
    bool digits = true;
    for (uint32_t i = 0; i < e[3].n; ++i) {
      if (e[3].p[i] < '0' || e[3].p[i] > '9') digits = false;
      else if (mb < 100000) mb = mb * 10 + (e[3].p[i] - '0');
    }
    // 4096 MB or more asks for no limit.
    if (digits && DumpFreeSpaceLimit != kNoLimit) DumpFreeSpaceLimit = mb < 4096 ? static_cast<uint32_t>(mb << 20) : 0;
  }
}

// Zz: {set|member} per frame of the code-member call stack, innermost first.
void RunZz(uint32_t) {
  const Byte* stack = static_cast<const Byte*>(CodeMemberCallStack.block);
  uint32_t frames = stack ? CodeMemberCallStack.used / 8 : 0;
  Byte* out = DataStackTop;
  // The member the runtime started is no call: at the top level the list
  // is nil.
  if (frames <= 1) {
    ReserveDataStackBytes(out, 1);
    *out = kNil;
    WorkingValue = {out, out + 1};
    return;
  }
  ReserveDataStackBytes(out, frames * 26 + 2);
  Byte* o = out;
  *o++ = kOpen;
  for (uint32_t i = frames; i-- > 0;) {
    uint32_t set, member;
    std::memcpy(&set, stack + i * 8, 4);
    std::memcpy(&member, stack + i * 8 + 4, 4);
    if (i + 1 != frames) *o++ = kSep;
    *o++ = kOpen;
    o = EmitDecimal64(set, o);
    *o++ = kSep;
    o = EmitDecimal64(member, o);
    *o++ = kClose;
  }
  *o++ = kClose;
  WorkingValue = {out, o};
}

}  // namespace

FreeSpaceQuery DumpFreeSpace = PlatformFreeSpace;

int32_t WriteDumps() {
  InterlockedExchange(&DumpingFlag, 1);
  InterlockedExchange(&RecordListDumpMode, 1);
  int32_t result = -1;
  BuildErrorStatementText();
  if (EnsureWorkBuffer() && DumpFolder[0] && EnoughSpace() && FolderReady()) {
    // The writers move the evaluator's positions (the answers of other
    // built-ins run through them): they are put back afterwards.
    EvaluatorPositionRecord position = EvaluatorPosition;
    Byte* code = CodePosition;
    Byte* codeEnd = CodeEnd;
    uint32_t tool0 = CurrentToolsetMember[0], tool1 = CurrentToolsetMember[1];
    ClearDumpFolder();
    WriteErrorCdb();
    WriteDebugCdb();
    WriteSetDumps();
    WriteRecordSetListDumps();
    WriteStackDump();
    if (DebuggerFolder[0]) StartDebugger();
    EvaluatorPosition = position;
    CodePosition = code;
    CodeEnd = codeEnd;
    CurrentToolsetMember[0] = tool0;
    CurrentToolsetMember[1] = tool1;
    result = 1;
  }
  LastDumpResult = result;
  SendDllDumpAlert(result == 1 ? static_cast<void*>(g_work) : reinterpret_cast<void*>(-1), AlertFlags());
  InterlockedExchange(&RecordListDumpMode, 0);
  InterlockedExchange(&DumpingFlag, 0);
  return result;
}

void WriteCallStackFiles(uintptr_t codeAddress, uintptr_t stackPosition) {
  if (DumpFreeSpaceLimit == kNoLimit || !DumpFolder[0]) return;
  if (DumpFreeSpaceLimit && !EnoughSpace()) {
    DumpFreeSpaceLimit = kNoLimit;
    return;
  }
  if (!FolderReady() || !EnsureWorkBuffer()) return;
  DumpFile f;
  if (!CreateDumpFile("cstackvorka_GUI32.dmp", true, &f)) return;
  auto* base = reinterpret_cast<Byte*>(GetModuleHandleA(nullptr));
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  uintptr_t codeBase = reinterpret_cast<uintptr_t>(base) + nt->OptionalHeader.BaseOfCode;
  f.Byte1(kOpen);
  f.Answer("NZ");
  f.Byte1(kSep);
  f.Byte1('W');
  f.Byte1(kSep);
  f.Byte1(kOpen);
  const uintptr_t numbers[5] = {codeAddress, stackPosition, 0, codeBase,
                                reinterpret_cast<uintptr_t>(&FoldkeepCodeStart)};
  for (int i = 0; i < 5; ++i) {
    if (i) f.Byte1(kSep);
    f.Number(numbers[i]);
  }
  f.Byte1(kClose);
  f.Byte1(kSep);
  f.Byte1(kOpen);
  f.Number(GetCurrentThreadId());
  f.Byte1(kSep);
  f.Number(EvaluatorThreadId());
  f.Byte1(kSep);
  f.Number(GetErrorHooks().main_window ? GetWindowThreadProcessId(static_cast<HWND>(GetErrorHooks().main_window()), nullptr)
                                       : 0);
  f.Byte1(kClose);
  f.Byte1(kClose);
  // The stack position of a fault is a frame pointer that code without frame
  // pointers leaves as any value: the copy keeps to this thread's stack,
  // between where it is now and its base, and to committed pages.
  auto* tib = reinterpret_cast<NT_TIB*>(NtCurrentTeb());
  uintptr_t top = reinterpret_cast<uintptr_t>(tib->StackBase);
  uintptr_t here = reinterpret_cast<uintptr_t>(&f);
  uintptr_t from = stackPosition;
  if (from < here) from = here;
  if (from < top) {
    uint32_t n = static_cast<uint32_t>(top - from);
    if (n > kCallStackBytes) n = kCallStackBytes;
    const Byte* p = reinterpret_cast<const Byte*>(from);
    while (n && !Readable(p, n)) n -= (n > 4096 ? 4096 : n);
    if (n) f.Put(p, n);
  }
  CloseDumpFile(&f);
}

void WriteMiniDump(void* exceptionPointers) {
  if (!DumpFolder[0] || !FolderReady()) return;
  MiniDumpJob job = {static_cast<EXCEPTION_POINTERS*>(exceptionPointers), GetCurrentThreadId()};
  HANDLE t = CreateThread(nullptr, 256 << 10, MiniDumpThread, &job, 0, nullptr);
  if (!t) return;
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
}

int32_t StartDebugger() {
  char program[kDumpFolderCapacity + 16], list[kDumpFolderCapacity + 16];
  if (!AppendPathName(DebuggerFolder, "KxDebug.exe", program, sizeof program) ||
      !AppendPathName(DumpFolder, "KXDEBUG.VKS", list, sizeof list))
    return 0;
  char line[2 * kDumpFolderCapacity + 64];
  snprintf(line, sizeof line, "\"%s\" -noproc \"%s\"", program, list);
  STARTUPINFOA si;
  si.cb = sizeof si;
  GetStartupInfoA(&si);
  si.lpReserved = nullptr;
  si.cbReserved2 = 0;
  si.lpReserved2 = nullptr;
  PROCESS_INFORMATION pi;
  if (!CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 0;
  CloseHandle(pi.hThread);
  DWORD w = WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hProcess);
  return w == WAIT_OBJECT_0 ? 1 : 0;
}

uint32_t DumpFolderAnswer(uint8_t* out, uint32_t capacity) {
  uint32_t n = static_cast<uint32_t>(std::strlen(DumpFolder));
  if (n > capacity) n = capacity;
  std::memcpy(out, DumpFolder, n);
  return n;
}

void RegisterDumpBuiltins() {
  RegisterBuiltin('Z', 'f', RunZf);
  RegisterBuiltin('Z', 'z', RunZz);
}

}  // namespace vorka
