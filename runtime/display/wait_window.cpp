// The deferred wait window: UW prepares a window that the main thread
// shows after a delay, and only while the reported progress stays at or
// below the threshold; Wu and the plug-ins' host service 2 report it.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "display.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/value.h"
#include "gui_request.h"
#include "event_queue.h"
#include "live_data.h"
#include "main_image.h"
#include "modal_windows.h"
#include "plugins/plugins.h"
#include "pointer_input.h"
#include "render/render.h"
#include "vorka/display_codes.h"

namespace vorka {

extern HANDLE DisplayMutex;
int32_t DisplayRequest(GuiRequestKind kind, uint32_t argument);
void* DisplayMainWindow();
int32_t LayoutDisplayNow();
int32_t CreateDisplayRegionWindow(int32_t id);

namespace {

// 0 none, -1 prepared, 1 shown.
volatile LONG g_state = 0;
uint32_t g_delay = 0;
int32_t g_threshold = 50;
bool g_store_mode = false;
int32_t g_source_slot = -1;
// The stored records: each slot keeps its own; slots are never reused.
std::vector<std::string> g_records;

// The preparation keeps the display's interaction state aside (live
// progress, the cancel area) so the work it waits for starts from nothing;
// the close of the prepared or shown window puts it back.
void SaveInteractionState() {
  SaveLiveState();
  SaveCancelArea();
}

void RestoreAfterDeferred() {
  RestoreLiveState();
  RestoreCancelArea();
}

// The lock of the window record: the evaluator queues into it, the main
// thread replays it.
CRITICAL_SECTION& RecordSection() {
  static CRITICAL_SECTION* cs = [] {
    static CRITICAL_SECTION s;
    InitializeCriticalSection(&s);
    return &s;
  }();
  return *cs;
}
// The window record: {content | region 0 | B | H | F | M | N | A | title},
// element id / 4 + 1 for a region, 8 the title; the bits say which
// elements the program queued while the window was prepared. Under the
// record section.
constexpr int kRecordElements = 9, kTitleElement = 8;
// A region-0 element ending with this byte is tiled over the window.
constexpr char kTiledMark = 7;

// The code of Bw, the empty main image a record keeps.
uint8_t BwCode() {
  static const uint8_t code = [] {
    for (uint32_t k = 0; k < display::kDisplayCodeCount; ++k)
      if (std::strcmp(display::kDisplayCodeNames[k], "Bw") == 0) return static_cast<uint8_t>(k);
    return static_cast<uint8_t>(0);
  }();
  return code;
}
std::string g_record[kRecordElements];
uint32_t g_record_present = 0;

std::string RecordValue(const std::string* elements) {
  std::string v(1, static_cast<char>(kListOpen));
  for (int k = 0; k < kRecordElements; ++k) {
    if (k) v += static_cast<char>(kListSeparator);
    v += elements[k];
  }
  v += static_cast<char>(kListClose);
  return v;
}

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

// The slot store mode hands out at UW; the record moves into it at close.
size_t g_store_slot = 0;
// The button held when the window appeared: its release is posted at the
// close, since the window took the press's capture.
volatile LONG g_pending_press = 0;

void StartDeferredWindowRecord(const std::string& content) {
  EnterCriticalSection(&RecordSection());
  for (std::string& e : g_record) e.clear();
  g_record[0] = content;
  g_record_present = 1;
  LeaveCriticalSection(&RecordSection());
}

void CloseDeferred() {
  if (g_state == 0) RaiseError(52);
  SetTimerOnMain(0);
  if (g_state == -1) {
    if (g_store_mode) {
      EnterCriticalSection(&RecordSection());
      if (g_store_slot < g_records.size()) g_records[g_store_slot] = RecordValue(g_record);
      LeaveCriticalSection(&RecordSection());
    }
  } else if (WindowType == 7) {
    if (LONG press = InterlockedExchange(&g_pending_press, 0)) PostEvent(static_cast<uint32_t>(press + 1));
    RequestModalWindow(7, true);
  }
  InterlockedExchange(&g_state, 0);
  RestoreAfterDeferred();
  Answer("");
}

std::string StoredRecord(uint64_t slot) {
  EnterCriticalSection(&RecordSection());
  std::string r = slot < g_records.size() ? g_records[static_cast<size_t>(slot)] : std::string();
  LeaveCriticalSection(&RecordSection());
  return r;
}

// UW {content|timing|percent|store|slot}, UW empty (close), UW slot.
void FunUW(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) return CloseDeferred();
  std::string whole(reinterpret_cast<const char*>(v.start), v.length());
  uint64_t slot = 0;
  if (Digits(whole, &slot)) return Answer(StoredRecord(slot));
  // CW or KW closed a shown window with the display.
  if (g_state == 1 && WindowType != 7) {
    InterlockedExchange(&g_state, 0);
    RestoreAfterDeferred();
  }
  if (g_state != 0 || WindowType < 0 || WindowType >= 7) RaiseError(52);
  std::vector<std::string> e;
  if (!ListElements(v.start, v.end, &e)) e = {whole};
  e.resize(5);
  uint64_t percent = 0;
  int32_t threshold = Digits(e[2], &percent) && percent >= 10 && percent <= 100 ? static_cast<int32_t>(percent) : 50;
  bool store = e[3].size() == 1 && e[3][0] == static_cast<char>(kNilByte);
  int32_t source = -1;
  if (Digits(e[4], &slot)) {
    if (StoredRecord(slot).empty()) RaiseError(38);
    source = static_cast<int32_t>(slot);
  }
  g_delay = DelayOf(e[1]);
  g_threshold = threshold;
  g_store_mode = store;
  g_source_slot = source;
  SaveInteractionState();
  if (store) {
    EnterCriticalSection(&RecordSection());
    g_store_slot = g_records.size();
    g_records.emplace_back();
    LeaveCriticalSection(&RecordSection());
  }
  StartDeferredWindowRecord(e[0]);
  InterlockedExchange(&g_state, -1);
  if (!store) SetTimerOnMain(g_delay);
  Answer(store ? std::to_string(g_store_slot) : std::string());
}

// The record to show: the source slot's, with the elements the program
// queued since UW taking precedence.
void MergedRecord(std::string* out, uint32_t* present) {
  EnterCriticalSection(&RecordSection());
  for (int k = 0; k < kRecordElements; ++k) out[k] = g_record[k];
  *present = g_record_present;
  if (g_source_slot >= 0 && static_cast<size_t>(g_source_slot) < g_records.size()) {
    const std::string& stored = g_records[static_cast<size_t>(g_source_slot)];
    std::vector<std::string> e;
    if (ListElements(reinterpret_cast<const Byte*>(stored.data()),
                     reinterpret_cast<const Byte*>(stored.data() + stored.size()), &e)) {
      for (int k = 0; k < kRecordElements && k < static_cast<int>(e.size()); ++k) {
        bool queued = (*present >> k) & 1;
        // An empty content of this UW takes the stored one.
        if (k == 0 && out[0].empty()) queued = false;
        if (queued || e[k].empty()) continue;
        out[k] = e[k];
        *present |= 1u << k;
      }
    }
  }
  LeaveCriticalSection(&RecordSection());
}

// Opens the type-7 window with the record's content as its options and
// publishes its images: B always, the other regions that have one (their
// windows made first), region 0 as the main image (a trailing byte 7
// tiles it). Answers the title to set, or false for none.
bool ReplayDeferredRecord(std::string* title) {
  std::string e[kRecordElements];
  uint32_t present = 0;
  MergedRecord(e, &present);
  InterlockedExchange(&g_pending_press, static_cast<LONG>(HeldButton()));
  if (!OpenDeferredModalWindow(e[0])) {
    InterlockedExchange(&g_pending_press, 0);
    return false;
  }
  for (int32_t id = kRegionB; id <= kRegionA; id += 4) {
    const std::string& image = e[id / 4 + 1];
    bool has = (present >> (id / 4 + 1)) & 1;
    if (id != kRegionB && (!has || !CreateDisplayRegionWindow(id))) continue;
    CommitRegionImage(id, reinterpret_cast<const uint8_t*>(image.data()), static_cast<uint32_t>(image.size()));
  }
  if ((present >> 1) & 1) {
    std::string main = e[1];
    uint32_t flags = kMainImageShown;
    if (!main.empty() && main.back() == kTiledMark) {
      main.pop_back();
      flags |= kMainImageTiled;
    }
    CommitRegionImage(0, reinterpret_cast<const uint8_t*>(main.data()), static_cast<uint32_t>(main.size()));
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&MainDisplayFlags), static_cast<LONG>(flags));
  }
  bool titled = (present >> kTitleElement) & 1;
  if (titled) *title = e[kTitleElement];
  EnterCriticalSection(&RecordSection());
  g_record_present = 0;
  LeaveCriticalSection(&RecordSection());
  return true;
}

}  // namespace

