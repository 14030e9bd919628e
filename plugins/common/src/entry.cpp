// Entry points of the common plug-in, verb dispatch, and the verbs that need
// no family of their own: Version, GetLastError and the JSON verbs, which run
// through the encoder library found beside this DLL.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "common.h"
#include "kxencode.h"
#include "vorka/plugin_abi.h"

namespace common {

// The one State of the process, built at the first call. Its address also serves OwnFolder as a
// mark that lies inside this DLL.
State& TheState() {
  static State s;
  return s;
}

// ---- arguments and results -------------------------------------------------------------------

std::string Arg::text() const {
  const void* nul = p ? memchr(p, 0, n) : nullptr;
  return std::string((const char*)p, nul ? (size_t)((const uint8_t*)nul - p) : n);
}

// Stops at the first byte that is no digit: "12x" gives 12, and "x" or an empty argument gives 0.
// Values past 32 bits wrap, so "4294967297" gives 1.
uint32_t Arg::decimal() const {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n && p[i] >= '0' && p[i] <= '9'; ++i) v = v * 10 + (uint32_t)(p[i] - '0');
  return v;
}

bool Arg::strictDecimal(uint64_t max, uint64_t* value) const {
  uint64_t v = 0;
  for (uint32_t i = 0; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
    v = v * 10 + (uint64_t)(p[i] - '0');
    // Tested after each digit, so a long run of digits ends early: with max 255, "256" passes at 2
    // and 25 and is refused at 256. On refusal *value is left unwritten.
    if (v > max) return false;
  }
  *value = v;
  return true;
}

// An index past the arguments given answers a shared empty Arg with present false, so handlers can
// ask for any position without checking argCount first.
const Arg& Call::arg(size_t i) const {
  static const Arg absent;
  return i < argCount ? args[i] : absent;
}

// A highWaterMark of 0 means no limit; a buffer at or past the mark has no room. A buffer at
// 0x1000 with the mark at 0x1400 has 1024 bytes.
size_t Call::capacity() const {
  uint32_t hwm = TheState().highWaterMark;
  if (hwm == 0) return (size_t)-1;  // no data-area end was handed over
  uintptr_t b = (uintptr_t)buffer;
  return hwm > b ? (size_t)(hwm - b) : 0;
}

// An empty result and one that does not fit both answer 0 and leave the buffer untouched. No NUL
// is added; the returned length alone marks the end. memmove allows the source to lie inside the
// buffer.
uint32_t Call::Answer(const void* bytes, size_t n) {
  if (n == 0 || n > capacity() || n > 0xFFFFFFFFu) return 0;
  memmove(buffer, bytes, n);
  return (uint32_t)n;
}

std::string Decimal(uint64_t v) {
  // Room for the 20 digits of the largest 64-bit value and its NUL.
  char t[24];
  snprintf(t, sizeof t, "%llu", (unsigned long long)v);
  return t;
}

std::string SignedDecimal(int64_t v) {
  char t[24];
  snprintf(t, sizeof t, "%lld", (long long)v);
  return t;
}

// ---- the encoder library -----------------------------------------------------------------------

