// Object names, security, the off-switch, the shared file table, the data
// maps and the per-process data-map index.
#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <string>
#include <vector>

#include "aes.h"
#include "internal.h"

namespace foldkeep {

CopyState& Copy() {
  static CopyState state;
  return state;
}

namespace {
// Formats one trace line with the platform's message formatter and sends it
// to the debugger; the caller's last error stays as it was.
void Emit(const char* format, DWORD_PTR* args) {
  DWORD err = GetLastError();
  char* text = nullptr;
  if (FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY |
                         FORMAT_MESSAGE_ALLOCATE_BUFFER,
                     format, 0, 0, reinterpret_cast<LPSTR>(&text), 0,
                     reinterpret_cast<va_list*>(args)) &&
      text) {
    OutputDebugStringA(text);
    LocalFree(text);
  }
  SetLastError(err);
}
}  // namespace

void TraceInt(uint32_t code, uint32_t value) {
  if (!Copy().trace) return;
  // args[0] is insert %1, which the format does not use, so the thread id is %2. The value is
  // printed twice, in hex and in decimal.
  DWORD_PTR args[4] = {0, GetCurrentThreadId(), code, value};
  Emit("Foldkeep (TID=%2!u!) Int = %3!u! - 0x%4!p! %4!u!\r\n", args);
}

void TraceString(uint32_t code, const char* text) {
  if (!Copy().trace || !text) return;
  DWORD_PTR args[4] = {0, GetCurrentThreadId(), code, reinterpret_cast<DWORD_PTR>(text)};
  Emit("Foldkeep (TID=%2!u!) String = %3!u! - %4\r\n", args);
}

void TraceWide(uint32_t code, const wchar_t* text) {
  if (!Copy().trace || !text) return;
  // The conversions below can change the last error, so it is put back before TraceString, whose
  // Emit keeps it from there on.
  DWORD err = GetLastError();
  char narrow[1032];
  int n = WideCharToMultiByte(CP_ACP, 0, text, -1, narrow, sizeof(narrow), nullptr, nullptr);
  if (n <= 0) {
    // Too long for the buffer: the part that fits.
    WideCharToMultiByte(CP_ACP, 0, text, int(wcsnlen(text, sizeof(narrow) / 2)), narrow,
                        sizeof(narrow) - 1, nullptr, nullptr);
    narrow[sizeof(narrow) - 1] = 0;
  }
  SetLastError(err);
  TraceString(code, narrow);
}

void TraceMore(uint32_t code, uint32_t value, const char* text) {
  if (!Copy().trace || !text) return;
  DWORD_PTR args[5] = {0, GetCurrentThreadId(), code, value, reinterpret_cast<DWORD_PTR>(text)};
  Emit("Foldkeep (TID=%2!u!) More = %3!u! - %4!u! - %5\r\n", args);
}

void Trace(const char* text) { TraceString(0, text); }

// ---- names and locks ---------------------------------------------------------

uint32_t FKPDetectOSClass() {
  // The high bit of GetVersion marks the non-NT family, which gets class 0. Otherwise bit 1 means
  // NT, and bit 2 is added when the major version in the low byte is at least 5: version 4.0 gives
  // 1, version 5.1 gives 3.
  DWORD v = GetVersion();
  if (v & 0x80000000u) return 0;
  uint32_t cls = 1;
  if ((v & 0xFF) >= 5) cls |= 2;
  return cls;
}

// Builds a DACL that grants full access to the current user and the local system account only. The
// descriptor points at the ACL inside c, so c must stay where it is for as long as the attributes
// are used. haveSecurity is set last, so a failure on the way leaves Security() answering null;
// outside the NT family that is the normal, successful result.
bool FKPInitSecurityAttributes(CopyState& c) {
  c.haveSecurity = false;
  if (!(c.osClass & 1)) return true;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  uint8_t userBuf[256];
  DWORD got = 0;
  bool ok = GetTokenInformation(token, TokenUser, userBuf, sizeof(userBuf), &got);
  CloseHandle(token);
  if (!ok) return false;
  // The SID lies inside userBuf, so it is valid only while that buffer is. AddAccessAllowedAce
  // copies it into the ACL.
  PSID user = reinterpret_cast<TOKEN_USER*>(userBuf)->User.Sid;
  uint8_t systemSid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof(systemSid);
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &sidSize)) return false;
  auto* acl = reinterpret_cast<PACL>(c.acl);
  if (!InitializeAcl(acl, sizeof(c.acl), ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, systemSid) ||
      !InitializeSecurityDescriptor(&c.sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&c.sd, TRUE, acl, FALSE))
    return false;
  c.sa.nLength = sizeof(c.sa);
  c.sa.lpSecurityDescriptor = &c.sd;
  c.sa.bInheritHandle = FALSE;
  c.haveSecurity = true;
  return true;
}

