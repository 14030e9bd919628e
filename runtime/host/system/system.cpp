// System and process built-ins. They run on the evaluator thread; values
// read from programs are bounded before they reach a fixed buffer or a
// kernel-object name.
#include "system.h"

#include <windows.h>

#include <rpc.h>
#include <wincrypt.h>

#include <cstring>
#include <string>

#include "build_stamp.h"
#include "clock.h"
#include "eval/raise.h"
#include "decimal.h"

namespace vorka {

namespace {

// Null until SetSystemHooks runs; each built-in that uses a hook tests it first, so calls before
// that point still work.
SystemHooks g_hooks = {nullptr, nullptr, nullptr};

// AZ's two lists; each is a list value or nil while empty.
std::string g_cleanup_files(1, '\0');
// An empty list is kept as the nil byte, not as an empty string, so FunAZ can place both lists in
// its answer without a special case.
std::string g_cleanup_folders(1, '\0');

// FZ's reserve, a runtime-heap block; the heap it came from, since a restart
// may destroy that heap and with it the block.
void* g_reserve = nullptr;
// Holds the size after rounding, and means something only while ReserveValid holds.
uint32_t g_reserve_size = 0;
void* g_reserve_heap = nullptr;

bool g_hash_mask_set = false;
uint32_t g_hash_mask = 0;

void Answer(ReserveBuffer* answer, const void* data, uint32_t length) {
  answer->used = 0;
  if (length == 0) return;
  ReserveBufferSpace(answer, length, 0);
  std::memcpy(answer->block, data, length);
  answer->used = length;
}

void AnswerText(ReserveBuffer* answer, const char* text) {
  Answer(answer, text, static_cast<uint32_t>(std::strlen(text)));
}

// 24 bytes are enough, since the largest 64-bit value has 20 digits.
void AnswerNumber(ReserveBuffer* answer, uint64_t v) {
  uint8_t b[24];
  Answer(answer, b, static_cast<uint32_t>(EmitDecimal64(v, b) - b));
}

void AnswerTrue(ReserveBuffer* answer) {
  const uint8_t t = 0x7F;
  Answer(answer, &t, 1);
}

bool AllDigits(const uint8_t* p, uint32_t n) {
  if (n == 0) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// Digits read with saturation at cap + 1.
uint64_t ReadNumber(const uint8_t* p, uint32_t n, uint64_t cap) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(p[i] - '0');
    // Folding to cap + 1 keeps the next multiplication far inside 64 bits, and a value once above
    // cap stays above it. Callers can therefore detect an oversized number by comparing with cap,
    // however many digits follow.
    if (v > cap) v = cap + 1;
  }
  return v;
}

struct Element {
  const uint8_t* p;
  uint32_t n;
};

// The top-level elements of a list value; answers how many there are (more
// than max are counted, not stored), 0 for a value that is not a closed list.
uint32_t Elements(const uint8_t* v, uint32_t len, Element* out, uint32_t max) {
  if (len < 2 || v[0] != 0x01) return 0;
  uint32_t count = 0, depth = 0;
  const uint8_t* start = v + 1;
  for (uint32_t i = 1; i < len; ++i) {
    uint8_t c = v[i];
    if (c == 0x01) {
      ++depth;
    } else if (c == 0x02 && depth > 0) {
      --depth;
    } else if ((c == 0x03 || c == 0x02) && depth == 0) {
      // The stored pointers refer to the value being read, so they last only as long as its bytes
      // do.
      if (count < max) out[count] = {start, static_cast<uint32_t>(v + i - start)};
      ++count;
      start = v + i + 1;
      if (c == 0x02) return count;
    }
  }
  return 0;
}

// Looks at the leading byte only; finding where an element ends was already done by Elements.
bool IsListOrNil(const Element& e) { return (e.n == 1 && e.p[0] == 0x00) || (e.n >= 2 && e.p[0] == 0x01); }

// Adds `item` to a kept list unless an element with the same bytes is there.
void AddUnlessPresent(std::string& list, const uint8_t* item, uint32_t n) {
  std::string entry(reinterpret_cast<const char*>(item), n);
  // A nil list has no brackets to insert between, so the first entry builds them.
  if (list.size() == 1 && list[0] == '\0') {
    list = '\x01' + entry + '\x02';
    return;
  }
  Element e[1];
  // With max 0 nothing is stored; the count only tells whether the kept value is a closed list
  // worth walking.
  uint32_t count = Elements(reinterpret_cast<const uint8_t*>(list.data()), static_cast<uint32_t>(list.size()), e, 0);
  // Walk the elements again, comparing each.
  const uint8_t* v = reinterpret_cast<const uint8_t*>(list.data());
  uint32_t len = static_cast<uint32_t>(list.size()), depth = 0, start = 1;
  for (uint32_t i = 1; i < len && count; ++i) {
    uint8_t c = v[i];
    if (c == 0x01) ++depth;
    else if (c == 0x02 && depth > 0) --depth;
    else if ((c == 0x03 || c == 0x02) && depth == 0) {
      // Comparison is by exact bytes, so two spellings of one path that differ in case count as
      // different entries.
      if (i - start == n && std::memcmp(v + start, item, n) == 0) return;
      start = i + 1;
    }
  }
  // The entry goes in front of the closing byte: adding b to 01 a 02 gives 01 a 03 b 02.
  list.insert(list.size() - 1, '\x03' + entry);
}

// Removes every element with the same bytes as `item`; a list left without
// elements becomes nil.
void RemoveAll(std::string& list, const uint8_t* item, uint32_t n) {
  // A nil list is one byte long and has nothing to remove.
  if (list.size() < 2) return;
  const uint8_t* v = reinterpret_cast<const uint8_t*>(list.data());
  uint32_t len = static_cast<uint32_t>(list.size()), depth = 0, start = 1;
  // The survivors are collected in a separate string because v points into list, which must not
  // change during the walk.
  std::string kept;
  bool any = false;
  for (uint32_t i = 1; i < len; ++i) {
    uint8_t c = v[i];
    if (c == 0x01) ++depth;
    else if (c == 0x02 && depth > 0) --depth;
    else if ((c == 0x03 || c == 0x02) && depth == 0) {
      if (!(i - start == n && std::memcmp(v + start, item, n) == 0)) {
        // The first survivor brings the open byte and later ones a separator, so the brackets stay
        // right whichever elements go. Removing a from {a|b|a} leaves {b}.
        kept += any ? '\x03' : '\x01';
        kept.append(reinterpret_cast<const char*>(v + start), i - start);
        any = true;
      }
      start = i + 1;
      if (c == 0x02) break;
    }
  }
  list = any ? kept + '\x02' : std::string(1, '\0');
}

// The block counts only while the heap it came from is still the current one; after a restart with
// another heap the old pointer must be neither used nor freed.
bool ReserveValid() { return g_reserve && g_reserve_heap == RuntimeHeapHandle() && RuntimeHeapExists(); }

void FreeReserve() {
  // A block whose heap is gone is forgotten without a free call, since it went away with that
  // heap.
  if (ReserveValid()) RuntimeHeapFree(g_reserve);
  g_reserve = nullptr;
  g_reserve_size = 0;
  g_reserve_heap = nullptr;
}

std::string RegistryText(HKEY key, const char* name) {
  char buf[512];
  // One byte is held back for the terminator written below, because registry strings may be stored
  // without one. Text that does not fit makes the query fail and gives an empty result.
  DWORD type = 0, size = sizeof buf - 1;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return "";
  buf[size] = 0;
  return std::string(buf, strnlen(buf, size));
}

bool RegistryDword(HKEY key, const char* name, DWORD* out) {
  DWORD type = 0, size = sizeof *out;
  // The size passed in limits the write to four bytes. The type is checked only after the query,
  // so callers must not rely on out when this answers false.
  return RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &size) == ERROR_SUCCESS &&
         type == REG_DWORD;
}

