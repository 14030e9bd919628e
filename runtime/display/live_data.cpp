// The live progress data. The program (Wu, evaluator thread) and the
// plug-ins (host services 2 and 5, any thread) store their reports under
// the display lock and set the main loop's repaint event; the main thread
// only try-enters that lock to copy the report in force, so the GUI never
// waits for the evaluator. The live items are drawn from that copy.
#include "live_data.h"

#include <windows.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "eval/value.h"
#include "modal_windows.h"
#include "plugins/plugins.h"
#include "render/live_items.h"
#include "render/live_progress.h"
#include "render/render.h"

namespace vorka {

namespace {

struct ProgressSet {
  uint32_t position = 0, total = 0;
  std::string data;
  bool reported() const { return position || total || !data.empty(); }
};

// Under the display lock.
ProgressSet g_program, g_plugins;
LONG g_program_source = 0;  // 1: the program's set is in force
struct SavedState {
  bool active = false;
  ProgressSet program;
  LONG source = 0;
  int32_t marker = -1;
} g_saved;

// Main thread: the collected copies.
LiveList g_live, g_saved_live;

void* const* g_repaint_event = nullptr;
volatile LONG g_repaint_pending = 0;
volatile LONG g_retry_armed = 0;

CRITICAL_SECTION* DisplayLock() {
  static CRITICAL_SECTION* own = [] {
    static CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    return &cs;
  }();
  auto* display = static_cast<CRITICAL_SECTION*>(PluginEnv.evaluatorLock);
  return display ? display : own;
}

void SignalRepaint() {
  InterlockedExchange(&g_repaint_pending, 1);
  if (g_repaint_event && *g_repaint_event) SetEvent(static_cast<HANDLE>(*g_repaint_event));
}

HANDLE g_retry_timer = nullptr;

void CALLBACK RetryRepaint(void*, BOOLEAN) {
  DeleteTimerQueueTimer(nullptr, g_retry_timer, nullptr);
  InterlockedExchange(&g_retry_armed, 0);
  SignalRepaint();
}

// A repaint that found the display lock taken comes again in 20 ms (one
// retry armed at a time), so the last report before a long evaluator hold
// is not lost.
void ArmRetry() {
  if (InterlockedExchange(&g_retry_armed, 1)) return;
  if (!CreateTimerQueueTimer(&g_retry_timer, nullptr, RetryRepaint, nullptr, 20, 0, WT_EXECUTEONLYONCE))
    InterlockedExchange(&g_retry_armed, 0);
}

// Brackets that never close more than they opened and end balanced.
bool Balanced(const std::string& s) {
  int64_t depth = 0;
  for (char c : s) {
    if (c == kListOpen) ++depth;
    else if (c == kListClose && --depth < 0) return false;
  }
  return depth == 0;
}

// Lock held: the set in force into the live copies.
void Collect() {
  const ProgressSet& set = g_program_source ? g_program : g_plugins;
  LiveProgressValues.position = set.position;
  LiveProgressValues.total = set.total;
  if (Balanced(set.data)) g_live.Assign(set.data);
  else g_live.Clear();
  if (g_saved.active && Balanced(g_saved.program.data)) g_saved_live.Assign(g_saved.program.data);
  else g_saved_live.Clear();
}

bool TryCollect() {
  if (!TryEnterCriticalSection(DisplayLock())) return false;
  try {
    Collect();
  } catch (const std::bad_alloc&) {
    g_live.Clear();
  }
  LeaveCriticalSection(DisplayLock());
  return true;
}

uint32_t Number(const Byte*& p, const Byte* end) {
  uint64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') v = std::min<uint64_t>(v * 10 + (*p++ - '0'), 0xFFFFFFFFu);
  while (p < end && *p != kListSeparator && *p != kListClose) {
    if (*p == kListOpen) {
      // A list where a number belongs counts as 0; step over it.
      int depth = 0;
      for (; p < end; ++p) {
        if (*p == kListOpen) ++depth;
        else if (*p == kListClose && --depth == 0) break;
      }
    }
    if (p < end) ++p;
  }
  return static_cast<uint32_t>(v);
}

// The data element from p: a list up to its balancing close (empty when it
// never closes), or an atom up to the element's end.
std::string DataElement(const Byte* p, const Byte* end) {
  const Byte* q = p;
  if (q < end && *q == kListOpen) {
    int64_t depth = 0;
    for (; q < end; ++q) {
      if (*q == kListOpen) ++depth;
      else if (*q == kListClose && --depth == 0) return std::string(reinterpret_cast<const char*>(p), q + 1 - p);
    }
    return std::string();
  }
  while (q < end && *q != kListSeparator && *q != kListClose) ++q;
  return std::string(reinterpret_cast<const char*>(p), q - p);
}

}  // namespace

void InstallLiveData(void* const* repaintEvent) {
  g_repaint_event = repaintEvent;
  PluginEnv.progressPosition = SetProgressPosition;
  PluginEnv.progressData = SetProgressData;
}

void RepaintLiveRegions() {
  InterlockedExchange(&g_repaint_pending, 0);
  if (!TryCollect()) {
    ArmRetry();
    return;
  }
  if (DeferredWindowPrepared()) return;
  HWND windows[7];
  int32_t ids[7];
  int n = LiveRepaintWindows(windows, ids);
  for (int k = 0; k < n; ++k) {
    if (!IsWindow(windows[k])) {
      ForgetLiveRepaintWindow(ids[k]);
      continue;
    }
    // The live texts and numbers change their sizes: measure and place.
    MarkRegionDirty(ids[k], 1);
    InvalidateRect(windows[k], nullptr, FALSE);
  }
}

int32_t SetProgressPosition(int32_t position, int32_t total) {
  EnterCriticalSection(DisplayLock());
  if (position != -1) g_plugins.position = static_cast<uint32_t>(position);
  if (total != -1) g_plugins.total = static_cast<uint32_t>(total);
  LeaveCriticalSection(DisplayLock());
  SignalRepaint();
  return 1;
}

int32_t SetProgressData(const uint8_t* data, uint32_t length) {
  if (!data || length > kProgressDataMax) return 0;
  std::string copy;
  try {
    copy.assign(reinterpret_cast<const char*>(data), length);
  } catch (const std::bad_alloc&) {
    return 0;  // nothing is copied beyond a buffer that could not grow
  }
  EnterCriticalSection(DisplayLock());
  g_plugins.data.swap(copy);
  LeaveCriticalSection(DisplayLock());
  SignalRepaint();
  return 1;
}

int32_t DeferredProgressPercent(void* mainWindow) {
  if (!TryCollect()) {
    // The work goes on: the window must still get its chance to show.
    if (mainWindow) SetTimer(static_cast<HWND>(mainWindow), kDeferredWindowTimer, 500, nullptr);
    return 0x7fffffff;
  }
  uint64_t position = LiveProgressValues.position, total = LiveProgressValues.total;
  if (!total) return 0;
  return static_cast<int32_t>(std::min<uint64_t>((100 * position + total / 2) / total, 0x7fffffff));
}

void SaveLiveState() {
  // The flag stands beside the auto-reset event, whose state cannot be
  // tested without taking it from the main loop.
  for (int k = 0; k < 10 && g_repaint_pending; ++k) Sleep(10);
  EnterCriticalSection(DisplayLock());
  g_saved.program = std::move(g_program);
  g_saved.source = g_program_source;
  g_saved.marker = LiveProgressValues.markerSlot;
  g_saved.active = true;
  g_program = ProgressSet();
  g_plugins = ProgressSet();
  g_program_source = 0;
  LiveProgressValues = {0, 0, -1};
  LeaveCriticalSection(DisplayLock());
  InterlockedExchange(&g_repaint_pending, 0);
  if (g_repaint_event && *g_repaint_event) ResetEvent(static_cast<HANDLE>(*g_repaint_event));
}

void RestoreLiveState() {
  EnterCriticalSection(DisplayLock());
  bool reported = false;
  if (g_saved.active) {
    g_program = std::move(g_saved.program);
    g_saved.program = ProgressSet();
    g_program_source = g_saved.source;
    LiveProgressValues.markerSlot = g_saved.marker;
    g_saved.active = false;
    reported = g_program.reported() || g_plugins.reported();
  }
  LeaveCriticalSection(DisplayLock());
  if (reported) SignalRepaint();
}

const LiveList& LiveDataForItems() { return DeferredWindowPrepared() ? g_saved_live : g_live; }

void FunWu(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) {
    EnterCriticalSection(DisplayLock());
    g_program_source = 0;
    LeaveCriticalSection(DisplayLock());
    SignalRepaint();
    return;
  }
  const Byte* p = v.start;
  const Byte* end = v.end;
  ProgressSet set;
  if (*p == kListOpen) {
    ++p;
    set.position = Number(p, end);
    if (p < end && *p == kListSeparator) {
      ++p;
      set.total = Number(p, end);
      if (p < end && *p == kListSeparator) set.data = DataElement(p + 1, end);
    }
  } else {
    set.position = Number(p, end);
  }
  EnterCriticalSection(DisplayLock());
  std::swap(g_program, set);
  g_program_source = 1;
  LeaveCriticalSection(DisplayLock());
  SignalRepaint();
}

}  // namespace vorka