// Null makes the create calls use the platform's default security.
SECURITY_ATTRIBUTES* Security() {
  CopyState& c = Copy();
  return c.haveSecurity ? &c.sa : nullptr;
}

// Writes six characters without a terminator, or nothing at all, and answers how many, so the
// caller must append the rest of the name at that offset.
int FKPAddLocalPrefix(char* buffer) {
  if (!(Copy().osClass & 2)) return 0;
  std::memcpy(buffer, kLocalPrefix, 6);
  return 6;
}

// The answer leaves out the terminator, so a caller that advances by it overwrites the terminator
// with the next part.
uint32_t FKPCopyString(const char* source, char* destination) {
  uint32_t n = 0;
  while ((destination[n] = source[n]) != 0) ++n;
  return n;
}

// Digits come out lowest first and are then written backwards: 305 is stored as 5, 0, 3 and
// written as "305". The do loop makes 0 come out as "0", and ten digits hold the largest 32-bit
// value. *out is moved past the digits, and no terminator is written.
void FKPFormatNumber(uint32_t value, char** out) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) *(*out)++ = digits[--n];
}

// Processes meet at the same object only if they build the same name, so this format is shared
// between them. count says how many numbers follow the fixed part: with a = 1 and b = 42, count 1
// ends in "1" and count 2 in "1.42". out needs room for the whole name, as nothing is checked
// here.
void MakeName(char* out, const char* fixed, int count, uint32_t a, uint32_t b) {
  char* p = out + FKPAddLocalPrefix(out);
  p += FKPCopyString(kNameBase, p);
  p += FKPCopyString(fixed, p);
  if (count >= 1) FKPFormatNumber(a, &p);
  if (count >= 2) {
    *p++ = '.';
    FKPFormatNumber(b, &p);
  }
  *p = 0;
}

bool Wait(HANDLE h) {
  if (!h) return false;
  DWORD r = WaitForSingleObject(h, INFINITE);
  // An abandoned mutex was left by a thread that ended while owning it. Ownership still passes to
  // this thread, so it counts as taken and must be released.
  return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

// An existing mutex of that name is opened instead. The caller does not own it yet and has to wait
// on it.
HANDLE CreateNamedMutex(const char* name) { return CreateMutexA(Security(), FALSE, name); }

// Anything but a workstation counts, domain controllers included. If the version cannot be read
// the answer is false, which makes FKPIsDisabled ignore the switch.
bool FKPIsServerOS() {
  OSVERSIONINFOEXA v{};
  v.dwOSVersionInfoSize = sizeof(v);
  if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&v))) return false;
  return v.wProductType != VER_NT_WORKSTATION;
}

bool FKPIsDisabled() {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Talvorin\\Foldkeep", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return false;
  DWORD type = 0, value = 0, size = sizeof(value);
  LONG r = RegQueryValueExA(key, "disable", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  // Only a DWORD of exactly 1 switches off; a missing key, another type or another value leaves
  // the library on. Even then the switch counts on server systems only.
  if (r != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value) || value != 1) return false;
  return FKPIsServerOS();
}

// ---- normalisation -------------------------------------------------------------

namespace {
// Folds the path so that different spellings compare equal: ASCII letters go to upper case and
// backslashes to slashes, while other bytes stay. The checksum is the XOR of the folded bytes:
// "c:\a" becomes "C:/A", and 0x43 ^ 0x3A ^ 0x2F ^ 0x41 is 0x17.
void Finish(Normalised* out, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) {
    char ch = out->path[i];
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    if (ch == '\\') ch = '/';
    out->path[i] = ch;
    sum ^= uint8_t(ch);
  }
  out->path[length] = 0;
  out->length = uint16_t(length);
  out->checksum = sum;
}
}  // namespace

bool NormaliseA(const char* path, Normalised* out) {
  if (!path) return false;
  // The prefix is dropped so that a path with it and one without it lead to the same record.
  if (std::strncmp(path, "\\\\?\\", 4) == 0) path += 4;
  std::vector<char> full(1032);
  DWORD n = GetFullPathNameA(path, DWORD(full.size()), full.data(), nullptr);
  // When the buffer is too small, the call answers the size it needs, terminator included; on
  // success it answers the length without it. A result at or above the buffer size therefore means
  // grow and try again: 1500 against 1032 gives a buffer of 1501.
  if (n >= full.size()) {
    full.resize(n + 1);
    n = GetFullPathNameA(path, DWORD(full.size()), full.data(), nullptr);
  }
  if (n == 0 || n >= full.size()) return false;
  // This call fails for a path that does not exist, so only existing files can be normalised.
  DWORD m = GetLongPathNameA(full.data(), out->path, kPathField);
  if (m == 0 || m >= kPathField) return false;
  Finish(out, m);
  return true;
}