// A text element of an answer: list bytes inside it would change its shape.
void AppendText(std::string& out, const std::string& text) {
  // Bytes 0x00 to 0x03 become spaces one for one, so the text keeps its length and cannot open,
  // split or close a list.
  for (char c : text) out += static_cast<uint8_t>(c) <= 0x03 ? ' ' : c;
}

}  // namespace

void SetSystemHooks(const SystemHooks& hooks) { g_hooks = hooks; }

uint32_t VersionListValue(uint8_t* out, uint32_t capacity) {
  const RuntimeBuildStamp& b = kRuntimeBuildStamp;
  char text[128];
  // The literal is split before 32 because a hex escape takes every hex digit that follows it;
  // joined, the separator and the digits would read as one escape. The value has ten elements, the
  // last of them empty.
  int n = snprintf(text, sizeof text, "\x01%u\x03%u\x03%u\x03%u\x03%u\x03%u\x03VorkaJX %s\x03GUI\x03" "32\x03\x02",
                   b.year, b.month, b.day, b.hour, b.minute, b.second, kRuntimeVersionText);
  if (n < 0 || static_cast<uint32_t>(n) > capacity) return 0;
  std::memcpy(out, text, static_cast<uint32_t>(n));
  return static_cast<uint32_t>(n);
}

