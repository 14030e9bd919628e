// The window built-ins on the evaluator thread: they check the window type,
// have the main thread act through GUI requests, and raise afterwards what
// a request met there.
#include <cstdio>
#include <cstring>

#include <windows.h>

#include "display.h"
#include "drag_drop.h"
#include "main_image.h"
#include "main_window_options.h"
#include "dispatch/dispatch.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "event_queue.h"
#include "gui_request.h"
#include "sets/output_member.h"
#include "modal_windows.h"
#include "pointer_input.h"
#include "sets/set_registry.h"
#include "eval/values/sort.h"
#include <string>
#include <vector>
#include "render/palette.h"
#include "render/render.h"
#include "render/slots.h"
#include "render/body_scroll.h"
#include "eval/builtins/display_state.h"
#include "window_services.h"

namespace vorka {

extern volatile uint32_t DisplayRequestError;
extern uint8_t DisplayRequestAnswer[128];
extern uint8_t ScreenMetricsAnswer[512];
extern volatile uint32_t SchemeBaseColor;
extern HANDLE DisplayLayoutDone;
extern HANDLE DisplayMutex;
bool RegionHasWindow(int32_t id);
void InstallRegionBuiltins();
uintptr_t RegionWindowHandle(int32_t id);

namespace {

int32_t Request(GuiRequestKind kind, uint32_t argument) {
  DisplayRequestError = 0;
  int32_t result = RequestGuiOperation(kind, argument, WorkingValue.start, WorkingValue.end);
  uint32_t error = DisplayRequestError;
  if (error) {
    DisplayRequestError = 0;
    RaiseError(error);
  }
  // A layout error met while a region window painted.
  error = static_cast<uint32_t>(InterlockedExchange(reinterpret_cast<volatile LONG*>(&DisplayPaintError), 0));
  if (error) RaiseError(error);
  return result;
}

}  // namespace

int32_t DisplayRequest(GuiRequestKind kind, uint32_t argument) { return Request(kind, argument); }

namespace {

void Answer(const void* bytes, uint32_t n) {
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, n);
  if (n) std::memcpy(out, bytes, n);
  WorkingValue = {out, out + n};
}

void AnswerDecimal(uint32_t v) {
  char text[16];
  int n = snprintf(text, sizeof text, "%u", v);
  Answer(text, static_cast<uint32_t>(n));
}

// A slot number: decimal digits from p; false when the value does not begin
// with one. Saturates far above the table.
bool SlotNumber(const Byte* p, const Byte* end, uint32_t* slot) {
  if (p >= end || *p < '0' || *p > '9') return false;
  uint64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v > 100000 ? v : v * 10 + (*p - '0');
  *slot = static_cast<uint32_t>(v);
  return true;
}

// SZ: the working value's laid-out {width|height}.
void FunSZ(uint32_t) {
  int32_t n = Request(GuiRequestKind::RenderSize, 0);
  if (n < 0 || n > static_cast<int32_t>(sizeof DisplayRequestAnswer)) n = 0;
  Answer(DisplayRequestAnswer, static_cast<uint32_t>(n));
}

// Pi: the working value rendered into the lowest free slot; its number, or
// empty when all are taken.
void FunPi(uint32_t) {
  int32_t slot = Request(GuiRequestKind::RenderToBitmap, 0);
  if (slot < 0) Answer(nullptr, 0);
  else AnswerDecimal(static_cast<uint32_t>(slot));
}

// Qi: the slot's picture as a BMP file; the key colour turns into colour
// 36 unless the number follows the token of Bt.
void FunQi(uint32_t) {
  ValueRange v = WorkingValue;
  const Byte* p = v.start;
  bool keepKey = false;
  if (p < v.end && *p == 0x05) {
    if (p + 1 >= v.end || p[1] != 0x32) RaiseError(4);
    keepKey = true;
    p += 2;
  }
  uint32_t slot = 0;
  if (!SlotNumber(p, v.end, &slot)) RaiseError(4);
  uint32_t size = SlotBmpSize(slot);
  if (!size) return Answer(nullptr, 0);
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, size);
  COLORREF fill = PaletteReady() ? TableColor(36) : RGB(255, 255, 255);
  COLORREF key = PaletteReady() ? TableColor(kKeyColorIndex) : RGB(0, 254, 254);
  if (!WriteSlotBmp(slot, keepKey, fill, key, out, size)) return Answer(nullptr, 0);
  WorkingValue = {out, out + size};
}

