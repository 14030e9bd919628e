// A word processor of our own for tests: a local automation server (started
// by COM with -Embedding) with the members the bridge calls, a main window of
// class "OpusApp", and a macro player that runs scripted macros calling
// ZAUTO.dll's exports in this process, as the real macros would.
//
//   winword.exe -Embedding            COM server (registered by the tests)
//   winword.exe -title <t>            a window only, titled t
//   winword.exe -macro <script>       plays the script's macro and exits
//
// Every call it receives and every macro step is appended to a log: the
// file named by VORKA_WORD_LOG, else winword.log beside the program.
// Macro scripts (OnTime's Name): <folder of the program>\<Name>.mac, one
// step a line, fields separated by a tab; \xHH and \\ escape bytes.
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vorka/talole.h"
#include "wordproc.h"

namespace {

// Serves automation calls and macro steps on one thread and logs them as text lines. WinMain
// creates the window and either plays one script and ends, or registers the class object when
// started with -Embedding and pumps messages. A client gets an Application from the factory; its
// calls pass through Object, which logs them and hands them to the derived class. Work that must
// wait until a call has returned is posted to the window, whose procedure plays macros and quits.
// The globals below carry the state between these parts, so g_folder and g_log must be set before
// the first log line or macro.
HWND g_window = nullptr;
// Set on WM_DESTROY and tested by WinMain's loop before each wait for a message.
bool g_quit = false;
std::string g_log;
// Ends with a backslash, so a file name can be appended directly.
std::string g_folder;
// Stays null until a macro's load step; the exports are looked up in whichever library was loaded
// last.
HMODULE g_zauto = nullptr;
// lParam carries a heap-allocated std::string that the window procedure deletes, so each post
// needs a string of its own.
const UINT kRunMacro = WM_APP + 1;
const UINT kQuit = WM_APP + 2;

// Keeps a log entry on one line of printable ASCII: a line feed becomes \x0A and a backslash is
// doubled. Unescape reverses it.
std::string Escape(const std::string& s) {
  std::string r;
  char hex[8];
  for (unsigned char c : s) {
    if (c == '\\') r += "\\\\";
    else if (c >= 0x20 && c < 0x7F) r += char(c);
    else {
      snprintf(hex, sizeof hex, "\\x%02X", c);
      r += hex;
    }
  }
  return r;
}

// Reads "\x41" as "A". Any other backslash is kept and the character after it is read as usual, so
// "C:\temp" survives, but a folder name such as "\xab" would be decoded and needs its backslash
// doubled in the script.
std::string Unescape(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      r += s[i];
      continue;
    }
    // Only \xHH and \\ are escapes: Windows paths keep their backslashes.
    char n = s[i + 1];
    if (n == 'x' && i + 3 < s.size() + 0 && isxdigit(uint8_t(s[i + 2])) && isxdigit(uint8_t(s[i + 3]))) {
      r += char(strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
      // With the loop's own ++i this skips the four characters of \xHH.
      i += 3;
    } else if (n == '\\') {
      r += n;
      ++i;
    } else {
      r += '\\';
    }
  }
  return r;
}

// Opens and closes the file for each line, so that what was logged is still there if a later step
// ends the process. Binary append keeps "\n" as a single byte. If the file cannot be opened, the
// line is dropped.
void Log(const std::string& line) {
  FILE* f = fopen(g_log.c_str(), "ab");
  if (!f) return;
  fprintf(f, "%s\n", line.c_str());
  fclose(f);
}

// Gives type and value, such as "BOOL:-1" for VARIANT_TRUE or "I4:5"; other types show only their
// number. A null BSTR reads like an empty one.
std::string VariantText(const VARIANT& v) {
  char t[64];
  switch (v.vt) {
    case VT_BOOL:
      snprintf(t, sizeof t, "BOOL:%d", int(v.boolVal));
      return t;
    case VT_I4:
      snprintf(t, sizeof t, "I4:%ld", long(v.lVal));
      return t;
    case VT_BSTR: {
      std::string s;
      if (v.bstrVal)
        for (UINT i = 0; i < SysStringLen(v.bstrVal); ++i) {
          unsigned u = v.bstrVal[i];
          if (u < 0x100) s += char(u);
          else {
            snprintf(t, sizeof t, "\\u%04X", u);
            s += t;
          }
        }
      return "BSTR:" + Escape(s);
    }
    default:
      snprintf(t, sizeof t, "VT%d", int(v.vt));
      return t;
  }
}

