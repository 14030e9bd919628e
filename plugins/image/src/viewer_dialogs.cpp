// The Resize Image and Annotate Image dialogs. Their procedures are
// exception boundaries, and the Resize dialog reads the page afresh on
// every message.
#include "viewer_dialogs.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "annotations.h"
#include "mouse_tools.h"
#include "viewer.h"

namespace zimage {

// Keeps the entry as an integer over a power of ten, so no floating point is needed. "8.5" gives
// value 85 and divisor 10. A second point restarts the count of decimals, so "1.2.3" gives 123
// over 10. An empty text gives 0 over 1. At most 15 characters are read.
Inches ReadInches(const char* text) {
  Inches v;
  bool point = false;
  uint32_t decimals = 0;
  for (size_t i = 0; i < 15 && text[i]; ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      v.value = v.value * 10u + uint32_t(c - '0');
      if (point) ++decimals;
    } else if (c == '.') {
      point = true;
      decimals = 0;
    }
  }
  // The divisor stops growing at 1000000000, which still fits the int that LeaveEdit passes to
  // MulDiv.
  for (uint32_t k = 0; k < decimals && v.divisor <= 100000000u; ++k) v.divisor *= 10u;
  return v;
}

// The whole inches come from the division and the decimals from its remainder: 1275 pixels at 300
// give 4 and a remainder of 75, hence 250 thousandths and "4.250".
bool FormatInches(uint32_t pixels, uint32_t resolution, char out[24]) {
  if (!resolution) return false;
  uint32_t q = pixels / resolution, rem = pixels % resolution;
  // MulDiv rounds to nearest, so the thousandths can reach 1000 and must carry: 2999 pixels at
  // 3000 leave 999.67, which rounds to 1000, and the text becomes "1.000" instead of "0.1000".
  uint32_t t = uint32_t(MulDiv(int(rem), 1000, int(resolution)));
  if (t >= 1000) {
    ++q;
    t = 0;
  }
  snprintf(out, 24, "%u.%03u", q, t);
  return true;
}

