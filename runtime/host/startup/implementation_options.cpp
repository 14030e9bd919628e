// Built-in Im: the runtime's implementation options, {XY|argument} or {XY}.
// Each option belongs to the part of the runtime that reads it; Im only
// dispatches. Numbers are the leading decimal digits of the argument.
#include <windows.h>

#include <cstring>

#include "clock.h"
#include "dispatch/compile.h"
#include "dispatch/dispatch.h"
#include "eval/datastack.h"
#include "eval/raise.h"
#include "eval/value.h"
#include "event_queue.h"
#include "files.h"
#include "implementation_options.h"
#include "paths.h"
#include "plugins/plugins.h"
#include "sets/codeset_io.h"
#include "startup.h"
#include "system.h"

namespace vorka {

namespace {

struct Option {
  ValueRange code;
  ValueRange argument;
  uint32_t count;  // elements: 1 {XY}, 2 {XY|argument}, 3 and more
  ValueRange third;
};

// {XY} or {XY|argument...}; false when the value is not such a list.
bool SplitOption(ValueRange v, Option* o) {
  if (v.length() < 2 || v.start[0] != kListOpen || v.end[-1] != kListClose) return false;
  *o = {};
  Byte* p = v.start + 1;
  Byte* end = v.end - 1;
  ValueRange* slots[3] = {&o->code, &o->argument, &o->third};
  Byte* itemStart = p;
  uint32_t depth = 0;
  for (;; ++p) {
    if (p == end || (depth == 0 && *p == kListSeparator)) {
      if (o->count < 3) *slots[o->count] = {itemStart, p};
      ++o->count;
      if (p == end) break;
      itemStart = p + 1;
      continue;
    }
    if (*p == kListOpen) ++depth;
    else if (*p == kListClose) {
      if (depth == 0) return false;
      --depth;
    }
  }
  if (o->count >= 3) {
    // The third element runs to the end: {HI|a|b} needs to know what follows b.
    o->third = {o->third.start, end};
  }
  return depth == 0;
}

bool Is(ValueRange code, const char* name) {
  return code.length() == 2 && code.start[0] == name[0] && code.start[1] == name[1];
}

// The leading digits; false when there are none.
bool LeadingNumber(ValueRange v, uint64_t* n) {
  const Byte* p = v.start;
  uint64_t x = 0;
  while (p < v.end && *p >= '0' && *p <= '9') {
    x = x * 10 + (*p - '0');
    if (x > 0xFFFFFFFFull) x = 0xFFFFFFFFull;
    ++p;
  }
  *n = x;
  return p > v.start;
}

Byte Letter(const Option& o) { return o.count >= 2 && o.argument.length() >= 1 ? o.argument.start[0] : 0; }

void AnswerEmpty() { WorkingValue = {DataStackTop, DataStackTop}; }

// ---- File-system redirection of a 32-bit process on a 64-bit system ----

void* g_redirection = nullptr;
bool g_redirectionOff = false;

void ToggleWow64Redirection(bool off) {
  using Disable = BOOL(WINAPI*)(PVOID*);
  using Revert = BOOL(WINAPI*)(PVOID);
  HMODULE k = GetModuleHandleA("kernel32.dll");
  if (!k) return;
  if (off && !g_redirectionOff) {
    auto f = reinterpret_cast<Disable>(reinterpret_cast<void*>(GetProcAddress(k, "Wow64DisableWow64FsRedirection")));
    if (f && f(&g_redirection)) g_redirectionOff = true;
  } else if (!off && g_redirectionOff) {
    auto f = reinterpret_cast<Revert>(reinterpret_cast<void*>(GetProcAddress(k, "Wow64RevertWow64FsRedirection")));
    if (f && f(g_redirection)) g_redirectionOff = false;
  }
}

// {HI}: 0, {HI|}: -1, {HI|a|b}: (a mod 65536) * 65536 + (b mod 65536) for
// decimal a (not 0) and b with nothing after b; -1 for any other shape.
int64_t SlashHookFrom(const Option& o) {
  if (o.count == 1) return 0;
  if (o.count != 3) return -1;
  uint64_t a = 0, b = 0;
  for (const Byte* p = o.argument.start; p < o.argument.end; ++p)
    if (*p < '0' || *p > '9') return -1;
  for (const Byte* p = o.third.start; p < o.third.end; ++p)
    if (*p < '0' || *p > '9') return -1;  // also a fourth element
  if (!LeadingNumber(o.argument, &a) || !LeadingNumber(o.third, &b) || a == 0) return -1;
  return static_cast<int64_t>((a % 65536) * 65536 + (b % 65536));
}

void BuiltinIm(uint32_t) {
  Option o;
  if (!SplitOption(WorkingValue, &o)) RaiseError(4);
  ValueRange c = o.code;
  Byte letter = Letter(o);
  uint64_t n = 0;
  bool number = o.count >= 2 && LeadingNumber(o.argument, &n);
  if (Is(c, "BT")) {
    if (letter == 'F') SetIoTimingEnabled(true);
    else if (letter == 'f') SetIoTimingEnabled(false);
    else AnswerEmpty();
  } else if (Is(c, "CM")) {
    if (o.count >= 2)
      for (const Byte* p = o.argument.start; p < o.argument.end; ++p) {
        if (*p == 'C') CompileOptions |= kCompileKeepKind;
        else if (*p == 'c') CompileOptions &= ~kCompileKeepKind;
        else if (*p == 'F') CompileOptions |= kCompileTextForms;
        else if (*p == 'f') CompileOptions &= ~kCompileTextForms;
      }
  } else if (Is(c, "CY")) {
    SetTextHashMask(true, number ? static_cast<uint32_t>(n) : 0);
  } else if (Is(c, "YD")) {
    if (letter == 'W') ToggleWow64Redirection(true);
    else if (letter == 'w') ToggleWow64Redirection(false);
    else if (letter == 'Q') {
      if (!g_redirectionOff) AnswerEmpty();
    } else {
      AnswerEmpty();
    }
  } else if (Is(c, "Zk")) {
    // The listset traces are kept by the listset stacks.
    if (letter != 'U' && letter != 'L' && letter != 'u' && letter != 'l') RaiseError(4);
    if (ListsetTraceControlHook) ListsetTraceControlHook(letter);
  } else if (Is(c, "HI")) {
    SlashHookWord = static_cast<uint32_t>(SlashHookFrom(o));
  } else if (Is(c, "EK")) {
    if (o.count == 1 || o.argument.empty()) IdleEndsOption = 0;
    else if (number && n == 1) IdleEndsOption = 1;
    else AnswerEmpty();
  } else if (Is(c, "EO")) {
    RaiseError(4);
  } else if (Is(c, "Gc") || Is(c, "Gu")) {
    if (!number || n > 2) RaiseError(4);
    (c.start[1] == 'c' ? LineOptionGc : LineOptionGu) = static_cast<uint8_t>(n);
  } else if (Is(c, "HM")) {
    if (!number || n > 3) RaiseError(4);
    CodesetDigestOptions = static_cast<uint32_t>(n);
  } else if (Is(c, "SO")) {
    // {SO|png|x}: the image exchange entries of the plug-in in slot x.
    bool png = o.count == 3 && o.argument.length() == 3 && std::memcmp(o.argument.start, "png", 3) == 0;
    bool letter = o.third.length() == 1 && o.third.start[0] >= 'a' && o.third.start[0] <= 'z';
    if (!png || !letter || !LookUpImageExchangeEntries(static_cast<uint32_t>(o.third.start[0] - 'a'))) AnswerEmpty();
  } else {
    // RK, Wh, Wn, Wb, Wf, Wa, Wm and any other: no effect here.
    AnswerEmpty();
  }
}

}  // namespace

void (*ListsetTraceControlHook)(uint8_t letter) = nullptr;

void InstallImplementationOptions() {
  g_redirectionOff = false;
  RegisterBuiltin('I', 'm', BuiltinIm);
}

}  // namespace vorka