ExitCleanupLists ExitCleanupRegistry() {
  // Hands out the kept strings' own storage, so a later FunAZ that changes a list makes these
  // pointers stale.
  return {reinterpret_cast<const uint8_t*>(g_cleanup_files.data()), static_cast<uint32_t>(g_cleanup_files.size()),
          reinterpret_cast<const uint8_t*>(g_cleanup_folders.data()), static_cast<uint32_t>(g_cleanup_folders.size())};
}

uint32_t MemoryReserveSize() { return ReserveValid() ? g_reserve_size : 0; }

uint32_t ReleaseMemoryReserve() {
  // The size is read before FreeReserve sets it to zero.
  uint32_t n = ReserveValid() ? g_reserve_size : 0;
  FreeReserve();
  return n;
}

void SetTextHashMask(bool hasMask, uint32_t mask) {
  g_hash_mask_set = hasMask;
  g_hash_mask = mask;
}

// ---- Bodies ----

uint32_t CreateUuidString(bool withHyphens, uint8_t* out) {
  UUID id;
  // Any status other than RPC_S_OK counts as failure, including the one for an identifier that is
  // unique only on this machine. The caller then sees length 0.
  if (UuidCreate(&id) != RPC_S_OK) return 0;
  RPC_CSTR text = nullptr;
  if (UuidToStringA(&id, &text) != RPC_S_OK || !text) return 0;
  uint32_t n = 0;
  // Writes 36 characters with hyphens or 32 without, and no terminator; out must have room for
  // them.
  for (const unsigned char* p = text; *p && n < 36; ++p)
    if (withHyphens || *p != '-') out[n++] = *p;
  RpcStringFreeA(&text);
  return n;
}