namespace {

HICON PluginIcon() { return LoadIconA(g_plugin.module, MAKEINTRESOURCEA(1)); }

void SetDialogIcon(HWND d) {
  // On the dialog window, not its class: the class is every dialog's.
  if (HICON i = PluginIcon()) {
    SendMessageA(d, WM_SETICON, ICON_BIG, LPARAM(i));
    SendMessageA(d, WM_SETICON, ICON_SMALL, LPARAM(i));
  }
}

// WM_SETFONT does not hand the font over: g_viewer.bold must outlive the dialog. Without that font
// the control keeps its own.
void BoldFont(HWND control) {
  if (control && g_viewer.bold) SendMessageA(control, WM_SETFONT, WPARAM(g_viewer.bold), TRUE);
}

// ---- Resize Image ------------------------------------------------------------------
enum Computed { kPixels = 0, kResolution = 1, kOutput = 2 };

// Lives on the stack of ShowResizeDialog and is reached by the dialog through DWLP_USER. H, W, VR
// and HR hold the numbers that OK hands to ApplyResize. The value of computed is also the index of
// the pair of edits that is disabled.
struct ResizeState {
  uint32_t page;
  uint32_t H = 0, W = 0, VR = 0, HR = 0;
  int computed = kOutput;
  uint32_t depth = 24;
  int32_t code = -1;
};

const PageRecord* ResizePage(const ResizeState& s) {
  return (g_doc && s.page < g_doc->count) ? &g_doc->pages[s.page] : nullptr;
}

// Rewrites all six edits from the state, so an entry that LeaveEdit refused, such as 0 pixels, is
// replaced by the last accepted number.
void ShowResizeValues(HWND d, const ResizeState& s) {
  SetDlgItemInt(d, 104, s.H, FALSE);
  SetDlgItemInt(d, 105, s.W, FALSE);
  SetDlgItemInt(d, 114, s.VR, FALSE);
  SetDlgItemInt(d, 115, s.HR, FALSE);
  char t[24];
  // While a resolution is 0 the inches have no value: the edit stays.
  if (FormatInches(s.H, s.VR, t)) SetDlgItemTextA(d, 124, t);
  if (FormatInches(s.W, s.HR, t)) SetDlgItemTextA(d, 125, t);
}

// Starts again from the page's own numbers and drops what was typed. That is why a change of radio
// button, or checking button 140 again, resets the dialog.
void InitResizeFields(HWND d, ResizeState& s) {
  const PageRecord* p = ResizePage(s);
  if (!p) return;
  s.H = p->height;
  s.W = p->width;
  s.VR = p->piy;
  s.HR = p->pix;
  const int pairs[3][2] = {{104, 105}, {114, 115}, {124, 125}};
  // The order of the pairs must match Computed: pixels, resolution, inches. The pair at index
  // computed is the one the user can't edit.
  for (int k = 0; k < 3; ++k)
    for (int id : pairs[k]) EnableWindow(GetDlgItem(d, id), k != s.computed);
  ShowResizeValues(d, s);
}

// Skips everything but digits, so "1a2" reads as 12. An empty edit reads as 0, which LeaveEdit
// takes as no entry.
uint32_t EditNumber(HWND d, int id) {
  char t[32] = {};
  GetDlgItemTextA(d, id, t, sizeof t);
  uint32_t v = 0;
  for (const char* c = t; *c; ++c)
    if (*c >= '0' && *c <= '9') v = v * 10u + uint32_t(*c - '0');
  return v;
}

// Keeps pixels = resolution x inches on the axis of the edit that was left: the new entry changes
// its own number, and the computed one follows. With the inches computed nothing more is stored,
// as ShowResizeValues derives them.
void LeaveEdit(HWND d, ResizeState& s, int id) {
  const PageRecord* p = ResizePage(s);
  if (!p) return;
  bool height = id == 104 || id == 114 || id == 124;
  uint32_t& px = height ? s.H : s.W;
  uint32_t& res = height ? s.VR : s.HR;
  if (id == 104 || id == 105) {
    uint32_t v = EditNumber(d, id);
    if (v) {
      // The inches stay fixed here: 600 pixels at 300, changed to 1200 pixels, give 1200 x 300 /
      // 600 = 600. It must run before px is overwritten, because it needs the old pixel count.
      if (s.computed == kResolution && px) res = uint32_t(MulDiv(int(v), int(res), int(px)));
      px = v;
    }
  } else if (id == 114 || id == 115) {
    uint32_t v = EditNumber(d, id);
    if (v) {
      // The same with the roles swapped: the pixels follow the new resolution, again from the old
      // value of res.
      if (s.computed == kPixels && res) px = uint32_t(MulDiv(int(v), int(px), int(res)));
      res = v;
    }
  } else {
    char t[32] = {};
    GetDlgItemTextA(d, id, t, sizeof t);
    Inches in = ReadInches(t);
    // An entry of 0 (also "." or "0.0") keeps the numbers as they are.
    if (in.value) {
      // "8.5" is 85 over 10: at resolution 300 it gives 85 x 300 / 10 = 2550 pixels, and with 2550
      // pixels fixed it gives 2550 x 10 / 85 = 300 as the resolution.
      int v = s.computed == kPixels ? MulDiv(int(in.value), int(res), int(in.divisor))
                                    : MulDiv(int(px), int(in.divisor), int(in.value));
      // MulDiv answers -1 on overflow and can round to 0; both leave the old number in place.
      if (v > 0) (s.computed == kPixels ? px : res) = uint32_t(v);
    }
  }
  // The other axis follows the ratio of the page itself, not that of the edited numbers, so
  // rounding does not add up over several edits. On a page 800 wide and 600 high, a height of 300
  // gives a width of 400. All four page values are tested because each can be a divisor.
  if (IsDlgButtonChecked(d, 140) == BST_CHECKED && p->height && p->width && p->piy && p->pix) {
    if (height) {
      s.W = uint32_t(MulDiv(int(s.H), int(p->width), int(p->height)));
      s.HR = uint32_t(MulDiv(int(s.VR), int(p->pix), int(p->piy)));
    } else {
      s.H = uint32_t(MulDiv(int(s.W), int(p->height), int(p->width)));
      s.VR = uint32_t(MulDiv(int(s.HR), int(p->piy), int(p->pix)));
    }
  }
  ShowResizeValues(d, s);
}

// The state pointer is null until WM_INITDIALOG stores it, so earlier commands are passed over.
// The dialog ends with 1 for OK and 0 otherwise, and ShowResizeDialog acts on 1 alone.
INT_PTR CALLBACK ResizeDialogProc(HWND d, UINT msg, WPARAM w, LPARAM l) {
  try {
    ResizeState* s = (ResizeState*)GetWindowLongPtrA(d, DWLP_USER);
    switch (msg) {
      case WM_INITDIALOG: {
        s = (ResizeState*)l;
        SetWindowLongPtrA(d, DWLP_USER, LONG_PTR(s));
        SetDialogIcon(d);
        for (HWND c = GetWindow(d, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) BoldFont(c);
        const int limits[6][2] = {{104, 5}, {105, 5}, {114, 4}, {115, 4}, {124, 6}, {125, 6}};
        // EM_LIMITTEXT bounds what the user enters; longer values set by ShowResizeValues still
        // show in full.
        for (const auto& k : limits) SendDlgItemMessageA(d, k[0], EM_LIMITTEXT, WPARAM(k[1]), 0);
        const PageRecord* p = ResizePage(*s);
        s->depth = p ? (p->info & 0xFFFF) : 24;
        s->computed = kOutput;
        CheckRadioButton(d, 101, 121, 121);
        InitResizeFields(d, *s);
        char t[24];
        snprintf(t, sizeof t, "%u Bit", s->depth);
        SetDlgItemTextA(d, 131, t);
        CheckRadioButton(d, 131, 135, 131);
        // Buttons 132 to 135 stand for the entries of codes below. A 24-bit page may use all four,
        // an 8-bit page the last two, and other depths none.
        for (int id = 132; id <= 135; ++id)
          EnableWindow(GetDlgItem(d, id), s->depth == 24 || (s->depth == 8 && id >= 134));
        CheckDlgButton(d, 140, BST_CHECKED);
        return TRUE;
      }
      case WM_COMMAND: {
        if (!s) return FALSE;
        int id = LOWORD(w), code = HIWORD(w);
        if (code == BN_CLICKED && (id == 101 || id == 111 || id == 121)) {
          s->computed = id == 101 ? kPixels : id == 111 ? kResolution : kOutput;
          InitResizeFields(d, *s);
          return TRUE;
        }
        if (code == BN_CLICKED && id == 140) {
          if (IsDlgButtonChecked(d, 140) == BST_CHECKED) InitResizeFields(d, *s);
          return TRUE;
        }
        if (code == EN_KILLFOCUS && (id == 104 || id == 105 || id == 114 || id == 115 || id == 124 || id == 125)) {
          LeaveEdit(d, *s, id);
          return TRUE;
        }
        if (id == 150) {
          const int32_t codes[4] = {216, 256, 8, 1};
          s->code = -1;
          // The first checked button wins. With 131 checked none matches, and code stays -1.
          for (int k = 0; k < 4 && s->code == -1; ++k)
            if (IsDlgButtonChecked(d, 132 + k) == BST_CHECKED) s->code = codes[k];
          EndDialog(d, 1);
          return TRUE;
        }
        if (id == IDCANCEL) {
          EndDialog(d, 0);
          return TRUE;
        }
        return FALSE;
      }
      case WM_CLOSE: EndDialog(d, 0); return TRUE;
      default: return FALSE;
    }
  } catch (...) {
    return FALSE;
  }
}

// ---- Annotate Image -------------------------------------------------------------------
const char kForeground[] = "DRYGCBMLWTAEOPSV";
// Indexed like kForeground, by the button's offset from its first id, but D and L change places:
// button 141 gives L and button 148 gives D.
const char kBackground[] = "LRYGCBMDWTAEOPSV";
const char kTypes[] = "MCROTN";

struct AnnotateChoice {
  uint8_t type = 'M', mark = 'D', fill = 'N';
  char* text = nullptr;  // owned by the driver
};

// Ids from 113 on take a fill colour, and ids from 115 on take a text as well.
void EnableTypeControls(HWND d, int id) {
  bool background = id >= 113, edit = id >= 115;
  EnableWindow(GetDlgItem(d, 140), background);
  for (int k = 141; k <= 156; ++k) EnableWindow(GetDlgItem(d, k), background);
  HWND e = GetDlgItem(d, 158);
  EnableWindow(e, edit);
  LONG style = GetWindowLongA(e, GWL_STYLE);
  if (id == 115) style &= ~LONG(ES_WANTRETURN);
  else if (id == 116) style |= ES_WANTRETURN | ES_MULTILINE;
  SetWindowLongA(e, GWL_STYLE, style);
}

INT_PTR CALLBACK AnnotateDialogProc(HWND d, UINT msg, WPARAM w, LPARAM l) {
  try {
    AnnotateChoice* c = (AnnotateChoice*)GetWindowLongPtrA(d, DWLP_USER);
    switch (msg) {
      case WM_INITDIALOG: {
        c = (AnnotateChoice*)l;
        SetWindowLongPtrA(d, DWLP_USER, LONG_PTR(c));
        SetDialogIcon(d);
        const int bold[] = {101, 110, 111, 112, 113, 114, 115, 116, 140, 120, 158};
        for (int id : bold) BoldFont(GetDlgItem(d, id));
        // Each colour button shows the bitmap whose resource id equals its control id. A missing
        // bitmap leaves the button as the template made it.
        for (int k = 0; k < 16; ++k) {
          for (int first : {121, 141}) {
            HBITMAP b = LoadBitmapA(g_plugin.module, MAKEINTRESOURCEA(first + k));
            if (b) SendDlgItemMessageA(d, first + k, BM_SETIMAGE, IMAGE_BITMAP, LPARAM(b));
          }
        }
        CheckRadioButton(d, 111, 116, 111);
        CheckRadioButton(d, 121, 136, 121);
        EnableTypeControls(d, 111);
        return TRUE;
      }
      case WM_COMMAND: {
        if (!c) return FALSE;
        int id = LOWORD(w);
        if (HIWORD(w) == BN_CLICKED && id >= 111 && id <= 116) {
          EnableTypeControls(d, id);
          return TRUE;
        }
        if (id == 101) {
          for (int k = 0; k < 6; ++k)
            if (IsDlgButtonChecked(d, 111 + k) == BST_CHECKED) c->type = uint8_t(kTypes[k]);
          c->mark = 'D';
          c->fill = 'N';
          // Runs downwards so that the lowest checked button has the last word. With no background
          // button checked, as at the start, fill stays 'N'.
          for (int k = 15; k >= 0; --k) {
            if (IsDlgButtonChecked(d, 121 + k) == BST_CHECKED) c->mark = uint8_t(kForeground[k]);
            if (IsDlgButtonChecked(d, 141 + k) == BST_CHECKED) c->fill = uint8_t(kBackground[k]);
          }
          // The text is taken whatever type is chosen. The extra byte is for the terminating zero.
          int n = GetWindowTextLengthA(GetDlgItem(d, 158));
          if (n > 0) {
            c->text = new (std::nothrow) char[size_t(n) + 1];
            if (c->text) GetDlgItemTextA(d, 158, c->text, n + 1);
          }
          EndDialog(d, 1);
          return TRUE;
        }
        if (id == IDCANCEL) {
          EndDialog(d, 0);
          return TRUE;
        }
        return FALSE;
      }
      case WM_CLOSE: EndDialog(d, 0); return TRUE;
      default: return FALSE;
    }
  } catch (...) {
    return FALSE;
  }
}

HWND Owner() { return g_viewer.frame ? g_viewer.frame : (HWND)(uintptr_t)g_plugin.env[VORKA_ENV_WINDOW_B]; }

}  // namespace

void ShowResizeDialog(uint32_t page) {
  if (!g_doc || page >= g_doc->count) return;
  ResizeState s;
  s.page = page;
  INT_PTR r = DialogBoxParamA(g_plugin.module, MAKEINTRESOURCEA(100), Owner(), ResizeDialogProc, LPARAM(&s));
  if (r != 1) return;
  ApplyResize(page, g_doc->undoOn, int32_t(s.H), int32_t(s.W), s.code, int32_t(s.VR), int32_t(s.HR));
}

void RunAnnotateDialog() {
  if (!g_doc || !g_doc->count) return;
  AnnotateChoice c;
  INT_PTR r = DialogBoxParamA(g_plugin.module, MAKEINTRESOURCEA(101), Owner(), AnnotateDialogProc, LPARAM(&c));
  // Also covers -1, the answer of DialogBoxParamA when the dialog could not be created.
  if (r != 1) {
    delete[] c.text;
    return;
  }
  size_t n = c.text ? strlen(c.text) : 0;
  // Bytes 0x01-0x03 of a pasted text would end the program's list early.
  for (size_t i = 0; i < n; ++i)
    if (uint8_t(c.text[i]) <= 0x03) c.text[i] = ' ';
  AnnotationRecord h = {};
  h.type = c.type;
  h.markLetter = c.mark;
  h.fillLetter = c.fill;
  h.mark = MarkColour(c.mark, 24);
  h.fill = FillColour(c.fill);
  h.y0 = g_plugin.gesture[0];
  h.x0 = g_plugin.gesture[1];
  h.y1 = g_plugin.gesture[2];
  h.x1 = g_plugin.gesture[3];
  // For T and N the height of the gesture's box becomes the size; other types get 144.
  h.size = (c.type == 'T' || c.type == 'N') ? h.y1 - h.y0 : 144;
  // Counts the terminating zero, so a record without text has length 1.
  h.length = uint32_t(n + 1);
  AppendAnnotation(g_doc->current, h, (const uint8_t*)(c.text ? c.text : ""));
  delete[] c.text;
  RefreshView();
}

}  // namespace zimage
