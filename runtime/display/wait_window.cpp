// The deferred wait window: UW prepares a window that the main thread
// shows after a delay, and only while the reported progress stays at or
// below the threshold; Wu and the plug-ins' host service 2 report it.
#include <windows.h>

#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "display.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/value.h"
#include "gui_request.h"
#include "modal_windows.h"
#include "plugins/plugins.h"
#include "render/render.h"

namespace vorka {

extern HANDLE DisplayMutex;
int32_t DisplayRequest(GuiRequestKind kind, uint32_t argument);
void* DisplayMainWindow();
int32_t LayoutDisplayNow();

namespace {

// 0 none, -1 prepared, 1 shown.
volatile LONG g_state = 0;
std::string g_content;
uint32_t g_delay = 0;
int32_t g_threshold = 50;
bool g_store_mode = false;
int32_t g_source_slot = -1;
// The stored records: each slot keeps its own; slots are never reused.
std::vector<std::string> g_records;

// The program's progress (Wu) and whether it is the source the window
// reads; otherwise the plug-ins' (host service 2).
CRITICAL_SECTION& ProgressSection() {
  static CRITICAL_SECTION* cs = [] {
    static CRITICAL_SECTION s;
    InitializeCriticalSection(&s);
    return &s;
  }();
  return *cs;
}
uint32_t g_program_position = 0, g_program_total = 0;
std::string g_program_data;
volatile LONG g_program_source = 0;

// The elements of a flat list; false when the value is not one.
bool ListElements(const Byte* p, const Byte* end, std::vector<std::string>* out) {
  if (p >= end || *p != kListOpen) return false;
  ++p;
  std::string cur;
  int depth = 0;
  for (; p < end; ++p) {
    if (*p == kListOpen) ++depth;
    if (*p == kListClose && depth-- == 0) {
      out->push_back(cur);
      return true;
    }
    if (*p == kListSeparator && depth == 0) {
      out->push_back(cur);
      cur.clear();
      continue;
    }
    cur.push_back(static_cast<char>(*p));
  }
  return false;  // unbalanced
}

bool Digits(const std::string& s, uint64_t* n) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v > 10000000 ? v : v * 10 + static_cast<uint64_t>(c - '0');
  }
  *n = v;
  return true;
}

// Digits n: n < 10 -> 10 s, n > 300 -> 300 s, else n s; the letters P S M
// L X 500 ms to 8 s; 500 ms more in every case.
uint32_t DelayOf(const std::string& timing) {
  uint64_t n = 0;
  if (Digits(timing, &n)) return 500 + static_cast<uint32_t>(n < 10 ? 10000 : n > 300 ? 300000 : n * 1000);
  if (timing.size() == 1) {
    switch (timing[0] & ~0x20) {
      case 'P': return 1000;
      case 'S': return 1500;
      case 'M': return 2500;
      case 'L': return 4500;
      case 'X': return 8500;
      default: break;
    }
  }
  return 500;
}

// 100 x position / total rounded; 0 without a total.
int32_t ProgressPercent() {
  int64_t position = 0, total = 0;
  if (g_program_source) {
    EnterCriticalSection(&ProgressSection());
    position = g_program_position;
    total = g_program_total;
    LeaveCriticalSection(&ProgressSection());
  } else {
    int32_t p = -1, t = -1;
    PluginProgress(&p, &t);
    position = p < 0 ? 0 : p;
    total = t < 0 ? 0 : t;
  }
  if (total <= 0) return 0;
  return static_cast<int32_t>((100 * position + total / 2) / total);
}

int32_t ArmTimer(void* delay) {
  HWND main = static_cast<HWND>(DisplayMainWindow());
  if (!main) return 0;
  uint32_t ms = *static_cast<uint32_t*>(delay);
  if (ms) SetTimer(main, kDeferredWindowTimer, ms, nullptr);
  else KillTimer(main, kDeferredWindowTimer);
  return 1;
}

void SetTimerOnMain(uint32_t ms) { RequestGuiRoutine(ArmTimer, &ms); }

void Answer(const std::string& s) {
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, static_cast<uint32_t>(s.size()));
  if (!s.empty()) memcpy(out, s.data(), s.size());
  WorkingValue = {out, out + s.size()};
}

void CloseDeferred() {
  if (g_state == 0) RaiseError(52);
  SetTimerOnMain(0);
  if (g_state == -1) {
    if (g_store_mode) g_records.push_back(g_content);
  } else if (WindowType == 7) {
    RequestModalWindow(7, true);
  }
  InterlockedExchange(&g_state, 0);
  Answer("");
}

