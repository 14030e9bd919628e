// A plug-in built only for tests: it echoes, reports its thread, calls host
// services, posts events from a thread of its own, misbehaves on request and
// records its clean-up, and runs scripts of set-service calls (S on the
// calling thread, I on threads of its own). What Initialize and the thread
// flags answer depends on the file name it was loaded under ("refuse",
// "hard", "gui"). A "gui" copy also watches the messages its GUI thread takes
// from its queue.
#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorka/plugin_abi.h"

namespace {

VorkaDllEnvBlock g_env = {};
uint32_t g_env_size = 0;
HMODULE g_module = nullptr;
HHOOK g_message_hook = nullptr;
HHOOK g_cbt_hook = nullptr;
volatile LONG g_refuse_armed = 0;
char g_refused_class[64] = {};
char g_refused_file[MAX_PATH] = {};

LRESULT CALLBACK RefuseCreation(int code, WPARAM wp, LPARAM lp) {
  if (code == HCBT_CREATEWND && g_refuse_armed) {
    char cls[64] = {};
    GetClassNameA(reinterpret_cast<HWND>(wp), cls, sizeof cls);
    if (strcmp(cls, g_refused_class) == 0 && InterlockedExchange(&g_refuse_armed, 0)) {
      if (FILE* f = fopen(g_refused_file, "wb")) fclose(f);
      return 1;
    }
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

volatile UINT g_last_message = 0;

// The last message the thread took from its queue (for G).
LRESULT CALLBACK MessageWatch(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION && wp == PM_REMOVE) g_last_message = reinterpret_cast<const MSG*>(lp)->message;
  return CallNextHookEx(g_message_hook, code, wp, lp);
}

bool NameHas(const char* part) {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(g_module, path, MAX_PATH);
  const char* base = strrchr(path, '\\');
  base = base ? base + 1 : path;
  char lower[MAX_PATH] = {};
  for (int i = 0; base[i] && i < MAX_PATH - 1; ++i) lower[i] = static_cast<char>(tolower(base[i]));
  return strstr(lower, part) != nullptr;
}

uint32_t Answer(uint8_t* buffer, const char* text) {
  uint32_t n = static_cast<uint32_t>(strlen(text));
  memmove(buffer, text, n);
  return n;
}

int32_t Host(uint32_t service, int32_t a, int32_t b, int32_t c) {
  if (!VORKA_ENV_HAS_WORD(g_env_size, VORKA_ENV_HOST_SERVICE) || !g_env.hostService) return -99;
  return reinterpret_cast<VorkaDllHostServiceFn>(static_cast<uintptr_t>(g_env.hostService))(service, a, b, c);
}

DWORD WINAPI PostingThread(void* value) {
  return static_cast<DWORD>(Host(VORKA_HS_POST_EVENT, static_cast<int32_t>(reinterpret_cast<uintptr_t>(value)), 0, -1));
}

void Log(const char* text) {
  char path[MAX_PATH] = {};
  if (!GetEnvironmentVariableA("VORKA_TEST_PLUGIN_LOG", path, MAX_PATH)) return;
  FILE* f = fopen(path, "ab");
  if (!f) return;
  fputs(text, f);
  fclose(f);
}

int32_t __stdcall ErrorCallback(uint32_t info, uint32_t willRestart) {
  char t[8];
  snprintf(t, sizeof t, "E%d%d", info ? 1 : 0, willRestart ? 1 : 0);
  Log(t);
  return 0;
}

int32_t __stdcall NotifyHandler(uint32_t mask, const uint32_t* record) {
  char t[8];
  snprintf(t, sizeof t, "N%lu%c", static_cast<unsigned long>(mask), record && record[0] == 12 ? static_cast<char>(record[2]) : '?');
  Log(t);
  return 0;
}

// Kept opaque so that the compiler cannot prove the faults below.
void* volatile g_null = nullptr;
void* NullPointer() { return g_null; }

DWORD WINAPI FaultingThread(void* delay) {
  Sleep(static_cast<DWORD>(reinterpret_cast<uintptr_t>(delay)));
  *static_cast<volatile uint32_t*>(NullPointer()) = 1;
  return 0;
}

__attribute__((noinline)) uint32_t Recurse(uint32_t depth) {
  volatile uint8_t frame[1024];
  frame[0] = static_cast<uint8_t>(depth);
  if (depth == 0xFFFFFFFFu) return frame[0];  // never: the stack ends first
  return Recurse(depth + 1) + frame[0];
}

uint32_t Decimal(const uint8_t* p, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n && p[i] >= '0' && p[i] <= '9'; ++i) v = v * 10 + (p[i] - '0');
  return v;
}


// ---- Set member services (16, 17, 26, 27) driven by a script ----
//
// Tokens separated by blanks; a target T is -1 (the own exchange member) or
// <set>.<member>:
//   e          pass the evaluator's thread id (service 24) from now on
//   aT=text    append a copy of text (17)      aT     empty the member (17, 0)
//   mT,n       append n records k0..k<n-1> (17)
//   rT         rewind (16, -1) and read every element with pairs: count[e1,e2,...]0
//   qT,op      service 16 with op 0, 1 or -1   pT     one read with a pair: 1:text or 0
//   bN         service 26: a buffer of N bytes into the script's pair
//   wtext      write text into that buffer and set the pair's length
//   f          service 26 with size 0          tT     service 27 with the pair
//   nT         service 27 with 0 (record count) xT    service 27 with a forged buffer
// Each token adds its answer to the output, separated by blanks.
struct Script {
  const char* text;
  char out[4096];
  uint32_t used;
};

int32_t Target(const char** p) {
  if (**p == '-') {
    *p += 2;
    return -1;
  }
  long set = strtol(*p, const_cast<char**>(p), 10);
  long member = 0;
  if (**p == '.') member = strtol(*p + 1, const_cast<char**>(p), 10);
  return static_cast<int32_t>(set * 65536 + member);
}

void Emit(Script* s, const char* text, uint32_t n) {
  if (s->used && s->used < sizeof s->out - 1) s->out[s->used++] = ' ';
  if (n > sizeof s->out - 1 - s->used) n = sizeof s->out - 1 - s->used;
  memcpy(s->out + s->used, text, n);
  s->used += n;
}
void EmitNumber(Script* s, long v) {
  char t[16];
  Emit(s, t, static_cast<uint32_t>(snprintf(t, sizeof t, "%ld", v)));
}

int32_t Address(const void* p) { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(p)); }