namespace {

// One verify-only context for the process, and a pool of drawn bytes, so a
// draw that is rejected costs a byte, not a provider call.
HCRYPTPROV g_random_provider = 0;
uint8_t g_random_pool[256];
// Bytes are taken from the end of the pool downwards, and 0 means it must be refilled before the
// next draw.
uint32_t g_random_left = 0;

bool NextRandomByte(uint8_t* out) {
  if (g_random_left == 0) {
    // The provider is acquired at the first draw and kept for later refills, so only the first
    // call pays for it.
    if (!g_random_provider &&
        !CryptAcquireContextA(&g_random_provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
      return false;
    if (!CryptGenRandom(g_random_provider, sizeof g_random_pool, g_random_pool)) return false;
    // Set only after the pool is filled; a failed call leaves 0 here, and the next draw tries the
    // provider again.
    g_random_left = sizeof g_random_pool;
  }
  *out = g_random_pool[--g_random_left];
  // A byte is wiped as soon as it is handed out, so used random data does not stay in the pool.
  g_random_pool[g_random_left] = 0;
  return true;
}

}  // namespace

void GetRandomBytes(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  answer->used = 0;
  if (!AllDigits(value, length)) return;
  uint64_t n = ReadNumber(value, length, 0xFFFFFFFFull);
  if (n > 0xFFFFFFFFull) return;
  // Only 0 is below 1, so no random byte is spent.
  if (n == 1) {
    AnswerText(answer, "0");
    return;
  }
  // The fewest whole bytes that cover n; a draw of n or more is drawn again,
  // so every answer below n is equally likely.
  uint32_t bytes = n == 0 ? 4 : n <= 256 ? 1 : n <= 65536 ? 2 : n <= 16777216 ? 3 : 4;
  // A bound just above a byte limit costs repeated draws: 300 needs two bytes, and only 300 of the
  // 65536 possible values are accepted, about one draw in 218.
  for (;;) {
    uint64_t r = 0;
    for (uint32_t i = 0; i < bytes; ++i) {
      uint8_t b;
      if (!NextRandomByte(&b)) return;
      r |= static_cast<uint64_t>(b) << (8 * i);
    }
    // Half of all byte values are odd, so the low bit is already an even choice and nothing is
    // rejected. A bound of 0 also accepts the first draw, giving the full 32-bit range.
    if (n == 2) r &= 1;
    if (n == 0 || n == 2 || r < n) {
      AnswerNumber(answer, r);
      return;
    }
  }
}

void GetComputerNameText(const uint8_t*, uint32_t, ReserveBuffer* answer) {
  char name[513];
  DWORD n = 512;
  // On success n is replaced by the length without the terminator, which is what the answer needs.
  if (!GetComputerNameA(name, &n)) {
    answer->used = 0;
    return;
  }
  Answer(answer, name, n > 512 ? 512 : n);
}

// ---- Built-ins ----

void FunAZ(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  answer->used = 0;
  // An empty value asks for the current state, as a list of the file list and the folder list.
  if (length == 0) {
    std::string both = '\x01' + g_cleanup_files + '\x03' + g_cleanup_folders + '\x02';
    Answer(answer, both.data(), static_cast<uint32_t>(both.size()));
    return;
  }
  Element e[3];
  uint32_t count = Elements(value, length, e, 3);
  if (count != 2) return;
  // Two elements that are each a list or nil replace both registries at once. This is tested
  // before the single-entry form, so an entry paired with an operation text falls through to the
  // code below.
  if (IsListOrNil(e[0]) && IsListOrNil(e[1])) {
    g_cleanup_files.assign(reinterpret_cast<const char*>(e[0].p), e[0].n);
    g_cleanup_folders.assign(reinterpret_cast<const char*>(e[1].p), e[1].n);
    Answer(answer, value, length);
    return;
  }
  if (e[1].n != 2) return;
  // The first letter inserts or deletes and the second picks files or folders: "IF" adds to the
  // files, "DD" removes from the folders.
  char op = static_cast<char>(e[1].p[0]), which = static_cast<char>(e[1].p[1]);
  if ((op != 'I' && op != 'D') || (which != 'F' && which != 'D')) RaiseError(4);
  std::string& list = which == 'F' ? g_cleanup_files : g_cleanup_folders;
  if (op == 'I') AddUnlessPresent(list, e[0].p, e[0].n);
  else RemoveAll(list, e[0].p, e[0].n);
  Answer(answer, value, length);
}

void FunFZ(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  answer->used = 0;
  // When the heap has changed, the old block is dropped without freeing before any branch looks at
  // it.
  if (!ReserveValid()) {
    g_reserve = nullptr;
    g_reserve_size = 0;
  }
  if (length == 0) {
    uint32_t n = ReleaseMemoryReserve();
    if (n) AnswerNumber(answer, n);
    return;
  }
  // Nil reports the size without releasing the block, while an empty value releases it.
  if (length == 1 && value[0] == 0x00) {
    if (g_reserve) AnswerNumber(answer, g_reserve_size);
    return;
  }
  if (!AllDigits(value, length)) return;
  uint64_t want = ReadNumber(value, length, 1048576);
  if (want > 1048576) want = 1048576;
  // Rounds up to whole 4096-byte units: 5000 becomes 8192, and 0 becomes 4096. The cap of 1048576
  // is itself 256 such units, so a capped request is unchanged.
  want = want == 0 ? 4096 : (want + 4095) / 4096 * 4096;
  if (want > 1048576) want = 1048576;
  // The old block goes first, so two reserves are never held together; if the allocation below
  // fails, there is no reserve at all and the answer is empty.
  FreeReserve();
  EnsureRuntimeHeap();
  uint32_t got = 0;
  void* block = RuntimeHeapAlloc(static_cast<uint32_t>(want), &got);
  if (!block) return;
  g_reserve = block;
  g_reserve_size = static_cast<uint32_t>(want);
  g_reserve_heap = RuntimeHeapHandle();
  AnswerNumber(answer, g_reserve_size);
}

void FunGZ(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  answer->used = 0;
  if (length == 0) return;
  int priority;
  // Only the first letter counts, in either case. Other letters leave the priority alone and
  // answer empty.
  switch (value[0] | 0x20) {
    case 'n': priority = THREAD_PRIORITY_NORMAL; break;
    case 'b': priority = THREAD_PRIORITY_BELOW_NORMAL; break;
    case 'i': priority = THREAD_PRIORITY_IDLE; break;
    default: return;
  }
  // Built-ins run on the evaluator thread, whose priority this sets.
  if (SetThreadPriority(GetCurrentThread(), priority)) Answer(answer, value, length);
}

void FunHZ(const uint8_t*, uint32_t, ReserveBuffer* answer) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  MEMORYSTATUSEX ms;
  // GlobalMemoryStatusEx fails unless the structure's size is filled in beforehand; a failure is
  // reported as 0 bytes of memory.
  ms.dwLength = sizeof ms;
  uint64_t total = GlobalMemoryStatusEx(&ms) ? ms.ullTotalPhys : 0;
  uint8_t out[96];
  uint8_t* o = out;
  // The first element is fixed text and is not read from the processor. Two 32-bit numbers and one
  // 64-bit number follow, so at most 50 of the 96 bytes are used.
  std::memcpy(o, "\x01Intel\x03", 7);
  o += 7;
  o = EmitDecimal64(si.dwNumberOfProcessors, o);
  *o++ = 0x03;
  o = EmitDecimal64(si.dwPageSize, o);
  *o++ = 0x03;
  o = EmitDecimal64(total, o);
  *o++ = 0x02;
  Answer(answer, out, static_cast<uint32_t>(o - out));
}

void FunJZ(const uint8_t*, uint32_t, ReserveBuffer* answer) { AnswerNumber(answer, GetCurrentProcessId()); }

void FunKZ(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  answer->used = 0;
  // A process id is digits; nothing else may reach the object name.
  if (length > 10 || !AllDigits(value, length)) return;
  char name[40] = "TALVORIN.VORKA.QUIT.";
  // The fixed part is 20 characters long, and with at most 10 digits and the terminator the name
  // takes 31 of the 40 bytes.
  std::memcpy(name + 20, value, length);
  name[20 + length] = 0;
  // The event is opened, never created, so an id with no such event gives an empty answer.
  HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
  if (!e) return;
  BOOL set = SetEvent(e);
  CloseHandle(e);
  if (set) AnswerTrue(answer);
}

void FunLZ(const uint8_t*, uint32_t, ReserveBuffer* answer) {
  char name[1025];
  DWORD n = 1024;
  answer->used = 0;
  if (WNetGetUserA(nullptr, name, &n) != NO_ERROR) return;
  name[1024] = 0;
  AnswerText(answer, name);
}

void FunNZ(const uint8_t*, uint32_t, ReserveBuffer* answer) {
  uint8_t out[128];
  // The arguments are evaluated before the call, so out is filled by the time Answer copies it.
  Answer(answer, out, VersionListValue(out, sizeof out));
}

void FunOZ(const uint8_t*, uint32_t, ReserveBuffer* answer) {
  std::string out = "\x01";
  HKEY key;
  // The 64-bit view is asked for explicitly, since a 32-bit process would otherwise be redirected
  // to its own branch of the registry.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                    KEY_READ | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
    AppendText(out, RegistryText(key, "ProductName"));
    out += '\x03';
    DWORD major = 0, minor = 0;
    // When the numeric values are absent, the text version is split at its first dot, so "6.3"
    // gives 6 and 3. Without a dot the whole text is the major part and the minor element stays
    // empty.
    if (RegistryDword(key, "CurrentMajorVersionNumber", &major)) {
      RegistryDword(key, "CurrentMinorVersionNumber", &minor);
      out += std::to_string(major) + '\x03' + std::to_string(minor);
    } else {
      std::string v = RegistryText(key, "CurrentVersion");
      size_t dot = v.find('.');
      AppendText(out, v.substr(0, dot));
      out += '\x03';
      if (dot != std::string::npos) AppendText(out, v.substr(dot + 1));
    }
    out += '\x03';
    AppendText(out, RegistryText(key, "CurrentBuildNumber"));
    out += '\x03';
    DWORD type = 0, size = 0;
    // This query passes no buffer and only tests whether the value exists; the version call is
    // used just when it does not.
    if (RegQueryValueExA(key, "CSDVersion", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      AppendText(out, RegistryText(key, "CSDVersion"));
    } else {
      OSVERSIONINFOA vi;
      vi.dwOSVersionInfoSize = sizeof vi;
      if (GetVersionExA(&vi)) AppendText(out, vi.szCSDVersion);
    }
    RegCloseKey(key);
  } else {
    // Four separators stand for five empty elements, so the word size and boot time keep their
    // positions when the key cannot be opened.
    out += "\x03\x03\x03\x03";
  }
  out += '\x03';
  SYSTEM_INFO si;
  // The native form reports the machine's own architecture even to a 32-bit process on 64-bit
  // Windows. Architectures not tested below leave the element empty.
  GetNativeSystemInfo(&si);
  if (si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 || si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64)
    out += "64";
  else if (si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL)
    out += "32";
  out += '\x03';
  // The boot time in UTC: now less the uptime.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t boot = SubtractUptime((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  FILETIME ft = {static_cast<DWORD>(boot), static_cast<DWORD>(boot >> 32)};
  SYSTEMTIME st;
  // If the conversion fails, the last element is left empty and the list is still closed.
  if (FileTimeToSystemTime(&ft, &st)) {
    out += '\x01' + std::to_string(st.wYear) + '\x03' + std::to_string(st.wMonth) + '\x03' + std::to_string(st.wDay) +
           '\x03' + std::to_string(st.wHour) + '\x03' + std::to_string(st.wMinute) + '\x03' +
           std::to_string(st.wSecond) + '\x02';
  }
  out += '\x02';
  Answer(answer, out.data(), static_cast<uint32_t>(out.size()));
}

void FunRZ(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  answer->used = 0;
  DWORD pid;
  if (length == 0) {
    pid = GetCurrentProcessId();
  } else {
    if (length > 10 || !AllDigits(value, length)) return;
    uint64_t v = ReadNumber(value, length, 0xFFFFFFFFull);
    // Ten digits can still exceed 32 bits, as 4294967296 does; without this check the cast would
    // turn it into process id 0.
    if (v > 0xFFFFFFFFull) return;
    pid = static_cast<DWORD>(v);
  }
  // The limited right is enough for the times, the exit code and the token, and is granted for
  // more processes than the full query right.
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return;
  FILETIME created, exited, kernel, user;
  DWORD code = 0;
  uint8_t start[64];
  uint32_t startLength = 0;
  // A process object can outlive its process while someone holds a handle to it, so the exit code
  // is checked as well as the times. Otherwise the start length stays 0 and the answer is empty.
  if (GetProcessTimes(p, &created, &exited, &kernel, &user) && GetExitCodeProcess(p, &code) && code == STILL_ACTIVE)
    startLength = FileTimeToLocalText((uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime, true, start);
  if (startLength == 0) {
    CloseHandle(p);
    return;
  }
  char elevation[4] = "";
  HANDLE token;
  // The elevation type is optional: if the token cannot be opened or queried, its element is empty
  // and the start time is still answered.
  if (OpenProcessToken(p, TOKEN_QUERY, &token)) {
    TOKEN_ELEVATION_TYPE type;
    DWORD n = 0;
    if (GetTokenInformation(token, TokenElevationType, &type, sizeof type, &n))
      snprintf(elevation, sizeof elevation, "%d", static_cast<int>(type));
    CloseHandle(token);
  }
  CloseHandle(p);
  std::string out = '\x01' + std::string(reinterpret_cast<char*>(start), startLength) + '\x03' + elevation + '\x02';
  Answer(answer, out.data(), static_cast<uint32_t>(out.size()));
}

void FunYZ(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  answer->used = 0;
  if (length != 1) return;
  // Other single characters are echoed without touching either event.
  if (value[0] != '0' && value[0] != '1') {
    Answer(answer, value, length);
    return;
  }
  HANDLE suspend = OpenEventA(EVENT_MODIFY_STATE, FALSE, "TALVORIN.VORKA.SUSPEND");
  HANDLE resume = OpenEventA(EVENT_MODIFY_STATE, FALSE, "TALVORIN.VORKA.RESUME");
  bool ok = false;
  // Both events are needed, because each switch resets one and sets the other; if either is
  // missing nothing is signalled.
  if (suspend && resume) {
    if (value[0] == '1') {
      // Marked first, so that this runtime's own main loop ignores the signal.
      if (g_hooks.suspendImmune) InterlockedExchange(g_hooks.suspendImmune, 1);
      // The opposite event is reset first, and the requested one is set only if that worked, so
      // this call does not leave both signalled.
      ok = ResetEvent(resume) && SetEvent(suspend);
    } else {
      if (g_hooks.suspendImmune) InterlockedExchange(g_hooks.suspendImmune, 0);
      ok = ResetEvent(suspend) && SetEvent(resume);
    }
  }
  if (suspend) CloseHandle(suspend);
  if (resume) CloseHandle(resume);
  if (ok) Answer(answer, value, length);
}

void FunTX(const uint8_t*, uint32_t length, ReserveBuffer* answer) {
  if (length != 0) RaiseError(4);
  uint8_t out[24];
  uint8_t* o = out;
  // The literal is split so that the digit 0 is not read as part of the hex escape; the three
  // bytes are the open byte, '0' and a separator.
  std::memcpy(o, "\x01" "0\x03", 3);
  o += 3;
  // Without the hook the calling thread's id is used.
  o = EmitDecimal64(g_hooks.evaluatorThreadId ? g_hooks.evaluatorThreadId() : GetCurrentThreadId(), o);
  *o++ = 0x02;
  Answer(answer, out, static_cast<uint32_t>(o - out));
}

void FunCY(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  uint8_t out[16];
  // The mask state is read at each call, so a change through SetTextHashMask applies from the next
  // hash on.
  uint8_t* end = HashText(value, value + length, g_hash_mask_set, g_hash_mask, out);
  Answer(answer, out, static_cast<uint32_t>(end - out));
}

void FunQz(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  answer->used = 0;
  // Only the first character is range-checked; the second goes to the hook as it is.
  if (length != 2 || value[0] < 'A' || value[0] > 'Z') RaiseError(4);
  if (g_hooks.builtinExists && g_hooks.builtinExists(static_cast<char>(value[0]), static_cast<char>(value[1])))
    Answer(answer, value, length);
}

void FunUI(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  uint8_t out[40];
  // Only a single nil byte asks for the form without hyphens; an empty value gets the hyphenated
  // one.
  bool plain = length == 1 && value[0] == 0x00;
  Answer(answer, out, CreateUuidString(!plain, out));
}

}  // namespace vorka
