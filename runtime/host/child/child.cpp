// Child runtimes (OX, QX, CX), the child's side of the block, the service
// mode (Cx) and running ordinary programs (XD).
#include "child.h"
#include "parent_runtime.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>

#include "decimal.h"
#include "dispatch/dispatch.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/listvalue.h"
#include "eval/raise.h"
#include "files/path_join.h"
#include "event_queue.h"
#include "locale/client_server.h"
#include "memory.h"
#include "sets/codeset_io.h"
#include "sets/records/recordset_functions.h"
#include "sets/set_registry.h"
#include "startup/startup.h"
#include "system.h"
#include "vorka/window_props.h"
#include "vorka/child_link.h"
#include "vorka/codeset_file.h"

namespace vorka {

using namespace child_link;

namespace {

// Limits LaunchChild's wait for the child's signal to 30 seconds; a child that ends earlier cuts
// the wait short.
constexpr DWORD kChildStartWaitMs = 30000;
constexpr uint32_t kSlotCount = 9;
constexpr Byte kListOpen = 0x01, kListClose = 0x02, kListSep = 0x03;

// The data starts with a 32-bit word whose masked bits give the total length, that word included.
// OpenChildLink fills it from the parent's block and LaunchChild passes it on to the next child.
void* g_inherited = nullptr;  // the inherited-data pointer

struct ChildSlot {
  HANDLE process;
  uint32_t window;
  uint32_t pid;
};
// Entry 0 stays unused, so the digit given to OX, QX or CX is the index. A null process marks a
// free slot.
ChildSlot g_slots[kSlotCount + 1];  // 1-9

struct ParentLink {
  uint32_t pid;
  uint32_t tid;
  uint32_t window;
  HANDLE process;  // opened while the parent surely runs: a reused pid cannot fool QX 0
} g_parent = {};
uint32_t g_parent_geometry[kGeometryWords];

// The child side's first working value.
uint8_t* g_first_value = nullptr;
uint32_t g_first_length = 0;
// Also set in service mode, where the value stays null with length 0.
bool g_have_first_value = false;
char* g_command_line = nullptr;
HANDLE g_record_sets = nullptr;  // the parent's record sets, not yet read

// Service mode: the kept block and the parent's CHILD event.
HANDLE g_service_mapping = nullptr;
HANDLE g_service_event = nullptr;
bool g_service_mode = false;
// Set through SetServiceState and read by RunCx: in state 1 a request names a codeset to load, in
// state 2 it runs a member of that codeset.
volatile LONG g_service_state = 0;
// Stays negative until RunCx has loaded the codeset, which also keeps a second load from
// happening.
int32_t g_service_codeset = -1;

// A view into bytes owned by someone else, usually the builtin's argument; it is valid only while
// that value stays in place.
struct Span {
  const uint8_t* p;
  uint32_t n;
  bool empty() const { return n == 0; }
};

// The top-level elements of a list; answers how many (all of them, also
// beyond `limit`).
uint32_t Elements(const uint8_t* v, uint32_t length, Span* out, uint32_t limit) {
  // Separators count only at depth 0, so {a|{b|c}|d} has three elements, the second being the
  // whole inner list. An empty list counts as one empty element. Anything that is not a list gives
  // 0, and bytes after the closing byte are ignored.
  if (length < 2 || v[0] != kListOpen) return 0;
  uint32_t count = 0, depth = 0;
  const uint8_t* start = v + 1;
  for (uint32_t i = 1; i < length; ++i) {
    uint8_t c = v[i];
    if (c == kListOpen) {
      ++depth;
    } else if (c == kListClose && depth) {
      --depth;
    } else if ((c == kListSep || c == kListClose) && depth == 0) {
      if (count < limit) out[count] = {start, static_cast<uint32_t>(v + i - start)};
      ++count;
      start = v + i + 1;
      if (c == kListClose) return count;
    }
  }
  // An unclosed list: the rest is the last element.
  if (count < limit) out[count] = {start, static_cast<uint32_t>(v + length - start)};
  return count + 1;
}

bool Decimal(Span s, uint32_t* n) {
  // Ten digits are the most a 32-bit number needs, and they cannot overflow the 64-bit sum.
  // 4294967296 passes this test and is refused by the range check below. On failure *n keeps its
  // old value.
  if (s.n == 0 || s.n > 10) return false;
  uint64_t v = 0;
  for (uint32_t i = 0; i < s.n; ++i) {
    if (s.p[i] < '0' || s.p[i] > '9') return false;
    v = v * 10 + (s.p[i] - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *n = static_cast<uint32_t>(v);
  return true;
}

// Empty and a single 0 mean off; any other text means on, even 00.
bool Flag(Span s) { return s.n && !(s.n == 1 && s.p[0] == '0'); }

// ---- Results on the data stack ----

void AnswerEmpty() { WorkingValue = {DataStackTop, DataStackTop}; }

void AnswerBytes(const void* bytes, uint32_t n) {
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, n);
  // The source may itself lie on the data stack and overlap the target, as a member's result does
  // in RunCx, hence memmove. DataStackTop stays where it is, with the result beginning at it.
  if (n) std::memmove(out, bytes, n);
  WorkingValue = {out, out + n};
}

// {y|m|d|h|mi|s|ms} of a time in local time.
uint32_t LocalTimeList(const FILETIME& utc, uint8_t* out) {
  FILETIME local;
  SYSTEMTIME st;
  // Nothing is written when the time cannot be converted, and the answer is 0.
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) return 0;
  uint8_t* o = out;
  *o++ = kListOpen;
  const WORD parts[7] = {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
  for (int i = 0; i < 7; ++i) {
    if (i) *o++ = kListSep;
    o = EmitDecimal64(parts[i], o);
  }
  *o++ = kListClose;
  return static_cast<uint32_t>(o - out);
}

// {pid|start time}
uint32_t PidAndTime(uint32_t pid, HANDLE process, uint8_t* out) {
  FILETIME created, ended, kernel, user;
  // Without a readable start time the current time stands in. The result is
  // {pid|{y|m|d|h|mi|s|ms}}, at most 39 bytes, so the callers' 64-byte buffers hold it.
  if (!process || !GetProcessTimes(process, &created, &ended, &kernel, &user)) GetSystemTimeAsFileTime(&created);
  uint8_t* o = out;
  *o++ = kListOpen;
  o = EmitDecimal64(pid, o);
  *o++ = kListSep;
  o += LocalTimeList(created, o);
  *o++ = kListClose;
  return static_cast<uint32_t>(o - out);
}

// A process handle becomes signalled when the process ends, so a zero wait that times out means it
// still runs. A null handle counts as not running.
bool StillRuns(HANDLE process) { return process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

// Closes the process handle as well, so copies of it taken from the slot must not be used
// afterwards.
void ClearSlot(uint32_t slot) {
  if (g_slots[slot].process) CloseHandle(g_slots[slot].process);
  g_slots[slot] = {};
}

void ForgetParent() {
  if (g_parent.process) CloseHandle(g_parent.process);
  g_parent = {};
}

// ---- Bringing a running child forward ----

struct RestoreSearch {
  DWORD pid;
};

BOOL CALLBACK RestoreMinimised(HWND hwnd, LPARAM lp) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == reinterpret_cast<RestoreSearch*>(lp)->pid && IsIconic(hwnd)) ShowWindowAsync(hwnd, SW_RESTORE);
  // TRUE continues the enumeration, so each minimised top-level window of the process is restored
  // and not just the first.
  return TRUE;
}

void BringForward(const ChildSlot& slot) {
  // The window is 0 when the child reported none, and it may have been closed or hidden since. In
  // those cases the child's minimised windows are searched by process id instead.
  HWND w = reinterpret_cast<HWND>(static_cast<uintptr_t>(slot.window));
  if (w && IsWindow(w) && IsWindowVisible(w)) {
    if (IsIconic(w)) ShowWindowAsync(w, SW_RESTORE);
    SetForegroundWindow(w);
    return;
  }
  RestoreSearch search = {slot.pid};
  EnumWindows(RestoreMinimised, reinterpret_cast<LPARAM>(&search));
}

// ---- Starting a child ----

struct StartRequest {
  // These point into the argument and own nothing, so the argument must stay in place until
  // LaunchChild has copied them into the block and the command line.
  Span value, startFile, program, extra, sets, recordSets;
  uint32_t slot;  // 0 none
  bool pidFlag, timeFlag;
};

// 0, or the error number a malformed argument raises.
uint32_t ParseStart(const uint8_t* v, uint32_t length, StartRequest* r) {
  *r = {};
  // An argument that is not a list is the start file as a whole; the other fields stay empty.
  if (length == 0 || v[0] != kListOpen) {
    r->startFile = {v, length};
    return 0;
  }
  Span e[10] = {};
  // The count covers elements beyond the array, so ten or more raise 4. Missing elements stay
  // empty because the array starts zeroed.
  uint32_t count = Elements(v, length, e, 10);
  if (count > 9) return 4;
  r->value = e[0];
  r->startFile = e[1];
  uint32_t slot = 0;
  // A slot that is no number or lies outside 1-9 is ignored, and the child then starts without
  // one.
  if (Decimal(e[2], &slot) && slot >= 1 && slot <= kSlotCount) r->slot = slot;
  r->pidFlag = Flag(e[3]);
  r->timeFlag = Flag(e[4]);
  r->program = e[5];
  r->extra = e[6];
  r->sets = e[7];
  r->recordSets = e[8];
  // A NUL would end the command line before the tail, and a 0x7F could
  // fake one: the child would read a block that is not its own.
  for (uint32_t i = 0; i < r->extra.n; ++i)
    if (r->extra.p[i] == 0x00 || r->extra.p[i] == static_cast<uint8_t>(kTailMark)) return 4;
  // A quote would close the quoted start file early in the command line that LaunchChild builds.
  for (uint32_t i = 0; i < r->startFile.n; ++i)
    if (r->startFile.p[i] == 0x00 || r->startFile.p[i] == '"') return 4;
  if (r->program.n >= MAX_PATH) return 4;
  return 0;
}

// There are three outcomes: error holds a number to raise, started is true, or neither, which OX
// answers with the empty value. When a slot was given, the slot holds the same process handle, so
// the caller closes it only without a slot.
struct StartOutcome {
  uint32_t error;  // 0, or an error number for OX to raise
  uint32_t extra;
  bool started;
  uint32_t pid;
  HANDLE process;  // open when started
};

bool WindowedProgram(const char* path) {
  DWORD_PTR type = SHGetFileInfoA(path, 0, nullptr, 0, SHGFI_EXETYPE);
  // The high word is non-zero only for programs with a window interface; console programs and
  // failed queries give 0.
  return (type >> 16) != 0;
}

void CloseTableHandles(const Byte* table, uint32_t bytes) {
  if (!table || bytes < 4) return;
  uint32_t count;
  std::memcpy(&count, table, 4);
  // The table is a count word and then 12-byte entries that begin with a handle. An entry is read
  // only if it lies wholly inside the given bytes, so two entries need 28. Zero handles are
  // entries that were not filled.
  for (uint32_t i = 0; i < count && 4 + (i + 1) * 12 <= bytes; ++i) {
    uint32_t h;
    std::memcpy(&h, table + 4 + i * 12, 4);
    if (h) CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h)));
  }
}