void RunScript(Script* s) {
  int32_t threadId = static_cast<int32_t>(GetCurrentThreadId());
  uint32_t pair[2] = {0, 0};
  const char* p = s->text;
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    const char* token = p;
    while (*p && *p != ' ') ++p;
    const char* end = p;
    const char* q = token + 1;
    char op = *token;
    if (op == 'e') {
      threadId = Host(VORKA_HS_EVALUATOR_THREAD, 0, 0, 0);
      Emit(s, "e", 1);
    } else if (op == 'a') {
      int32_t t = Target(&q);
      if (q < end && *q == '=') {
        uint32_t record[2] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(q + 1)),
                              static_cast<uint32_t>(end - q - 1)};
        EmitNumber(s, Host(VORKA_HS_MEMBER_APPEND, t, Address(record), threadId));
      } else {
        EmitNumber(s, Host(VORKA_HS_MEMBER_APPEND, t, 0, threadId));
      }
    } else if (op == 'm') {
      int32_t t = Target(&q);
      long n = *q == ',' ? strtol(q + 1, nullptr, 10) : 0;
      long ok = 0;
      for (long i = 0; i < n; ++i) {
        char text[16];
        uint32_t record[2] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text)),
                              static_cast<uint32_t>(snprintf(text, sizeof text, "k%ld", i))};
        if (Host(VORKA_HS_MEMBER_APPEND, t, Address(record), threadId) == 1) ++ok;
      }
      EmitNumber(s, ok);
    } else if (op == 'r') {
      int32_t t = Target(&q);
      char text[2048];
      int n = snprintf(text, sizeof text, "%ld[", static_cast<long>(Host(VORKA_HS_MEMBER_READ, t, -1, 0)));
      uint32_t element[2];
      int32_t r;
      bool first = true;
      while ((r = Host(VORKA_HS_MEMBER_READ, t, Address(element), 0)) == 1) {
        if (!first && n < static_cast<int>(sizeof text) - 1) text[n++] = ',';
        first = false;
        uint32_t len = element[1];
        if (len > sizeof text - 64 - static_cast<uint32_t>(n)) len = sizeof text - 64 - static_cast<uint32_t>(n);
        memcpy(text + n, reinterpret_cast<const void*>(static_cast<uintptr_t>(element[0])), len);
        n += static_cast<int>(len);
      }
      n += snprintf(text + n, sizeof text - static_cast<uint32_t>(n), "]%ld", static_cast<long>(r));
      Emit(s, text, static_cast<uint32_t>(n));
    } else if (op == 'q') {
      int32_t t = Target(&q);
      long v = *q == ',' ? strtol(q + 1, nullptr, 10) : 0;
      EmitNumber(s, Host(VORKA_HS_MEMBER_READ, t, static_cast<int32_t>(v), 0));
    } else if (op == 'p') {
      int32_t t = Target(&q);
      uint32_t element[2] = {7, 7};
      int32_t r = Host(VORKA_HS_MEMBER_READ, t, Address(element), 0);
      char text[512];
      int n = snprintf(text, sizeof text, "%ld", static_cast<long>(r));
      if (r == 1) {
        uint32_t len = element[1] < 400 ? element[1] : 400;
        text[n++] = ':';
        memcpy(text + n, reinterpret_cast<const void*>(static_cast<uintptr_t>(element[0])), len);
        n += static_cast<int>(len);
      } else if (element[0] || element[1]) {
        n += snprintf(text + n, sizeof text - static_cast<uint32_t>(n), "!");
      }
      Emit(s, text, static_cast<uint32_t>(n));
    } else if (op == 'b') {
      EmitNumber(s, Host(VORKA_HS_RECORD_BUFFER, static_cast<int32_t>(strtoul(q, nullptr, 10)), Address(pair), threadId));
    } else if (op == 'w') {
      uint32_t n = static_cast<uint32_t>(end - q);
      bool fits = pair[0] && n <= pair[1];
      if (fits) {
        memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(pair[0])), q, n);
        pair[1] = n;
      }
      Emit(s, fits ? "ok" : "no", 2);
    } else if (op == 'f') {
      EmitNumber(s, Host(VORKA_HS_RECORD_BUFFER, 0, Address(pair), threadId));
    } else if (op == 't') {
      int32_t t = Target(&q);
      EmitNumber(s, Host(VORKA_HS_MEMBER_ATTACH, t, Address(pair), threadId));
    } else if (op == 'n') {
      int32_t t = Target(&q);
      EmitNumber(s, Host(VORKA_HS_MEMBER_ATTACH, t, 0, threadId));
    } else if (op == 'x') {
      int32_t t = Target(&q);
      static uint32_t forged[4] = {0, 'x', 0, 0};
      uint32_t fake[2] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&forged[1])), 1};
      EmitNumber(s, Host(VORKA_HS_MEMBER_ATTACH, t, Address(fake), threadId));
    } else {
      Emit(s, "?", 1);
    }
  }
}

