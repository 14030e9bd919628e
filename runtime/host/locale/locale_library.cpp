// The locale state machine. LocaleState is the one hand-over between the
// evaluator and the loader thread: 0 no locale; the loader thread's handle
// while the first load runs or after a load that did not succeed; -1 the
// library is loaded and its locale set. The loader signals LocaleDoneEvent
// when it ends; Lt waits for it (bounded) before its first translation.
#include "locale_library.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "eval/datastack.h"
#include "eval/raise.h"
#include "eval/value.h"
#include "memory.h"
#include "stack_room.h"

namespace vorka {

const char* LocaleLibraryFolder = "";

namespace {

constexpr LONG kLocaleSet = -1;
constexpr uint32_t kTextArea = 1024;
constexpr DWORD kLoadWaitMs = 10000;
constexpr Byte kSpace = 0x20;

using SetGlobalLocaleFn = int32_t(__stdcall*)(const char*, const char*, const char*, const char*);
using GettextFn = uint32_t(__stdcall*)(char*);
using GettextCtxFn = uint32_t(__stdcall*)(const char*, char*);

volatile LONG LocaleState = 0;
struct {
  uint8_t* bytes;
  uint32_t length;
} LocaleArguments = {nullptr, 0};
HANDLE LocaleDoneEvent = nullptr;
// The loader thread while LocaleState names it (closed once it moved on).
HANDLE g_loader = nullptr;
HMODULE g_library = nullptr;
SetGlobalLocaleFn g_set_locale = nullptr;
GettextFn g_gettext = nullptr;
GettextCtxFn g_gettext_ctx = nullptr;
// The three texts of the load to come. Written only while no loader runs.
char g_texts[kTextArea];
const char* g_text[3];

template <class T>
T Entry(const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(g_library, name)));
}

bool LoaderRunning() { return g_loader && WaitForSingleObject(g_loader, 0) == WAIT_TIMEOUT; }

void CloseEndedLoader() {
  if (!g_loader || LoaderRunning()) return;
  if (LocaleState == static_cast<LONG>(reinterpret_cast<intptr_t>(g_loader))) return;  // the state still names it
  CloseHandle(g_loader);
  g_loader = nullptr;
}

// Runs on the loader thread or the evaluator thread, never on both at once.
// Failures are silent: the state stays as it was.
void LoadLocale() {
  if (!g_library) {
    char path[MAX_PATH + 16];
    int n = snprintf(path, sizeof path, "%s\\Kxlocale.dll", LocaleLibraryFolder);
    if (n <= 0 || n >= static_cast<int>(sizeof path)) return;
    g_library = LoadLibraryA(path);
    if (!g_library) return;
  }
  if (!g_set_locale) g_set_locale = Entry<SetGlobalLocaleFn>("Kxlocale_SetGlobalLocale");
  if (!g_set_locale) return;
  if (g_set_locale(g_text[0], g_text[1], g_text[2], "CP1252") >= 0) InterlockedExchange(&LocaleState, kLocaleSet);
}

DWORD WINAPI LocaleLoaderThread(void*) {
  LoadLocale();
  SetEvent(LocaleDoneEvent);
  return 0;
}

// Waits for the loader to end or to signal, at most kLoadWaitMs. A loader
// that has ended signals nothing more, so its handle ends the wait too.
void WaitForLoader() {
  HANDLE handles[2] = {LocaleDoneEvent, g_loader};
  DWORD count = g_loader ? 2 : 1;
  if (handles[0]) WaitForMultipleObjects(count, handles, FALSE, kLoadWaitMs);
}

// {text1 | text2 | text3}: exactly two separators before the first byte at
// or below 0x02 after the opening. Splits the three texts into g_texts;
// false when the shape is wrong or they do not fit.
bool SplitArguments(const Byte* p, const Byte* end) {
  if (p >= end || *p != kListOpen) return false;
  const Byte* q = p + 1;
  uint32_t separators = 0;
  while (q < end && *q > kListClose) {
    if (*q == kListSeparator) ++separators;
    ++q;
  }
  if (separators != 2 || q >= end) return false;
  if (static_cast<uint32_t>(q - p) > kTextArea) return false;  // the three texts and their zeros
  char* out = g_texts;
  const Byte* r = p + 1;
  for (int k = 0; k < 3; ++k) {
    g_text[k] = out;
    while (r < q && *r > kListSeparator) *out++ = static_cast<char>(*r++);
    *out++ = 0;
    ++r;  // the separator
  }
  return true;
}

void AnswerBytes(const uint8_t* bytes, uint32_t n) {
  ReserveDataStackBytes(DataStackTop, n);
  if (n) std::memcpy(DataStackTop, bytes, n);
  WorkingValue = {DataStackTop, DataStackTop + n};
}

void StartLoader() {
  if (!LocaleDoneEvent) {
    LocaleDoneEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!LocaleDoneEvent) RaiseError(80);
  }
  // A signal left by an earlier load must not end the wait for this one.
  ResetEvent(LocaleDoneEvent);
  CloseEndedLoader();
  if (g_loader) {  // ended, and the state still names it: it is replaced now
    CloseHandle(g_loader);
    g_loader = nullptr;
  }
  // Suspended until the state names it, so that its own -1 cannot be
  // overwritten by its handle.
  HANDLE h = CreateThread(nullptr, 0, LocaleLoaderThread, nullptr, CREATE_SUSPENDED, nullptr);
  if (!h) RaiseError(110);
  g_loader = h;
  InterlockedExchange(&LocaleState, static_cast<LONG>(reinterpret_cast<intptr_t>(h)));
  ResumeThread(h);
}

}  // namespace