// The event "TALVORIN.VORKA.CHILD." + handle value. Handle values repeat
// across processes, so another runtime may be starting a child under the
// same name right now: then the mapping gets a new handle value and the
// name is tried again.
// The values tried stay open until a free name is found: a closed value
// would be handed out again by the next duplicate, and runtimes that start
// children in step would then meet on the same names again and again.
HANDLE CreateChildEvent(HANDLE* mapping) {
  constexpr int kAttempts = 32;
  HANDLE tried[kAttempts];
  int count = 0;
  HANDLE result = nullptr;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    char name[64];
    snprintf(name, sizeof name, "%s%lu", kChildEventPrefix,
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(*mapping)));
    HANDLE e = CreateEventA(&ObjectSecurityAttributes, FALSE, FALSE, name);
    if (!e) break;
    // For a name in use, CreateEventA still succeeds and opens the other event; only the last
    // error tells the difference, so it must be read before any other call.
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      result = e;
      break;
    }
    CloseHandle(e);
    HANDLE other = nullptr;
    // The duplicate is made inheritable, as the child has to find it under the same number.
    if (!DuplicateHandle(GetCurrentProcess(), *mapping, GetCurrentProcess(), &other, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
      break;
    tried[count++] = *mapping;
    *mapping = other;
  }
  for (int i = 0; i < count; ++i) CloseHandle(tried[i]);
  return result;
}