DWORD WINAPI ScriptThread(void* script) {
  RunScript(static_cast<Script*>(script));
  return 0;
}

// ---- Errors met inside a sent message and inside a menu loop (U) ----

constexpr char kTargetClass[] = "VorkaStandinTarget";
constexpr UINT kFailMessage = WM_APP + 1;
HWND g_target = nullptr;
HMENU g_menu = nullptr;

void MeetError(bool fault) {
  if (fault) *static_cast<volatile uint32_t*>(NullPointer()) = 1;
  else Host(VORKA_HS_WEB_SERVICE, 1, 0, 0);
}

LRESULT CALLBACK TargetProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == kFailMessage) {
    MeetError(wp == 1);
    return 1;
  }
  return DefWindowProcA(h, m, wp, lp);
}

bool StartErrorTarget() {
  if (g_target && IsWindow(g_target)) return true;
  WNDCLASSA wc = {};
  wc.lpfnWndProc = TargetProc;
  wc.hInstance = g_module;
  wc.lpszClassName = kTargetClass;
  RegisterClassA(&wc);
  g_target = CreateWindowExA(WS_EX_TOOLWINDOW, kTargetClass, "standin target", WS_POPUP, 0, 0, 40, 40, nullptr,
                             nullptr, g_module, nullptr);
  return g_target != nullptr;
}

void CALLBACK FailInsideMenu(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  MeetError(false);
}

uint32_t TrackMenuThatFails() {
  if (!StartErrorTarget()) return 0xFFFFFFFFu;
  if (!g_menu) {
    g_menu = CreatePopupMenu();
    AppendMenuA(g_menu, MF_STRING, 1, "first");
    AppendMenuA(g_menu, MF_STRING, 2, "second");
  }
  // The menu is on the screen before the timer fires inside its loop.
  SetTimer(nullptr, 0, 500, FailInsideMenu);
  return static_cast<uint32_t>(TrackPopupMenuEx(g_menu, TPM_RETURNCMD | TPM_NONOTIFY, 100, 100, g_target, nullptr));
}

void EndErrorTarget() {
  if (g_menu) DestroyMenu(g_menu);
  g_menu = nullptr;
  if (g_target && IsWindow(g_target)) DestroyWindow(g_target);
  g_target = nullptr;
  UnregisterClassA(kTargetClass, g_module);
}

}  // namespace