bool NormaliseW(const wchar_t* path, Normalised* out) {
  if (!path) return false;
  std::vector<wchar_t> full(512);
  DWORD n = GetFullPathNameW(path, DWORD(full.size()), full.data(), nullptr);
  if (n >= full.size()) {
    full.resize(n + 1);
    n = GetFullPathNameW(path, DWORD(full.size()), full.data(), nullptr);
  }
  if (n == 0 || n >= full.size()) return false;
  // Checked here because the long-path call below, which would fail for a missing file, runs only
  // for some names.
  if (GetFileAttributesW(full.data()) == INVALID_FILE_ATTRIBUTES) return false;
  std::vector<wchar_t> use = full;
  // A generated short name contains a tilde, so names without one need no expansion.
  if (wcschr(full.data(), L'~')) {
    DWORD m = GetLongPathNameW(full.data(), use.data(), DWORD(use.size()));
    if (m >= use.size()) {
      use.resize(m + 1);
      m = GetLongPathNameW(full.data(), use.data(), DWORD(use.size()));
    }
    if (m == 0 || m >= use.size()) return false;
  }
  const wchar_t* p = use.data();
  if (wcsncmp(p, L"\\\\?\\", 4) == 0) p += 4;
  // Characters the ANSI code page cannot hold would otherwise turn into '?'
  // and let two different files share one record.
  BOOL lossy = FALSE;
  int m = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, p, -1, out->path, kPathField, nullptr,
                              &lossy);
  if (m <= 0 || lossy) return false;
  // With a length of -1 the conversion counts the terminator as well, hence m - 1.
  Finish(out, size_t(m - 1));
  return true;
}

// ---- file table ------------------------------------------------------------------

FileRecord* RecordAt(uint32_t slot) {
  CopyState& c = Copy();
  if (!c.tableView || slot >= c.recordCount) return nullptr;
  return reinterpret_cast<FileRecord*>(c.tableView + size_t(slot) * kRecordSize);
}

namespace {
// A record's first four bytes double as its state: they hold the end mark, the free mark, or
// fields of a record in use, so a used record must never begin with either mark.
uint32_t State(const FileRecord* r) {
  uint32_t s;
  std::memcpy(&s, r, 4);
  return s;
}
void SetState(FileRecord* r, uint32_t s) { std::memcpy(r, &s, 4); }

// Checksum and length reject most other paths cheaply. Different paths can share both, so the
// bytes decide.
bool Equal(const FileRecord* r, const Normalised& n) {
  return r->checksum == n.checksum && r->pathLength == n.length &&
         std::memcmp(r->path, n.path, n.length) == 0;
}

// Asks the platform for the size of the mapped region, so a process that only opened the table
// learns how large its creator made it. The size is rounded up to whole pages.
uint32_t MappedSize(const void* view) {
  MEMORY_BASIC_INFORMATION mbi{};
  if (!VirtualQuery(view, &mbi, sizeof(mbi))) return 0;
  return uint32_t(mbi.RegionSize);
}

// Takes over the mapping handle only on success; after a false answer the caller still has to
// close it.
bool MapTable(CopyState& c, HANDLE mapping, uint32_t gen) {
  void* v = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (!v) return false;
  c.tableMapping = mapping;
  c.tableView = static_cast<uint8_t*>(v);
  // Rounded down to whole records, so a partial record at the end of the last page is not counted.
  c.tableBytes = MappedSize(v) / kRecordSize * kRecordSize;
  c.recordCount = c.tableBytes / kRecordSize;
  c.generation = gen;
  return true;
}

bool Expand(CopyState& c);
}  // namespace

// Takes no lock, so the answer holds only while the caller keeps writers out.
bool SlotUsed(uint32_t slot) {
  FileRecord* r = RecordAt(slot);
  if (!r) return false;
  uint32_t s = State(r);
  return s != kStateEnd && s != kStateFree;
}

// Answers the slot, or -1 both when the path is not listed and when a lock cannot be taken. Each
// reader takes one semaphore unit, so readers run side by side while Expand shuts them out by
// taking all units.
int LookupSlot(const Normalised& n) {
  CopyState& c = Copy();
  if (!c.tableEvent || !c.tableSemaphore) return -1;
  // The event comes before the unit: Expand resets it first, so new readers stop here and do not
  // compete for the units it is collecting.
  if (!Wait(c.tableEvent)) return -1;
  if (!Wait(c.tableSemaphore)) return -1;
  int found = -1;
  for (uint32_t slot = 0; slot < c.recordCount; ++slot) {
    FileRecord* r = RecordAt(slot);
    uint32_t s = State(r);
    // No used record lies beyond the end mark, whereas a free record may have used ones after it.
    if (s == kStateEnd) break;
    if (s == kStateFree) continue;
    if (Equal(r, n)) {
      found = int(slot);
      break;
    }
  }
  ReleaseSemaphore(c.tableSemaphore, 1, nullptr);
  return found;
}