// The steps after the argument was checked. `table` holds the sets' entries
// and `recordSets` the record-set hand-over mapping (null: none); their
// handles are closed here in every case.
StartOutcome LaunchChild(const StartRequest& r, const Byte* table, uint32_t tableBytes, uint32_t setCount,
                         HANDLE recordSets) {
  StartOutcome out = {};
  char runtime[MAX_PATH * 2];
  // A named program is taken from RuntimeFolder; otherwise the child runs this process's own
  // executable.
  if (r.program.n) {
    // Both parts are below MAX_PATH (checked with the argument).
    *AppendPathName(RuntimeFolder, r.program.p, r.program.p + r.program.n, reinterpret_cast<uint8_t*>(runtime)) = 0;
  } else if (!GetModuleFileNameA(nullptr, runtime, MAX_PATH)) {
    CloseTableHandles(table, tableBytes);
    if (recordSets) CloseHandle(recordSets);
    return out;
  }
  uint32_t inheritedLength = 0;
  if (g_inherited) {
    std::memcpy(&inheritedLength, g_inherited, 4);
    inheritedLength &= kInheritedLengthMask;
  }
  uint32_t size = BlockSize(r.value.n, inheritedLength, setCount);
  // Makes the mapping handle inheritable, so its number from the command line is also valid in the
  // child.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, size, nullptr);
  if (!mapping) {
    out.error = 80;
    out.extra = GetLastError();
    CloseTableHandles(table, tableBytes);
    if (recordSets) CloseHandle(recordSets);
    return out;
  }
  auto* block = static_cast<Byte*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  if (!block) {
    out.error = 80;
    out.extra = GetLastError();
    CloseHandle(mapping);
    CloseTableHandles(table, tableBytes);
    if (recordSets) CloseHandle(recordSets);
    return out;
  }
  // The words are the offsets of the parent section, the value, the inherited data and the set
  // table, then the record-set handle. Value and inherited data each follow a length word: with a
  // value of 5 bytes and nothing inherited, they start at kValueSection, kValueSection + 9 and
  // kValueSection + 13 for the table. Word 0 later carries the child's reply.
  uint32_t header[5] = {kParentSection, kValueSection, kValueSection + 4 + r.value.n, 0,
                        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(recordSets))};
  header[3] = header[2] + 4 + inheritedLength;
  std::memcpy(block, header, sizeof header);
  uint32_t parent[kParentSectionWords] = {};
  // The display keeps no geometry words of its own yet: they go as zeros.
  parent[kParentPidWord] = RuntimeProcessId;
  parent[kParentTidWord] = MainThreadId;
  parent[kParentWindowWord] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(MainWindow));
  std::memcpy(block + kParentSection, parent, sizeof parent);
  std::memcpy(block + kValueSection, &r.value.n, 4);
  if (r.value.n) std::memcpy(block + kValueSection + 4, r.value.p, r.value.n);
  std::memcpy(block + header[2], &inheritedLength, 4);
  if (inheritedLength) std::memcpy(block + header[2] + 4, g_inherited, inheritedLength);
  // Without sets the table is a zero count, so the child always finds a readable count word.
  uint32_t zero = 0;
  if (table && tableBytes) std::memcpy(block + header[3], table, tableBytes);
  else std::memcpy(block + header[3], &zero, 4);

  // Must come before the command line is built, because it may replace the mapping handle whose
  // number goes into the tail and into the event's name.
  HANDLE event = CreateChildEvent(&mapping);
  if (!event) {
    UnmapViewOfFile(block);
    CloseHandle(mapping);
    CloseTableHandles(table, tableBytes);
    if (recordSets) CloseHandle(recordSets);
    return out;
  }
  // The command line: "runtime" "start file" [extra ]0x7F handle 0x7F.
  uint32_t cap = static_cast<uint32_t>(strlen(runtime)) + r.startFile.n + r.extra.n + 64;
  // The 64 spare bytes cover the quotes, blanks, both marks, the decimal handle and the
  // terminator.
  auto* line = static_cast<char*>(AllocLocal(cap, nullptr));
  STARTUPINFOA si;
  si.cb = sizeof si;
  GetStartupInfoA(&si);
  // The startup information begins as a copy of this process's own. The reserved fields can carry
  // data meant for this process alone, so they are cleared before the child gets the rest.
  si.lpReserved = nullptr;
  si.cbReserved2 = 0;
  si.lpReserved2 = nullptr;
  // If this runtime was itself started minimised, the child should not inherit that state.
  if (si.dwFlags & STARTF_USESHOWWINDOW) {
    if (si.wShowWindow == SW_MINIMIZE || si.wShowWindow == SW_SHOWMINIMIZED || si.wShowWindow == SW_SHOWMINNOACTIVE)
      si.wShowWindow = SW_SHOW;
  }
  // A console program gets a minimised window that does not take the focus.
  if (r.program.n && !WindowedProgram(runtime)) {
    si.dwFlags |= STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOWMINNOACTIVE;
  }
  PROCESS_INFORMATION pi = {};
  bool created = false;
  if (line) {
    int n = snprintf(line, cap, "\"%s\" \"%.*s\" ", runtime, static_cast<int>(r.startFile.n),
                     reinterpret_cast<const char*>(r.startFile.p));
    if (r.extra.n) {
      std::memcpy(line + n, r.extra.p, r.extra.n);
      n += static_cast<int>(r.extra.n);
      line[n++] = ' ';
    }
    snprintf(line + n, cap - n, "%c%lu%c", kTailMark, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(mapping)),
             kTailMark);
    // Handle inheritance must be on: the mapping, the mapped sets and the record sets all reach
    // the child as inherited handles.
    created = CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi) != 0;
    FreeLocal(line);
  }
  if (created) {
    CloseHandle(pi.hThread);
    // A child that ends before it read its block (a missing start file is
    // reported after it) must not hold the parent for the whole wait.
    HANDLE waits[2] = {event, pi.hProcess};
    // When both are signalled the lower index is reported, so a child that answered and then ended
    // at once still counts as started.
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, kChildStartWaitMs);
    uint32_t word0 = 0;
    std::memcpy(&word0, block, 4);
    if (w == WAIT_OBJECT_0) {
      out.started = true;
      out.pid = pi.dwProcessId;
      out.process = pi.hProcess;
      // Takes over the process handle. The child writes its window into word 0 before it signals;
      // if the word still holds the section offset, no window was reported and 0 is stored.
      if (r.slot) {
        ClearSlot(r.slot);
        g_slots[r.slot] = {pi.hProcess, word0 == kParentSection ? 0 : word0, pi.dwProcessId};
      }
    } else {
      CloseHandle(pi.hProcess);
    }
  }
  // The child has inherited its own copies of these handles, so closing them here does not take
  // anything from it.
  UnmapViewOfFile(block);
  CloseTableHandles(table, tableBytes);
  if (recordSets) CloseHandle(recordSets);
  CloseHandle(event);
  CloseHandle(mapping);
  return out;
}

// ---- Child side ----