extern "C" {

// The dump alert the runtime sends at every dump: kept for LastDumpAlert.
bool g_dump_alerted = false;
void* g_dump_buffer = nullptr;
uint32_t g_dump_flags = 0;
int32_t __stdcall VorkaJX_JXDumpAlert(void* dumpBuffer, uint32_t flags) {
  g_dump_alerted = true;
  g_dump_buffer = dumpBuffer;
  g_dump_flags = flags;
  return 0;
}

// LastDumpAlert: the last dump alert: "never", or "none" (no dumps were possible) or
// "buffer" (the dump work buffer), a comma and the flags.
uint32_t __stdcall StandinLastDumpAlert(uint8_t* buffer, uint32_t) {
  char t[32];
  if (!g_dump_alerted) return Answer(buffer, "never");
  snprintf(t, sizeof t, "%s,%lu", g_dump_buffer == reinterpret_cast<void*>(-1) ? "none" : "buffer",
           static_cast<unsigned long>(g_dump_flags));
  return Answer(buffer, t);
}

// ProgressData (by name): the value as the plug-ins' progress data (host
// service 5), or with "#<n>" n bytes of 'x'; answers the service's answer.
uint32_t __stdcall StandinProgressData(uint8_t* buffer, uint32_t length) {
  static uint8_t filler[8192];
  const uint8_t* data = buffer;
  uint32_t n = length;
  if (length > 1 && buffer[0] == '#') {
    char text[16] = {};
    memcpy(text, buffer + 1, length - 1 < 15 ? length - 1 : 15);
    n = static_cast<uint32_t>(strtoul(text, nullptr, 10));
    if (n > sizeof filler) n = sizeof filler;
    memset(filler, 'x', n);
    data = filler;
  }
  char t[16];
  snprintf(t, sizeof t, "%ld",
           static_cast<long>(Host(VORKA_HS_PROGRESS_DATA, static_cast<int32_t>(reinterpret_cast<uintptr_t>(data)),
                                  static_cast<int32_t>(n), 0)));
  return Answer(buffer, t);
}

// A: the value unchanged.
uint32_t __stdcall StandinEcho(uint8_t*, uint32_t length) { return length; }

// T: the calling thread's id.
uint32_t __stdcall StandinThread(uint8_t* buffer, uint32_t) {
  char t[16];
  snprintf(t, sizeof t, "%lu", static_cast<unsigned long>(GetCurrentThreadId()));
  return Answer(buffer, t);
}

// H: "service,a,b,c" -> the service's answer.
uint32_t __stdcall StandinHost(uint8_t* buffer, uint32_t length) {
  char text[128] = {};
  memcpy(text, buffer, length < 127 ? length : 127);
  long v[4] = {0, 0, 0, 0};
  char* p = text;
  for (int i = 0; i < 4 && *p; ++i) {
    if (*p == 'L' && p[1]) {  // a letter argument: L + the character
      v[i] = static_cast<unsigned char>(p[1]);
      p += 2;
    } else {
      v[i] = strtol(p, &p, 10);
    }
    if (*p == ',') ++p;
  }
  int32_t r = Host(static_cast<uint32_t>(v[0]), v[1], v[2], v[3]);
  char t[16];
  snprintf(t, sizeof t, "%ld", static_cast<long>(r));
  return Answer(buffer, t);
}

// Q: queues the value, then an unbalanced value; answers both answers.
uint32_t __stdcall StandinQueue(uint8_t* buffer, uint32_t length) {
  static const uint8_t kBad[] = {0x01, 'x'};
  int32_t first = Host(VORKA_HS_QUEUE_VALUE, static_cast<int32_t>(reinterpret_cast<uintptr_t>(buffer)),
                       static_cast<int32_t>(length), 0);
  int32_t second = Host(VORKA_HS_QUEUE_VALUE, static_cast<int32_t>(reinterpret_cast<uintptr_t>(kBad)), 2, 0);
  char t[32];
  snprintf(t, sizeof t, "%ld,%ld", static_cast<long>(first), static_cast<long>(second));
  return Answer(buffer, t);
}

// P: a thread of the plug-in posts its event with the value (decimal).
uint32_t __stdcall StandinPost(uint8_t* buffer, uint32_t length) {
  uintptr_t value = Decimal(buffer, length);
  HANDLE h = CreateThread(nullptr, 0, PostingThread, reinterpret_cast<void*>(value), 0, nullptr);
  DWORD code = 0;
  WaitForSingleObject(h, INFINITE);
  GetExitCodeThread(h, &code);
  CloseHandle(h);
  char t[16];
  snprintf(t, sizeof t, "%ld", static_cast<long>(code));
  return Answer(buffer, t);
}

// E: the environment block as received.
uint32_t __stdcall StandinEnv(uint8_t* buffer, uint32_t) {
  const uint32_t* w = reinterpret_cast<const uint32_t*>(&g_env);
  char* out = reinterpret_cast<char*>(buffer);
  int n = snprintf(out, 32, "%lu", static_cast<unsigned long>(g_env_size));
  for (int i = 0; i < VORKA_ENV_WORDS; ++i) n += snprintf(out + n, 16, ",%lu", static_cast<unsigned long>(w[i]));
  return static_cast<uint32_t>(n);
}

// R: registers the error callback and a notification handler for masks 1 and 4.
uint32_t __stdcall StandinRegister(uint8_t* buffer, uint32_t) {
  int32_t e = Host(VORKA_HS_ERROR_CALLBACK, 0, static_cast<int32_t>(reinterpret_cast<uintptr_t>(ErrorCallback)), 0);
  int32_t n = Host(VORKA_HS_NOTIFY_HANDLER, static_cast<int32_t>(reinterpret_cast<uintptr_t>(NotifyHandler)), 5, 0);
  char t[32];
  snprintf(t, sizeof t, "%ld,%ld", static_cast<long>(e), static_cast<long>(n));
  return Answer(buffer, t);
}

// A text-object handler: objects whose text starts with "none" are not
// created; others measure 6 pixels a character by 9 pixels, draw a
// (10,200,30) fill three pixels past their box on every side (the clip
// keeps it inside), and those whose text starts with "win" take the FO
// window when asked.
struct TextObjectLog {
  long created, measured, drawn, placed, released;
  uint32_t lastWindow, lastWidth, lastHeight;
  char texts[16][32];
  // Operation 5: the message codes met, and the offsets of the last button
  // record; "bad" when a block had another size or no DC.
  char mice[128];
  int32_t buttonX, buttonY;
  bool badMouse;
};
TextObjectLog g_objects;

int32_t __stdcall TextObjectHandler(uint32_t op, void* block) {
  uint32_t* b = static_cast<uint32_t*>(block);
  switch (op) {
    case VORKA_TEXT_OBJECT_CREATE: {
      const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(b[1]));
      if (b[2] >= 4 && memcmp(text, "none", 4) == 0) return -1;
      long id = ++g_objects.created;
      if (id < 16) {
        uint32_t n = b[2] < 31 ? b[2] : 31;
        memcpy(g_objects.texts[id], text, n);
        g_objects.texts[id][n] = 0;
      }
      return static_cast<int32_t>(id);
    }
    case VORKA_TEXT_OBJECT_MEASURE: {
      auto* m = static_cast<VorkaTextObjectMeasure*>(block);
      ++g_objects.measured;
      uint32_t n = m->id < 16 ? static_cast<uint32_t>(strlen(g_objects.texts[m->id])) : m->length;
      if (m->id == VORKA_TEXT_OBJECT_NONE) n = m->length;
      m->width = 6 * n;
      m->height = 9;
      return 1;
    }
    case VORKA_TEXT_OBJECT_DRAW: {
      auto* d = static_cast<VorkaTextObjectDraw*>(block);
      ++g_objects.drawn;
      HDC dc = reinterpret_cast<HDC>(static_cast<uintptr_t>(d->dc));
      HBRUSH brush = CreateSolidBrush(RGB(10, 200, 30));
      RECT r = {-3, -3, static_cast<LONG>(d->width) + 3, static_cast<LONG>(d->height) + 3};
      FillRect(dc, &r, brush);
      DeleteObject(brush);
      return 1;
    }
    case VORKA_TEXT_OBJECT_PLACE: {
      auto* p = static_cast<VorkaTextObjectPlace*>(block);
      if (p->id >= 16 || strncmp(g_objects.texts[p->id], "win", 3) != 0) return 0;
      ++g_objects.placed;
      g_objects.lastWindow = p->window;
      g_objects.lastWidth = p->width;
      g_objects.lastHeight = p->height;
      return 1;
    }
    case VORKA_TEXT_OBJECT_MOUSE: {
      auto* m = static_cast<VorkaTextObjectMouse*>(block);
      if (m->size != 44 || !m->dc || !m->window) g_objects.badMouse = true;
      size_t at = strlen(g_objects.mice);
      // Moves are noted once in a row.
      bool repeat = m->message == 0 && at >= 2 && strcmp(g_objects.mice + at - 2, "0.") == 0;
      if (!repeat && at + 4 < sizeof g_objects.mice)
        snprintf(g_objects.mice + at, sizeof g_objects.mice - at, "%lu.", static_cast<unsigned long>(m->message));
      if (m->message) {
        g_objects.buttonX = m->xOffset;
        g_objects.buttonY = m->yOffset;
      }
      m->result = m->message ? 2 : 1;
      m->cursor = 0;
      return 1;
    }
    case VORKA_TEXT_OBJECT_RELEASE:
      ++g_objects.released;
      return 0;
    default:
      return 0;
  }
}