int FKPFileExistsInFileTableAscii(const char* path) {
  Normalised n;
  return NormaliseA(path, &n) ? LookupSlot(n) : -1;
}

int FKPFileExistsInFileTableWide(const wchar_t* path) {
  Normalised n;
  return NormaliseW(path, &n) ? LookupSlot(n) : -1;
}

namespace {
// A slot whose data map still exists is still read somewhere: a process
// holds a handle of the deleted file (or has not yet served the delete
// message). A new file there would re-key the data map under that reader.
bool DataMapStillHeld(uint32_t slot) {
  char name[kNameMax];
  MakeName(name, kNameDataMap, 1, slot);
  HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
  if (!m) return false;
  CloseHandle(m);
  return true;
}
}  // namespace

// Answers the slot already listed for this path, with its kind unchanged, or fills a free slot.
// The scan and the write take no lock here, so the caller must keep other writers out. A full
// table is expanded once and scanned again.
int InsertRecord(const Normalised& n, uint32_t kind) {
  CopyState& c = Copy();
  if (!c.tableView) return -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int freeSlot = -1;
    for (uint32_t slot = 0; slot < c.recordCount; ++slot) {
      FileRecord* r = RecordAt(slot);
      uint32_t s = State(r);
      if (s == kStateEnd) {
        if (freeSlot < 0) {
          if (DataMapStillHeld(slot)) {
            // Passed over: it stays a free record before the new end.
            SetState(r, kStateFree);
            continue;
          }
          freeSlot = int(slot);
        }
        break;
      }
      if (s == kStateFree) {
        // The first usable free slot is only remembered, because the same path may still be listed
        // further on. With slots used, free, used, end, slot 1 is chosen only after slot 2 has
        // been compared.
        if (freeSlot < 0 && !DataMapStillHeld(slot)) freeSlot = int(slot);
        continue;
      }
      if (Equal(r, n)) return int(slot);
    }
    if (freeSlot >= 0) {
      FileRecord rec{};
      rec.pathLength = n.length;
      rec.checksum = n.checksum;
      rec.inUse = 1;
      rec.kind = kind;
      std::memcpy(rec.path, n.path, n.length + 1);
      std::memcpy(RecordAt(uint32_t(freeSlot)), &rec, sizeof(rec));
      return freeSlot;
    }
    if (!Expand(c)) return -1;
  }
  return -1;
}

int FKPRemoveFileTableEntry(uint32_t slot) {
  CopyState& c = Copy();
  if (!Wait(c.tableMutex)) return -1;
  int result = -1;
  if (SlotUsed(slot)) {
    FileRecord* r = RecordAt(slot);
    // The last record before the end becomes the new end; one in the middle is only marked free,
    // so that scans go on past it. With slots 0 to 2 used and the end at 3, removing 2 puts the
    // end at 2, while removing 1 leaves 2 reachable.
    bool last = slot + 1 >= c.recordCount || State(RecordAt(slot + 1)) == kStateEnd;
    std::memset(r, 0, sizeof(*r));
    SetState(r, last ? kStateEnd : kStateFree);
    result = int(slot);
  }
  ReleaseMutex(c.tableMutex);
  return result;
}

// Answers the first used slot at or after the given one, or -1. To walk the table, start at 0 and
// pass the last answer plus one.
int FKPGetNextFileTableMapEntry(uint32_t slot) {
  CopyState& c = Copy();
  for (; slot < c.recordCount; ++slot) {
    uint32_t s = State(RecordAt(slot));
    if (s == kStateEnd) return -1;
    if (s != kStateFree) return int(slot);
  }
  return -1;
}

// Answers the record's kind, or -1 when the lock fails or the slot is not in use. The slot number
// stays the same, so the data map named after it still belongs to the file.
int RenameRecord(uint32_t slot, const Normalised& n) {
  CopyState& c = Copy();
  if (!Wait(c.tableMutex)) return -1;
  int kind = -1;
  if (SlotUsed(slot)) {
    FileRecord* r = RecordAt(slot);
    kind = int(r->kind);
    r->pathLength = n.length;
    r->checksum = n.checksum;
    // Clearing the whole field removes the tail of a longer old path and supplies the terminator,
    // which the copy below leaves out.
    std::memset(r->path, 0, sizeof(r->path));
    std::memcpy(r->path, n.path, n.length);
  }
  ReleaseMutex(c.tableMutex);
  return kind;
}

