// Named folders, the work and start-file folders, disks and drives, and the
// directory searches: a current search and 20 saved ones, so that a routine
// can search a folder while its caller's search waits at its next entry.
#include <windows.h>
#include <shlobj.h>

#include <cstring>

#include "clock.h"
#include "decimal.h"
#include "dispatch/dispatch.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "file_common.h"
#include "files.h"
#include "foldkeep/ztool.h"
#include "paths.h"
#include "startup/startup.h"

namespace vorka {

using namespace filework;

namespace {

constexpr uint32_t kSavedSearchLimit = 20;
constexpr uint32_t kEntryNameLimit = 520;
constexpr char kEncryptedPrefix[] = "KxEF\\";
constexpr uint32_t kEncryptedPrefixLength = 5;

// ---- Folder texts ----

char g_startFileFolder[kPathLimit + 1];
bool g_startFileFolderKnown = false;
char g_workFolder[kPathLimit + 1];

// The folder of the start file named first on the command line; a bare
// name or "." means the runtime's own folder.
const char* StartFolder() {
  if (g_startFileFolderKnown) return g_startFileFolder;
  g_startFileFolderKnown = true;
  const char* p = CommandLineRest;
  while (*p == ' ') ++p;
  char arg[kPathLimit + 1];
  uint32_t n = 0;
  bool quoted = *p == '"';
  if (quoted) ++p;
  while (*p && n < kPathLimit && (quoted ? *p != '"' : static_cast<unsigned char>(*p) > 0x20)) arg[n++] = *p++;
  arg[n] = 0;
  char* slash = std::strrchr(arg, '\\');
  if (slash) *slash = 0;
  if (!slash || !std::strcmp(arg, ".") || !arg[0]) std::strcpy(g_startFileFolder, RuntimeFolder);
  else std::strcpy(g_startFileFolder, arg);
  return g_startFileFolder;
}

// folder + one '\' + name at `out`: a leading '\' or '/' of the name is
// dropped, '/' becomes '\'; an empty name gives the folder itself.
Byte* JoinFolderName(const char* folder, const uint8_t* name, const uint8_t* nameEnd, Byte* out) {
  ReserveDataStackBytes(out, static_cast<uint32_t>(std::strlen(folder) + 1 + (nameEnd - name)));
  return AppendPathName(folder, name, nameEnd, out);
}

// The name is moved before the folder is written, so it may lie where the
// answer goes.
void AnswerFolderName(const char* folder, const uint8_t* name, const uint8_t* nameEnd) {
  Byte* out = DataStackTop;
  Byte* end = JoinFolderName(folder, name, nameEnd, out);
  WorkingValue = {out, end};
}

void AnswerFolder(const char* folder) {
  ValueRange v = WorkingValue;
  AnswerFolderName(folder, v.start, v.end);
}

// The special folders are asked from the shell once per process.
struct SpecialFolder {
  int csidl;
  bool asked;
  HRESULT result;
  char path[MAX_PATH];
};
SpecialFolder g_documents = {CSIDL_PERSONAL, false, 0, {}};
SpecialFolder g_roaming = {CSIDL_APPDATA, false, 0, {}};
SpecialFolder g_local = {CSIDL_LOCAL_APPDATA, false, 0, {}};
SpecialFolder g_common = {CSIDL_COMMON_APPDATA, false, 0, {}};
SpecialFolder g_programFiles = {CSIDL_PROGRAM_FILES, false, 0, {}};
SpecialFolder g_programFiles32 = {CSIDL_PROGRAM_FILESX86, false, 0, {}};

const char* Lookup(SpecialFolder* f, bool raise) {
  if (!f->asked) {
    f->asked = true;
    f->result = SHGetFolderPathA(nullptr, f->csidl, nullptr, SHGFP_TYPE_CURRENT, f->path);
    if (f->result != S_OK) f->path[0] = 0;
  }
  if (f->result == S_OK && f->path[0]) return f->path;
  if (raise) RaiseErrorExtra(67, static_cast<uint32_t>(f->result == S_OK ? E_FAIL : f->result));
  return nullptr;
}

bool IsNil(const ValueRange& v) { return v.length() == 1 && v.start[0] == 0x00; }

// The single element of {name}; false for anything else.
bool SingleElement(const ValueRange& v, Element* e) {
  return v.length() >= 2 && v.start[0] == 0x01 && ListElements(v.start, v.length(), e, 2) == 1;
}

void RunZD(uint32_t) {
  ValueRange v = WorkingValue;
  if (IsNil(v)) {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return AnswerBytes(path, n < sizeof path ? n : 0);
  }
  AnswerFolder(RuntimeFolder);
}

void RunPD(uint32_t) { AnswerFolder(StartFolder()); }
void RunAD(uint32_t) { AnswerFolder(g_workFolder); }

void RunDX(uint32_t) {
  const char* f = Lookup(&g_documents, false);
  if (!f) return AnswerEmpty();
  AnswerFolder(f);
}

}  // namespace

// What JD answers: the roaming folder with the name, {name}: the local one,
// nil: the local folder itself.
void GetAppDataFolder() {
  ValueRange v = WorkingValue;
  Element e;
  if (IsNil(v)) return AnswerBytes(Lookup(&g_local, true), static_cast<uint32_t>(std::strlen(g_local.path)));
  if (SingleElement(v, &e)) return AnswerFolderName(Lookup(&g_local, true), e.start, e.end);
  AnswerFolder(Lookup(&g_roaming, true));
}

// One folder level as ID makes it; false also when it exists already.
bool EnsureDirectory(const uint8_t* path, const uint8_t* pathEnd) {
  WidePath p;
  return ToWide(path, pathEnd, &p) && ZToolCreateDirectoryW(p.text, FileSecurityAttributes());
}

namespace {

void RunJD(uint32_t) { GetAppDataFolder(); }

void RunKD(uint32_t) { AnswerFolder(Lookup(&g_common, true)); }

// Program files: as the system reports it to this 32-bit program, without
// " (x86)" (nil or {name}), or the 32-bit folder itself ({{name}} or {}).
void RunHD(uint32_t) {
  ValueRange v = WorkingValue;
  static const uint8_t kNone[1] = {0};
  Element e;
  if (v.length() == 2 && v.start[0] == 0x01 && v.start[1] == 0x02)
    return AnswerFolderName(Lookup(&g_programFiles32, true), kNone, kNone);
  if (SingleElement(v, &e) && e.end - e.start >= 2 && e.start[0] == 0x01) {
    ValueRange inner = {const_cast<Byte*>(e.start), const_cast<Byte*>(e.end)};
    Element name;
    if (!SingleElement(inner, &name)) name = {kNone, kNone};
    return AnswerFolderName(Lookup(&g_programFiles32, true), name.start, name.end);
  }
  const char* f = Lookup(&g_programFiles, true);
  if (IsNil(v) || SingleElement(v, &e)) {
    char native[MAX_PATH];
    std::strcpy(native, f);
    size_t n = std::strlen(native);
    if (n >= 6 && !std::strcmp(native + n - 6, " (x86)")) native[n - 6] = 0;
    if (IsNil(v)) return AnswerFolderName(native, kNone, kNone);
    return AnswerFolderName(native, e.start, e.end);
  }
  AnswerFolder(f);
}

void SystemFolder(UINT(WINAPI* get)(LPSTR, UINT)) {
  char path[MAX_PATH];
  UINT n = get(path, sizeof path);
  if (n == 0 || n >= sizeof path) RaiseErrorExtra(67, GetLastError());
  AnswerFolder(path);
}
void RunWD(uint32_t) { SystemFolder(GetWindowsDirectoryA); }
void RunYD(uint32_t) { SystemFolder(GetSystemDirectoryA); }

// The folder a path names: itself when a folder (without a trailing '\'),
// else its folder part; false when the path does not exist.
bool FolderOfPath(char* folder) {
  ValueRange v = WorkingValue;
  WidePath p;
  if (!v.length() || !ToWide(v.start, v.end, &p)) return false;
  DWORD a = ZToolGetFileAttributesW(p.text);
  if (a == INVALID_FILE_ATTRIBUTES || !NormalizePath(v.start, v.end, folder)) return false;
  size_t n = std::strlen(folder);
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
    char* slash = std::strrchr(folder, '\\');
    n = slash ? static_cast<size_t>(slash - folder) : 0;
  }
  while (n > 1 && folder[n - 1] == '\\' && folder[n - 2] != ':') --n;
  folder[n] = 0;
  return true;
}

void RunUD(uint32_t) {
  char folder[kPathLimit + 1];
  if (!FolderOfPath(folder)) return AnswerEmpty();
  std::strcpy(g_workFolder, folder);
}

void RunVD(uint32_t) {
  char folder[kPathLimit + 1];
  if (!FolderOfPath(folder)) return AnswerEmpty();
  StartFolder();
  std::strcpy(g_startFileFolder, folder);
  const char* plain = std::strncmp(folder, kEncryptedPrefix, kEncryptedPrefixLength) ? folder : folder + 5;
  SetCurrentDirectoryA(plain);
}

void RunSD(uint32_t) {
  ValueRange v = WorkingValue;
  WidePath p;
  ULARGE_INTEGER available, total, free;
  if (!v.length() || !ToWide(v.start, v.end, &p)) return AnswerEmpty();
  DropEncryptedPrefix(&p);
  if (!GetDiskFreeSpaceExW(p.text, &available, &total, &free)) return AnswerEmpty();
  uint8_t text[48];
  uint8_t* at = text;
  *at++ = 0x01;
  at = EmitDecimal64(free.QuadPart, at);
  *at++ = 0x03;
  at = EmitDecimal64(total.QuadPart, at);
  *at++ = 0x02;
  AnswerBytes(text, static_cast<uint32_t>(at - text));
}

void RunLD(uint32_t) {
  DWORD drives = GetLogicalDrives();
  uint8_t list[53];
  uint32_t n = 0;
  for (int i = 0; i < 26; ++i) {
    if (!(drives & (1u << i))) continue;
    list[n] = n == 0 ? 0x01 : 0x03;
    list[n + 1] = static_cast<uint8_t>('A' + i);
    n += 2;
  }
  if (n == 0) list[n++] = 0x00;
  else list[n++] = 0x02;
  AnswerBytes(list, n);
}

// ---- Directory searches ----

enum SearchKind : uint8_t { kAll, kFolders, kFiles };

struct Search {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool open = false;
  SearchKind kind = kAll;
  bool pending = false;
  bool detailed = false;
  bool throughLayer = false;  // closed with the function that opened it
  uint64_t lastWrite = 0;
  uint64_t size = 0;
  DWORD attributes = 0;
  uint32_t nameLength = 0;
  char name[kEntryNameLimit];
};

struct SearchStack {
  Search current;
  Search saved[kSavedSearchLimit];
  uint32_t count = 0;
} g_searches;

bool Wanted(const Search& s, const WIN32_FIND_DATAW& d) {
  if (d.cFileName[0] == L'.' && (!d.cFileName[1] || (d.cFileName[1] == L'.' && !d.cFileName[2]))) return false;
  bool folder = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return s.kind == kAll || (s.kind == kFolders) == folder;
}

void TakeEntry(Search* s, const WIN32_FIND_DATAW& d) {
  s->pending = true;
  s->attributes = d.dwFileAttributes;
  s->size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  s->lastWrite = (static_cast<uint64_t>(d.ftLastWriteTime.dwHighDateTime) << 32) | d.ftLastWriteTime.dwLowDateTime;
  int n = WideCharToMultiByte(CP_ACP, 0, d.cFileName, -1, s->name, kEntryNameLimit, nullptr, nullptr);
  if (n <= 0) {
    // Longer than the entry holds: cut at the limit.
    n = WideCharToMultiByte(CP_ACP, 0, d.cFileName, static_cast<int>(wcslen(d.cFileName)), s->name,
                            kEntryNameLimit, nullptr, nullptr);
    s->nameLength = n > 0 ? static_cast<uint32_t>(n) : 0;
  } else {
    s->nameLength = static_cast<uint32_t>(n - 1);
  }
}

// The next wanted entry becomes the pending one; none: nothing pending.
void Advance(Search* s, WIN32_FIND_DATAW* d, bool haveFirst) {
  s->pending = false;
  if (s->handle == INVALID_HANDLE_VALUE) return;
  uint64_t timing = StartIoTiming();
  bool have = haveFirst;
  for (;;) {
    if (!have) have = s->throughLayer ? ZToolFindNextFileW(s->handle, d) : FindNextFileW(s->handle, d);
    if (!have) break;
    if (Wanted(*s, *d)) {
      TakeEntry(s, *d);
      break;
    }
    have = false;
  }
  StopIoTiming(timing);
}

void CloseSearch(Search* s) {
  if (s->handle != INVALID_HANDLE_VALUE) {
    if (s->throughLayer) ZToolFindClose(s->handle);
    else FindClose(s->handle);
  }
  *s = Search();
}

// Pushes the current search and starts one; answers whether the system
// found any entry for the pattern.
bool OpenSearch(const uint8_t* pattern, const uint8_t* patternEnd, SearchKind kind, bool detailed) {
  if (g_searches.count == kSavedSearchLimit) RaiseError(34);
  g_searches.saved[g_searches.count++] = g_searches.current;
  Search& s = g_searches.current;
  s = Search();
  s.open = true;
  s.kind = kind;
  s.detailed = detailed;
  // Detailed entries of files come through the encrypted-file layer, which
  // answers the logical sizes of encrypted files.
  s.throughLayer = detailed && kind != kFolders;
  WidePath p;
  if (patternEnd == pattern || !ToWide(pattern, patternEnd, &p)) return false;
  if (!s.throughLayer) DropEncryptedPrefix(&p);
  const wchar_t* text = p.text;
  WIN32_FIND_DATAW d;
  uint64_t timing = StartIoTiming();
  s.handle = s.throughLayer ? ZToolFindFirstFileW(text, &d) : FindFirstFileW(text, &d);
  StopIoTiming(timing);
  if (s.handle == INVALID_HANDLE_VALUE) return false;
  Advance(&s, &d, true);
  return true;
}

void PopSearch() {
  if (!g_searches.current.open) return;
  CloseSearch(&g_searches.current);
  if (g_searches.count) g_searches.current = g_searches.saved[--g_searches.count];
}

// A pattern, or {pattern} for detailed entries.
bool SearchArgument(const uint8_t** start, const uint8_t** end) {
  ValueRange v = WorkingValue;
  *start = v.start;
  *end = v.end;
  Element e;
  if (v.length() && v.start[0] == 0x01) {
    if (!SingleElement(v, &e)) {
      *end = *start;
      return true;
    }
    *start = e.start;
    *end = e.end;
    return true;
  }
  return false;
}

template <SearchKind kind>
void RunOpenSearch(uint32_t) {
  const uint8_t *start, *end;
  bool detailed = SearchArgument(&start, &end);
  if (!OpenSearch(start, end, kind, detailed)) AnswerEmpty();
}

// The pending entry's name with bytes below 0x20 removed.
Byte* PutName(const Search& s, Byte* out) {
  ReserveDataStackBytes(out, s.nameLength);
  for (uint32_t i = 0; i < s.nameLength; ++i)
    if (static_cast<uint8_t>(s.name[i]) >= 0x20) *out++ = static_cast<uint8_t>(s.name[i]);
  return out;
}

// {name | size | last-write time | attribute letters}
Byte* PutDetails(const Search& s, Byte* out) {
  ReserveDataStackBytes(out, 1);
  *out++ = 0x01;
  out = PutName(s, out);
  uint8_t text[96];
  uint8_t* at = text;
  *at++ = 0x03;
  at = EmitDecimal64(s.size, at);
  *at++ = 0x03;
  uint32_t t = FileTimeToLocalText(s.lastWrite, false, at);
  at += t;
  *at++ = 0x03;
  at += AttributeLetters(s.attributes, at);
  *at++ = 0x02;
  uint32_t n = static_cast<uint32_t>(at - text);
  ReserveDataStackBytes(out, n);
  std::memcpy(out, text, n);
  return out + n;
}

void RunRD(uint32_t) {
  Search& s = g_searches.current;
  if (!s.open) RaiseError(62);
  if (!s.pending) return AnswerEmpty();
  Byte* out = DataStackTop;
  Byte* end = s.detailed ? PutDetails(s, out) : PutName(s, out);
  WorkingValue = {out, end};
  WIN32_FIND_DATAW d;
  Advance(&s, &d, false);
}

void RunMD(uint32_t) {
  if (g_searches.current.open && g_searches.current.pending) return AnswerTrue();
  AnswerEmpty();
}

void RunCloseSearch(uint32_t) { PopSearch(); }

// A search opened and closed in one call: every entry as one list.
template <SearchKind kind, bool detailed>
void RunListing(uint32_t) {
  ValueRange v = WorkingValue;
  if (!OpenSearch(v.start, v.end, kind, detailed)) {
    PopSearch();
    return AnswerBytes("", 1);
  }
  Search& s = g_searches.current;
  Byte* start = ResultPlace(v);
  Byte* out = start;
  WIN32_FIND_DATAW d;
  while (s.pending) {
    ReserveDataStackBytes(out, 1);
    Byte mark = out == start ? 0x01 : 0x03;
    *out++ = mark;
    out = detailed ? PutDetails(s, out) : PutName(s, out);
    Advance(&s, &d, false);
  }
  PopSearch();
  ReserveDataStackBytes(out, 1);
  Byte close = out == start ? 0x00 : 0x02;
  *out++ = close;
  WorkingValue = {start, out};
}

struct Row {
  char first, second;
  BuiltinRoutine routine;
};

const Row kFolderBuiltins[] = {
    {'Z', 'D', RunZD},
    {'P', 'D', RunPD},
    {'A', 'D', RunAD},
    {'D', 'X', RunDX},
    {'J', 'D', RunJD},
    {'K', 'D', RunKD},
    {'H', 'D', RunHD},
    {'W', 'D', RunWD},
    {'Y', 'D', RunYD},
    {'U', 'D', RunUD},
    {'V', 'D', RunVD},
    {'S', 'D', RunSD},
    {'L', 'D', RunLD},
    {'O', 'a', RunOpenSearch<kAll>},
    {'O', 'd', RunOpenSearch<kFolders>},
    {'O', 'f', RunOpenSearch<kFiles>},
    {'R', 'D', RunRD},
    {'M', 'D', RunMD},
    {'C', 'a', RunCloseSearch},
    {'C', 'd', RunCloseSearch},
    {'C', 'f', RunCloseSearch},
    {'L', 'a', RunListing<kAll, false>},
    {'L', 'd', RunListing<kFolders, false>},
    {'L', 'f', RunListing<kFiles, false>},
    {'Q', 'a', RunListing<kAll, true>},
    {'Q', 'd', RunListing<kFolders, true>},
    {'Q', 'f', RunListing<kFiles, true>},
};

}  // namespace

void CloseAllSearches() {
  while (g_searches.current.open) PopSearch();
  g_searches.count = 0;
}

void RegisterFolderBuiltins() {
  for (const Row& row : kFolderBuiltins) RegisterBuiltin(row.first, row.second, row.routine);
}

}  // namespace vorka