void FunCi(uint32_t) {
  uint32_t slot = 0;
  if (!SlotNumber(WorkingValue.start, WorkingValue.end, &slot)) RaiseError(4);
  FreeBitmapSlot(slot);
}

void FunLi(uint32_t) {
  int32_t slot = NewEmptySlot();
  if (slot < 0) Answer(nullptr, 0);
  else AnswerDecimal(static_cast<uint32_t>(slot));
}

// Mi: {height|width} of a slot below 240 with a DC, nil otherwise.
void FunMi(uint32_t) {
  uint32_t slot = 0, w = 0, h = 0;
  if (!SlotNumber(WorkingValue.start, WorkingValue.end, &slot) || !SlotDimensions(slot, &w, &h)) {
    const Byte nil = kNilByte;
    return Answer(&nil, 1);
  }
  char text[40];
  int n = snprintf(text, sizeof text, "\x01%u\x03%u\x02", h, w);
  Answer(text, static_cast<uint32_t>(n));
}

// Set storage belongs to the evaluator thread: the window work set is made
// and deleted here, around the requests that open and close the display.
void FunOW(uint32_t) {
  if (WindowType != -1) RaiseError(52);
  if (WindowWorkSet == kNoSet) CreateWindowWorkSet();
  Request(GuiRequestKind::MainDisplay, 'O');
}

void FunCW(uint32_t) {
  // Modal windows close first, from the top down.
  if (WindowType > 0) CloseAllModalWindows();
  ForgetModalStates();
  if (WindowType != 0) RaiseError(52);
  Request(GuiRequestKind::MainDisplay, 'C');
  WindowType = -1;
  DeleteWindowWorkSet();
}

void FunKW(uint32_t) {
  // Modal windows close first, from the top down.
  if (WindowType > 0) CloseAllModalWindows();
  ForgetModalStates();
  if (WindowType != 0) RaiseError(52);
  Request(GuiRequestKind::MainDisplay, 'K');
  WindowType = -1;
  DeleteWindowWorkSet();
}

// Other objects: an element carrying OO + {visible|a|b|c|d|e} shows only
// its visible part; {path|a}, {path|b} and {path|e} go to the region's three
// lists (tooltips, values, drop targets), path being the element's index in
// each enclosing list from the outermost. Works on copies, so an error 58
// leaves the shown image and its lists as they were.
struct OtherObjects {
  std::string image;
  std::string lists[3];  // each {{path|x}|...} ({{e|path}|...} for drop targets) or empty
};

void AppendDecimal(std::string& s, uint32_t v) {
  char t[12];
  snprintf(t, sizeof t, "%u", v);
  s += t;
}