// Only the separators are turned back; the path stays in upper case. buffer needs pathLength + 1
// bytes.
uint32_t FKPCopyFilePathFormatted(char* buffer, const FileRecord* record) {
  uint32_t n = record->pathLength;
  for (uint32_t i = 0; i < n; ++i) buffer[i] = record->path[i] == '/' ? '\\' : record->path[i];
  buffer[n] = 0;
  return n;
}

bool FKPCreateFileTableMap(CopyState& c) {
  char name[kNameMax];
  // The table's name switches between generations 0 and 1 with each expansion, so a live table may
  // be under either. The last known one is tried first, and a new table is created only when
  // neither can be mapped.
  for (uint32_t gen : {c.generation, 1 - c.generation}) {
    MakeName(name, kNameTable, 1, gen);
    HANDLE m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (m) {
      if (MapTable(c, m, gen)) return true;
      CloseHandle(m);
    }
  }
  // ReleaseFileTable leaves tableBytes as it was, so a table created again gets its former size.
  uint32_t bytes = c.tableBytes ? c.tableBytes : kRecordSize * kRecordsPerGrowth;
  MakeName(name, kNameTable, 1, c.generation);
  HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, Security(), PAGE_READWRITE, 0, bytes, name);
  if (!m) return false;
  if (!MapTable(c, m, c.generation)) {
    CloseHandle(m);
    return false;
  }
  return true;
}

// The record count is left standing; RecordAt refuses slots because the view is null.
void ReleaseFileTable(CopyState& c) {
  if (c.tableView) UnmapViewOfFile(c.tableView);
  if (c.tableMapping) CloseHandle(c.tableMapping);
  c.tableView = nullptr;
  c.tableMapping = nullptr;
}

namespace {
// Builds a larger table and index under the other generation number, switches this process over,
// tells the other copies, and waits until the old table is gone before readers may go on. The
// index mutex is held until the old views are released, so this process's index cannot change
// during the copy.
bool Expand(CopyState& c) {
  HANDLE idx = IndexMutex();
  if (!Wait(idx)) return false;
  ResetEvent(c.tableEvent);
  uint32_t oldGen = c.generation, newGen = 1 - oldGen;
  uint32_t newCount = c.recordCount + kRecordsPerGrowth;
  HANDLE newIndexMap = nullptr;
  IndexEntry* newIndex = nullptr;
  // Both uses come before any field of c is changed, so after a failure the old table simply stays
  // in use and readers are let in again.
  auto failBack = [&]() {
    ReleaseMutex(idx);
    SetEvent(c.tableEvent);
    return false;
  };
  if (!CopyIndexToGeneration(c, newGen, newCount, &newIndexMap, &newIndex)) return failBack();
  char name[kNameMax];
  MakeName(name, kNameTable, 1, newGen);
  HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, Security(), PAGE_READWRITE, 0,
                                newCount * kRecordSize, name);
  void* v = m ? MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
  if (!v) {
    if (m) CloseHandle(m);
    UnmapViewOfFile(newIndex);
    CloseHandle(newIndexMap);
    return failBack();
  }
  std::memcpy(v, c.tableView, c.tableBytes);
  // The old handles and views are kept aside, because a reader in this process may still point
  // into the old view until all semaphore units are held.
  HANDLE oldTableMap = c.tableMapping, oldIndexMap = c.indexMapping;
  void* oldTable = c.tableView;
  void* oldIndex = c.indexView;
  c.tableMapping = m;
  c.tableView = static_cast<uint8_t*>(v);
  c.tableBytes = newCount * kRecordSize;
  c.recordCount = newCount;
  c.generation = newGen;
  c.indexMapping = newIndexMap;
  c.indexView = newIndex;
  c.indexBytes = newCount * sizeof(IndexEntry);
  // Once every unit is taken, no LookupSlot is scanning, so the old views can be unmapped.
  for (uint32_t i = 0; i < kTableSemaphoreUnits; ++i) Wait(c.tableSemaphore);
  DeliverTableUpdate(newGen);
  UnmapViewOfFile(oldIndex);
  CloseHandle(oldIndexMap);
  UnmapViewOfFile(oldTable);
  CloseHandle(oldTableMap);
  ReleaseMutex(idx);
  MakeName(name, kNameTable, 1, oldGen);
  // The old name can be opened as long as some process holds the mapping. The next expansion uses
  // that name again and would get the small old table instead of a new one. The wait is 3000
  // rounds of 100 ms, about five minutes, and then work goes on regardless.
  for (int tries = 0; tries < 3000; ++tries) {
    HANDLE old = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (!old) {
      // Other open errors do not prove that the name is gone, so the wait goes on.
      if (GetLastError() == ERROR_FILE_NOT_FOUND) break;
    } else {
      CloseHandle(old);
    }
    Sleep(100);
  }
  // The units are returned before the event is set, so readers let through the event find units
  // ready.
  ReleaseSemaphore(c.tableSemaphore, kTableSemaphoreUnits, nullptr);
  SetEvent(c.tableEvent);
  Trace("Foldkeep: file table expanded");
  return true;
}
}  // namespace

