// Finding, starting, driving and closing the word processor through the
// registry, the window list, process handles and late-bound IDispatch calls.
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bridge.h"
#include "vorka/talole.h"

namespace zauto {
namespace {

// Functions outside the anonymous namespace reach this session through Session(), which returns a
// reference, so a caller's changes act on this very object.
WordSession g_session;
HMODULE g_module = nullptr;
uint32_t g_initCount = 0;
// The window search runs on behalf of a session that may already exist.
bool g_existingSession = false;

const wchar_t kProgIdW[] = L"Word.Application";
// Must stay lower case: FindWordWindowProc lowers the class name before strcmp, so a capital
// letter here would never match. The same holds for kProgramFile, which is compared with a path
// that ReadRegisteredPath has lowered.
const char kWindowClass[] = "opusapp";
const char kProgramFile[] = "winword.exe";
// A hung word processor must not hold the evaluator for ever.
const UINT kCloseTimeoutMs = 5000;

void Lower(char* s) {
  for (; *s; ++s)
    if (*s >= 'A' && *s <= 'Z') *s = char(*s - 'A' + 'a');
}

// The callback's one parameter carries the session, so the search mode travels in a global that is
// set only for the duration of the call. When no window matches, s.window and s.pid keep their old
// values, so clear them first if a stale result would matter.
void SearchWindows(WordSession& s, bool existing) {
  g_existingSession = existing;
  EnumWindows(FindWordWindowProc, reinterpret_cast<LPARAM>(&s));
  g_existingSession = false;
}

}  // namespace

WordSession& Session() { return g_session; }
HMODULE OwnModule() { return g_module; }
void SetOwnModule(HMODULE module) { g_module = module; }
uint32_t& InitCount() { return g_initCount; }

bool AtomExists(const char* name) { return GlobalFindAtomA(name) != 0; }

// Stale atoms may carry several references (each add counts one); one
// deletion each would leave them in place.
bool DeleteAtomFully(const char* name) {
  // True means the atom was found at least once, not that it is gone. The limit of 64 rounds keeps
  // the loop finite even if another process keeps adding references.
  bool existed = false;
  for (int i = 0; i < 64; ++i) {
    ATOM a = GlobalFindAtomA(name);
    if (!a) break;
    existed = true;
    GlobalDeleteAtom(a);
  }
  return existed;
}

int ClearAtoms() {
  bool any = DeleteAtomFully(TALOLE_ATOM_SESSION);
  // The call stands to the left of || so that it runs even when any is already true; the other way
  // round, short-circuiting would skip the deletion.
  any = DeleteAtomFully(TALOLE_ATOM_WORD_WAITS) || any;
  any = DeleteAtomFully(TALOLE_ATOM_RUNTIME_WAITS) || any;
  return any ? 1 : 0;
}

// A process object can outlive its process while someone holds a handle to it, so opening it
// proves nothing and the exit code decides. A pid of 0, or a process that cannot be opened, counts
// as not alive.
int IsProcessAlive(const WordSession& s) {
  if (!s.pid) return 0;
  HANDLE p = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, s.pid);
  if (!p) return 0;
  DWORD code = 0;
  BOOL ok = GetExitCodeProcess(p, &code);
  CloseHandle(p);
  return ok && code == STILL_ACTIVE ? 1 : 0;
}

// Returning TRUE continues the enumeration and FALSE ends it, so the first match wins. In a search
// for a new instance, a title such as "Letter - Word" is passed over because of its hyphen; a
// search for an existing session accepts it.
BOOL CALLBACK FindWordWindowProc(HWND window, LPARAM param) {
  WordSession& s = *reinterpret_cast<WordSession*>(param);
  char cls[128] = {};
  if (GetClassNameA(window, cls, sizeof cls) <= 0) return TRUE;
  Lower(cls);
  if (strcmp(cls, kWindowClass) != 0) return TRUE;
  char title[128] = {};
  GetWindowTextA(window, title, sizeof title);
  Lower(title);
  if (!g_existingSession && strchr(title, '-')) return TRUE;  // a document is open: not a new instance
  s.window = window;
  GetWindowThreadProcessId(window, &s.pid);
  return FALSE;
}