void FunIl(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.length() == 1 && *v.start == kNilByte) {
    if (LocaleState != 0 && LocaleArguments.bytes) AnswerBytes(LocaleArguments.bytes, LocaleArguments.length);
    else WorkingValue = {DataStackTop, DataStackTop};
    return;
  }
  // The shape first, before anything changes.
  const Byte* p = v.start;
  const Byte* q = p < v.end && *p == kListOpen ? p + 1 : v.end;
  uint32_t separators = 0;
  while (q < v.end && *q > kListClose) separators += *q++ == kListSeparator;
  if (p >= v.end || *p != kListOpen || separators != 2 || q >= v.end) RaiseError(80);
  // A load still running reads the texts: it ends (or gives up) first.
  if (LoaderRunning() && WaitForSingleObject(g_loader, kLoadWaitMs) == WAIT_TIMEOUT) RaiseError(80);
  if (!SplitArguments(v.start, v.end)) RaiseError(80);
  auto* copy = static_cast<uint8_t*>(AllocLocal(v.length(), nullptr));
  if (!copy) RaiseError(80);
  std::memcpy(copy, v.start, v.length());
  if (LocaleArguments.bytes) FreeLocal(LocaleArguments.bytes);
  LocaleArguments.bytes = copy;
  LocaleArguments.length = v.length();
  if (LocaleState == kLocaleSet) {
    InterlockedExchange(&LocaleState, 0);
    CloseEndedLoader();
    LoadLocale();
    if (LocaleState != kLocaleSet) RaiseError(80);
  } else {
    StartLoader();
  }
  WorkingValue = v;
}

void FunLt(uint32_t) {
  LONG state = LocaleState;
  if (state == 0) {
    WorkingValue = {DataStackTop, DataStackTop};
    return;
  }
  if (state != kLocaleSet) {
    WaitForLoader();
    if (LocaleState != kLocaleSet) RaiseError(80);
  }
  CloseEndedLoader();
  // The library writes its translation over the text and may run past its
  // end: the text goes to the top of the stack, where the room behind it is ours.
  ValueRange v = MoveValue(DataStackTop);
  if (v.empty()) return;
  Byte* text;
  Byte* bodyEnd;
  Byte* answer;
  Byte* context = nullptr;
  if (*v.start != kListOpen) {
    bodyEnd = v.end;
    text = v.start;
    answer = v.start;  // the leading spaces stay in front
  } else {
    context = v.start + 1;
    Byte* q = context;
    while (q < v.end && *q > kListSeparator) ++q;
    if (q >= v.end || *q != kListSeparator) RaiseError(4);
    *q = 0;
    text = q + 1;
    bodyEnd = v.end;
    if (bodyEnd > text && bodyEnd[-1] == kListClose) --bodyEnd;
    answer = nullptr;  // leading spaces dropped
  }
  Byte* textEnd = bodyEnd;
  while (textEnd > text && textEnd[-1] == kSpace) --textEnd;
  while (text < textEnd && *text == kSpace) ++text;
  if (!answer) answer = text;
  uint32_t trailing = static_cast<uint32_t>(bodyEnd - textEnd);
  uint32_t n = static_cast<uint32_t>(textEnd - text);
  if (n) {  // spaces alone have nothing to translate
    if (context && !g_gettext_ctx) g_gettext_ctx = Entry<GettextCtxFn>("Kxlocale_GettextCtx");
    if (!context && !g_gettext) g_gettext = Entry<GettextFn>("Kxlocale_Gettext");
    if (context ? !g_gettext_ctx : !g_gettext) RaiseError(76);
    CommitRoomBehind(text, n + 1);
    *textEnd = 0;
    n = context ? g_gettext_ctx(reinterpret_cast<char*>(context), reinterpret_cast<char*>(text))
                : g_gettext(reinterpret_cast<char*>(text));
  }
  CheckInPlaceAnswer(text, static_cast<uint64_t>(n) + trailing, 80);
  Byte* spaces = text + n;
  ReserveDataStackBytes(spaces, trailing);
  std::memset(spaces, kSpace, trailing);
  WorkingValue = {answer, spaces + trailing};
}

void LocaleDllFree() {
  bool busy = LoaderRunning();
  InterlockedExchange(&LocaleState, 0);
  // A loader still inside the library keeps it: its code must not go away
  // under the thread.
  if (busy) return;
  if (g_loader) {
    CloseHandle(g_loader);
    g_loader = nullptr;
  }
  if (g_library) FreeLibrary(g_library);
  g_library = nullptr;
  g_set_locale = nullptr;
  g_gettext = nullptr;
  g_gettext_ctx = nullptr;
}

uint32_t LocaleArgumentsAnswer(uint8_t* out, uint32_t capacity) {
  if (LocaleState == 0 || !LocaleArguments.bytes || LocaleArguments.length > capacity) return 0;
  std::memcpy(out, LocaleArguments.bytes, LocaleArguments.length);
  return LocaleArguments.length;
}

}  // namespace vorka