// Moves this process to a table that another one has expanded. A repeated notice for the current
// generation does nothing. Closing the old handles here is what lets the wait in Expand come to an
// end.
void FKPUpdateFileTable(uint32_t newGeneration) {
  CopyState& c = Copy();
  if (newGeneration == c.generation || newGeneration > 1) return;
  HANDLE idx = IndexMutex();
  if (!Wait(idx)) return;
  // Must grow by the same step as Expand, so that the index has an entry for each record of the
  // new table.
  uint32_t newCount = c.recordCount + kRecordsPerGrowth;
  HANDLE newIndexMap = nullptr;
  IndexEntry* newIndex = nullptr;
  char name[kNameMax];
  MakeName(name, kNameTable, 1, newGeneration);
  HANDLE m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
  void* v = m ? MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
  // The new table and index are both in place before the old ones are released, since the index is
  // copied from the old view and a failure must leave the old pair usable.
  if (v && CopyIndexToGeneration(c, newGeneration, newCount, &newIndexMap, &newIndex)) {
    ReleaseFileTable(c);
    if (c.indexView) UnmapViewOfFile(c.indexView);
    if (c.indexMapping) CloseHandle(c.indexMapping);
    c.tableMapping = m;
    c.tableView = static_cast<uint8_t*>(v);
    c.tableBytes = MappedSize(v) / kRecordSize * kRecordSize;
    c.recordCount = c.tableBytes / kRecordSize;
    c.generation = newGeneration;
    c.indexMapping = newIndexMap;
    c.indexView = newIndex;
    c.indexBytes = newCount * sizeof(IndexEntry);
  } else {
    if (v) UnmapViewOfFile(v);
    if (m) CloseHandle(m);
  }
  ReleaseMutex(idx);
}

// ---- data maps ------------------------------------------------------------------

namespace {
bool DrawKey(uint8_t key[32]) {
  HCRYPTPROV prov = 0;
  // CRYPT_VERIFYCONTEXT asks for random data without a stored key container, and CRYPT_SILENT
  // keeps the provider from showing any window.
  if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL,
                            CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
    return false;
  BOOL ok = CryptGenRandom(prov, 32, key);
  CryptReleaseContext(prov, 0);
  return ok != FALSE;
}

// Answers a handle of its own on each call, which the caller closes, unlike the kept one from
// DataMapMutex.
HANDLE OpenDataMapMutex(uint32_t slot) {
  char name[kNameMax];
  MakeName(name, kNameDataMapMutex, 1, slot);
  return CreateNamedMutex(name);
}

// The copy's kept handle of a slot's data-map mutex (not to be closed).
HANDLE DataMapMutex(uint32_t slot) {
  CopyState& c = Copy();
  AcquireSRWLockShared(&c.dataMapMutexLock);
  HANDLE h = slot < c.dataMapMutexes.size() ? c.dataMapMutexes[slot] : nullptr;
  ReleaseSRWLockShared(&c.dataMapMutexLock);
  if (h) return h;
  h = OpenDataMapMutex(slot);
  if (!h) return nullptr;
  // The mutex was opened outside the lock, so another thread may have stored a handle for the slot
  // meanwhile. That one wins and the new handle is closed, which leaves one kept handle per slot.
  AcquireSRWLockExclusive(&c.dataMapMutexLock);
  if (slot >= c.dataMapMutexes.size()) c.dataMapMutexes.resize(size_t(slot) + 1, nullptr);
  if (c.dataMapMutexes[slot]) {
    CloseHandle(h);
    h = c.dataMapMutexes[slot];
  } else {
    c.dataMapMutexes[slot] = h;
  }
  ReleaseSRWLockExclusive(&c.dataMapMutexLock);
  return h;
}
}  // namespace

// Handles given out earlier are dead after this, so no DataMapLock may still be alive. A later
// DataMapMutex call opens a new handle.
void ReleaseDataMapMutexes(CopyState& c) {
  AcquireSRWLockExclusive(&c.dataMapMutexLock);
  for (HANDLE h : c.dataMapMutexes)
    if (h) CloseHandle(h);
  c.dataMapMutexes.clear();
  ReleaseSRWLockExclusive(&c.dataMapMutexLock);
}