// CW and KW: a wait window still prepared goes with the display, so later
// images are the display's again.
void ForgetDeferredWindow() {
  if (g_state == 0) return;
  SetTimerOnMain(0);
  InterlockedExchange(&g_pending_press, 0);
  InterlockedExchange(&g_state, 0);
  RestoreAfterDeferred();
}

// While the wait window is prepared the program's images and title go into
// its record instead of the display; region 28 renders as ever. An empty
// image of region 0 is kept as the code Bw alone.
bool QueueDeferredImage(int32_t id, const uint8_t* image, uint32_t length) {
  if (g_state != -1 || id < 0 || id > kRegionA || id % 4) return false;
  std::string v(reinterpret_cast<const char*>(image), length);
  if (id == 0 && v.empty()) v = {static_cast<char>(display::kDisplayToken), static_cast<char>(BwCode())};
  EnterCriticalSection(&RecordSection());
  bool prepared = g_state == -1;
  if (prepared) {
    g_record[id / 4 + 1].swap(v);
    g_record_present |= 1u << (id / 4 + 1);
  }
  LeaveCriticalSection(&RecordSection());
  return prepared;
}

bool QueueDeferredTitle(const uint8_t* text, uint32_t length) {
  if (g_state != -1) return false;
  EnterCriticalSection(&RecordSection());
  bool prepared = g_state == -1;
  if (prepared) {
    g_record[kTitleElement].assign(reinterpret_cast<const char*>(text), length);
    g_record_present |= 1u << kTitleElement;
  }
  LeaveCriticalSection(&RecordSection());
  return prepared;
}