// Each byte becomes one UTF-16 unit with no code page involved. The uint8_t cast prevents sign
// extension: byte 0xE9 becomes 0x00E9, not 0xFFE9. The caller owns the string and must free it;
// nullptr means the allocation failed.
BSTR WidenBytes(const char* text) {
  size_t n = strlen(text);
  BSTR b = SysAllocStringLen(nullptr, UINT(n));
  if (!b) return nullptr;
  for (size_t i = 0; i < n; ++i) b[i] = wchar_t(uint8_t(text[i]));
  b[n] = 0;
  return b;
}

// Keeps only the low byte of each unit, so 0x00E9 gives 0xE9 but 0x20AC gives 0xAC. The explicit
// length lets embedded zeros through.
std::string NarrowUnits(const wchar_t* text, size_t length) {
  std::string r(length, '\0');
  for (size_t i = 0; i < length; ++i) r[i] = char(text[i] & 0xFF);
  return r;
}

// Looks the name up at run time, then invokes it. Arguments are passed last first, as IDispatch
// requires, and remain the caller's to clear. A null dispatch gives 0, so callers need not test
// for it. Read result only after a return of 1, since the early exits leave it uninitialised.
int InvokeAutomation(int kind, VARIANT* result, IDispatch* dispatch, const wchar_t* name, int count,
                     VARIANT* args) {
  if (!dispatch) return 0;
  DISPID id = 0;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  if (FAILED(dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) return 0;
  DISPPARAMS params = {args, nullptr, UINT(count), 0};
  DISPID put = DISPID_PROPERTYPUT;
  // COM requires the new value of a property put to be a named argument with the id
  // DISPID_PROPERTYPUT; without it servers commonly reject the call.
  if (kind & DISPATCH_PROPERTYPUT) {
    params.rgdispidNamedArgs = &put;
    params.cNamedArgs = 1;
  }
  if (result) VariantInit(result);
  HRESULT hr = dispatch->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, WORD(kind), &params, result, nullptr, nullptr);
  return SUCCEEDED(hr) ? 1 : 0;
}

namespace {

int PutVisible(WordSession& s, bool visible) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = visible ? 1 : 0;  // the word processor reads the low bit
  return InvokeAutomation(kPropertyPut, nullptr, s.dispatch, L"Visible", 1, &v);
}

// A property that is itself an automation object.
IDispatch* GetObjectProperty(IDispatch* d, const wchar_t* name) {
  VARIANT r;
  if (!InvokeAutomation(kPropertyGet, &r, d, name, 0, nullptr)) return nullptr;
  IDispatch* out = nullptr;
  if (r.vt == VT_DISPATCH && r.pdispVal) {
    out = r.pdispVal;
    // VariantClear below releases the variant's own reference, so a second one is taken first. The
    // caller must Release the returned object.
    out->AddRef();
  }
  VariantClear(&r);
  return out;
}

}  // namespace

int ShowWord(WordSession& s) { return PutVisible(s, true); }
int HideWord(WordSession& s) { return PutVisible(s, false); }

int QuitWord(WordSession& s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = 0;  // do not save
  return InvokeAutomation(kMethod, nullptr, s.dispatch, L"Quit", 1, &v);
}

int CloseWordDocuments(WordSession& s) {
  IDispatch* docs = GetObjectProperty(s.dispatch, L"Documents");
  if (!docs) return 0;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  // The same "do not save" value as in QuitWord: unsaved changes in the open documents are
  // discarded.
  v.lVal = 0;
  int ok = InvokeAutomation(kMethod, nullptr, docs, L"Close", 1, &v);
  docs->Release();
  return ok;
}

int AddWordAddIn(const char* path, WordSession& s) {
  IDispatch* addins = GetObjectProperty(s.dispatch, L"AddIns");
  if (!addins) return 0;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = WidenBytes(path);
  int ok = v.bstrVal ? InvokeAutomation(kMethod, nullptr, addins, L"Add", 1, &v) : 0;
  // Frees the string whether or not the call succeeded, because the callee does not take ownership
  // of its arguments.
  VariantClear(&v);
  addins->Release();
  return ok;
}

int ScheduleWordMacro(const char* when, WordSession& s, const char* macro) {
  VARIANT v[2];
  VariantInit(&v[0]);
  VariantInit(&v[1]);
  v[0].vt = VT_BSTR;  // last argument first: Name
  v[0].bstrVal = WidenBytes(macro);
  v[1].vt = VT_BSTR;  // When
  v[1].bstrVal = WidenBytes(when);
  // If either string could not be allocated, the call is skipped; both variants are still cleared,
  // which is harmless for a null string.
  int ok = v[0].bstrVal && v[1].bstrVal ? InvokeAutomation(kMethod, nullptr, s.dispatch, L"OnTime", 2, v) : 0;
  VariantClear(&v[0]);
  VariantClear(&v[1]);
  return ok;
}