// UW {content|timing|percent|store|slot}, UW empty (close), UW slot.
void FunUW(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) return CloseDeferred();
  std::string whole(reinterpret_cast<const char*>(v.start), v.length());
  uint64_t slot = 0;
  if (Digits(whole, &slot)) return Answer(slot < g_records.size() ? g_records[slot] : std::string());
  // CW or KW closed a shown window with the display.
  if (g_state == 1 && WindowType != 7) InterlockedExchange(&g_state, 0);
  if (g_state != 0 || WindowType < 0 || WindowType >= 7) RaiseError(52);
  std::vector<std::string> e;
  if (!ListElements(v.start, v.end, &e)) e = {whole};
  e.resize(5);
  uint64_t percent = 0;
  int32_t threshold = Digits(e[2], &percent) && percent >= 10 && percent <= 100 ? static_cast<int32_t>(percent) : 50;
  bool store = e[3].size() == 1 && e[3][0] == static_cast<char>(kNilByte);
  int32_t source = -1;
  if (Digits(e[4], &slot)) {
    if (slot >= g_records.size() || g_records[slot].empty()) RaiseError(38);
    source = static_cast<int32_t>(slot);
  }
  g_content = source >= 0 && e[0].empty() ? g_records[static_cast<size_t>(source)] : e[0];
  g_delay = DelayOf(e[1]);
  g_threshold = threshold;
  g_store_mode = store;
  g_source_slot = source;
  EnterCriticalSection(&ProgressSection());
  g_program_position = g_program_total = 0;
  g_program_data.clear();
  LeaveCriticalSection(&ProgressSection());
  InterlockedExchange(&g_state, -1);
  if (!store) SetTimerOnMain(g_delay);
  Answer(store ? std::to_string(g_records.size()) : std::string());
}

// Wu {position|total|data}: the program's progress, read by the window;
// empty hands the source back to the plug-ins. An unbalanced data list is
// kept as an empty one.
void FunWu(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) {
    InterlockedExchange(&g_program_source, 0);
    return;
  }
  std::vector<std::string> e;
  if (!ListElements(v.start, v.end, &e)) e.clear();
  e.resize(3);
  uint64_t position = 0, total = 0;
  Digits(e[0], &position);
  Digits(e[1], &total);
  std::vector<std::string> check;
  bool balanced = e[2].empty() || e[2][0] != static_cast<char>(kListOpen) ||
                  ListElements(reinterpret_cast<const Byte*>(e[2].data()),
                               reinterpret_cast<const Byte*>(e[2].data() + e[2].size()), &check);
  EnterCriticalSection(&ProgressSection());
  g_program_position = static_cast<uint32_t>(position > 0xFFFFFFFFu ? 0xFFFFFFFFu : position);
  g_program_total = static_cast<uint32_t>(total > 0xFFFFFFFFu ? 0xFFFFFFFFu : total);
  if (balanced) g_program_data = e[2];
  else g_program_data.clear();
  LeaveCriticalSection(&ProgressSection());
  InterlockedExchange(&g_program_source, 1);
}

}  // namespace

// Timer 11 of the main window, one shot: with the display mutex (else
// again in 500 ms) and while the window is still prepared and the progress
// at or below the threshold, the type-7 window opens with the content as
// region B.
void PresentDeferredWindow(void* main_window) {
  HWND main = static_cast<HWND>(main_window);
  DWORD w = DisplayMutex ? WaitForSingleObject(DisplayMutex, 5000) : WAIT_OBJECT_0;
  if (w == WAIT_TIMEOUT) {
    SetTimer(main, kDeferredWindowTimer, 500, nullptr);
    return;
  }
  KillTimer(main, kDeferredWindowTimer);
  bool held = DisplayMutex && (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED);
  if (g_state == -1 && ProgressPercent() <= g_threshold && OpenDeferredModalWindow()) {
    InterlockedExchange(&g_state, 1);
    CommitRegionImage(kRegionB, reinterpret_cast<const uint8_t*>(g_content.data()),
                      static_cast<uint32_t>(g_content.size()));
    LayoutDisplayNow();
    FirstLayoutPending = 0;
    DisplayState = 1;
  }
  if (held) ReleaseMutex(DisplayMutex);
}

void InstallWaitWindowBuiltins() {
  RegisterBuiltin('U', 'W', FunUW);
  RegisterBuiltin('W', 'u', FunWu);
}

}  // namespace vorka