// TextObjects (by name): registers the text-object handler; answers
// service 9's answer.
uint32_t __stdcall StandinTextObjects(uint8_t* buffer, uint32_t) {
  int32_t r = Host(VORKA_HS_TEXT_OBJECT_HANDLER, static_cast<int32_t>(reinterpret_cast<uintptr_t>(TextObjectHandler)), 0, 0);
  char t[16];
  snprintf(t, sizeof t, "%ld", static_cast<long>(r));
  return Answer(buffer, t);
}

// TextObjectLog (by name): "created,measured,drawn,placed,released,<FO>,
// <w>x<h>,<shown>,<x>,<y>,<bw>,<bh>,<mice>,<button x>,<button y>":
// <FO> is 1 when the last placed window is "VorkaJX FO"; then whether it is
// shown, its place in region B's client area and that area's size.
uint32_t __stdcall StandinTextObjectLog(uint8_t* buffer, uint32_t) {
  char cls[16] = {};
  HWND fo = reinterpret_cast<HWND>(static_cast<uintptr_t>(g_objects.lastWindow));
  if (fo) GetClassNameA(fo, cls, sizeof cls);
  HWND body = reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<uint32_t>(Host(VORKA_HS_REGION_WINDOW, 'B', 0, 0))));
  RECT r = {}, client = {};
  if (fo && body) {
    GetWindowRect(fo, &r);
    MapWindowPoints(nullptr, body, reinterpret_cast<POINT*>(&r), 2);
    GetClientRect(body, &client);
  }
  char t[320];
  snprintf(t, sizeof t, "%ld,%ld,%ld,%ld,%ld,%d,%lux%lu,%d,%ld,%ld,%ld,%ld,%s,%ld,%ld", g_objects.created,
           g_objects.measured, g_objects.drawn, g_objects.placed, g_objects.released, strcmp(cls, "VorkaJX FO") == 0,
           static_cast<unsigned long>(g_objects.lastWidth), static_cast<unsigned long>(g_objects.lastHeight),
           fo ? IsWindowVisible(fo) != 0 : 0, r.left, r.top, client.right, client.bottom,
           g_objects.badMouse ? "bad" : g_objects.mice, static_cast<long>(g_objects.buttonX),
           static_cast<long>(g_objects.buttonY));
  return Answer(buffer, t);
}

// K: "M<n>" posts the registered keyboard message (word 14) with wParam n to
// the main window, "C<n>" posts WM_CHAR with n; answers 1 when posted.
uint32_t __stdcall StandinKey(uint8_t* buffer, uint32_t length) {
  if (length < 1) return Answer(buffer, "0");
  UINT message = buffer[0] == 'M' ? g_env.keyboardMessage : buffer[0] == 'C' ? WM_CHAR : 0;
  WPARAM wp = Decimal(buffer + 1, length - 1);
  BOOL ok = message && PostMessageA(reinterpret_cast<HWND>(static_cast<uintptr_t>(g_env.mainWindow)), message, wp, 0);
  return Answer(buffer, ok ? "1" : "0");
}

// G: the last message this thread took from its queue since the last G
// (0 for none), decimal.
uint32_t __stdcall StandinLastMessage(uint8_t* buffer, uint32_t) {
  char t[16];
  snprintf(t, sizeof t, "%u", static_cast<unsigned>(g_last_message));
  g_last_message = 0;
  return Answer(buffer, t);
}