std::string GetWordVersion(WordSession& s) {
  VARIANT r;
  if (!InvokeAutomation(kPropertyGet, &r, s.dispatch, L"Version", 0, nullptr)) return {};
  std::string text;
  if (r.vt == VT_BSTR && r.bstrVal) text = NarrowUnits(r.bstrVal, SysStringLen(r.bstrVal));
  VariantClear(&r);
  return text;
}

// Returns 0 on failure, otherwise the requested size, or 1 when size is 0. For example,
// StartWord(s, 0) maps TALOLE_DEFAULT_SIZE bytes and returns 1, so the real size must be read from
// s.size. COM must already be initialised on the calling thread, since nothing here does it.
uint32_t StartWord(WordSession& s, uint32_t size) {
  if (!s.active) {
    // An atom without an active session here means either another session or a leftover. If a
    // matching window exists the atom stays and the test below refuses the start; if none does,
    // the atoms are cleared and the start goes on.
    if (AtomExists(TALOLE_ATOM_SESSION)) {
      SearchWindows(s, true);
      if (s.window) {
        s.window = nullptr;  // that word processor is not ours
        s.pid = 0;
      } else {
        ClearAtoms();
      }
    }
    HKEY key = nullptr;
    if (AtomExists(TALOLE_ATOM_SESSION) || RegOpenKeyExA(HKEY_CLASSES_ROOT, "word.application", 0, KEY_READ, &key) != ERROR_SUCCESS) {
      s.size = 0;
      return 0;
    }
    RegCloseKey(key);
    // No session exists, so nobody can be waiting: wait atoms left by a
    // crashed process would end the new session's first waits early or never.
    DeleteAtomFully(TALOLE_ATOM_WORD_WAITS);
    DeleteAtomFully(TALOLE_ATOM_RUNTIME_WAITS);
    ATOM own = GlobalAddAtomA(TALOLE_ATOM_SESSION);
    CLSID clsid;
    IDispatch* d = nullptr;
    if (FAILED(CLSIDFromProgID(kProgIdW, &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d))) || !d) {
      if (own) GlobalDeleteAtom(own);
      s.size = 0;
      return 0;
    }
    s.dispatch = d;
    // ForgetForeignSession compares this with the current thread to decide whether the reference
    // may still be used.
    s.thread = GetCurrentThreadId();
    s.window = nullptr;
    s.pid = 0;
    SearchWindows(s, false);
    uint32_t want = size ? size : TALOLE_DEFAULT_SIZE;
    // Backed by the page file rather than a file on disk. This handle keeps the named mapping
    // alive until the session ends.
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, want, TALOLE_MAPPING_NAME);
    if (!m) {
      s.dispatch->Release();
      s.dispatch = nullptr;
      if (own) GlobalDeleteAtom(own);
      s.size = 0;
      return 0;
    }
    s.mapping = m;
    s.size = want;
    s.active = true;
    return size ? size : 1;
  }
  // An active session keeps its mapping: its size is what every copy is
  // bounded by, whatever a later Start asks for.
  return size ? size : 1;
}

// Returns 0 only when no session is active; failures of the single steps are not reported. The
// automation calls are made only to a living process, but the reference, mapping and atoms are
// given up in either case.
int CloseWord(WordSession& s) {
  if (!s.active) return 0;
  bool alive = IsProcessAlive(s) != 0;
  if (alive) {
    CloseWordDocuments(s);
    QuitWord(s);
  }
  if (s.dispatch) s.dispatch->Release();
  s.dispatch = nullptr;
  if (s.mapping) CloseHandle(s.mapping);
  s.mapping = nullptr;
  s.size = 0;
  s.active = false;
  DeleteAtomFully(TALOLE_ATOM_SESSION);
  DeleteAtomFully(TALOLE_ATOM_WORD_WAITS);
  DeleteAtomFully(TALOLE_ATOM_RUNTIME_WAITS);
  // Asked again because Quit may have ended the process by now. If it is still running, its window
  // gets WM_CLOSE, with a time limit so that this thread cannot block for good.
  if (IsProcessAlive(s) && s.window) {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutA(s.window, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, kCloseTimeoutMs, &ignored);
  }
  s.window = nullptr;
  return 1;
}