namespace {

struct EncoderLibrary {
  HMODULE module = nullptr;
  decltype(&KxEncode_Encode) encode = nullptr;
  decltype(&KxEncode_Decode) decode = nullptr;
  decltype(&KxEncode_Free) free = nullptr;
  decltype(&KxEncode_JXEncode) jxEncode = nullptr;
  decltype(&KxEncode_JXDecode) jxDecode = nullptr;
  decltype(&KxEncode_JXGetlastError) jxError = nullptr;
};
// A non-null module means that all the entry points are bound: Encoder assigns the whole struct in
// one step, after everything has been found.
EncoderLibrary gEncoder;

// Called by the encoder library. Texts gather in encoderLog, parted by a space, until
// EncoderErrorText appends them to its message or the next coding call clears them.
void __stdcall CollectEncoderLog(int, const char*, const char*, int, const KxEncode_Time*,
                                 const char* text) {
  // Growing the string can throw, and an exception must not run through the library's frames.
  try {
    if (!text) return;
    std::string& log = TheState().encoderLog;
    if (!log.empty()) log.push_back(' ');
    log += text;
  } catch (...) {
  }
}

template <typename F>
bool Bind(HMODULE m, const char* name, F* out) {
  *out = (F)(void*)GetProcAddress(m, name);
  return *out != nullptr;
}

// Loaded by full path from this plug-in's folder, never through the search
// path, on the first use of a verb that needs it.
EncoderLibrary* Encoder() {
  // Only success is remembered. After a failed load or a missing entry point the next call tries
  // again from the start.
  if (gEncoder.module) return &gEncoder;
  State& s = TheState();
  if (s.encoderPath.empty()) return nullptr;
  // With a full path this flag makes Windows look for the library's own dependencies in the
  // library's folder first, instead of the program's.
  HMODULE m = LoadLibraryExA(s.encoderPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!m) return nullptr;
  EncoderLibrary e;
  e.module = m;
  decltype(&KxEncode_SetLogLevel) setLevel = nullptr;
  decltype(&KxEncode_SetLoggingCallback) setCallback = nullptr;
  // Bound into the local e, so a library that lacks one of these names is let go without leaving
  // half a set of pointers in gEncoder.
  bool ok = Bind(m, "KxEncode_SetLogLevel", &setLevel) &&
            Bind(m, "KxEncode_SetLoggingCallback", &setCallback) &&
            Bind(m, "KxEncode_Encode", &e.encode) && Bind(m, "KxEncode_Decode", &e.decode) &&
            Bind(m, "KxEncode_Free", &e.free) && Bind(m, "KxEncode_JXEncode", &e.jxEncode) &&
            Bind(m, "KxEncode_JXDecode", &e.jxDecode) &&
            Bind(m, "KxEncode_JXGetlastError", &e.jxError);
  if (!ok) {
    FreeLibrary(m);
    return nullptr;
  }
  setLevel(0);
  setCallback(CollectEncoderLog);
  // The list interface writes over the buffer: hand it the same data-area end
  // this plug-in keeps, so that its results are bounded too.
  typedef uint32_t(__stdcall * InitFn)(void*, uint32_t);
  // Skipped when no end is known. A library without this ordinal is still used.
  if (s.highWaterMark)
    if (InitFn init = (InitFn)(void*)GetProcAddress(m, MAKEINTRESOURCEA(VORKA_DLL_ORD_INITIALIZE))) {
      VorkaDllEnvBlock block = {};
      block.highWaterMark = s.highWaterMark;
      init(&block, sizeof block);
    }
  gEncoder = e;
  return &gEncoder;
}

// Takes the value from the raw command instead of the parsed arguments, so that a nested list
// reaches the library whole. The fixed offset holds because JsonEncode and JsonDecode both have
// ten letters; a verb with a name of another length cannot share this function.
uint32_t JsonCoder(Call& c, bool encode) {
  const uint32_t offset = 13;  // 0x01, the ten-letter verb, 0x03, 0x01
  EncoderLibrary* e = Encoder();
  if (!e) return 0;
  // Cleared before the call, so that a following JsonError reports the texts of this call and not
  // older ones.
  TheState().encoderLog.clear();
  if (c.length < 15) return 0;
  KxEncode_Encoding chain[1] = {KxEncode_Json};
  uint8_t* result = nullptr;
  // 13 bytes stand before the value and two closing bytes after it: a command of 20 bytes carries
  // 20 - 13 - 2 = 5 bytes of value.
  uint32_t n = (encode ? e->encode : e->decode)(chain, 1, c.buffer + offset, c.length - offset - 2, &result);
  uint32_t answer = 0;
  // The library allocated the result, so its own free must release it, after Answer has copied the
  // bytes and even when the length is 0.
  if (result) {
    if (n) answer = c.Answer(result, n);
    e->free(result);
  }
  return answer;
}

uint32_t VerbJsonEncode(Call& c) { return JsonCoder(c, true); }
uint32_t VerbJsonDecode(Call& c) { return JsonCoder(c, false); }
uint32_t VerbJsonError(Call& c) { return EncoderErrorText(c); }

uint32_t VerbVersion(Call& c) { return c.Answer("1.0.0.21", 8); }

// Reading clears both codes, so a second call answers 0 until a new failure is recorded. The
// result is a list of the own code, the Windows code and the system's text for the latter.
uint32_t VerbGetLastError(Call& c) {
  State& s = TheState();
  uint32_t own = s.lastOwnCode, code = s.lastWin32Code;
  s.lastOwnCode = s.lastWin32Code = 0;
  if (!own || !code) return 0;
  char* text = nullptr;
  // The system allocates the text, hence the LocalFree below. Inserts are ignored because no
  // arguments are passed for placeholders such as %1. A code without a text leaves the message
  // empty.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, LANG_USER_DEFAULT, (LPSTR)&text, 0, nullptr);
  std::string message = text && n ? std::string(text, n) : std::string();
  if (text) LocalFree(text);
  return c.Answer(ListOut().add(Decimal(own)).add(Decimal(code)).add(message).done());
}

}  // namespace