// V: the runtime's version block (service 10) as text.
uint32_t __stdcall StandinVersion(uint8_t* buffer, uint32_t) {
  auto* v = reinterpret_cast<const VorkaRuntimeVersionBlock*>(static_cast<uintptr_t>(
      static_cast<uint32_t>(Host(VORKA_HS_VERSION_BLOCK, 0, 0, 0))));
  if (!v) return Answer(buffer, "none");
  char t[96];
  snprintf(t, sizeof t, "%lu %lu %04lu-%02u-%02u %02u:%02u %lu %lu.%lu.%lu.%lu", static_cast<unsigned long>(v->size),
           static_cast<unsigned long>(v->blockVersion), static_cast<unsigned long>(v->buildYear), v->buildMonth,
           v->buildDay, v->buildHour, v->buildMinute, static_cast<unsigned long>(v->displayMode),
           static_cast<unsigned long>(v->version[0]), static_cast<unsigned long>(v->version[1]),
           static_cast<unsigned long>(v->version[2]), static_cast<unsigned long>(v->version[3]));
  return Answer(buffer, t);
}

// W: a result that fills the buffer up to the bound the runtime gives now
// (service 23; the block's word 7 when the service is not offered).
uint32_t __stdcall StandinFill(uint8_t* buffer, uint32_t) {
  uint32_t bound = Host(VORKA_HS_QUERY, VORKA_HS_HIGH_WATER_MARK, 0, 0) == VORKA_HS_HIGH_WATER_MARK
                       ? static_cast<uint32_t>(Host(VORKA_HS_HIGH_WATER_MARK, 0, 0, 0))
                       : g_env.highWaterMark;
  uint32_t at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer));
  if (bound <= at) return 0;
  memset(buffer, 'w', bound - at);
  return bound - at;
}

// F: a thread of the plug-in writes through a null pointer after the given
// number of milliseconds (decimal); the call itself answers at once.
uint32_t __stdcall StandinFaultOnThread(uint8_t* buffer, uint32_t length) {
  uintptr_t delay = Decimal(buffer, length);
  HANDLE h = CreateThread(nullptr, 0, FaultingThread, reinterpret_cast<void*>(delay), 0, nullptr);
  if (h) CloseHandle(h);
  return 0;
}

// U: an access violation on the calling thread (the GUI thread when the file
// name asks for it). "sent:" instead leaves a hidden window (class
// "VorkaStandinTarget") whose procedure meets an error inside the message
// WM_APP + 1 that another program sends it: a runtime error (host service
// 18 with 1) for wParam 0, an access violation for 1. "menu:" tracks a
// popup menu and meets the runtime error inside the menu's loop.
uint32_t __stdcall StandinFault(uint8_t* buffer, uint32_t length) {
  if (length >= 5 && memcmp(buffer, "sent:", 5) == 0) return StartErrorTarget() ? 0 : 0xFFFFFFFFu;
  if (length >= 5 && memcmp(buffer, "menu:", 5) == 0) return TrackMenuThatFails();
  *static_cast<volatile uint32_t*>(NullPointer()) = 1;
  return 0;
}

// J: calls the routine at the given offset (decimal) from the start of the
// program's image as int(char* buffer, int size), with a buffer that is no
// memory: a fault inside whatever code lies there.
uint32_t __stdcall StandinCallWithBadBuffer(uint8_t* buffer, uint32_t length) {
  using Routine = int (*)(char*, int);
  uintptr_t at = reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr)) + Decimal(buffer, length);
  reinterpret_cast<Routine>(at)(static_cast<char*>(NullPointer()) + 16, 100);
  return 0;
}

// O: recursion without end on the calling thread: a stack overflow.
uint32_t __stdcall StandinOverflow(uint8_t* buffer, uint32_t length) {
  return Recurse(buffer[0] + length);
}

// S: runs a set-service script (see RunScript) on the calling thread.
uint32_t __stdcall StandinSetScript(uint8_t* buffer, uint32_t length) {
  static Script script;
  static char text[1024];
  uint32_t n = length < sizeof text - 1 ? length : sizeof text - 1;
  memcpy(text, buffer, n);
  text[n] = 0;
  script.text = text;
  script.used = 0;
  RunScript(&script);
  memcpy(buffer, script.out, script.used);
  return script.used;
}

// I: "<k>|<script>": the script runs on k threads of the plug-in at once
// (at most 8) while the command waits; answers thread 0's output.
uint32_t __stdcall StandinSetScriptOnThreads(uint8_t* buffer, uint32_t length) {
  static Script scripts[8];
  static char text[1024];
  uint32_t n = length < sizeof text - 1 ? length : sizeof text - 1;
  memcpy(text, buffer, n);
  text[n] = 0;
  char* bar = strchr(text, '|');
  long k = strtol(text, nullptr, 10);
  if (!bar || k < 1 || k > 8) return Answer(buffer, "bad");
  HANDLE threads[8];
  for (long i = 0; i < k; ++i) {
    scripts[i].text = bar + 1;
    scripts[i].used = 0;
    threads[i] = CreateThread(nullptr, 0, ScriptThread, &scripts[i], 0, nullptr);
  }
  WaitForMultipleObjects(static_cast<DWORD>(k), threads, TRUE, INFINITE);
  for (long i = 0; i < k; ++i) CloseHandle(threads[i]);
  memcpy(buffer, scripts[0].out, scripts[0].used);
  return scripts[0].used;
}