// Timer 11 of the main window, one shot: with the display mutex (else
// again in 500 ms) and while the window is still prepared and the progress
// at or below the threshold, the type-7 window opens and the record is
// replayed into it.
void PresentDeferredWindow(void* main_window) {
  HWND main = static_cast<HWND>(main_window);
  DWORD w = DisplayMutex ? WaitForSingleObject(DisplayMutex, 5000) : WAIT_OBJECT_0;
  if (w == WAIT_TIMEOUT) {
    SetTimer(main, kDeferredWindowTimer, 500, nullptr);
    return;
  }
  KillTimer(main, kDeferredWindowTimer);
  bool held = DisplayMutex && (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED);
  std::string title;
  bool titled = false;
  if (g_state == -1 && DeferredProgressPercent(main) <= g_threshold) {
    InterlockedExchange(&g_state, 1);
    titled = ReplayDeferredRecord(&title) && !title.empty();
    if (WindowType == 7) {
      LayoutDisplayNow();
      FirstLayoutPending = 0;
      DisplayState = 1;
      if (titled) SetWindowTextA(static_cast<HWND>(DisplayMainWindow()), title.c_str());
    } else {
      InterlockedExchange(&g_state, -1);
    }
  }
  if (held) ReleaseMutex(DisplayMutex);
}

bool DeferredWindowPrepared() { return g_state == -1; }
bool DeferredWindowShown() { return g_state == 1; }

void InstallWaitWindowBuiltins() {
  RegisterBuiltin('U', 'W', FunUW);
  RegisterBuiltin('W', 'u', FunWu);
}

}  // namespace vorka