// The library codes the list in place in the buffer; its result is returned without passing
// through Answer, so the bound is the mark handed over in Encoder.
uint32_t EncoderListCall(bool encode, uint8_t* buffer, uint32_t length) {
  EncoderLibrary* e = Encoder();
  if (!e) return 0;
  TheState().encoderLog.clear();
  return (encode ? e->jxEncode : e->jxDecode)(buffer, length);
}

// The library first writes its error list over the buffer; the message is then copied out, joined
// with the collected log and written back over that list.
uint32_t EncoderErrorText(Call& c) {
  EncoderLibrary* e = Encoder();
  if (!e) return 0;
  State& s = TheState();
  uint32_t n = e->jxError(c.buffer, c.length);
  // A list with both a code and a message takes at least five bytes. The length is also held
  // against the room before it is used to read the buffer.
  if (n <= 3 || (size_t)n > c.capacity()) {
    s.encoderLog.clear();
    return 0;
  }
  // {code|message}: the message runs from the first separator to the close.
  const uint8_t* b = c.buffer;
  // For 0x01 "12" 0x03 "bad" 0x02, n is 8, sep stops at 3 and end is 7, which leaves the three
  // bytes of "bad". Without a separator sep reaches n and the message is empty.
  uint32_t sep = 1;
  while (sep < n && b[sep] != 0x03) ++sep;
  uint32_t end = n > 0 && b[n - 1] == 0x02 ? n - 1 : n;
  std::string message = sep < end ? std::string((const char*)b + sep + 1, end - sep - 1) : std::string();
  // One closing line break is dropped, so that the log text can follow on the same line.
  if (message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0)
    message.resize(message.size() - 2);
  else if (!message.empty() && message.back() == '\n')
    message.pop_back();
  if (!s.encoderLog.empty()) message += " " + s.encoderLog;
  s.encoderLog.clear();
  return c.Answer(message);
}

void UnbindEncoder() {
  if (gEncoder.module) {
    // The callback lives in this DLL, which may be unloaded before the library.
    typedef KxEncode_LoggingCallback(__stdcall * SetCb)(KxEncode_LoggingCallback);
    if (SetCb set = (SetCb)(void*)GetProcAddress(gEncoder.module, "KxEncode_SetLoggingCallback")) set(nullptr);
    // The library stays loaded: it keeps per-thread state that is torn down
    // when each thread that used it ends, and the evaluator thread ends after
    // this clean-up. Unloading it here made the runtime hang at its exit.
  }
  // Forgetting the pointers makes the next use go through Encoder's full binding, which also sets
  // the log callback again.
  gEncoder = EncoderLibrary();
}

void RegisterCoreVerbs(NameTable<VerbHandler>& t) {
  t.Put("Version", VerbVersion);
  t.Put("GetLastError", VerbGetLastError);
  t.Put("JsonEncode", VerbJsonEncode);
  t.Put("JsonDecode", VerbJsonDecode);
  t.Put("JsonError", VerbJsonError);
}

namespace {

std::string OwnFolder() {
  HMODULE self = nullptr;
  // Finds the module that contains TheState, which is this DLL and not the program. The reference
  // count is unchanged, so nothing has to be released.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          (LPCSTR)(void*)&TheState, &self))
    return std::string();
  std::vector<char> path(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameA(self, path.data(), (DWORD)path.size());
    if (n == 0) return std::string();
    // A length equal to the buffer's size means the path was cut, so the buffer doubles (260, 520,
    // 1040) and the call is repeated. The folder is returned with its closing slash.
    if (n < path.size()) {
      std::string p(path.data(), n);
      size_t slash = p.find_last_of("\\/");
      return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    }
    path.resize(path.size() * 2);
  }
}

// Splits the command into verb and arguments without copying the arguments: each Arg points into
// the buffer. A handler must therefore finish reading them before Answer writes over it.
uint32_t Dispatch(uint8_t* buffer, uint32_t length) {
  State& s = TheState();
  if (!s.initialized || !s.verbs || !buffer || length == 0) return 0;
  ListReader command;
  command.Begin(buffer, length);
  // Verb names are short: read into a fixed buffer (a longer name names no verb).
  ListReader name;
  // At most 31 bytes, which leaves room for the NUL that Find's key needs.
  if (command.Element(&name) != kReadOk || name.length >= 32) return 0;
  char verb[32];
  memcpy(verb, name.data, name.length);
  verb[name.length] = 0;
  VerbHandler* handler = s.verbs->Find(verb);
  if (!handler) return 0;
  Call call;
  call.buffer = buffer;
  call.length = length;
  ListReader element1;
  // A command without a readable element 1 still reaches its handler, with no arguments and
  // element1.present false.
  if (command.Next() == kReadOk && command.Element(&element1) == kReadOk) {
    call.element1.p = element1.data;
    call.element1.n = element1.length;
    call.element1.present = true;
    call.element1.list = element1.isList;
    // A plain element 1 is itself the single argument, even when it is empty.
    if (!element1.isList) {
      Arg a;
      a.p = element1.data;
      a.n = element1.length;
      a.present = true;
      call.AddArg(a);
    } else {
      for (;;) {
        ListReader e;
        if (element1.Element(&e) != kReadOk) break;
        Arg a;
        a.p = e.data;
        a.n = e.length;
        a.present = true;
        a.list = e.isList;
        call.AddArg(a);
        // Ends at the close of the list or at the first element that cannot be read; arguments
        // read up to there are kept.
        if (element1.Next() != kReadOk) break;
      }
    }
  }
  return (*handler)(call);
}

}  // namespace
}  // namespace common