uint32_t ViewSize(const void* view) {
  // Measures up to the end of the mapped region, which is a whole number of pages: with 4096-byte
  // pages a 5000-byte block reports 8192. Checks against it keep accesses inside mapped memory.
  MEMORY_BASIC_INFORMATION mbi{};
  if (!VirtualQuery(view, &mbi, sizeof mbi)) return 0;
  return static_cast<uint32_t>(mbi.RegionSize - (static_cast<const Byte*>(view) - static_cast<const Byte*>(mbi.BaseAddress)));
}

bool SectionFits(uint32_t offset, uint32_t length, uint32_t size) {
  // Written with a subtraction because offset + length could wrap: 0xFFFFFFF0 + 0x20 would be 0x10
  // and seem to fit.
  return offset <= size && length <= size - offset;
}

void VersionWords(uint32_t words[4]) {
  words[0] = words[1] = words[2] = words[3] = 0;
  uint8_t list[64];
  uint32_t n = VersionListValue(list, sizeof list);
  // {major|minor|build|revision...}
  uint32_t k = 0, v = 0;
  bool digits = false;
  // Starts after the opening byte. A list {8|16|1} gives 8, 16, 1, 0; an element without digits
  // leaves its word at 0 but still takes a place.
  for (uint32_t i = 1; i < n && k < 4; ++i) {
    if (list[i] >= '0' && list[i] <= '9') {
      v = v * 10 + (list[i] - '0');
      digits = true;
    } else if (list[i] == kListSep || list[i] == kListClose) {
      if (digits) words[k] = v;
      ++k;
      v = 0;
      digits = false;
      if (list[i] == kListClose) break;
    }
  }
}

// ---- Service mode ----

bool ParentRuns() { return g_parent.process && StillRuns(g_parent.process); }

void RequestExit() {
  // The flag is set before the event, so whoever the event wakes already sees the request.
  InterlockedExchange(&ExitRequestedFlag, 1);
  if (InterruptEvent) SetEvent(InterruptEvent);
}

ReserveBuffer g_service_request = {nullptr, 0, 0};

void RunCx(uint32_t) {
  ValueRange v = WorkingValue;
  bool nil = v.length() == 1 && v.start[0] == kNilByte;
  // Cx goes on only with the nil argument, in service mode and while the parent runs. Otherwise it
  // requests the exit of this runtime and answers the empty value, as it also does below whenever
  // no answer results.
  if (!g_service_mode || !nil || !ParentRuns()) {
    RequestExit();
    AnswerEmpty();
    return;
  }
  Byte* view = static_cast<Byte*>(MapViewOfFile(g_service_mapping, FILE_MAP_WRITE, 0, 0, 0));
  if (!view) {
    RequestExit();
    AnswerEmpty();
    return;
  }
  uint32_t size = ViewSize(view);
  uint32_t length = 0;
  // The block holds a length word and then the request. The length comes from another process, so
  // it is compared with the mapped size before any byte is copied.
  if (size >= 4) std::memcpy(&length, view, 4);
  bool fits = size >= 4 && length <= size - 4;
  // The request is copied out: the member that runs may be long, and the
  // driver may change the block meanwhile.
  g_service_request.used = 0;
  if (fits && length) {
    ReserveBufferSpace(&g_service_request, length, 0);
    std::memcpy(g_service_request.block, view + 4, length);
    g_service_request.used = length;
  }
  UnmapViewOfFile(view);
  const Byte* req = static_cast<const Byte*>(g_service_request.block);
  uint32_t state = static_cast<uint32_t>(g_service_state);
  Byte* answer = DataStackTop;
  uint32_t answerLength = 0;
  // The first request is the name of a codeset, and the answer is its set number in decimal.
  if (fits && length && state == 1 && g_service_codeset < 0) {
    int32_t set = CodesetLoadByName('C', req, length);
    if (set >= 0) {
      g_service_codeset = set;
      uint8_t text[16];
      answerLength = static_cast<uint32_t>(EmitDecimal64(static_cast<uint32_t>(set), text) - text);
      AnswerBytes(text, answerLength);
      answer = WorkingValue.start;
    }
  } else if (fits && length && state == 2 && g_service_codeset >= 0) {
    // A later request is {argument|member number}, with exactly two elements.
    Span e[2];
    uint32_t member = 0;
    if (Elements(req, length, e, 2) == 2 && Decimal(e[1], &member)) {
      SetMember* m = GetSetMember(static_cast<uint32_t>(g_service_codeset), member);
      if (!m) RaiseErrorExtra(16, member);
      Byte* top0 = DataStackTop;
      Byte* in = DataStackTop;
      ReserveDataStackBytes(in, e[0].n);
      std::memcpy(in, e[0].p, e[0].n);
      WorkingValue = {in, in + e[0].n};
      // The top moves past the argument, so the member's own work on the data stack starts above
      // it and cannot overwrite it.
      DataStackTop = in + e[0].n;
      // Running the member changes the evaluator's position, so the caller's set, member and code
      // range are saved and put back afterwards.
      uint32_t savedCodeset = CurrentCodeset, savedMember = CurrentMember;
      Byte* savedPosition = CodePosition;
      Byte* savedEnd = CodeEnd;
      CurrentCodeset = static_cast<uint32_t>(g_service_codeset);
      CurrentMember = member;
      ExecuteMember(CurrentCodeset, member, m->kind, m);
      CurrentCodeset = savedCodeset;
      CurrentMember = savedMember;
      CodePosition = savedPosition;
      CodeEnd = savedEnd;
      // With the top back at its old place, the result lies above it and AnswerBytes moves it down
      // to the top.
      DataStackTop = top0;
      answer = WorkingValue.start;
      answerLength = WorkingValue.length();
      AnswerBytes(answer, answerLength);
      answer = WorkingValue.start;
    }
  }
  if (answerLength) {
    // The block is mapped again because it was released while the member ran; the size check
    // therefore uses the new view.
    view = static_cast<Byte*>(MapViewOfFile(g_service_mapping, FILE_MAP_WRITE, 0, 0, 0));
    size = view ? ViewSize(view) : 0;
    // An answer that does not fit the block the driver made is no answer:
    // nothing is written past its end.
    if (view && size >= 4 && answerLength <= size - 4) {
      std::memcpy(view, &answerLength, 4);
      std::memcpy(view + 4, answer, answerLength);
    } else {
      answerLength = 0;
    }
    if (view) UnmapViewOfFile(view);
  }
  if (!answerLength) {
    RequestExit();
    AnswerEmpty();
    return;
  }
  // Signalled only after the answer and its length are in the block, since the other side may read
  // as soon as it wakes.
  if (g_service_event) SetEvent(g_service_event);
}