// Gives the slot a new random key each time, even if a map of that name already exists, and
// everything encrypted under the former key then becomes unreadable. That is why InsertRecord
// passes over slots whose data map is still held. On success the caller owns both the view and the
// mapping.
DataMap* FKPCreateFileDataMapping(uint32_t slot, HANDLE* mapping) {
  HANDLE mutex = OpenDataMapMutex(slot);
  if (!Wait(mutex)) {
    if (mutex) CloseHandle(mutex);
    return nullptr;
  }
  char name[kNameMax];
  MakeName(name, kNameDataMap, 1, slot);
  DataMap* view = nullptr;
  HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, Security(), PAGE_READWRITE, 0, kDataMapSize,
                                name);
  if (m) view = static_cast<DataMap*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, kDataMapSize));
  uint8_t key[32];
  if (view && DrawKey(key)) {
    // Starts zeroed, so the recorded file size is 0 until it is set.
    DataMap fresh{};
    fresh.blockSize = kDefaultBlockSize;
    fresh.reserved0 = 0;
    fresh.reserved1 = 1;
    fresh.mapSize = kDataMapSize;
    AESKeySetup(key, fresh.encSchedule, fresh.decSchedule);
    // Only the two schedules are kept; the raw key and, below, the local copy of the map are wiped
    // from the stack.
    SecureZeroMemory(key, sizeof(key));
    std::memcpy(view, &fresh, sizeof(fresh));
    SecureZeroMemory(&fresh, sizeof(fresh));
  } else {
    SecureZeroMemory(key, sizeof(key));
    if (view) UnmapViewOfFile(view);
    if (m) CloseHandle(m);
    view = nullptr;
    m = nullptr;
  }
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  *mapping = m;
  return view;
}

// On success the caller owns the view and the handle. On failure *mapping is not written, so it
// should be null beforehand if it is tested later.
DataMap* FKPOpenFileDataMapping(uint32_t slot, HANDLE* mapping) {
  char name[kNameMax];
  MakeName(name, kNameDataMap, 1, slot);
  HANDLE m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
  if (!m) return nullptr;
  auto* view = static_cast<DataMap*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, kDataMapSize));
  if (!view) {
    CloseHandle(m);
    return nullptr;
  }
  *mapping = m;
  return view;
}

// The size is stored in two halves, and the mutex keeps a reader from mixing old and new ones:
// going from 0xFFFFFFFF to 0x100000000, a reader between the two writes would see 0. If the mutex
// cannot be taken, the size is read without it.
uint64_t FKPGetDataMapFileSize(const DataMap* map, uint32_t slot) {
  HANDLE mutex = DataMapMutex(slot);
  bool held = mutex && Wait(mutex);
  uint64_t size = (uint64_t(map->sizeHigh) << 32) | map->sizeLow;
  if (held) ReleaseMutex(mutex);
  return size;
}

// May be called under a DataMapLock of the same slot, because a thread can take a mutex it already
// owns again.
void FKPSetDataMapFileSize(DataMap* map, uint32_t slot, uint64_t size) {
  HANDLE mutex = DataMapMutex(slot);
  bool held = mutex && Wait(mutex);
  map->sizeLow = uint32_t(size);
  map->sizeHigh = uint32_t(size >> 32);
  if (held) ReleaseMutex(mutex);
}

// Taking the lock can fail without notice to the caller; held_ then keeps the destructor from
// releasing a mutex this thread does not own.
DataMapLock::DataMapLock(uint32_t slot) : mutex_(DataMapMutex(slot)) { held_ = mutex_ && Wait(mutex_); }

DataMapLock::~DataMapLock() {
  if (held_) ReleaseMutex(mutex_);
}

// ---- data-map index -----------------------------------------------------------------

HANDLE IndexMutex() {
  // The name carries the process id, so copies of the library in one process share this mutex and
  // other processes do not. It is created on first use.
  CopyState& c = Copy();
  if (!c.indexMutex) {
    char name[kNameMax];
    MakeName(name, kNameIndexMutex, 1, c.pid);
    c.indexMutex = CreateNamedMutex(name);
  }
  return c.indexMutex;
}

// Needs the file table mapped first, since the record count and generation give the index its size
// and name.
bool FKPCreateFileTableDataMapIndex(CopyState& c) {
  HANDLE idx = IndexMutex();
  if (!Wait(idx)) return false;
  char name[kNameMax];
  MakeName(name, kNameIndex, 2, c.generation, c.pid);
  uint32_t bytes = c.recordCount * sizeof(IndexEntry);
  HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, Security(), PAGE_READWRITE, 0, bytes, name);
  // Read straight after the create call, before mapping the view can change the last error.
  bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  void* v = m ? MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
  if (!v) {
    if (m) CloseHandle(m);
    ReleaseMutex(idx);
    return false;
  }
  c.indexMapping = m;
  c.indexView = static_cast<IndexEntry*>(v);
  c.indexBytes = bytes;
  // An index that already existed was made by another copy in this process and holds its entries.
  // A new one gets the data map of each used slot; slots whose map cannot be opened stay empty,
  // and DataMapRef tries those again on use.
  if (!existed) {
    for (int slot = FKPGetNextFileTableMapEntry(0); slot >= 0;
         slot = FKPGetNextFileTableMapEntry(uint32_t(slot) + 1)) {
      HANDLE dm = nullptr;
      DataMap* view = FKPOpenFileDataMapping(uint32_t(slot), &dm);
      if (!view) continue;
      FileRecord* r = RecordAt(uint32_t(slot));
      SetIndexEntry(uint32_t(slot), dm, view, r->pathLength, r->checksum, r->kind);
    }
  }
  ReleaseMutex(idx);
  return true;
}