// ---- automation objects ----------------------------------------------------

struct Member {
  const wchar_t* name;
  DISPID id;
};

// Common IDispatch part. A derived class supplies a name table, ended by a null name, and a Call
// that acts on the ids in that table; the two must agree. Both entry points catch exceptions,
// because none may cross a COM boundary.
class Object : public IDispatch {
 public:
  explicit Object(const char* kind) : kind_(kind) {}
  virtual ~Object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&ref_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local, since ref_ is gone once the object has deleted itself.
    LONG n = InterlockedDecrement(&ref_);
    if (n == 0) delete this;
    return ULONG(n);
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    try {
      char t[160];
      snprintf(t, sizeof t, "GetIDsOfNames %s.%ls lcid=0x%lX", kind_, count ? names[0] : L"", static_cast<unsigned long>(lcid));
      Log(t);
      for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
      // Only a lone member name is resolved. A request that also asks for parameter names fails,
      // with all ids left at DISPID_UNKNOWN.
      if (count != 1) return DISP_E_UNKNOWNNAME;
      for (const Member* m = Members(); m->name; ++m)
        if (_wcsicmp(m->name, names[0]) == 0) {
          ids[0] = m->id;
          return S_OK;
        }
      return DISP_E_UNKNOWNNAME;
    } catch (...) {
      return E_FAIL;
    }
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* p, VARIANT* result,
                                   EXCEPINFO*, UINT*) override {
    try {
      // Stays "?" for an id outside the table, so such a call is still recognisable in the log.
      const wchar_t* name = L"?";
      for (const Member* m = Members(); m->name; ++m)
        if (m->id == id) name = m->name;
      char t[200];
      snprintf(t, sizeof t, "Invoke %s.%ls lcid=0x%lX flags=%u named=%u", kind_, name, static_cast<unsigned long>(lcid),
               unsigned(flags), p ? p->cNamedArgs : 0);
      std::string line = t;
      // A property put normally carries DISPID_PROPERTYPUT here, logged as named0=-3. Only the
      // first named id is written.
      if (p && p->cNamedArgs) {
        snprintf(t, sizeof t, " named0=%ld", long(p->rgdispidNamedArgs[0]));
        line += t;
      }
      // Arguments are logged in the order of rgvarg, which holds positional ones last first: for
      // OnTime(when, name), [0] is the name.
      for (UINT i = 0; p && i < p->cArgs; ++i) {
        snprintf(t, sizeof t, " [%u]=", i);
        line += t + VariantText(p->rgvarg[i]);
      }
      // Logged before Call, so refused calls appear too.
      Log(line);
      return Call(id, flags, p, result);
    } catch (...) {
      return E_FAIL;
    }
  }

 protected:
  virtual const Member* Members() = 0;
  virtual HRESULT Call(DISPID id, WORD flags, DISPPARAMS* p, VARIANT* result) = 0;

 private:
  // Starts at 1: the creator owns a reference and must release it or pass it on.
  LONG ref_ = 1;
  const char* kind_;
};

class Documents : public Object {
 public:
  Documents() : Object("Documents") {}