// One scan: answers whether an OO was found (and replaced).
bool ExtractOnce(std::string& img, std::vector<std::string>& records) {
  std::vector<uint32_t> path;
  size_t n = img.size();
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<uint8_t>(img[i]);
    if (b == kListOpen) { path.push_back(0); continue; }
    if (b == kListSeparator) { if (!path.empty()) ++path.back(); continue; }
    if (b == kListClose) { if (!path.empty()) path.pop_back(); continue; }
    if (b != 0x05 || i + 1 >= n) continue;
    uint8_t code = static_cast<uint8_t>(img[i + 1]);
    if (code == 175 || code == 186) { i += 2; continue; }
    if (code == 217) { i += 5; continue; }
    if (code != 204) { ++i; continue; }
    size_t list = i + 2;
    if (list >= n || img[list] != kListOpen) RaiseError(58);
    // The six elements.
    size_t start[6], end[6];
    size_t k = list + 1;
    int count = 0;
    for (;;) {
      size_t e = k;
      int depth = 0;
      while (e < n && !(depth == 0 && (img[e] == kListSeparator || img[e] == kListClose))) {
        if (img[e] == kListOpen) ++depth;
        else if (img[e] == kListClose) --depth;
        ++e;
      }
      if (e >= n || count >= 6) RaiseError(58);
      start[count] = k;
      end[count] = e;
      ++count;
      if (img[e] == kListClose) { k = e + 1; break; }
      k = e + 1;
    }
    for (int c = count; c < 6; ++c) start[c] = end[c] = start[0];
    std::string record(1, static_cast<char>(kListOpen));
    record += static_cast<char>(kListOpen);
    for (size_t p = 0; p < path.size(); ++p) {
      if (p) record += static_cast<char>(kListSeparator);
      AppendDecimal(record, path[p]);
    }
    record += static_cast<char>(kListClose);
    for (int c : {1, 2, 5}) {
      record += static_cast<char>(kListSeparator);
      record.append(img, start[c], end[c] - start[c]);
    }
    record += static_cast<char>(kListClose);
    records.push_back(record);
    std::string visible = img.substr(start[0], end[0] - start[0]);
    img.replace(i, k - i, visible);
    return true;
  }
  return false;
}

// The element k (0-based) of a record {path|a|b|e} and the path.
std::string Field(const std::string& rec, int k) {
  size_t i = 1;
  for (int f = 0;; ++f) {
    size_t e = i;
    int depth = 0;
    while (e < rec.size() && !(depth == 0 && (rec[e] == kListSeparator || rec[e] == kListClose))) {
      if (rec[e] == kListOpen) ++depth;
      else if (rec[e] == kListClose) --depth;
      ++e;
    }
    if (f == k) return rec.substr(i, e - i);
    if (e >= rec.size() || rec[e] == kListClose) return "";
    i = e + 1;
  }
}

OtherObjects ExtractOtherObjects(const Byte* image, uint32_t length) {
  OtherObjects o;
  o.image.assign(reinterpret_cast<const char*>(image), length);
  std::vector<std::string> records;
  if (length > 6)
    while (ExtractOnce(o.image, records)) {
    }
  if (records.size() >= 2) {
    std::string list(1, static_cast<char>(kListOpen));
    for (size_t k = 0; k < records.size(); ++k) {
      if (k) list += static_cast<char>(kListSeparator);
      list += records[k];
    }
    list += static_cast<char>(kListClose);
    std::vector<uint8_t> scratch(16 * records.size() + list.size() + 16);
    SortedValue sorted = SortList('U', scratch.data(), 0, false, reinterpret_cast<uint8_t*>(&list[0]),
                                  reinterpret_cast<uint8_t*>(&list[0]) + list.size());
    std::string ordered(reinterpret_cast<char*>(sorted.start), static_cast<size_t>(sorted.end - sorted.start));
    records.clear();
    // Back into records: the sorted list's elements.
    size_t i = 1;
    while (i < ordered.size()) {
      size_t e = i;
      int depth = 0;
      while (e < ordered.size() && !(depth == 0 && (ordered[e] == kListSeparator || ordered[e] == kListClose))) {
        if (ordered[e] == kListOpen) ++depth;
        else if (ordered[e] == kListClose) --depth;
        ++e;
      }
      records.push_back(ordered.substr(i, e - i));
      if (e >= ordered.size() || ordered[e] == kListClose) break;
      i = e + 1;
    }
  }
  for (int which = 0; which < 3; ++which) {
    std::string& out = o.lists[which];
    for (const std::string& rec : records) {
      std::string value = Field(rec, which + 1);
      if (value.empty()) continue;
      out += out.empty() ? static_cast<char>(kListOpen) : static_cast<char>(kListSeparator);
      // Tooltips and values are searched by path, drop targets by target.
      std::string path = Field(rec, 0);
      out += static_cast<char>(kListOpen);
      out += which == 2 ? value : path;
      out += static_cast<char>(kListSeparator);
      out += which == 2 ? path : value;
      out += static_cast<char>(kListClose);
    }
    if (!out.empty()) out += static_cast<char>(kListClose);
  }
  return o;
}