// Z: "<name>|<name>|...": posts the runtime's main window a drop of those
// file names as the shell hands one over (a DROPFILES block in this
// process); answers "posted", or "none" without a main window.
BOOL CALLBACK FindMainWindow(HWND h, LPARAM out) {
  DWORD owner = 0;
  GetWindowThreadProcessId(h, &owner);
  char cls[16] = {};
  GetClassNameA(h, cls, sizeof cls);
  if (owner != GetCurrentProcessId() || strcmp(cls, "VorkaJX") != 0) return TRUE;
  *reinterpret_cast<HWND*>(out) = h;
  return FALSE;
}

uint32_t __stdcall StandinDrop(uint8_t* buffer, uint32_t length) {
  HWND main = nullptr;
  EnumWindows(FindMainWindow, reinterpret_cast<LPARAM>(&main));
  if (!main) return Answer(buffer, "none");
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(DROPFILES) + length + 2);
  auto* drop = static_cast<DROPFILES*>(GlobalLock(h));
  drop->pFiles = sizeof(DROPFILES);
  char* names = reinterpret_cast<char*>(drop + 1);
  for (uint32_t k = 0; k < length; ++k) names[k] = buffer[k] == '|' ? '\0' : static_cast<char>(buffer[k]);
  GlobalUnlock(h);
  PostMessageA(main, WM_DROPFILES, reinterpret_cast<WPARAM>(h), 0);
  return Answer(buffer, "posted");
}

// Y: "<region letter>|<file>" (or "<letter>:<scroll code>|<file>", which
// first sends WM_VSCROLL with the code): the region window's client area, read back
// on the calling thread (the GUI thread for a "gui" copy, where the read-back
// sees the window's own surface), written to the file as top-down 0xRRGGBB
// words; answers "<width>,<height>", or "none".
uint32_t __stdcall StandinReadBack(uint8_t* buffer, uint32_t length) {
  char text[MAX_PATH + 8] = {};
  memcpy(text, buffer, length < sizeof text - 1 ? length : sizeof text - 1);
  // "<letter>:<code>|<file>" first sends WM_VSCROLL with that code.
  int scroll = -1;
  char* bar = text + 1;
  if (*bar == ':') scroll = static_cast<int>(strtol(bar + 1, &bar, 10));
  if (!text[0] || *bar != '|') return Answer(buffer, "none");
  const char* file = bar + 1;
  HWND h = reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<uint32_t>(
      Host(VORKA_HS_REGION_WINDOW, static_cast<unsigned char>(text[0]), 0, 0))));
  if (h && scroll >= 0) SendMessageA(h, WM_VSCROLL, static_cast<WPARAM>(scroll), 0);
  RECT r;
  if (!h || !GetClientRect(h, &r) || r.right <= 0 || r.bottom <= 0) return Answer(buffer, "none");
  int w = r.right, ht = r.bottom;
  // Whatever is pending is painted first.
  RedrawWindow(h, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  HDC dc = GetDC(h);
  BITMAPINFOHEADER bi = {};
  bi.biSize = sizeof bi;
  bi.biWidth = w;
  bi.biHeight = -ht;
  bi.biPlanes = 1;
  bi.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(mem, dib);
  BitBlt(mem, 0, 0, w, ht, dc, 0, 0, SRCCOPY);
  GdiFlush();
  uint32_t* p = static_cast<uint32_t*>(bits);
  for (int k = 0; k < w * ht; ++k) p[k] &= 0xFFFFFF;
  if (FILE* f = fopen(file, "wb")) {
    fwrite(bits, 4, static_cast<size_t>(w) * ht, f);
    fclose(f);
  }
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(dib);
  ReleaseDC(h, dc);
  char t[32];
  snprintf(t, sizeof t, "%d,%d", w, ht);
  return Answer(buffer, t);
}

// X: "<slot>": host service 8 through its cases on that slot: a new 3 x 2
// bitmap, the same bitmap again, a bitmap 0, and the same call on slot 240;
// then service 7 on the slot and on 240. Answers the six results as
// "new,same,zero,240,dc,dc240" with 1 where a handle came back.
uint32_t __stdcall StandinSlotServices(uint8_t* buffer, uint32_t length) {
  int32_t slot = static_cast<int32_t>(Decimal(buffer, length));
  BITMAPINFOHEADER bi = {};
  bi.biSize = sizeof bi;
  bi.biWidth = 3;
  bi.biHeight = 2;
  bi.biPlanes = 1;
  bi.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bm = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
  // Blue pixels with alpha 0, as GDI's own drawing leaves them.
  for (int k = 0; k < 6; ++k) static_cast<uint32_t*>(bits)[k] = 0x0000FF;
  int32_t handle = static_cast<int32_t>(reinterpret_cast<uintptr_t>(bm));
  int32_t a = Host(VORKA_HS_SELECT_SLOT_BITMAP, slot, handle, 0);
  int32_t b = Host(VORKA_HS_SELECT_SLOT_BITMAP, slot, handle, 0);
  int32_t c = Host(VORKA_HS_SELECT_SLOT_BITMAP, slot, 0, 0);
  int32_t d = Host(VORKA_HS_SELECT_SLOT_BITMAP, 240, handle, 0);
  int32_t e = Host(VORKA_HS_BITMAP_SLOT_DC, slot, 0, 0);
  int32_t f = Host(VORKA_HS_BITMAP_SLOT_DC, 240, 0, 0);
  BITMAP info;
  // The slot owns the bitmap now: it must still exist.
  bool alive = GetObjectA(bm, sizeof info, &info) != 0;
  char t[64];
  snprintf(t, sizeof t, "%d,%d,%d,%d,%d,%d,%d", a == handle, b == handle, c != 0, d != 0, e != 0, f != 0, alive);
  return Answer(buffer, t);
}