using namespace common;

extern "C" {

// Exceptions end here, since the caller is across a C interface; a failed verb answers 0 like an
// unknown one.
uint32_t __stdcall CommonDispatchFunc(uint8_t* buffer, uint32_t length) {
  try {
    return Dispatch(buffer, length);
  } catch (...) {
    return 0;
  }
}

// Needs no verb table. The escaped text is a separate string, so writing it over the source is no
// problem. Unlike the HtmlEncode verb it does not stop at a NUL.
uint32_t __stdcall CommonEncode(uint8_t* buffer, uint32_t length) {
  try {
    if (!buffer || length == 0) return 0;
    ListReader v;
    v.Begin(buffer, length);
    ListReader first;
    if (v.Element(&first) != kReadOk) return 0;
    if (first.isList) return 0;
    Call c;
    c.buffer = buffer;
    c.length = length;
    return c.Answer(HtmlEscapeText(first.data, first.length));
  } catch (...) {
    return 0;
  }
}

// Can be called again: old state is reset and the old verb table deleted first. Answers the given
// size on success and 0 on failure.
uint32_t __stdcall CommonInitializeDll(void* block, uint32_t size) {
  try {
    State& s = TheState();
    s.encoderLog.clear();
    s.lastOwnCode = s.lastWin32Code = 0;
    s.mainWindow = 0;
    s.highWaterMark = 0;
    if (block && VORKA_ENV_HAS_WORD(size, VORKA_ENV_MAIN_WINDOW))
      s.mainWindow = ((const VorkaDllEnvBlock*)block)->mainWindow;
    // The data area's end bounds every result this plug-in writes.
    if (block && VORKA_ENV_HAS_WORD(size, VORKA_ENV_HIGH_WATER_MARK))
      s.highWaterMark = ((const VorkaDllEnvBlock*)block)->highWaterMark;
    s.encoderPath = OwnFolder();
    if (!s.encoderPath.empty()) s.encoderPath += "kxencode.dll";
    delete s.verbs;
    s.verbs = nullptr;
    // Set before the tables exist; Dispatch also requires verbs, and an exception below takes the
    // flag back.
    s.initialized = true;
    CreateJobTables();
    CreateForeignTable();
    s.verbs = new NameTable<VerbHandler>(64);
    RegisterCoreVerbs(*s.verbs);
    RegisterStoreVerbs(*s.verbs);
    RegisterPatternVerbs(*s.verbs);
    RegisterJobVerbs(*s.verbs);
    RegisterPrinterVerbs(*s.verbs);
    RegisterForeignVerbs(*s.verbs);
    RegisterEscapeVerbs(*s.verbs);
    return size;
  } catch (...) {
    TheState().initialized = false;
    return 0;
  }
}

// The flag keeps a second call from releasing the tables twice.
uint32_t __stdcall CommonFinalizeDll(void* buffer, uint32_t second) {
  try {
    State& s = TheState();
    if (s.initialized) {
      ReleaseJobs();
      ReleaseForeignTable();
      delete s.verbs;
      s.verbs = nullptr;
      s.initialized = false;
    }
    UnbindEncoder();
    ReleaseMutexes();
  } catch (...) {
  }
  return second;
}

uint32_t __stdcall CommonDispatchDll(void*, uint32_t) { return 0; }

uint32_t __stdcall CommonKxEDecode(uint8_t* buffer, uint32_t length) {
  try {
    return EncoderListCall(false, buffer, length);
  } catch (...) {
    return 0;
  }
}

uint32_t __stdcall CommonKxEEncode(uint8_t* buffer, uint32_t length) {
  try {
    return EncoderListCall(true, buffer, length);
  } catch (...) {
    return 0;
  }
}

// EncoderErrorText uses just the buffer and its length, so the arguments stay empty.
uint32_t __stdcall CommonKxEError(uint8_t* buffer, uint32_t length) {
  try {
    Call c;
    c.buffer = buffer;
    c.length = length;
    return EncoderErrorText(c);
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