// Publishes the working value as the region's image. An image that cannot
// take the display mutex within 5 s is dropped (the working value stays); a
// failed wait counts as not owned, so nothing is committed unlocked.
void ShowRegionImage(int32_t id) {
  // A prepared wait window takes the image into its record.
  if (QueueDeferredImage(id, WorkingValue.start, WorkingValue.length())) return;
  // A body-only window shows no image but region B's.
  if (ModalBodyOnly && id != kRegionB && id != kRegionOffWindow) return;
  ValueRange v = WorkingValue;
  OtherObjects others;
  bool hasLists = id > 0 && id < kRegionOffWindow;
  if (hasLists) {
    others = ExtractOtherObjects(v.start, v.length());
    // The image without its other objects becomes the working value.
    Byte* out = DataStackTop;
    uint32_t n = static_cast<uint32_t>(others.image.size());
    ReserveDataStackBytes(out, n);
    if (n) std::memcpy(out, others.image.data(), n);
    v = WorkingValue = {out, out + n};
  }
  DWORD w = WaitForSingleObject(DisplayMutex, 5000);
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return;
  if (hasLists && WindowWorkSet != kNoSet) {
    for (int which = 0; which < 3; ++which) {
      uint32_t member = static_cast<uint32_t>(31 + 6 * which + id / 4);
      const std::string& list = others.lists[which];
      if (which == 2) StoreDropTargetList(WindowWorkSet, member, reinterpret_cast<const Byte*>(list.data()),
                                          static_cast<uint32_t>(list.size()));
      else if (list.empty()) FreeSetMember(WindowWorkSet, member);
      else StoreSetMember(WindowWorkSet, member, 'L', reinterpret_cast<const Byte*>(list.data()),
                          static_cast<uint32_t>(list.size()));
    }
  }
  CommitRegionImage(id, v.start, v.length());
  if (WindowWorkSet != kNoSet) {
    SelectOutputMember(&OutputMember, WindowWorkSet, static_cast<uint32_t>(id + 3));
    PutOutputMember(&OutputMember, v);
  }
  ReleaseMutex(DisplayMutex);
  if (id > 0 && id < kRegionOffWindow && !RegionHasWindow(id)) {
    if (!Request(GuiRequestKind::LayoutWindows, static_cast<uint32_t>(id))) RaiseError(56);
  } else if (RegionHasWindow(id) && !FirstLayoutPending) {
    Request(GuiRequestKind::InvalidateRegion, static_cast<uint32_t>(id));
  }
}

// The handle of region B's window in decimal, -1 without one.
void FunHY(uint32_t) {
  uintptr_t h = RegionWindowHandle(kRegionB);
  char text[16];
  int n = h ? snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(h)) : snprintf(text, sizeof text, "-1");
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, static_cast<uint32_t>(n));
  std::memcpy(out, text, static_cast<size_t>(n));
  WorkingValue = {out, out + n};
}

template <int32_t kId>
void PublishRegion(uint32_t) {
  if (kId == kRegionM && WindowType == 5) RaiseError(52);
  // B first takes over the scroll position the program asked for (TB).
  if (kId == kRegionB) {
    EnterDisplayLock();
    TakeBodyScrollRequest(RegionBPendingScroll[0], RegionBPendingScroll[1]);
    RegionBPendingScroll[0] = RegionBPendingScroll[1] = -1;
    LeaveDisplayLock();
  }
  ShowRegionImage(kId);
}