uint32_t __stdcall StandinMinusOne(uint8_t*, uint32_t) { return 0xFFFFFFFFu; }
uint32_t __stdcall StandinTooLong(uint8_t*, uint32_t) { return 0x10000000u; }
uint32_t __stdcall StandinNothing(uint8_t*, uint32_t) { return 0; }

uint32_t __stdcall StandinInitialize(void* block, uint32_t size) {
  if (NameHas("refuse")) return VORKA_DLL_INIT_REFUSED;
  if (NameHas("hard")) return VORKA_DLL_INIT_HARD_FAILURE;
  g_env_size = size < VORKA_ENV_BLOCK_SIZE ? size : VORKA_ENV_BLOCK_SIZE;
  memcpy(&g_env, block, g_env_size);
  if (NameHas("gui") && !g_message_hook)
    g_message_hook = SetWindowsHookExA(WH_GETMESSAGE, MessageWatch, nullptr, GetCurrentThreadId());
  if (NameHas("gui") && !g_cbt_hook)
    g_cbt_hook = SetWindowsHookExA(WH_CBT, RefuseCreation, nullptr, GetCurrentThreadId());
  return 1;
}

// Cleanup: appends the slot letter to the file named by VORKA_TEST_PLUGIN_LOG.
uint32_t __stdcall StandinCleanup(uint8_t*, uint32_t) {
  char t[2] = {static_cast<char>('a' + (g_env.pluginKey - VORKA_PLUGIN_KEY_BASE)), 0};
  Log(t);
  if (g_message_hook) UnhookWindowsHookEx(g_message_hook);
  g_message_hook = nullptr;
  if (g_cbt_hook) UnhookWindowsHookEx(g_cbt_hook);
  g_cbt_hook = nullptr;
  // The window's procedure lives in this library, which goes next.
  EndErrorTarget();
  return 0;
}

uint32_t __stdcall StandinThreadFlags(uint8_t*, uint32_t) { return NameHas("gui") ? 0xFFFFFFFFu : 0; }

// By name, with a modifier: "<length>:<modifier length>:" + value + modifier.
uint32_t __stdcall ShowX(uint8_t* buffer, uint32_t length, uint32_t modifierLength) {
  char head[32];
  int h = snprintf(head, sizeof head, "%lu:%lu:", static_cast<unsigned long>(length),
                   static_cast<unsigned long>(modifierLength));
  memmove(buffer + h, buffer, length + modifierLength);
  memcpy(buffer, head, static_cast<size_t>(h));
  return static_cast<uint32_t>(h) + length + modifierLength;
}

// By name, plain: "plain:" + value + whether the NUL followed it.
uint32_t __stdcall Plain(uint8_t* buffer, uint32_t length) {
  char nul = buffer[length] == 0 ? 'z' : 'n';
  memmove(buffer + 6, buffer, length);
  memcpy(buffer, "plain:", 6);
  buffer[6 + length] = static_cast<uint8_t>(nul);
  return 7 + length;
}

uint32_t __stdcall Sixteen(uint8_t* buffer, uint32_t) { return Answer(buffer, "sixteen"); }

// By name: "<window class>|<file>": the next window of that class that
// the runtime's GUI thread creates fails and the file is written then. The
// CBT hook that refuses it is installed by Initialize on the GUI thread of
// a "gui" copy (Wine calls a thread's CBT hooks only when that thread set
// them); answers "refusing", or "none" without the hook.
uint32_t __stdcall RefuseWindows(uint8_t* buffer, uint32_t length) {
  if (!g_cbt_hook || g_refuse_armed) return Answer(buffer, "none");
  char text[sizeof g_refused_class + MAX_PATH] = {};
  memcpy(text, buffer, length < sizeof text - 1 ? length : sizeof text - 1);
  char* bar = strchr(text, '|');
  if (!bar || bar - text >= static_cast<ptrdiff_t>(sizeof g_refused_class)) return Answer(buffer, "none");
  *bar = 0;
  strcpy(g_refused_class, text);
  snprintf(g_refused_file, sizeof g_refused_file, "%s", bar + 1);
  InterlockedExchange(&g_refuse_armed, 1);
  return Answer(buffer, "refusing");
}

#ifdef VORKA_STANDIN_DISPATCH
// The whole entry table at once; its command A answers "table".
uint32_t __stdcall StandinTableA(uint8_t* buffer, uint32_t) { return Answer(buffer, "table"); }
const uint32_t* __stdcall StandinDispatchTable(uint32_t count, void*) {
  static uint32_t table[34];
  if (count != 34) return nullptr;
  table[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(StandinTableA));
  table[19] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(StandinThread));
  table[26] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(StandinInitialize));
  table[27] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(StandinCleanup));
  return table;
}
#endif

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_module = instance;
  return TRUE;
}

}  // extern "C"