// ---- OX, QX, CX ----

// Checks a set list before anything is created: every element a number of
// an existing set (4 or 38 otherwise). Answers how many.
uint32_t CheckSetList(Span sets) {
  if (sets.empty()) return 0;
  Span one[1];
  uint32_t count;
  Span* list = nullptr;
  Span stackList[64];
  // A bare number stands for a list of one. More than 64 sets raise 4, because only 64 elements
  // are stored.
  if (sets.p[0] == kListOpen) {
    count = Elements(sets.p, sets.n, stackList, 64);
    if (count > 64) RaiseError(4);
    list = stackList;
  } else {
    one[0] = sets;
    count = 1;
    list = one;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t n;
    if (!Decimal(list[i], &n)) RaiseError(4);
    Set* s = FindSet(n);
    if (!s || s == kSetOutOfRange) RaiseError(38);
  }
  return count;
}

ReserveBuffer g_set_table = {nullptr, 0, 0};
// The record-set hand-over mapping between its making and the launch: when
// mapping the codesets raises after it was made, the next OX closes it.
HANDLE g_pending_record_sets = nullptr;

void RunOX(uint32_t) {
  ValueRange v = WorkingValue;
  StartRequest r;
  uint32_t bad = ParseStart(v.start, v.length(), &r);
  if (bad) RaiseError(bad);
  if (r.slot) {
    // If the slot's child still runs, no second one starts: the running child is brought forward,
    // and its pid, or pid and time, is answered when asked for. The time flag wins over the pid
    // flag.
    ChildSlot& s = g_slots[r.slot];
    if (s.process && StillRuns(s.process)) {
      BringForward(s);
      uint8_t out[64];
      if (r.timeFlag) AnswerBytes(out, PidAndTime(s.pid, s.process, out));
      else if (r.pidFlag) AnswerBytes(out, static_cast<uint32_t>(EmitDecimal64(s.pid, out) - out));
      return;  // the argument stays the result
    }
    if (s.process) ClearSlot(r.slot);
  }
  uint32_t setCount = CheckSetList(r.sets);
  if (g_pending_record_sets) CloseHandle(g_pending_record_sets);
  g_pending_record_sets = nullptr;
  if (r.recordSets.n) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    uint32_t recordBytes = 0;
    g_pending_record_sets = HandOverRecordSets(r.recordSets.p, r.recordSets.n, &inherit, &recordBytes);
  }
  uint32_t tableBytes = 0;
  if (setCount) {
    // One count word and 12 bytes for each set, so three sets need 40. Clearing the table first
    // leaves zero handles in unfilled entries, which CloseTableHandles skips.
    uint32_t need = 4 + 12 * setCount;
    ReserveBufferSpace(&g_set_table, need, 0);
    std::memset(g_set_table.block, 0, need);
    tableBytes = MapSetFromValue(r.sets.p, r.sets.n, static_cast<Byte*>(g_set_table.block), need);
  }
  // Ownership passes to LaunchChild, which closes the handle on each path. The global is cleared
  // first, so that the next OX does not close it again.
  HANDLE recordSets = g_pending_record_sets;
  g_pending_record_sets = nullptr;
  StartOutcome o = LaunchChild(r, static_cast<Byte*>(g_set_table.block), tableBytes, setCount, recordSets);
  if (o.error) RaiseErrorExtra(o.error, o.extra);
  if (!o.started) {
    AnswerEmpty();
    return;
  }
  uint8_t out[64];
  uint32_t n = 0;
  if (r.timeFlag) n = PidAndTime(o.pid, o.process, out);
  else if (r.pidFlag) n = static_cast<uint32_t>(EmitDecimal64(o.pid, out) - out);
  // With a slot the handle stays open, as QX and CX need it to see whether the child runs.
  if (!r.slot) CloseHandle(o.process);
  if (n) AnswerBytes(out, n);
}

// The digit of QX and CX: 0 the parent, 1-9 a slot; -1 otherwise.
int Digit(ValueRange v) {
  if (v.length() != 1 || v.start[0] < '0' || v.start[0] > '9') return -1;
  return v.start[0] - '0';
}

void RunQX(uint32_t) {
  ValueRange v = WorkingValue;
  int d = Digit(v);
  bool runs = false;
  if (d == 0) {
    // A running process leaves the digit as the result. Otherwise the link is dropped, so a later
    // CX does not act on the process id of an ended process.
    runs = ParentRuns();
    if (!runs) ForgetParent();
  } else if (d > 0) {
    runs = StillRuns(g_slots[d].process);
    if (!runs) ClearSlot(d);
  }
  if (!runs) AnswerEmpty();
}

HANDLE g_made_quit_events[8] = {};
uint32_t g_made_quit_next = 0;

void KeepQuitEvent(HANDLE e) {
  // Keeps the last eight events; the ninth closes the first. A named event disappears with its
  // last handle, and its signalled state with it.
  HANDLE& slot = g_made_quit_events[g_made_quit_next++ % 8];
  if (slot) CloseHandle(slot);
  slot = e;
}

void RunCX(uint32_t) {
  ValueRange v = WorkingValue;
  int d = Digit(v);
  uint32_t pid = 0;
  if (d == 0) pid = g_parent.pid;
  else if (d > 0) pid = g_slots[d].pid;
  bool set = false;
  if (pid) {
    char name[48];
    snprintf(name, sizeof name, "%s%lu", kQuitEventPrefix, static_cast<unsigned long>(pid));
    // A child that has just started may not have made its quit event yet:
    // the event is made here then, set, and kept until the child opens it.
    HANDLE target = d == 0 ? g_parent.process : g_slots[d].process;
    HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    bool made = false;
    if (!e && StillRuns(target)) {
      e = CreateEventA(&ObjectSecurityAttributes, FALSE, FALSE, name);
      // The target may have created the event between the open and the create. The handle then
      // refers to the target's event and need not be kept.
      made = e && GetLastError() != ERROR_ALREADY_EXISTS;
    }
    if (e) {
      set = SetEvent(e) != 0;
      if (made) KeepQuitEvent(e);
      else CloseHandle(e);
    }
    // The link is dropped whether or not the event could be set, so a second CX with the same
    // digit answers the empty value.
    if (d == 0) ForgetParent();
    else ClearSlot(d);
  }
  if (!set) AnswerEmpty();
}

// ---- XD ----

ReserveBuffer g_capture[2] = {{nullptr, 0, 0}, {nullptr, 0, 0}};
ReserveBuffer g_environment = {nullptr, 0, 0};
ReserveBuffer g_command = {nullptr, 0, 0};

