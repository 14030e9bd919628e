// The shell's copy and open operations and the common open, save and folder
// dialogs, all owned by the runtime's main window. The dialogs are modal:
// they run on the evaluator thread while the main thread goes on serving
// its windows.
#include <windows.h>
#include <commdlg.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstring>

#include "dispatch/dispatch.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "file_common.h"
#include "paths.h"
#include "startup/startup.h"

namespace vorka {

using namespace filework;

namespace {

constexpr uint32_t kSaveBufferChars = 260;
constexpr uint32_t kOpenBufferChars = 1024;
constexpr uint32_t kMaxShellPairs = 64;
constexpr uint32_t kFilterBytes = 2048;

// The element as a NUL-terminated text, cut to what fits.
void CopyText(const Element& e, char* out, uint32_t capacity) {
  uint32_t n = static_cast<uint32_t>(e.end - e.start);
  if (n >= capacity) n = capacity - 1;
  std::memcpy(out, e.start, n);
  out[n] = 0;
}

bool ElementIsEmpty(const Element& e) { return e.start == e.end; }

// A path element in the ANSI form the shell takes; the encrypted-file
// prefix names the file on disk.
bool ShellPath(const Element& e, char* out) {
  if (ElementIsEmpty(e) || !NormalizePath(e.start, e.end, out)) return false;
  if (!std::strncmp(out, "KxEF\\", 5)) std::memmove(out, out + 5, std::strlen(out + 5) + 1);
  return true;
}

// {title | source | target | source | target ...}: copies of files, missing
// folders made without asking, no confirmations and no error dialogs.
void RunCD(uint32_t) {
  ValueRange v = WorkingValue;
  Element e[1 + 2 * kMaxShellPairs + 1];
  uint32_t n = ListElements(v.start, v.length(), e, 1 + 2 * kMaxShellPairs + 1);
  // More pairs than one call takes: the shell is not asked.
  if (n > 1 + 2 * kMaxShellPairs) return AnswerEmpty();
  if (n < 3 || (n - 1) % 2) RaiseError(4);
  // Double-NUL-terminated lists of sources and of targets.
  static char from[kMaxShellPairs * (kPathLimit + 1) + 1], to[kMaxShellPairs * (kPathLimit + 1) + 1];
  char title[kPathLimit + 1];
  CopyText(e[0], title, sizeof title);
  char* f = from;
  char* t = to;
  for (uint32_t i = 1; i + 1 < n; i += 2) {
    if (ElementIsEmpty(e[i + 1])) RaiseError(4);
    if (!ShellPath(e[i], f) || !ShellPath(e[i + 1], t)) return AnswerEmpty();
    f += std::strlen(f) + 1;
    t += std::strlen(t) + 1;
  }
  *f = 0;
  *t = 0;
  SHFILEOPSTRUCTA op = {};
  op.hwnd = MainWindow;
  op.wFunc = FO_COPY;
  op.pFrom = from;
  op.pTo = to;
  op.fFlags = FOF_MULTIDESTFILES | FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_SIMPLEPROGRESS | FOF_FILESONLY |
              FOF_NOCONFIRMMKDIR;
  op.lpszProgressTitle = title;
  if (SHFileOperationA(&op) != 0 || op.fAnyOperationsAborted) AnswerEmpty();
}

// path, {folder | file} or {folder | file | parameters}: the default verb.
void RunED(uint32_t) {
  ValueRange v = WorkingValue;
  char file[2 * kPathLimit + 2], folder[kPathLimit + 1] = "", parameters[4096] = "";
  if (v.length() && v.start[0] == 0x01) {
    Element e[4];
    uint32_t n = ListElements(v.start, v.length(), e, 4);
    if (n < 2 || n > 3 || ElementIsEmpty(e[1])) return AnswerEmpty();
    CopyText(e[0], folder, sizeof folder);
    char name[kPathLimit + 1];
    CopyText(e[1], name, sizeof name);
    size_t f = std::strlen(folder);
    std::strcpy(file, folder);
    if (f && folder[f - 1] != '\\') std::strcat(file, "\\");
    std::strcat(file, name);
    if (n == 3) CopyText(e[2], parameters, sizeof parameters);
  } else {
    if (!v.length()) return AnswerEmpty();
    Element whole = {v.start, v.end};
    CopyText(whole, file, sizeof file);
  }
  HINSTANCE h = ShellExecuteA(MainWindow, nullptr, file, parameters[0] ? parameters : nullptr,
                              folder[0] ? folder : nullptr, SW_SHOW);
  if (reinterpret_cast<INT_PTR>(h) <= 32) AnswerEmpty();
}

// ---- File dialogs ----

struct DialogArguments {
  char fileName[kOpenBufferChars];
  char folder[kPathLimit + 1];
  char filter[kFilterBytes];
  bool haveFilter;
  char extension[64];
  char option;
};

// {file name | initial folder | {filter name | pattern | ...} | default
// extension | option}; trailing elements may be left out, and a value that
// is no list is the file name alone.
void ReadDialogArguments(DialogArguments* a, uint32_t nameChars) {
  ValueRange v = WorkingValue;
  std::memset(a, 0, sizeof *a);
  Element e[6];
  uint32_t n;
  if (v.length() && v.start[0] == 0x01) {
    n = ListElements(v.start, v.length(), e, 6);
  } else {
    e[0] = {v.start, v.end};
    n = v.length() ? 1 : 0;
  }
  if (n > 0) CopyText(e[0], a->fileName, nameChars);
  if (n > 1) CopyText(e[1], a->folder, sizeof a->folder);
  if (n > 2 && !ElementIsEmpty(e[2])) {
    Element f[64];
    uint32_t count = ListElements(e[2].start, static_cast<uint32_t>(e[2].end - e[2].start), f, 64);
    char* at = a->filter;
    char* end = a->filter + sizeof a->filter - 2;
    // Names and patterns come in pairs; a name without a pattern is dropped.
    for (uint32_t i = 0; i + 1 < count; i += 2) {
      uint32_t name = static_cast<uint32_t>(f[i].end - f[i].start);
      uint32_t pattern = static_cast<uint32_t>(f[i + 1].end - f[i + 1].start);
      if (at + name + pattern + 2 >= end) break;
      std::memcpy(at, f[i].start, name);
      at += name;
      *at++ = 0;
      std::memcpy(at, f[i + 1].start, pattern);
      at += pattern;
      *at++ = 0;
    }
    at[0] = at[1] = 0;
    a->haveFilter = at != a->filter;
  }
  if (n > 3) CopyText(e[3], a->extension, sizeof a->extension);
  if (n > 4 && e[4].end > e[4].start) a->option = static_cast<char>(*e[4].start & ~0x20);
}

void PrepareDialog(OPENFILENAMEA* o, DialogArguments* a, uint32_t bufferChars) {
  std::memset(o, 0, sizeof *o);
  o->lStructSize = sizeof *o;
  o->hwndOwner = MainWindow;
  o->lpstrFile = a->fileName;
  o->nMaxFile = bufferChars;
  o->lpstrInitialDir = a->folder[0] ? a->folder : nullptr;
  o->lpstrFilter = a->haveFilter ? a->filter : nullptr;
  o->lpstrDefExt = a->extension[0] ? a->extension : nullptr;
}

void RunFD(uint32_t) {
  DialogArguments a;
  ReadDialogArguments(&a, kSaveBufferChars);
  OPENFILENAMEA o;
  PrepareDialog(&o, &a, kSaveBufferChars);
  o.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_NONETWORKBUTTON | OFN_LONGNAMES |
            OFN_EXPLORER;
  if (!GetSaveFileNameA(&o)) return AnswerEmpty();
  a.fileName[kSaveBufferChars - 1] = 0;
  AnswerBytes(a.fileName, static_cast<uint32_t>(std::strlen(a.fileName)));
}

// The chosen files as a list of full paths. One file comes back as its full
// path; several as the folder followed by the names, each ended by a NUL.
void RunOD(uint32_t) {
  DialogArguments a;
  ReadDialogArguments(&a, kOpenBufferChars);
  OPENFILENAMEA o;
  PrepareDialog(&o, &a, kOpenBufferChars);
  o.Flags = OFN_EXPLORER;
  if (a.option == 'S') o.Flags |= OFN_CREATEPROMPT;
  else if (a.option != 'E') o.Flags |= OFN_ALLOWMULTISELECT | OFN_CREATEPROMPT;
  if (!GetOpenFileNameA(&o)) return AnswerEmpty();
  a.fileName[kOpenBufferChars - 1] = 0;
  a.fileName[kOpenBufferChars - 2] = 0;
  const char* first = a.fileName;
  size_t firstLength = std::strlen(first);
  const char* name = first + firstLength + 1;
  Byte* start = DataStackTop;
  Byte* out = start;
  auto put = [&out](const void* p, size_t n) {
    ReserveDataStackBytes(out, static_cast<uint32_t>(n));
    std::memcpy(out, p, n);
    out += n;
  };
  if (!(o.Flags & OFN_ALLOWMULTISELECT) || !*name) {
    put("\x01", 1);
    put(first, firstLength);
  } else {
    bool rootFolder = firstLength && first[firstLength - 1] == '\\';
    for (; *name; name += std::strlen(name) + 1) {
      put(out == start ? "\x01" : "\x03", 1);
      put(first, firstLength);
      if (!rootFolder) put("\\", 1);
      put(name, std::strlen(name));
    }
  }
  put("\x02", 1);
  WorkingValue = {start, out};
}

// ---- The folder browser ----

struct BrowseState {
  char start[MAX_PATH];
  bool initialised;
  int selectionsLeft;
};

int CALLBACK BrowseCallback(HWND hwnd, UINT message, LPARAM, LPARAM data) {
  BrowseState* s = reinterpret_cast<BrowseState*>(data);
  if (!s->start[0]) return 0;
  if (message == BFFM_INITIALIZED) {
    s->initialised = true;
    s->selectionsLeft = 2;
    SendMessageA(hwnd, BFFM_SETSELECTIONA, TRUE, reinterpret_cast<LPARAM>(s->start));
  } else if (message == BFFM_SELCHANGED && s->initialised && s->selectionsLeft > 0) {
    // The tree settles after it opens: the start folder is selected again
    // on the next two changes.
    --s->selectionsLeft;
    SendMessageA(hwnd, BFFM_SETSELECTIONA, TRUE, reinterpret_cast<LPARAM>(s->start));
  }
  return 0;
}

void RunBD(uint32_t) {
  ValueRange v = WorkingValue;
  char title[kPathLimit + 1] = "";
  BrowseState state = {};
  Element e[3];
  if (v.length() && v.start[0] == 0x01 && ListElements(v.start, v.length(), e, 3) == 2) {
    CopyText(e[0], title, sizeof title);
    CopyText(e[1], state.start, sizeof state.start);
  }
  // The new dialog style needs the thread in a single-threaded apartment.
  HRESULT com = OleInitialize(nullptr);
  char display[MAX_PATH];
  BROWSEINFOA b = {};
  b.hwndOwner = MainWindow;
  b.pszDisplayName = display;
  b.lpszTitle = title[0] ? title : nullptr;
  b.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE | BIF_EDITBOX;
  b.lpfn = BrowseCallback;
  b.lParam = reinterpret_cast<LPARAM>(&state);
  LPITEMIDLIST chosen = SHBrowseForFolderA(&b);
  char path[MAX_PATH + 1];
  bool ok = chosen && SHGetPathFromIDListA(chosen, path);
  if (chosen) CoTaskMemFree(chosen);
  if (SUCCEEDED(com)) OleUninitialize();
  if (!ok) return AnswerEmpty();
  size_t n = std::strlen(path);
  if (!n || path[n - 1] != '\\') {
    path[n++] = '\\';
    path[n] = 0;
  }
  AnswerBytes(path, static_cast<uint32_t>(n));
}

// ---- Dropped files ----

// The last drop on the main window, kept for GD until the next one.
HDROP g_pendingDrop = nullptr;
HANDLE g_dropsAcceptedEvent = nullptr;

// Ready before any window exists that could take a drop.
struct DropLock {
  CRITICAL_SECTION section;
  DropLock() { InitializeCriticalSection(&section); }
} g_dropLockHolder;
CRITICAL_SECTION& g_dropLock = g_dropLockHolder.section;

// A non-empty atom: the main window accepts dropped files; nil: the named
// event that tells another runtime dragging onto this one that it does;
// empty: neither any longer.
void RunTD(uint32_t) {
  ValueRange v = WorkingValue;
  uint32_t n = v.length();
  if (n && v.start[0] == 0x01) RaiseError(4);
  if (n == 1 && v.start[0] == 0x00) {
    if (!g_dropsAcceptedEvent) {
      char name[48];
      wsprintfA(name, "TALVORIN.VORKA.DDOK.%lu", static_cast<unsigned long>(GetCurrentProcessId()));
      g_dropsAcceptedEvent = CreateEventA(nullptr, FALSE, FALSE, name);
    }
    return;
  }
  if (MainWindow) DragAcceptFiles(MainWindow, n ? TRUE : FALSE);
  if (!n && g_dropsAcceptedEvent) {
    CloseHandle(g_dropsAcceptedEvent);
    g_dropsAcceptedEvent = nullptr;
  }
}

// The paths of the last drop as a list; empty when there is none. The
// answer's room is taken before the lock (taking it may raise), and the
// names are read under the lock, unless a new drop came in between.
void RunGD(uint32_t) {
  Byte* start = DataStackTop;
  for (;;) {
    EnterCriticalSection(&g_dropLock);
    HDROP drop = g_pendingDrop;
    UINT count = drop ? DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0) : 0;
    uint32_t total = 0;
    for (UINT i = 0; i < count; ++i) total += DragQueryFileA(drop, i, nullptr, 0) + 1;
    LeaveCriticalSection(&g_dropLock);
    if (!count) return AnswerEmpty();
    ReserveDataStackBytes(start, total + 2);
    EnterCriticalSection(&g_dropLock);
    if (g_pendingDrop != drop) {
      LeaveCriticalSection(&g_dropLock);
      continue;
    }
    Byte* out = start;
    for (UINT i = 0; i < count; ++i) {
      UINT len = DragQueryFileA(drop, i, nullptr, 0);
      *out = i == 0 ? 0x01 : 0x03;
      // Writes the name and a NUL, which the next separator replaces.
      DragQueryFileA(drop, i, reinterpret_cast<char*>(out + 1), len + 1);
      out += 1 + len;
    }
    *out++ = 0x02;
    LeaveCriticalSection(&g_dropLock);
    WorkingValue = {start, out};
    return;
  }
}

struct Row {
  char first, second;
  BuiltinRoutine routine;
};

const Row kShellBuiltins[] = {
    {'C', 'D', RunCD}, {'E', 'D', RunED}, {'F', 'D', RunFD}, {'O', 'D', RunOD},
    {'B', 'D', RunBD}, {'T', 'D', RunTD}, {'G', 'D', RunGD},
};

}  // namespace

void KeepDroppedFiles(void* drop) {
  EnterCriticalSection(&g_dropLock);
  if (g_pendingDrop) DragFinish(g_pendingDrop);
  g_pendingDrop = static_cast<HDROP>(drop);
  LeaveCriticalSection(&g_dropLock);
}

void FinishPendingDrop() { KeepDroppedFiles(nullptr); }

void RegisterShellBuiltins() {
  Services.finish_pending_drop = FinishPendingDrop;
  for (const Row& row : kShellBuiltins) RegisterBuiltin(row.first, row.second, row.routine);
}

}  // namespace vorka