// Drops the index only. The data-map handles and views listed in it stay open; ReleaseIndexEntry
// is what closes those.
void FKPReleaseFileTableDataMapIndex(CopyState& c) {
  if (c.indexView) UnmapViewOfFile(c.indexView);
  if (c.indexMapping) CloseHandle(c.indexMapping);
  if (c.indexMutex) CloseHandle(c.indexMutex);
  c.indexView = nullptr;
  c.indexMapping = nullptr;
  c.indexMutex = nullptr;
}

namespace {
IndexEntry* EntryAt(uint32_t slot) {
  CopyState& c = Copy();
  if (!c.indexView || slot >= c.indexBytes / sizeof(IndexEntry)) return nullptr;
  return &c.indexView[slot];
}
}  // namespace

// Takes over the mapping and the view: they are stored in the entry, or closed at once when the
// slot has none, so the caller must not close them.
void SetIndexEntry(uint32_t slot, HANDLE mapping, void* view, uint16_t length, uint8_t checksum,
                   uint32_t kind) {
  IndexEntry* e = EntryAt(slot);
  if (!e) {
    if (view) UnmapViewOfFile(view);
    if (mapping) CloseHandle(mapping);
    return;
  }
  // A different old mapping is closed before it is overwritten. If the same handle is stored again
  // it must stay open, since closing it would leave the entry with a dead handle.
  if (e->mapping && e->mapping != uint32_t(uintptr_t(mapping))) {
    if (e->view) UnmapViewOfFile(reinterpret_cast<void*>(uintptr_t(e->view)));
    CloseHandle(reinterpret_cast<HANDLE>(uintptr_t(e->mapping)));
  }
  e->mapping = uint32_t(uintptr_t(mapping));
  e->view = uint32_t(uintptr_t(view));
  e->pathLength = length;
  e->checksum = checksum;
  e->flag = 0;
  e->kind = kind;
}

bool IndexHasMapping(uint32_t slot) {
  IndexEntry* e = EntryAt(slot);
  return e && e->mapping && e->view;
}

// No DataMapRef may still use the slot's view. Zeroing the entry makes a second call harmless.
void ReleaseIndexEntry(uint32_t slot) {
  IndexEntry* e = EntryAt(slot);
  if (!e) return;
  if (e->view) UnmapViewOfFile(reinterpret_cast<void*>(uintptr_t(e->view)));
  if (e->mapping) CloseHandle(reinterpret_cast<HANDLE>(uintptr_t(e->mapping)));
  std::memset(e, 0, sizeof(*e));
}

// Copies the entries with the same handles and views, so the old index can be dropped without
// closing any data map. When it fails, the out parameters are not written.
bool CopyIndexToGeneration(CopyState& c, uint32_t gen, uint32_t newCount, HANDLE* mapping,
                           IndexEntry** view) {
  char name[kNameMax];
  MakeName(name, kNameIndex, 2, gen, c.pid);
  uint32_t bytes = newCount * sizeof(IndexEntry);
  HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, Security(), PAGE_READWRITE, 0, bytes, name);
  bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  void* v = m ? MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
  if (!v) {
    if (m) CloseHandle(m);
    return false;
  }
  // Another copy of this process may have made it already; its contents are
  // this process's entries too.
  if (!existed && c.indexView) std::memcpy(v, c.indexView, c.indexBytes);
  *mapping = m;
  *view = static_cast<IndexEntry*>(v);
  return true;
}

// Borrows the view from the index if there is one, and otherwise opens the data map for the
// lifetime of this object. If that fails too the map is null.
DataMapRef::DataMapRef(uint32_t slot) {
  IndexEntry* e = EntryAt(slot);
  if (e && e->mapping && e->view) {
    map_ = reinterpret_cast<DataMap*>(uintptr_t(e->view));
    return;
  }
  map_ = FKPOpenFileDataMapping(slot, &temp_);
}

DataMapRef::~DataMapRef() {
  // Only a view opened by this object is released; a borrowed one still belongs to the index
  // entry.
  if (temp_) {
    UnmapViewOfFile(map_);
    CloseHandle(temp_);
  }
}

}  // namespace foldkeep