void Drain(HANDLE pipe, ReserveBuffer* into) {
  if (!pipe) return;
  for (;;) {
    DWORD avail = 0;
    // Looking first means that ReadFile is called only when bytes are waiting and so does not
    // block the evaluator. A closed or empty pipe ends the loop, and a null pipe, as with mode O
    // for errors, has nothing to read.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return;
    ReserveBufferSpace(into, into->used + avail, 0);
    DWORD got = 0;
    if (!ReadFile(pipe, static_cast<Byte*>(into->block) + into->used, avail, &got, nullptr) || got == 0) return;
    into->used += got;
  }
}

// Writes `bytes` escaped as one list element at *out.
void PutEscaped(Byte** out, const ReserveBuffer& bytes) {
  if (!bytes.used) return;
  const Byte* b = static_cast<const Byte*>(bytes.block);
  ValueRange r = EscapeListBytes({const_cast<Byte*>(b), const_cast<Byte*>(b) + bytes.used}, *out);
  *out = r.end;
}

void PutByte(Byte** out, Byte b) {
  ReserveDataStackBytes(*out, 1);
  *(*out)++ = b;
}

// "name=value" entries, each NUL-terminated, then a NUL.
void BuildEnvironment(Span env) {
  g_environment.used = 0;
  if (env.p[0] != kListOpen) RaiseError(3);
  Span e[1];
  // With a limit of 0 the elements are only counted, and nothing is stored in e.
  uint32_t count = Elements(env.p, env.n, e, 0);
  if (count == 0) RaiseError(11);
  const uint8_t* p = env.p + 1;
  const uint8_t* end = env.p + env.n;
  // Each separator or closing byte becomes a terminator, so {A=1|B=2} with its 9 bytes gives 9
  // bytes, the final zero included. An unclosed list needs one byte more than its length.
  ReserveBufferSpace(&g_environment, env.n + 2, 0);
  Byte* o = static_cast<Byte*>(g_environment.block);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* s = p;
    uint32_t depth = 0;
    while (p < end && !((*p == kListSep || *p == kListClose) && depth == 0)) {
      if (*p == kListOpen) ++depth;
      else if (*p == kListClose) --depth;
      ++p;
    }
    uint32_t n = static_cast<uint32_t>(p - s);
    const void* eq = n ? std::memchr(s, '=', n) : nullptr;
    // Refuses an entry without an equals sign or without a name before it, and one that holds a
    // zero byte or an inner list.
    if (!eq || eq == s || std::memchr(s, 0, n) || std::memchr(s, kListOpen, n)) RaiseError(11);
    std::memcpy(o, s, n);
    o += n;
    *o++ = 0;
    ++p;
  }
  *o++ = 0;
  g_environment.used = static_cast<uint32_t>(o - static_cast<Byte*>(g_environment.block));
}

void CloseIf(HANDLE* h) {
  // CreateFileA reports failure as INVALID_HANDLE_VALUE and not as null, so both count as nothing
  // to close. The handle is cleared, so a second call does nothing.
  if (*h && *h != INVALID_HANDLE_VALUE) CloseHandle(*h);
  *h = nullptr;
}