void ForgetForeignSession(WordSession& s) {
  if (!s.active || s.thread == GetCurrentThreadId()) return;
  // The reference belongs to another thread's apartment: calling or releasing
  // it here is not allowed, so it is dropped.
  s.dispatch = nullptr;
  // Unlike the COM reference, a mapping handle belongs to the whole process, so any thread may
  // close it.
  if (s.mapping) CloseHandle(s.mapping);
  s.mapping = nullptr;
  s.size = 0;
  s.active = false;
  s.window = nullptr;
  DeleteAtomFully(TALOLE_ATOM_SESSION);
  DeleteAtomFully(TALOLE_ATOM_WORD_WAITS);
  DeleteAtomFully(TALOLE_ATOM_RUNTIME_WAITS);
}

// Reads the key's default value and returns it in lower case, or an empty string on failure or
// when the file name differs from expectedFile. A null expectedFile accepts any text.
std::string ReadRegisteredPath(HKEY hive, const char* keyPath, const char* expectedFile) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(hive, keyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
  DWORD type = 0, bytes = 0;
  std::string text;
  if (RegQueryValueExA(key, nullptr, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS && bytes > 0 &&
      bytes < 0x10000 && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // One spare byte leaves room for a terminator: a 5-byte value stored without one fills buf[0]
    // to buf[4], and buf[5] becomes the zero.
    std::vector<char> buf(bytes + 1, 0);
    DWORD got = bytes;
    if (RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) == ERROR_SUCCESS) {
      // The stored text need not carry its terminator.
      buf[got < bytes ? got : bytes] = 0;
      text = buf.data();
    }
  }
  RegCloseKey(key);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  // Cuts a command line down to its program: "c:\office\winword.exe" /n, with the path in quotes,
  // yields c:\office\winword.exe. Unquoted text is kept whole, so trailing switches make the file
  // name comparison below fail.
  if (!text.empty() && text[0] == '"') {
    size_t close = text.find('"', 1);
    text = close == std::string::npos ? text.substr(1) : text.substr(1, close - 1);
  }
  if (expectedFile) {
    size_t slash = text.rfind('\\');
    std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    if (last != expectedFile) return {};
  }
  return text;
}

std::string FileVersionText(const char* path) {
  DWORD handle = 0;
  DWORD n = GetFileVersionInfoSizeA(path, &handle);
  if (!n) return {};
  std::vector<char> info(n);
  if (!GetFileVersionInfoA(path, 0, n, info.data())) return {};
  // Will point into info, so that buffer must outlive its use.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (!VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &len) || !fixed ||
      len < sizeof(VS_FIXEDFILEINFO))
    return {};
  char text[64];
  snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(HIWORD(fixed->dwFileVersionMS)),
           unsigned(LOWORD(fixed->dwFileVersionMS)), unsigned(HIWORD(fixed->dwFileVersionLS)),
           unsigned(LOWORD(fixed->dwFileVersionLS)));
  return text;
}

// The App Paths entries come first, the user's before the machine's. A path whose file has no
// version information does not end the search; the next place is tried.
std::string GetInstalledWordVersion() {
  const char appPaths[] = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Winword.exe";
  for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    std::string path = ReadRegisteredPath(hive, appPaths, kProgramFile);
    if (!path.empty()) {
      std::string v = FileVersionText(path.c_str());
      if (!v.empty()) return v;
    }
  }
  // The default value of CurVer names another class key, not a file, hence the null expectedFile.
  // The shell commands under that key then supply the program path.
  std::string cls = ReadRegisteredPath(HKEY_CLASSES_ROOT, "Word.Document\\CurVer", nullptr);
  if (cls.empty()) return {};
  for (const char* sub : {"\\Shell\\Edit\\Command", "\\Shell\\New\\Command", "\\Shell\\Open\\Command"}) {
    std::string path = ReadRegisteredPath(HKEY_CLASSES_ROOT, (cls + sub).c_str(), kProgramFile);
    if (path.empty()) continue;
    std::string v = FileVersionText(path.c_str());
    if (!v.empty()) return v;
  }
  return {};
}

}  // namespace zauto