 protected:
  const Member* Members() override {
    static const Member m[] = {{L"Close", 1}, {nullptr, 0}};
    return m;
  }
  HRESULT Call(DISPID id, WORD flags, DISPPARAMS*, VARIANT*) override {
    if (id != 1 || !(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    // Closing has no effect beyond resetting the title; there is no document behind it.
    SetWindowTextA(g_window, "Word");
    return S_OK;
  }
};

class AddIns : public Object {
 public:
  AddIns() : Object("AddIns") {}

 protected:
  const Member* Members() override {
    static const Member m[] = {{L"Add", 1}, {nullptr, 0}};
    return m;
  }
  HRESULT Call(DISPID id, WORD flags, DISPPARAMS* p, VARIANT*) override {
    if (id != 1 || !(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    // The last slot of rgvarg is the first positional argument, here required to be a string. It
    // is only checked; nothing is loaded.
    if (!p || p->cArgs < 1 || p->rgvarg[p->cArgs - 1].vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
    return S_OK;
  }
};

// Passes the creator's reference on to the caller through result, hence no AddRef. Without a
// result to hold it, the object is released at once.
HRESULT ReturnObject(Object* o, VARIANT* result) {
  if (!result) {
    o->Release();
    return S_OK;
  }
  VariantInit(result);
  result->vt = VT_DISPATCH;
  result->pdispVal = o;
  return S_OK;
}

class Application : public Object {
 public:
  Application() : Object("Application") {}

 protected:
  const Member* Members() override {
    static const Member m[] = {{L"Visible", 1}, {L"Quit", 2},    {L"Documents", 3},
                               {L"AddIns", 4},  {L"OnTime", 5},  {L"Version", 6},
                               {nullptr, 0}};
    return m;
  }
  HRESULT Call(DISPID id, WORD flags, DISPPARAMS* p, VARIANT* result) override {
    switch (id) {
      case 1:
        // A put needs exactly one VT_BOOL; any other flags are treated as a read.
        if (flags & DISPATCH_PROPERTYPUT) {
          if (!p || p->cArgs != 1 || p->rgvarg[0].vt != VT_BOOL) return DISP_E_TYPEMISMATCH;
          ShowWindow(g_window, p->rgvarg[0].boolVal ? SW_SHOW : SW_HIDE);
          return S_OK;
        }
        if (result) {
          VariantInit(result);
          result->vt = VT_BOOL;
          result->boolVal = IsWindowVisible(g_window) ? VARIANT_TRUE : VARIANT_FALSE;
        }
        return S_OK;
      case 2:
        // Posted rather than done here, so the client gets its answer before the window goes and
        // the loop ends.
        PostMessageA(g_window, kQuit, 0, 0);
        return S_OK;
      case 3:
        // Each read makes a new object, which lives until the client releases it.
        return ReturnObject(new Documents, result);
      case 4:
        return ReturnObject(new AddIns, result);
      case 5: {
        // rgvarg[0] is the second argument, the macro's name. The first, the time, is ignored: the
        // macro runs as soon as the message is reached.
        if (!p || p->cArgs != 2 || p->rgvarg[0].vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
        // Runs when the program is idle again, after this call has returned.
        std::string* name = new std::string;
        // Keeps the low byte of each UTF-16 unit, so the name should stay within single-byte
        // characters.
        for (UINT i = 0; i < SysStringLen(p->rgvarg[0].bstrVal); ++i) *name += char(p->rgvarg[0].bstrVal[i]);
        PostMessageA(g_window, kRunMacro, 0, reinterpret_cast<LPARAM>(name));
        return S_OK;
      }
      case 6:
        if (result) {
          VariantInit(result);
          result->vt = VT_BSTR;
          result->bstrVal = SysAllocString(L"16.0");
        }
        return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }
};

// Lives on WinMain's stack, so its reference counts are constants and it is not deleted by
// Release. LockServer has no effect either: the process ends with its window, not with its last
// object.
class Factory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    try {
      if (outer) return CLASS_E_NOAGGREGATION;
      Application* a = new Application;
      HRESULT hr = a->QueryInterface(riid, out);
      // Drops the creator's reference. After a successful QueryInterface the client holds the only
      // one; after a failed one this deletes the object.
      a->Release();
      Log("CreateInstance");
      return hr;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// ---- macro player ------------------------------------------------------

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> f;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find('\t', at);
    f.push_back(Unescape(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at)));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  return f;
}

// An answer buffer whose last byte sits just before an inaccessible page, so
// that a write past the size the protocol promises ends the process.
struct GuardedBuffer {
  char* base = nullptr;
  size_t reserved = 0;
  char* data = nullptr;
  // Reserves one page more than it commits and places data so that it ends at the page boundary.
  // For 6000 bytes: 2 pages committed, 12288 bytes reserved, data at base + 2192, and data[6000]
  // is the first inaccessible byte. Calling it again frees the former block; there is no
  // destructor, so the owner frees base.
  void Make(size_t size) {
    if (base) VirtualFree(base, 0, MEM_RELEASE);
    size_t pages = (size + 4095) / 4096;
    reserved = (pages + 1) * 4096;
    base = static_cast<char*>(VirtualAlloc(nullptr, reserved, MEM_RESERVE, PAGE_NOACCESS));
    VirtualAlloc(base, pages * 4096, MEM_COMMIT, PAGE_READWRITE);
    data = base + pages * 4096 - size;
    memset(data, 'A', size);
  }
};

template <typename Fn>
Fn Export(const char* name) {
  return g_zauto ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(g_zauto, name))) : nullptr;
}

// Reads the whole script, then runs it step by step on the calling thread. An unknown step is
// skipped without a log line, while a missing export is logged and ends the macro there, without
// "macro end".
void PlayMacro(const std::string& script) {
  FILE* f = fopen(script.c_str(), "rb");
  if (!f) {
    Log("macro missing " + Escape(script));
    return;
  }
  std::vector<std::string> lines;
  char buf[70000];
  // A line longer than the buffer arrives in pieces, and each piece would count as a step of its
  // own.
  while (fgets(buf, sizeof buf, f)) {
    std::string l = buf;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (!l.empty()) lines.push_back(l);
  }
  fclose(f);
  GuardedBuffer answer;
  answer.Make(TALOLE_DEFAULT_SIZE - TALOLE_VALUE_OFFSET);
  size_t answerSize = TALOLE_DEFAULT_SIZE - TALOLE_VALUE_OFFSET;
  for (const std::string& line : lines) {
    std::vector<std::string> a = Split(line);
    const std::string& op = a[0];
    std::string arg1 = a.size() > 1 ? a[1] : "", arg2 = a.size() > 2 ? a[2] : "";
    if (op == "load") {
      g_zauto = LoadLibraryA(arg1.c_str());
      Log(std::string("load ") + (g_zauto ? "1" : "0"));
    } else if (op == "answer") {
      // answerSize must change together with the buffer, as the clearing and the reading below
      // rely on it.
      answerSize = size_t(strtoul(arg1.c_str(), nullptr, 10));
      answer.Make(answerSize);
    } else if (op == "waitreq" || op == "request") {
      auto fn = Export<TaloleWaitReqFn>(op == "waitreq" ? "OWWaitReq" : "OWRequest");
      if (!fn) return Log(op + " missing");
      memset(answer.data, 0, answerSize);
      fn(arg1.c_str(), answer.data);
      // strnlen bounds the read, so an answer that fills the buffer without a terminator does not
      // run into the guard page.
      Log(op + " " + Escape(std::string(answer.data, strnlen(answer.data, answerSize))));
    } else if (op == "postpoke" || op == "waitpoke") {
      auto fn = Export<TalolePostPokeFn>(op == "postpoke" ? "OWPostPoke" : "OWWaitPoke");
      if (!fn) return Log(op + " missing");
      fn(arg1.c_str(), arg2.c_str());
      Log(op + " done");
    } else if (op == "isvorka") {
      auto fn = Export<TaloleIsVorkaFn>("OWIsVorka");
      if (!fn) return Log(op + " missing");
      Log("isvorka " + std::to_string(fn()));
    } else if (op == "query") {
      auto fn = Export<TaloleQueryFn>("OWQuery");
      if (!fn) return Log(op + " missing");
      // The second field sets the buffer length; without it the current answer size applies.
      size_t len = arg2.empty() ? answerSize : size_t(strtoul(arg2.c_str(), nullptr, 10));
      GuardedBuffer q;
      q.Make(len);
      memset(q.data, 0, len);
      // Request and answer share this buffer. Text that fills it gets no terminator: "hello" with
      // length 3 is passed as "hel".
      memcpy(q.data, arg1.data(), arg1.size() < len ? arg1.size() : len);
      uint32_t n = fn(q.data, uint32_t(len));
      Log("query " + std::to_string(n) + " " + Escape(std::string(q.data, strnlen(q.data, len))));
      VirtualFree(q.base, 0, MEM_RELEASE);
    } else if (op == "sleep") {
      // Blocks the thread that owns the window, so messages and incoming automation calls wait as
      // well.
      Sleep(DWORD(strtoul(arg1.c_str(), nullptr, 10)));
    } else if (op == "title") {
      SetWindowTextA(g_window, arg1.c_str());
    } else if (op == "log") {
      Log("log " + arg1);
    }
  }
  Log("macro end");
  if (answer.base) VirtualFree(answer.base, 0, MEM_RELEASE);
}

LRESULT CALLBACK WindowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  try {
    switch (msg) {
      case kRunMacro: {
        std::string* name = reinterpret_cast<std::string*>(lp);
        // Copied and freed before playing, so the string does not leak if the macro throws.
        std::string n = *name;
        delete name;
        Log("macro " + Escape(n));
        PlayMacro(g_folder + n + ".mac");
        return 0;
      }
      case kQuit:
        Log("quit");
        DestroyWindow(w);
        return 0;
      case WM_CLOSE:
        Log("WM_CLOSE");
        DestroyWindow(w);
        return 0;
      case WM_DESTROY:
        // The flag ends WinMain's loop even if a nested message loop, run during a macro for
        // instance, has already taken the WM_QUIT.
        g_quit = true;
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(w, msg, wp, lp);
  } catch (...) {
    return 0;
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int) {
  try {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    g_folder = self;
    // Cuts after the last separator: "C:\T\winword.exe" gives "C:\T\".
    g_folder = g_folder.substr(0, g_folder.find_last_of("\\/") + 1);
    char env[MAX_PATH] = {};
    // An unset or empty variable returns 0 and selects the default beside the program.
    g_log = GetEnvironmentVariableA("VORKA_WORD_LOG", env, MAX_PATH) ? env : g_folder + "winword.log";

    std::string cmd = commandLine;
    bool embedding = cmd.find("-Embedding") != std::string::npos || cmd.find("/Embedding") != std::string::npos;
    std::string title = "Word";
    std::string script;
    // Both switches count only at the very start, and the rest of the command line is their value,
    // spaces included. They therefore cannot be combined.
    if (cmd.rfind("-title ", 0) == 0) title = cmd.substr(7);
    if (cmd.rfind("-macro ", 0) == 0) script = cmd.substr(7);
    // Takes the text between the quotes: for "a b.mac" in quotes the second one is at index 8, so
    // 7 characters from index 1 are kept.
    if (!script.empty() && script.front() == '"') script = script.substr(1, script.find('"', 1) - 1);

    // Makes this a single-threaded apartment, so automation calls are delivered through the
    // message loop below.
    OleInitialize(nullptr);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = "OpusApp";
    RegisterClassA(&wc);
    // The window exists before the class object is registered: the client
    // looks for it as soon as its creation call returns.
    g_window = CreateWindowA("OpusApp", title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                             instance, nullptr);
    char t[64];
    snprintf(t, sizeof t, "start pid=%lu embedding=%d", GetCurrentProcessId(), embedding ? 1 : 0);
    Log(t);
    // Script mode needs neither class object nor message loop. The window is there for the title
    // step and stays hidden, as it is created without WS_VISIBLE.
    if (!script.empty()) {
      Log("macro " + Escape(script));
      PlayMacro(script);
      DestroyWindow(g_window);
      OleUninitialize();
      return 0;
    }
    // Must outlive its registration, so it is declared ahead of the loop and revoked before
    // WinMain returns.
    Factory factory;
    DWORD cookie = 0;
    // REGCLS_SINGLEUSE lets one client connect to this process; a further activation makes COM
    // start another.
    if (embedding)
      CoRegisterClassObject(vorka_wordproc::kClsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie);
    MSG msg;
    while (!g_quit && GetMessageA(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    // Still zero when nothing was registered.
    if (cookie) CoRevokeClassObject(cookie);
    Log("exit");
    OleUninitialize();
    return 0;
  } catch (...) {
    return 3;
  }
}