void RunXD(uint32_t) {
  ValueRange v = WorkingValue;
  Span e[5] = {};
  // The list is {command|folder|show|wait mode|environment}. A plain argument is only the command,
  // with no wait mode, and is started without waiting.
  bool list = v.length() && v.start[0] == kListOpen;
  if (list) Elements(v.start, v.length(), e, 5);
  else e[0] = {v.start, v.length()};
  Span cmd = e[0], folder = e[1], show = e[2], wait = e[3], env = e[4];
  if (!env.empty()) BuildEnvironment(env);
  char mode = wait.n ? wait.p[0] : 0;
  // An L after W, C or O, as in CL, lets an exit request caused by idling be withdrawn once the
  // program has ended.
  bool keepAlive = wait.n >= 2 && wait.p[1] == 'L' && (mode == 'W' || mode == 'C' || mode == 'O');
  bool capture = mode == 'C' || mode == 'O';
  // CreateProcessA takes a writable, zero-terminated line, and the value offers neither, so it is
  // copied.
  ReserveBufferSpace(&g_command, cmd.n + 1, 0);
  char* line = static_cast<char*>(g_command.block);
  std::memcpy(line, cmd.p, cmd.n);
  line[cmd.n] = 0;
  char dir[MAX_PATH];
  bool haveDir = folder.n && folder.n < MAX_PATH;
  if (haveDir) {
    std::memcpy(dir, folder.p, folder.n);
    dir[folder.n] = 0;
  }
  STARTUPINFOA si;
  si.cb = sizeof si;
  GetStartupInfoA(&si);
  si.lpReserved = nullptr;
  si.cbReserved2 = 0;
  si.lpReserved2 = nullptr;
  if (show.n) {
    WORD state = SW_SHOWNORMAL;
    switch (show.p[0]) {
      case 'S': state = SW_SHOWMINNOACTIVE; break;
      case 'M': state = SW_SHOWNORMAL; break;
      case 'L': state = SW_SHOWMAXIMIZED; break;
      case 'N': state = SW_SHOWNOACTIVATE; break;
      default: break;
    }
    si.dwFlags |= STARTF_USESHOWWINDOW;
    si.wShowWindow = state;
  }
  HANDLE readOut = nullptr, readErr = nullptr, writeOut = nullptr, writeErr = nullptr, input = nullptr;
  if (capture) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    bool ok = CreatePipe(&readOut, &writeOut, &sa, 0) != 0;
    if (ok && mode == 'C') ok = CreatePipe(&readErr, &writeErr, &sa, 0) != 0;
    // A program that waits for input meets its end at once instead of
    // holding the evaluator until an exit request.
    if (ok) {
      input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
      ok = input != INVALID_HANDLE_VALUE;
    }
    if (!ok) {
      CloseIf(&readOut); CloseIf(&writeOut); CloseIf(&readErr); CloseIf(&writeErr); CloseIf(&input);
      AnswerEmpty();
      return;
    }
    // Only the writing ends and the input are for the program; the reading ends must not be
    // inherited by it.
    SetHandleInformation(readOut, HANDLE_FLAG_INHERIT, 0);
    if (readErr) SetHandleInformation(readErr, HANDLE_FLAG_INHERIT, 0);
    si.dwFlags |= STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    // Captured programs run hidden, whatever the show element asked for.
    si.wShowWindow = SW_HIDE;
    si.hStdInput = input;
    si.hStdOutput = writeOut;
    // Mode O sends errors into the output pipe, mode C keeps them apart.
    si.hStdError = mode == 'C' ? writeErr : writeOut;
  }
  PROCESS_INFORMATION pi = {};
  BOOL created = CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0,
                                env.empty() ? nullptr : g_environment.block, haveDir ? dir : nullptr, &si, &pi);
  // The program has its own copies by now. While this process held a writing end, the pipe could
  // not report that its writer had gone.
  CloseIf(&writeOut);
  CloseIf(&writeErr);
  CloseIf(&input);
  if (!created) {
    CloseIf(&readOut);
    CloseIf(&readErr);
    AnswerEmpty();
    return;
  }
  CloseHandle(pi.hThread);
  // Without a wait mode XD does not follow the program any further.
  if (!list || (mode != 'P' && mode != 'S' && mode != 'M' && mode != 'L' && mode != 'W' && !capture)) {
    CloseHandle(pi.hProcess);
    return;  // started: the argument is the result
  }
  if (mode == 'P') {
    uint8_t out[64];
    // The start time is read through the process handle, so the handle is closed only afterwards.
    uint32_t n = PidAndTime(pi.dwProcessId, pi.hProcess, out);
    CloseHandle(pi.hProcess);
    AnswerBytes(out, n);
    return;
  }
  WINDOWPLACEMENT placement = {sizeof placement};
  bool placed = false, hidden = false;
  if ((mode == 'S' || mode == 'M' || mode == 'L') && MainWindow) {
    placed = GetWindowPlacement(MainWindow, &placement) != 0;
    // A placement holds no visibility: a hidden window is hidden again after.
    hidden = !IsWindowVisible(MainWindow);
    SetPropA(MainWindow, kProgramShowsMainWindowProp, reinterpret_cast<HANDLE>(1));
    ShowWindow(MainWindow, mode == 'S' ? SW_SHOWMINIMIZED : mode == 'M' ? SW_SHOWNORMAL : SW_SHOWMAXIMIZED);
    RemovePropA(MainWindow, kProgramShowsMainWindowProp);
  }
  g_capture[0].used = g_capture[1].used = 0;
  DWORD poll = capture ? 100 : 50;
  // The pipes are emptied between short waits, because a program that fills a pipe would block and
  // never end. An exit request also ends the loop while the program runs; the exit code is then
  // Windows' still-active value, 259.
  for (;;) {
    *ActivityFlagAddress() = 0;
    if (capture) {
      Drain(readOut, &g_capture[0]);
      Drain(readErr, &g_capture[1]);
    }
    if (WaitForSingleObject(pi.hProcess, poll) != WAIT_TIMEOUT) break;
    if (ExitRequestedFlag) break;
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  if (capture) {
    // What the program wrote just before it ended.
    Drain(readOut, &g_capture[0]);
    Drain(readErr, &g_capture[1]);
  }
  CloseHandle(pi.hProcess);
  CloseIf(&readOut);
  CloseIf(&readErr);
  if (placed) {
    if (hidden) placement.showCmd = SW_HIDE;
    SetPropA(MainWindow, kProgramShowsMainWindowProp, reinterpret_cast<HANDLE>(1));
    SetWindowPlacement(MainWindow, &placement);
    RemovePropA(MainWindow, kProgramShowsMainWindowProp);
  }
  if (keepAlive) {
    volatile uint32_t* activity = ActivityFlagAddress();
    // The counter is compared before it is cleared. If it had reached the idle period, the pending
    // exit request is taken back.
    bool idleRanOut = IdlePeriod > 0 && *activity >= static_cast<uint32_t>(IdlePeriod);
    *activity = 0;
    if (idleRanOut) InterlockedExchange(&ExitRequestedFlag, 0);
  }
  if (!capture) return;
  // Builds {output|errors|exit code}; in mode O the middle element stays empty. The 12 bytes
  // reserved for the code hold the ten digits a 32-bit number can have.
  Byte* out = DataStackTop;
  Byte* o = out;
  PutByte(&o, kListOpen);
  PutEscaped(&o, g_capture[0]);
  PutByte(&o, kListSep);
  if (mode == 'C') PutEscaped(&o, g_capture[1]);
  PutByte(&o, kListSep);
  ReserveDataStackBytes(o, 12);
  o = EmitDecimal64(code, o);
  PutByte(&o, kListClose);
  WorkingValue = {out, o};
}

}  // namespace

void** InheritedDataPointerAddress() { return &g_inherited; }

bool ChildFirstValue(const uint8_t** value, uint32_t* length) {
  // Asked on the evaluator thread once its storage is fresh: the first
  // start takes the parent's record sets (a restart after an error starts
  // without them, as every restart does).
  if (g_record_sets) {
    // The global is cleared before the sets are read, so an error raised here leaves no handle for
    // a restart to use again.
    HANDLE recordSets = g_record_sets;
    g_record_sets = nullptr;
    int received = ReceiveRecordSets(recordSets);
    CloseHandle(recordSets);
    if (received != 1) RaiseErrorExtra(80, static_cast<uint32_t>(-1));
  }
  if (!g_have_first_value) return false;
  *value = g_first_value;
  *length = g_first_length;
  return true;
}

bool ServiceModeActive() { return g_service_mode; }
void SetServiceState(uint32_t state) { InterlockedExchange(&g_service_state, static_cast<LONG>(state)); }