void FunDW(uint32_t) {
  ValueRange v = WorkingValue;
  bool scroll_sizes = !v.empty() && (*v.start == 'S' || *v.start == 's');
  if (WindowShownFlag != -1 && !scroll_sizes) RaiseError(50);
  int32_t n = Request(GuiRequestKind::RegionGeometry, 0);
  if (n < 0 || n > static_cast<int32_t>(sizeof DisplayRequestAnswer)) n = 0;
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, static_cast<uint32_t>(n));
  if (n) std::memcpy(out, DisplayRequestAnswer, static_cast<size_t>(n));
  WorkingValue = {out, out + n};
}

// BW: one letter for the main window's state, empty for none.
void FunBW(uint32_t) {
  int32_t n = Request(GuiRequestKind::WindowState, 0);
  if (n < 0 || n > static_cast<int32_t>(sizeof DisplayRequestAnswer)) n = 0;
  Answer(DisplayRequestAnswer, static_cast<uint32_t>(n));
}

// IW: the screen, the work area and the monitors as a list.
void FunIW(uint32_t) {
  int32_t n = Request(GuiRequestKind::ScreenMetrics, 0);
  if (n < 0 || n > static_cast<int32_t>(sizeof ScreenMetricsAnswer)) n = 0;
  Answer(ScreenMetricsAnswer, static_cast<uint32_t>(n));
}

// ZW: {r|g|b} of the colour the window scheme is built from.
void FunZW(uint32_t) {
  uint32_t c = SchemeBaseColor;
  char text[16];
  int n = snprintf(text, sizeof text, "\x01%u\x03%u\x03%u\x02", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
  Answer(text, static_cast<uint32_t>(n));
}

}  // namespace

int32_t RequestDisplayOperation(GuiRequestKind kind, uint32_t argument) { return Request(kind, argument); }

void ShowRegionImageOf(int32_t id) { ShowRegionImage(id); }

void RequestLayoutAndWait() {
  if (DisplayState != -1 || FirstLayoutPending != 1) return;
  if (DisplayLayoutDone) ResetEvent(DisplayLayoutDone);
  Request(GuiRequestKind::LayoutWindows, static_cast<uint32_t>(-1));
  FirstLayoutPending = 0;
  DisplayState = 1;
  if (DisplayLayoutDone) WaitForSingleObject(DisplayLayoutDone, 1000);
}

void InstallDisplayBuiltins() {
  InstallPointerBuiltins();
  InstallDragDropBuiltins();
  InstallModalBuiltins();
  RegisterBuiltin('O', 'W', FunOW);
  RegisterBuiltin('C', 'W', FunCW);
  RegisterBuiltin('K', 'W', FunKW);
  RegisterBuiltin('D', 'W', FunDW);
  RegisterBuiltin('B', 'W', FunBW);
  RegisterBuiltin('I', 'W', FunIW);
  RegisterBuiltin('Z', 'W', FunZW);
  RegisterBuiltin('H', 'Y', FunHY);
  RegisterBuiltin('W', 'b', PublishRegion<kRegionB>);
  RegisterBuiltin('W', 'h', PublishRegion<kRegionH>);
  RegisterBuiltin('W', 'f', PublishRegion<kRegionF>);
  RegisterBuiltin('W', 'm', PublishRegion<kRegionM>);
  RegisterBuiltin('W', 'n', PublishRegion<kRegionN>);
  RegisterBuiltin('W', 'a', PublishRegion<kRegionA>);
  RegisterBuiltin('S', 'Z', FunSZ);
  RegisterBuiltin('P', 'i', FunPi);
  RegisterBuiltin('Q', 'i', FunQi);
  RegisterBuiltin('C', 'i', FunCi);
  RegisterBuiltin('L', 'i', FunLi);
  RegisterBuiltin('M', 'i', FunMi);
  InstallRegionBuiltins();
  InstallWindowServiceBuiltins();
  InstallPrintingBuiltins();
  InstallRegionDumpBuiltin();
  InstallFocusRegionBuiltin();
  InstallMainImageBuiltins();
  InstallDisplayCodeQueryBuiltin();
  InstallMainWindowOptionsBuiltin();
  RequestLayoutHook = RequestLayoutAndWait;
}

}  // namespace vorka
