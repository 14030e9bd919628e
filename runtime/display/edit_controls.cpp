// The edit controls laid over the focus item of a display image: one
// "EDIT" control per kind (text, lines, number, password), reused from paint
// to paint; their subclass procedures turn keys into events; keys typed
// while the program is busy wait in the type-ahead ring; a pasted text can
// be split into its fields; the texts come back as event values.
#include "edit_controls.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "display.h"
#include "drag_drop.h"
#include "edit_unicode.h"
#include "eval/builtins/display_state.h"
#include "event_queue.h"
#include "gui_request.h"
#include "pointer_input.h"
#include "render/palette.h"
#include "render/render.h"
#include "window_services.h"

namespace vorka {

extern volatile int32_t ExtendedKeyCodes;

namespace {

constexpr uint8_t kFocusFlag = 0x80, kReadOnlyFlag = 0x40, kButtonFlag = 0x20, kChangeEventsFlag = 0x10,
                  kCaretEndFlag = 0x08;
constexpr int kButtonWidth = 15;
// commctrl's ECM_FIRST + 3, without the common-controls header.
constexpr UINT kShowBalloonTip = 0x1503;
// Above this a paste goes to the control whole: the ring would need 16
// bytes per character.
constexpr size_t kPasteSplitLimit = 1u << 16;

struct KindInfo {
  const char* text;
  int id;
  DWORD style;
};
const KindInfo kKinds[6] = {{nullptr, 0, 0},
                            {nullptr, 0, 0},
                            {"SLEDIT", 29, ES_AUTOHSCROLL},
                            {"MLEDIT", 30, ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN},
                            {"NMEDIT", 31, ES_MULTILINE | ES_RIGHT | ES_AUTOHSCROLL},
                            {"HLEDIT", 32, ES_AUTOHSCROLL}};

HWND g_main = nullptr;
HWND g_controls[6] = {};
// The class procedure of "EDIT", as the ANSI and the wide subclassing
// answered it.
WNDPROC g_class_proc = nullptr, g_class_proc_w = nullptr;

// Ix "G": ',' is the decimal point of the numeric controls.
bool DecimalComma() { return DecimalCommaFlag != 0; }

// Edit state.
HWND g_active = nullptr;
int g_kind = 0;
HWND g_edit_window = nullptr;
uint8_t g_flags = 0;
// The focus item's colour indexes, answered to the control's colour
// messages.
uint8_t g_text_index = 0, g_back_index = kTransparentIndex;
int32_t g_edit_region = 0;
uint32_t g_text_generation = 0;  // the image generation whose text the control holds
HWND g_text_window = nullptr;

// The type-ahead ring.
struct KeyRecord {
  HWND window;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};
std::vector<KeyRecord> g_ring(256);
size_t g_read = 0, g_write = 0;
bool g_replaying = false, g_replayed_shift = false;

bool g_paste_split = false;
volatile long g_paste_pending = 0;

std::string g_value;  // the answer of request 2, copied by the evaluator

bool RingEmpty() { return g_read == g_write; }
size_t RingNext(size_t k) { return (k + 1) % g_ring.size(); }

// A full ring drops the new record: unread keys are never overwritten.
void QueueEditKey(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  size_t next = RingNext(g_write);
  if (next == g_read) return;
  g_ring[g_write] = {w, m, wp, lp};
  g_write = next;
}

void EmptyRing() { g_read = g_write = 0; }

void Post(uint32_t code) {
  if (EventQueueMutexHandle()) PostEvent(code);
}

void PostChange() {
  if (EventQueueMutexHandle()) PostEditEvent(kEventEditSelection, 0);
}

std::string ControlText(HWND c) { return EditControlText(c); }

void SetControlText(HWND c, const std::string& t) {
  WriteControlText(c, t);
  SendMessageA(c, EM_SETMODIFY, TRUE, 0);
  int n = static_cast<int>(t.size());
  SendMessageA(c, EM_SETSEL, n, n);
}

}  // namespace

namespace {

void ToggleMinus(HWND c) {
  std::string t = ControlText(c);
  std::string u = ToggledMinus(t);
  if (u != t) SetControlText(c, u);
}

void NormalizeNumberText(HWND c) {
  std::string t = ControlText(c);
  std::string u = NormalizedNumber(t, DecimalComma());
  if (u != t) SetControlText(c, u);
}

// ---- Keys ----

// The event a key-down posts instead of reaching the control; -1 none.
int32_t EditKeyEvent(WPARAM vk, int kind) {
  int32_t code = KeyTableCode(vk);
  if (code < 0) return -1;
  bool ctrl = GetKeyState(VK_CONTROL) < 0, shift = GetKeyState(VK_SHIFT) < 0;
  bool extended = ExtendedKeyCodes != 0;
  if (code >= 15) {
    if (shift) return code + (extended ? 373 : 192);
    if (extended && ctrl) return code + 361;
    return code;
  }
  if (ctrl && (code <= 7 || code == 12 || code == 14)) return code + (extended ? 330 : 128);
  if (code >= 2 && code <= 5 && kind != 3) return code;
  return -1;
}

int KindOf(HWND c) {
  for (int k = 2; k <= 5; ++k)
    if (g_controls[k] == c) return k;
  return 0;
}

// Clipboard text split into typed fields: every character above 31 and
// every CR or Tab become characters in the ring (each CR or Tab counting one
// separator still to come), then a final Ctrl+Y. Answers 0 when the paste
// was taken, WM_PASTE when the control should paste it whole.
LRESULT PasteAsKeys(HWND c) {
  InterlockedExchange(&g_paste_pending, 0);
  if (!g_active || !g_edit_window || !OpenClipboard(g_main)) return WM_PASTE;
  std::string text;
  if (HANDLE h = GetClipboardData(CF_TEXT)) {
    if (const char* p = static_cast<const char*>(GlobalLock(h))) {
      text = p;
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  if (text.find_first_of("\r\t") == std::string::npos || text.size() > kPasteSplitLimit) return WM_PASTE;
  size_t need = text.size() + 2;
  if (g_ring.size() < need) g_ring.resize(need);
  EmptyRing();
  long separators = 0;
  for (char ch : text) {
    unsigned char u = static_cast<unsigned char>(ch);
    if (u > 31 || ch == '\r' || ch == '\t') QueueEditKey(c, WM_CHAR, u, 1);
    if (ch == '\r' || ch == '\t') ++separators;
  }
  QueueEditKey(c, WM_CHAR, 25, 1);
  InterlockedExchange(&g_paste_pending, separators + 1);
  if (void* wake = EventQueueWakeEvent()) SetEvent(static_cast<HANDLE>(wake));
  return 0;
}

void ConsumeSeparator() {
  if (g_paste_pending > 0) InterlockedDecrement(&g_paste_pending);
}

LRESULT Forward(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (IsWindowUnicode(h)) return CallWindowProcW(g_class_proc_w, h, m, wp, lp);
  return CallWindowProcA(g_class_proc, h, m, wp, lp);
}

LRESULT OnEditChar(HWND h, int kind, WPARAM wp, LPARAM lp) {
  bool shift = GetKeyState(VK_SHIFT) < 0;
  switch (wp) {
    case 27:
      if (!SignalEditActivity()) Post(27);
      return 0;
    case 9:
      Post((shift || (kind != 3 && g_replayed_shift)) ? 11 : 9);
      if (kind != 5) ConsumeSeparator();
      return 0;
    case 13:
      if (kind == 3 && !(GetWindowLongA(h, GWL_STYLE) & ES_READONLY)) return Forward(h, WM_CHAR, wp, lp);
      Post(13);
      ConsumeSeparator();
      return 0;
    case 25:
      ConsumeSeparator();
      return 0;
    default:
      break;
  }
  // Arabic input into a wide control types Arabic-Indic digits.
  if (wp >= '0' && wp <= '9' && IsWindowUnicode(h) && EditInputCharset() == ARABIC_CHARSET)
    wp = 0x0660 + (wp - '0');
  if (kind == 4 && wp >= 32) {
    if (wp == '-') {
      if (GetWindowTextLengthA(h) == 0) return Forward(h, WM_CHAR, wp, lp);
      ToggleMinus(h);
      return 0;
    }
    bool typed = (wp >= '0' && wp <= '9') || (wp >= 0x0660 && wp <= 0x0669) || wp == ',' || wp == '.';
    if (!typed) {
      Post(static_cast<uint32_t>(wp & 0xFF));
      return 0;
    }
  }
  LRESULT r = Forward(h, WM_CHAR, wp, lp);
  if ((kind == 2) && (g_flags & kChangeEventsFlag) && wp > 31 && g_paste_pending == 0) PostChange();
  return r;
}

LRESULT CALLBACK EditProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  try {
    int kind = KindOf(h);
    if (!(IsWindowUnicode(h) ? g_class_proc_w : g_class_proc)) return DefWindowProcA(h, m, wp, lp);
    if (m == WM_KEYDOWN) *ActivityFlagAddress() = 0;
    if ((m == WM_KEYDOWN || m == WM_CHAR || m == WM_KEYUP) && !g_replaying &&
        (EditQueueKeys || !RingEmpty())) {
      if ((m == WM_CHAR && wp == 27) || (m == WM_KEYDOWN && wp == VK_ESCAPE)) {
        if (m == WM_CHAR) SignalEditActivity();
        return 0;
      }
      QueueEditKey(h, m, wp, lp);
      return 0;
    }
    bool changes = kind == 2 && (g_flags & kChangeEventsFlag);
    switch (m) {
      case WM_MOUSEWHEEL:
        if (g_main && (kind != 3 || !(GetWindowLongA(h, GWL_STYLE) & WS_VSCROLL)))
          return SendMessageA(g_main, m, wp, lp);
        break;
      case WM_CHAR:
        return OnEditChar(h, kind, wp, lp);
      case WM_KEYDOWN: {
        if (wp == VK_SHIFT) g_replayed_shift = g_replaying;
        else if (g_replaying) g_replayed_shift = false;
        bool shift = GetKeyState(VK_SHIFT) < 0;
        // Shift+Insert and Shift+Delete paste and cut without the messages
        // the control sends for Ctrl+V and Ctrl+X: make them the same.
        if (shift && wp == VK_INSERT && GetKeyState(VK_CONTROL) >= 0) {
          SendMessageA(h, WM_PASTE, 0, 0);
          return 0;
        }
        if (shift && wp == VK_DELETE && GetKeyState(VK_CONTROL) >= 0) {
          SendMessageA(h, WM_CUT, 0, 0);
          return 0;
        }
        int32_t code = EditKeyEvent(wp, kind);
        if (code >= 0) {
          Post(static_cast<uint32_t>(code));
          return 0;
        }
        break;
      }
      case WM_KEYUP:
        if (wp == VK_SNAPSHOT) Post(265);
        if (changes && (wp == VK_DELETE || wp == VK_BACK)) PostChange();
        break;
      case WM_SYSKEYDOWN:
      case WM_SYSKEYUP:
      case WM_SYSCHAR:
        // Alt and its characters as in the main window.
        if (g_main) return SendMessageA(g_main, m, wp, lp);
        break;
      case EM_REPLACESEL:
      case WM_CUT:
      case WM_CLEAR:
      case WM_UNDO:
        if (changes) PostChange();
        break;
      case WM_PASTE:
        if (kind == 4) {
          LRESULT r = Forward(h, m, wp, lp);
          NormalizeNumberText(h);
          return r;
        }
        if (g_paste_split && PasteAsKeys(h) == 0) return 0;
        if (changes) PostChange();
        break;
      case kShowBalloonTip:
        if (kind == 5) return 0;
        break;
      case WM_INPUTLANGCHANGE:
        NoteInputLanguage(wp);
        break;
      default:
        break;
    }
    return Forward(h, m, wp, lp);
  } catch (...) {
    return 0;
  }
}

// ---- Controls ----

// Answers the kind's control as a child of parent; 0 with error 56 set.
HWND CreateEditForKind(HWND parent, int kind) {
  if (kind < 2 || kind > 5) {
    DisplayPaintError = 56;
    return nullptr;
  }
  HWND& c = g_controls[kind];
  if (c && !IsWindow(c)) c = nullptr;
  if (!c) {
    const KindInfo& k = kKinds[kind];
    bool wide = UnicodeEditWindows();
    DWORD style = WS_CHILD | WS_CLIPSIBLINGS | k.style;
    HMENU id = reinterpret_cast<HMENU>(static_cast<intptr_t>(k.id));
    if (wide) {
      std::wstring text(k.text, k.text + strlen(k.text));
      c = CreateWindowExW(0, L"EDIT", text.c_str(), style, 0, 0, 10, 10, parent, id, GetModuleHandleW(nullptr), nullptr);
    } else {
      c = CreateWindowExA(0, "EDIT", k.text, style, 0, 0, 10, 10, parent, id, GetModuleHandleA(nullptr), nullptr);
    }
    if (!c) {
      DisplayPaintError = 56;
      return nullptr;
    }
    LONG_PTR proc = reinterpret_cast<LONG_PTR>(EditProc);
    WNDPROC old = reinterpret_cast<WNDPROC>(wide ? SetWindowLongPtrW(c, GWLP_WNDPROC, proc)
                                                 : SetWindowLongPtrA(c, GWLP_WNDPROC, proc));
    WNDPROC& kept = wide ? g_class_proc_w : g_class_proc;
    if (!kept) kept = old;
    if (kind == 5) {
      // A wide control takes its password character once it has the focus.
      if (wide) SetFocus(c);
      SendMessageA(c, EM_SETPASSWORDCHAR, '*', 0);
    }
    WriteControlText(c, "");
    if (g_text_window == nullptr || !IsWindow(g_text_window)) g_text_generation = 0;
  } else if (GetParent(c) != parent) {
    if (!SetParent(c, parent)) {
      DisplayPaintError = 56;
      return nullptr;
    }
  }
  return c;
}

void HideControl(HWND c) {
  if (c && IsWindow(c)) ShowWindow(c, SW_HIDE);
}

// The state moves to another window: the old one loses its control.
void MoveEditToWindow(HWND w) {
  if (g_edit_window && g_edit_window != w && g_active) {
    HideControl(g_active);
    InvalidateRect(g_edit_window, nullptr, FALSE);
    g_edit_window = nullptr;
    g_active = nullptr;
  }
}

// An item's text: an atom up to its first byte at or below 0x10, or a
// list's elements joined by CR LF.
std::string ItemText(const uint8_t* image, size_t length, uint32_t at) {
  std::string out;
  if (at >= length) return out;
  const uint8_t* p = image + at;
  const uint8_t* end = image + length;
  if (*p != 0x01) {
    while (p < end && *p > 0x10) out += static_cast<char>(*p++);
    return out;
  }
  int depth = 0;
  for (++p; p < end; ++p) {
    if (*p == 0x01) ++depth;
    else if (*p == 0x02) {
      if (depth-- == 0) break;
    } else if (*p == 0x03 && depth == 0) out += "\r\n";
    else if (*p > 0x10) out += static_cast<char>(*p);
  }
  return out;
}

UINT DrawFormat(int kind) {
  switch (kind) {
    case 3: return DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX | DT_EDITCONTROL;
    case 4: return DT_RIGHT | DT_SINGLELINE | DT_NOPREFIX;
    default: return DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS;
  }
}

// The drop-down button in the right 15 pixels of the box: colour 70 (63
// while 70 is not defined) with a
// raised bevel and a down-pointing triangle in colour 0 whose top lies at
// 13/32 of the height.
void DrawEditButton(HDC dc, const RECT& box) {
  RECT b = {std::max(box.left, box.right - kButtonWidth), box.top, box.right, box.bottom};
  if (b.right <= b.left || b.bottom <= b.top) return;
  // Black counts as undefined in the colour table.
  if (HBRUSH fill = GetColorBrush(TableColor(70) != RGB(0, 0, 0) ? 70 : 63)) FillRect(dc, &b, fill);
  const FramePens& pens = GetFramePens();
  HGDIOBJ oldPen = SelectObject(dc, pens.highlight);
  MoveToEx(dc, b.left, b.bottom - 1, nullptr);
  LineTo(dc, b.left, b.top);
  LineTo(dc, b.right, b.top);
  SelectObject(dc, pens.shadow);
  MoveToEx(dc, b.right - 1, b.top + 1, nullptr);
  LineTo(dc, b.right - 1, b.bottom - 1);
  LineTo(dc, b.left - 1, b.bottom - 1);
  int top = b.top + (b.bottom - b.top) * 13 / 32;
  POINT tri[3] = {{b.left + 4, top}, {b.left + 10, top}, {b.left + 7, top + 3}};
  SelectObject(dc, GetStockObject(DC_PEN));
  SetDCPenColor(dc, TableColor(0));
  HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(DC_BRUSH));
  SetDCBrushColor(dc, TableColor(0));
  Polygon(dc, tri, 3);
  SelectObject(dc, oldBrush);
  SelectObject(dc, oldPen);
}

// Right-to-left script text (font byte bit 6) of an edit item, drawn and
// typed right to left while the windows are wide.
constexpr uint32_t kRightToLeftFont = 0x40;
bool RightToLeftItem(const PaintItem& it) { return UnicodeEditWindows() && (it.data2 & kRightToLeftFont); }

void DrawEditItem(HDC dc, const PaintItem& it, RECT r, const std::string& text) {
  int kind = it.op & 0x7f;
  if (it.arg & kButtonFlag) {
    DrawEditButton(dc, r);
    r.right -= kButtonWidth;
  }
  FontMetrics fm = SelectFontIndex(it.data2 & 0xFF, dc);
  bool rtl = RightToLeftItem(it);
  // Right to left the margin and the alignment are mirrored.
  if ((kind == 4) != rtl) r.right -= fm.spaceWidth;
  else r.left += fm.spaceWidth;
  SetTextColor(dc, it.foreground >= 0x60 ? RGB(0, 0, 0) : TableColor(it.foreground));
  SetBkMode(dc, TRANSPARENT);
  if (rtl) {
    std::wstring wide = EditWide(text);
    if (EditCodePage() == 1256) wide = ArabicIndicDigits(wide);
    if (kind == 5) wide.assign(wide.size(), L'*');
    UINT format = DrawFormat(kind);
    format = (format & DT_RIGHT) ? (format & ~DT_RIGHT) : (format | DT_RIGHT);
    DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &r, format | DT_RTLREADING);
    return;
  }
  std::string shown = kind == 5 ? std::string(UnicodeEditWindows() ? EditWide(text).size() : text.size(), '*') : text;
  DrawTextA(dc, shown.c_str(), static_cast<int>(shown.size()), &r, DrawFormat(kind));
}

// The reading order and keyboard layout of the item's script: right to
// left with the layout of the runtime's code page, else left to right with
// the US layout.
void SetTextDirection(HWND c, const PaintItem& it) {
  bool rtl = RightToLeftItem(it);
  LoadRtlKeyboardLayout(rtl ? EditCodePage() : 0);
  LONG ex = GetWindowLongA(c, GWL_EXSTYLE);
  LONG want = rtl ? (ex | WS_EX_RTLREADING | WS_EX_RIGHT) : (ex & ~(WS_EX_RTLREADING | WS_EX_RIGHT));
  if (want != ex) SetWindowLongA(c, GWL_EXSTYLE, want);
}

void PlaceEditControl(HWND w, HDC dc, const PaintItem& it, const RECT& r, bool fresh) {
  HWND c = g_active;
  g_flags = it.arg;
  g_text_index = it.foreground;
  g_back_index = it.background;
  SendMessageA(c, EM_SETREADONLY, (it.arg & kReadOnlyFlag) ? TRUE : FALSE, 0);
  if (UnicodeEditWindows()) SetTextDirection(c, it);
  FontMetrics fm = SelectFontIndex(it.data2 & 0xFF, dc);
  HFONT font = static_cast<HFONT>(GetCurrentObject(dc, OBJ_FONT));
  RECT box = r;
  if (g_kind == 4) box.right -= fm.spaceWidth;
  else box.left += fm.spaceWidth;
  if (it.arg & kButtonFlag) box.right -= kButtonWidth;
  BOOL modified = static_cast<BOOL>(SendMessageA(c, EM_GETMODIFY, 0, 0));
  SetWindowPos(c, nullptr, box.left, box.top, std::max<LONG>(box.right - box.left, 1),
               std::max<LONG>(box.bottom - box.top, 1), SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOCOPYBITS);
  SendMessageA(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  SendMessageA(c, EM_SETMODIFY, modified, 0);
  SendMessageA(c, EM_SETMARGINS, EC_LEFTMARGIN, 0);
  if (fresh) {
    int n = GetWindowTextLengthA(c);
    if (g_kind == 3) {
      if (it.arg & kCaretEndFlag) SendMessageA(c, EM_SETSEL, n, n);
      else SendMessageA(c, EM_SETSEL, 0, 0);
    } else if (modified || (it.arg & kCaretEndFlag)) {
      SendMessageA(c, EM_SETSEL, n, n);
    } else {
      SendMessageA(c, EM_SETSEL, 0, -1);
    }
    SendMessageA(c, EM_SCROLLCARET, 0, 0);
  }
  if (!IsWindowVisible(c)) ShowWindow(c, SW_SHOWNA);
  g_edit_window = w;
  // The limit of EO (65533 unless it gave one).
  SendMessageA(c, EM_LIMITTEXT, EditTextLimit, 0);
  if (it.arg & kButtonFlag) DrawEditButton(dc, r);
  // The focus follows the control while the runtime is the active program.
  if (fresh && g_main && GetActiveWindow() == g_main) SetFocus(c);
}

void PaintEditItem(HWND w, int32_t id, HDC dc, const PaintItem& it, const RECT& r, const uint8_t* image,
                   size_t length) {
  std::string text = ItemText(image, length, it.data1);
  int kind = it.op & 0x7f;
  if (!(it.arg & kFocusFlag) || !w) {
    DrawEditItem(dc, it, r, text);
    return;
  }
  MoveEditToWindow(w);
  HWND c = CreateEditForKind(w, kind);
  if (!c) {
    DrawEditItem(dc, it, r, text);
    return;
  }
  if (g_active && g_active != c) HideControl(g_active);
  g_active = c;
  g_kind = kind;
  g_edit_region = id;
  uint32_t generation = RegionCacheFor(id).generation;
  bool fresh = g_text_window != w || g_text_generation != generation;
  if (fresh) {
    // A new image sets the text; later paints keep what the user typed.
    WriteControlText(c, text);
    SendMessageA(c, EM_SETMODIFY, FALSE, 0);
    SendMessageA(c, EM_EMPTYUNDOBUFFER, 0, 0);
    g_text_window = w;
    g_text_generation = generation;
  }
  PlaceEditControl(w, dc, it, r, fresh);
}

// The size of an edit item: H percent (60 when none) of the reference
// width below 100, else the whole width; one line high, a multi-line item
// as many lines as its text takes over that width (1 to 17).
void MeasureEditItem(HDC dc, uint8_t kind, uint32_t hPercent, uint8_t font, int width, int height,
                     const uint8_t* text, size_t length, uint64_t* w, uint64_t* h) {
  int reference = width > 0 ? width : 0;
  if (reference == 0 && g_main) {
    RECT r;
    GetClientRect(g_main, &r);
    reference = r.right;
  }
  uint32_t percent = hPercent ? hPercent : 60;
  int64_t iw = percent < 100 ? static_cast<int64_t>(reference) * percent / 100 : reference;
  FontMetrics fm = SelectFontIndex(font, dc);
  int64_t ih = fm.height;
  if (kind == 3) {
    std::string t;
    for (size_t k = 0; k < length && text[k] > 0x10; ++k) t += static_cast<char>(text[k]);
    RECT r = {0, 0, static_cast<LONG>(std::max<int64_t>(iw, 1)), 0};
    DrawTextA(dc, t.c_str(), static_cast<int>(t.size()), &r,
              DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
    int64_t lines = fm.height > 0 ? (r.bottom - r.top + fm.height - 1) / fm.height : 1;
    lines = std::max<int64_t>(1, std::min<int64_t>(lines, 17));
    ih = lines * fm.height;
    if (height > 0) ih = std::min<int64_t>(ih, height);
  }
  *w = static_cast<uint64_t>(std::max<int64_t>(iw, 0));
  *h = static_cast<uint64_t>(std::max<int64_t>(ih, 0));
}

// A window laid out without a focus edit item loses the control.
void ForgetEditWithoutFocusItem(HWND w, const std::vector<PaintItem>& items) {
  if (!g_active || w != g_edit_window) return;
  for (const PaintItem& it : items) {
    int op = it.op & 0x7f;
    if (op >= 2 && op <= 5 && (it.arg & kFocusFlag)) return;
  }
  HideControl(g_active);
  g_active = nullptr;
  g_edit_window = nullptr;
  g_text_window = nullptr;
}

// ---- Requests and hooks ----

int32_t ReplayEditKeys(GuiRequestBlock*) {
  g_replaying = true;
  uint32_t before = PendingEventCount();
  while (!RingEmpty() && PendingEventCount() <= before) {
    KeyRecord k = g_ring[g_read];
    g_read = RingNext(g_read);
    HWND target = g_active && IsWindow(g_active) ? g_active : nullptr;
    if (target && (k.message == WM_KEYDOWN || k.message == WM_CHAR || k.message == WM_KEYUP)) {
      // A wide control queued its characters as UTF-16 units.
      if (IsWindowUnicode(target)) SendMessageW(target, k.message, k.wparam, k.lparam);
      else SendMessageA(target, k.message, k.wparam, k.lparam);
    }
  }
  g_replaying = false;
  return 0;
}

// GUI request 2: the value of the current window event, kept here until
// the evaluator has room for it (menu texts and edit-control texts).
int32_t FetchEventValue(GuiRequestBlock*) {
  g_value.clear();
  int32_t code = CurrentEvent.code;
  if (MenuEventText(code, &g_value) || DropEventValue(code, &g_value)) return static_cast<int32_t>(g_value.size());
  if ((code != static_cast<int32_t>(kEventEditChanged) && code != static_cast<int32_t>(kEventEditSelection)) ||
      !g_active || !IsWindow(g_active))
    return 0;
  g_value = EditControlValue(g_active, g_kind, DecimalComma());
  return static_cast<int32_t>(g_value.size());
}

template <int32_t (*F)(GuiRequestBlock*)>
int32_t Guarded(GuiRequestBlock* b) {
  try {
    return F(b);
  } catch (...) {
    return 0;
  }
}

uint32_t CopyEventValue(uint8_t* out, uint32_t capacity) {
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(g_value.size(), capacity));
  if (n) std::memcpy(out, g_value.data(), n);
  return n;
}

bool TypeAheadPending() { return g_active && !RingEmpty(); }

// Evaluator thread: the control is asked through messages its thread
// answers; the GUI thread never waits for the evaluator.
bool EditModified() {
  HWND c = g_active;
  if (!c || !IsWindow(c) || !IsWindowVisible(c)) return false;
  if (GetWindowLongA(c, GWL_STYLE) & ES_READONLY) return false;
  if (!SendMessageA(c, EM_GETMODIFY, 0, 0)) return false;
  SendMessageA(c, EM_SETMODIFY, FALSE, 0);
  return true;
}

void EmptyTypeAhead() { EmptyRing(); }

}  // namespace

void* ActiveEditWindow() { return g_active && IsWindow(g_active) ? g_edit_window : nullptr; }

// The colours of the focus item for its control: the text colour, and the
// item's background as the control's background and brush (no background
// of its own: region B's window colour, elsewhere colour 62).
bool EditColorMessage(void* parent, uint32_t message, uintptr_t wparam, intptr_t lparam, intptr_t* answer) {
  (void)parent;
  if (message != WM_CTLCOLOREDIT && message != WM_CTLCOLORSTATIC) return false;
  if (!g_active || reinterpret_cast<HWND>(lparam) != g_active) return false;
  HDC dc = reinterpret_cast<HDC>(wparam);
  SetTextColor(dc, g_text_index < kColorCount ? TableColor(g_text_index) : RGB(0, 0, 0));
  uint8_t back = g_back_index;
  if (back == kTransparentIndex && g_edit_region != kRegionB) back = 62;
  if (back < kColorCount) {
    SetBkColor(dc, TableColor(back));
    *answer = reinterpret_cast<intptr_t>(GetColorBrush(back));
    return *answer != 0;
  }
  SetBkColor(dc, GetSysColor(COLOR_WINDOW));
  *answer = reinterpret_cast<intptr_t>(GetSysColorBrush(COLOR_WINDOW));
  return true;
}

// A control that refuses a character at its text limit: the keys queued
// behind it would go on typing past the limit, so they are dropped, and the
// user hears why nothing appears.
bool EditNotifyMessage(uint32_t message, uintptr_t wparam) {
  if (message != WM_COMMAND || HIWORD(wparam) != EN_MAXTEXT) return false;
  PurgeEventQueue();
  MessageBeep(MB_ICONEXCLAMATION);
  return true;
}

void SetPasteSplitting(bool on) { g_paste_split = on; }
bool PasteSplitting() { return g_paste_split; }
uint32_t PendingPasteSeparators() { return static_cast<uint32_t>(g_paste_pending); }

void InstallEditControls(void* main_window) {
  g_main = static_cast<HWND>(main_window);
  EditItemPainter = PaintEditItem;
  EditItemMeasurer = MeasureEditItem;
  RegionItemsPlaced = ForgetEditWithoutFocusItem;
  SetGuiRequestHandler(GuiRequestKind::EventValue, Guarded<FetchEventValue>);
  SetGuiRequestHandler(GuiRequestKind::ReplayTypeAhead, Guarded<ReplayEditKeys>);
  CopyEventValueHook = CopyEventValue;
  TypeAheadPendingHook = TypeAheadPending;
  EditModifiedHook = EditModified;
  EmptyTypeAheadHook = EmptyTypeAhead;
}

}  // namespace vorka