void OpenChildLink(const char** commandLine) {
  const char* line = *commandLine;
  size_t len = strlen(line);
  // The shortest tail is a mark, one digit and a mark. Without a well-formed tail nothing is
  // changed, and the process runs as one without a parent.
  if (len < 3 || line[len - 1] != kTailMark) return;
  const char* open = line + len - 2;
  while (open > line && *open != kTailMark) --open;
  if (*open != kTailMark || open == line + len - 2) return;
  uint64_t value = 0;
  for (const char* p = open + 1; p < line + len - 1; ++p) {
    if (*p < '0' || *p > '9') return;
    value = value * 10 + (*p - '0');
    if (value > 0xFFFFFFFFull) return;
  }
  // The cut command line: the start file, the first value and CZ never see
  // the tail (nor the blank in front of it).
  size_t keep = static_cast<size_t>(open - line);
  g_command_line = static_cast<char*>(AllocLocal(static_cast<uint32_t>(keep + 1), nullptr));
  if (!g_command_line) RaiseErrorExtra(72, static_cast<uint32_t>(keep + 1));
  std::memcpy(g_command_line, line, keep);
  while (keep && g_command_line[keep - 1] == ' ') --keep;
  g_command_line[keep] = 0;
  *commandLine = g_command_line;

  HANDLE inherited = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  HANDLE mapping = nullptr;
  // The private copy is not inheritable and closes the inherited handle, so children of this
  // runtime do not receive the block.
  if (!DuplicateHandle(GetCurrentProcess(), inherited, GetCurrentProcess(), &mapping, 0, FALSE,
                       DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE))
    RaiseErrorExtra(80, GetLastError());
  char name[64];
  // The event carries the number from the command line, not the value of the new copy.
  snprintf(name, sizeof name, "%s%lu", kChildEventPrefix, static_cast<unsigned long>(value));
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name);
  Byte* block = static_cast<Byte*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  if (!block) {
    uint32_t err = GetLastError();
    CloseHandle(mapping);
    if (event) CloseHandle(event);
    RaiseErrorExtra(80, err);
  }
  uint32_t size = ViewSize(block);
  uint32_t header[5] = {};
  if (size >= kValueSection + 4) std::memcpy(header, block, sizeof header);
  uint32_t valueOffset = header[1], inheritedOffset = header[2], setsOffset = header[3];
  uint32_t valueLength = 0, inheritedLength = 0;
  bool ok = size >= kValueSection + 4 && SectionFits(valueOffset, 4, size);
  if (ok) std::memcpy(&valueLength, block + valueOffset, 4);
  // This special length marks service mode. Such a block has no value, inherited data or sets to
  // read, so the remaining checks are left out.
  bool service = ok && valueLength == kServiceModeLength;
  if (ok && !service) ok = SectionFits(valueOffset + 4, valueLength, size);
  if (ok && !service) ok = SectionFits(inheritedOffset, 4, size);
  if (ok && !service) {
    // The length word is read only after it is known to lie in the block, and only then is the
    // data behind it checked.
    std::memcpy(&inheritedLength, block + inheritedOffset, 4);
    ok = SectionFits(inheritedOffset + 4, inheritedLength, size) && SectionFits(setsOffset, 4, size);
  }
  if (!ok) {
    // A section that runs past the block: the block is not what a parent
    // writes, and nothing of it is taken.
    UnmapViewOfFile(block);
    CloseHandle(mapping);
    if (event) CloseHandle(event);
    RaiseError(80);
  }
  if (inheritedLength) {
    g_inherited = AllocLocal(inheritedLength, nullptr);
    if (!g_inherited) RaiseErrorExtra(72, inheritedLength);
    std::memcpy(g_inherited, block + inheritedOffset + 4, inheritedLength);
  }
  if (!service) {
    // The extra byte gives an empty value a non-zero allocation too.
    g_first_value = static_cast<uint8_t*>(AllocLocal(valueLength + 1, nullptr));
    if (!g_first_value) RaiseErrorExtra(72, valueLength + 1);
    std::memcpy(g_first_value, block + valueOffset + 4, valueLength);
    g_first_length = valueLength;
  }
  g_have_first_value = true;
  uint32_t parent[kParentSectionWords];
  std::memcpy(parent, block + kParentSection, sizeof parent);
  std::memcpy(g_parent_geometry, parent, sizeof g_parent_geometry);
  g_parent.pid = parent[kParentPidWord];
  g_parent.tid = parent[kParentTidWord];
  g_parent.window = parent[kParentWindowWord];
  ParentRuntimeWindow = g_parent.window;
  g_parent.process = g_parent.pid ? OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, g_parent.pid) : nullptr;
  if (!service) {
    uint32_t setsRoom = size - setsOffset;
    AllocMappedCodesetTable(block + setsOffset, setsRoom);
  }
  // The reply goes over the start of the block, which has been read by now: four version words in
  // service mode, otherwise the main window for the parent's slot.
  if (service) {
    uint32_t words[4];
    VersionWords(words);
    std::memcpy(block, words, sizeof words);
  } else {
    uint32_t window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(MainWindow));
    std::memcpy(block, &window, 4);
  }
  UnmapViewOfFile(block);
  if (service) {
    g_service_mode = true;
    // The client/server library refuses to load while an outside program
    // is served.
    ClientServerServiceMode = ServiceModeActive;
    // Kept open because every Cx request and answer goes through them; an ordinary child is
    // finished with the block here.
    g_service_mapping = mapping;
    g_service_event = event;
  } else {
    CloseHandle(mapping);
  }
  // Ends the parent's wait in LaunchChild, so it must follow the reply and the unmapping.
  if (event) SetEvent(event);
  if (event && !service) CloseHandle(event);
  // The parent's record sets are read on the evaluator thread, whose start
  // empties the set storage: until then a private handle keeps them (no
  // child of this runtime inherits it).
  if (!service && header[4]) {
    HANDLE recordSets = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(header[4]));
    if (!DuplicateHandle(GetCurrentProcess(), recordSets, GetCurrentProcess(), &g_record_sets, 0, FALSE,
                         DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE))
      RaiseErrorExtra(80, static_cast<uint32_t>(-1));
  }
}

void ReleaseChildLink() {
  // Closing the handles only forgets the children; it does not end them.
  for (uint32_t i = 1; i <= kSlotCount; ++i) ClearSlot(i);
  for (HANDLE& e : g_made_quit_events) {
    if (e) CloseHandle(e);
    e = nullptr;
  }
  ForgetParent();
  if (g_record_sets) CloseHandle(g_record_sets);
  g_record_sets = nullptr;
  if (g_inherited) FreeLocal(g_inherited);
  g_inherited = nullptr;
}

uint32_t RunErrorHandlerChild(const uint8_t* value, uint32_t length, uint8_t** answer) {
  *answer = nullptr;
  StartRequest r;
  if (ParseStart(value, length, &r)) return 0;
  // The error path hands no sets over: mapping them could raise.
  r.sets = {};
  r.recordSets = {};
  r.slot = 0;
  StartOutcome o = LaunchChild(r, nullptr, 0, 0, nullptr);
  if (!o.started) return 0;
  CloseHandle(o.process);
  // On success the caller receives this copy of the argument as the answer and owns it. Each
  // failure returns 0 with a null answer.
  auto* copy = static_cast<uint8_t*>(AllocLocal(length + 1, nullptr));
  if (!copy) return 0;
  std::memcpy(copy, value, length);
  *answer = copy;
  return length;
}

void RegisterChildBuiltins() {
  RegisterBuiltin('O', 'X', RunOX);
  RegisterBuiltin('Q', 'X', RunQX);
  // The second letter's case matters: CX asks a process to quit, Cx serves a request.
  RegisterBuiltin('C', 'X', RunCX);
  RegisterBuiltin('C', 'x', RunCx);
  RegisterBuiltin('X', 'D', RunXD);
}

}  // namespace vorka
