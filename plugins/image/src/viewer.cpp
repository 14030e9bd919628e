// The viewer's windows: classes, creation, layout, the toolbar and its
// commands, scrolling, zoom arithmetic, painting and teardown. Every window
// procedure is an exception boundary: an exception must not cross user32.
#include "viewer.h"
#include "scanning.h"
#include "annotations.h"
#include "mouse_tools.h"
#include "viewer_dialogs.h"
#include "print.h"

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>

namespace zimage {

// Runs an image viewer: a frame window with an optional toolbar and page edit, and a display area
// that paints the current page. The window procedures turn input into changes to g_doc or to a
// page's scale and scroll origin; RefreshView then brings number, bars, title, buttons and picture
// into step, and PostViewerEvent reports to the host program. g_viewer caches the handles and
// client size that zoom, scrolling and painting share, so LayoutViewer must run before a fit is
// computed. CreateViewerWindows comes first; DestroyViewerWindows later removes the windows but
// keeps the document, while ShutdownViewer releases both.
ViewerState g_viewer;

namespace {

const char kFrameClass[] = "Imaging by TALVORIN";
const char kDisplayClass[] = "Image Display";
const char kTitle[] = "Imaging by TALVORIN";
constexpr UINT_PTR kToolbarTimer = 1313;
constexpr int kEditId = 1234;
constexpr DWORD kStandaloneStyle = WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME |
                                   WS_MINIMIZEBOX | WS_MAXIMIZEBOX;

// Null without a document, without pages, or when the current index lies past the last page, so
// callers need only this one test before using the record.
PageRecord* Current() {
  if (!g_doc || !g_doc->count || g_doc->current >= g_doc->count) return nullptr;
  return &g_doc->pages[g_doc->current];
}
PageRecord* Page(uint32_t p) { return (g_doc && p < g_doc->count) ? &g_doc->pages[p] : nullptr; }

// An overflowing MulDiv (-1) or a zoom beyond eight times is held at eight
// times; a zero zoom would divide every later size by zero.
uint32_t HoldScale(int64_t s) {
  // A negative value is MulDiv's overflow mark, so it means too large, not too small, and goes to
  // the upper limit.
  if (s < 0 || s > int64_t(kScaleMax)) return kScaleMax;
  return s ? uint32_t(s) : 1u;
}

// Dereferences g_doc unchecked: callers must already hold a page record or have run
// InitDisplayContext.
int Sdpi() { return int(g_doc->sdpi); }

bool BitOn(int bit) { return (g_plugin.buttonSet >> bit) & 1u; }

struct Button {
  int id, image;
  bool check;
};

// For a separator the toolbar control reads iBitmap as a width in pixels, not as an image index.
void AddGroupSeparator(TBBUTTON* b, int& n, int width) {
  TBBUTTON& t = b[n++];
  memset(&t, 0, sizeof t);
  t.iBitmap = width;
  t.fsStyle = TBSTYLE_SEP;
}
void AddButton(TBBUTTON* b, int& n, int id, int image, bool check = false) {
  TBBUTTON& t = b[n++];
  memset(&t, 0, sizeof t);
  t.iBitmap = image;
  t.idCommand = id;
  t.fsState = TBSTATE_ENABLED;
  t.fsStyle = check ? TBSTYLE_CHECK : TBSTYLE_BUTTON;
}

// Collects the buttons in a local array by the bits of buttonSet and hands them to the control in
// one message. The toolbar and the edit must already exist. With every bit set and five user
// buttons the array takes 46 of its 64 entries; check that sum when adding a group.
bool CreateToolbar() {
  // The width of four digits in the scratch context's font becomes the width of the gap that the
  // page edit will fill.
  SIZE nines = {};
  if (!GetTextExtentPoint32A(g_doc->scratch, "9999", 4, &nines)) return false;
  // The control needs the structure size before any bitmap or button is added.
  SendMessageA(g_viewer.toolbar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
  SendMessageA(g_viewer.toolbar, TB_SETBITMAPSIZE, 0, MAKELPARAM(16, 15));
  if (!AddToolbarImages(g_viewer.toolbar)) return false;
  TBBUTTON b[64];
  int n = 0, pageSeparator = -1;
  AddGroupSeparator(b, n, 5);
  if (BitOn(14)) { AddButton(b, n, 1010, 5); AddGroupSeparator(b, n, 10); }
  if (BitOn(21)) {
    AddButton(b, n, 1034, 13); AddButton(b, n, 1035, 14); AddButton(b, n, 1036, 15); AddGroupSeparator(b, n, 10);
  }
  if (BitOn(25)) { AddButton(b, n, 1032, 11); AddButton(b, n, 1033, 12); AddGroupSeparator(b, n, 10); }
  if (BitOn(12)) {
    AddButton(b, n, 1037, 16);
    // Remembers the index of the gap between the two page buttons; it stays -1 when bit 12 is off,
    // and the edit then remains hidden in the frame.
    pageSeparator = n;
    AddGroupSeparator(b, n, nines.cx);
    AddButton(b, n, 1038, 17);
    AddGroupSeparator(b, n, 10);
  }
  if (BitOn(21)) { AddButton(b, n, 1030, 9); AddButton(b, n, 1031, 10); AddGroupSeparator(b, n, 10); }
  if (BitOn(8)) {
    AddButton(b, n, 1040, 18); AddButton(b, n, 1041, 19); AddButton(b, n, 1042, 20); AddGroupSeparator(b, n, 10);
  }
  if (BitOn(2) || BitOn(17)) AddButton(b, n, 1000, 0);
  if (BitOn(17)) { AddButton(b, n, 1053, 24); AddButton(b, n, 1054, 25, true); AddGroupSeparator(b, n, 10); }
  if (BitOn(2)) {
    AddButton(b, n, 1050, 21); AddButton(b, n, 1051, 22); AddButton(b, n, 1052, 23); AddGroupSeparator(b, n, 10);
  }
  if (BitOn(0)) {
    AddButton(b, n, 1060, 26, true); AddButton(b, n, 1061, 27, true); AddButton(b, n, 1062, 28);
    AddGroupSeparator(b, n, 10);
  }
  if (BitOn(15)) { AddButton(b, n, 1021, 29, true); AddButton(b, n, 1020, 8); AddGroupSeparator(b, n, 10); }
  if (BitOn(18)) { AddButton(b, n, 1011, 6); AddGroupSeparator(b, n, 10); }
  if (BitOn(20)) {
    if (g_plugin.userFlags & 1) AddButton(b, n, 2006, 35);
    if (g_plugin.userFlags & 2) AddButton(b, n, 2007, 36);
    for (uint32_t u = 0; u < g_plugin.userCount && u < 5; ++u) AddButton(b, n, 2001 + int(u), 30 + int(u));
    AddGroupSeparator(b, n, 10);
  }
  if (!SendMessageA(g_viewer.toolbar, TB_ADDBUTTONSA, WPARAM(n), LPARAM(b))) return false;
  // The edit becomes a child of the toolbar because the item rectangle is in toolbar coordinates.
  // It was created without WS_VISIBLE and is first shown here, once its place is known.
  if (pageSeparator >= 0) {
    RECT r = {};
    SendMessageA(g_viewer.toolbar, TB_GETITEMRECT, WPARAM(pageSeparator), LPARAM(&r));
    SetParent(g_viewer.edit, g_viewer.toolbar);
    SetWindowPos(g_viewer.edit, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_SHOWWINDOW);
  }
  SendMessageA(g_viewer.edit, EM_LIMITTEXT, 4, 0);
  // No page has the number -1, so the next ShowPageNumber is sure to write the text.
  g_viewer.shownPage = -1;
  // The right edge of the last item feeds the minimum tracking size that FrameWndProc answers to
  // WM_GETMINMAXINFO.
  RECT last = {};
  SendMessageA(g_viewer.toolbar, TB_GETITEMRECT, WPARAM(n - 1), LPARAM(&last));
  RECT track = {0, 0, last.right, g_viewer.toolbarH + 4 * GetSystemMetrics(SM_CYCAPTION)};
  AdjustWindowRectEx(&track, kStandaloneStyle, FALSE, 0);
  g_viewer.minTrack.x = track.right;
  g_viewer.minTrack.y = track.bottom;
  return true;
}

// Writes the one-based number only when it differs from the one last written, so a refresh does
// not wipe out digits the user is still typing. Page index 0 shows as 1.
void ShowPageNumber() {
  if (!g_viewer.edit || !g_doc) return;
  int32_t want = int32_t(g_doc->current) + 1;
  if (want == g_viewer.shownPage) return;
  char text[16];
  snprintf(text, sizeof text, "%d", int(want));
  SetWindowTextA(g_viewer.edit, text);
  // The text holds at most four characters, so a selection starting at 5 puts the caret at the
  // end.
  SendMessageA(g_viewer.edit, EM_SETSEL, 5, 5);
  g_viewer.shownPage = want;
}

// The range is inclusive, so callers pass the displayed size less one. For a page 1000 pixels high
// in a 400 pixel window the range is 0 to 999 with a page of 400, and the highest reachable
// position is 1000 - 400 = 600. SIF_DISABLENOSCROLL greys an unneeded bar instead of hiding it,
// which keeps the client size from changing with the page.
void SetBar(int bar, int range, int page, int pos) {
  SCROLLINFO si = {};
  si.cbSize = sizeof si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
  si.nMin = 0;
  si.nMax = range;
  si.nPage = UINT(page);
  si.nPos = pos;
  SetScrollInfo(g_viewer.display, bar, &si, TRUE);
}

void EnableButton(int id, bool on) {
  if (g_viewer.toolbar) SendMessageA(g_viewer.toolbar, TB_ENABLEBUTTON, WPARAM(id), MAKELPARAM(on ? 1 : 0, 0));
}

// The record counts as annotated when its global block has at least four bytes and the first is
// not zero. The lock is released whenever it was obtained, even if the size test fails.
bool HasAnnotations(const PageRecord& r) {
  if (!r.note) return false;
  const uint8_t* p = (const uint8_t*)GlobalLock(r.note);
  bool any = p && GlobalSize(r.note) >= 4 && p[0] != 0;
  if (p) GlobalUnlock(r.note);
  return any;
}

// Does nothing in standalone mode or when the main window is 0 or -1. The runtime's focus service
// is used only if focusReturn is set and the service address is neither 0 nor all ones; otherwise
// SetFocus is called directly.
void GiveFocusToMain() {
  HWND main = (HWND)(uintptr_t)g_plugin.env[VORKA_ENV_MAIN_WINDOW];
  if (g_viewer.standalone || !main || main == (HWND)(intptr_t)-1) return;
  uint32_t service = g_plugin.env[VORKA_ENV_HOST_SERVICE];
  if (g_plugin.focusReturn && service && service != 0xFFFFFFFFu)
    ((VorkaDllHostServiceFn)(uintptr_t)service)(VORKA_HS_FOCUS, int32_t(uintptr_t(main)), 0, 0);
  else
    SetFocus(main);
}

// The keyboard focus to the frame, through the runtime when it offers that.
void FocusFrame(HWND frame) {
  uint32_t service = g_plugin.env[VORKA_ENV_HOST_SERVICE];
  if (g_plugin.focusReturn && service && service != 0xFFFFFFFFu)
    ((VorkaDllHostServiceFn)(uintptr_t)service)(VORKA_HS_FOCUS, int32_t(uintptr_t(frame)), 0, 0);
  else
    SetFocus(frame);
}

// Posts instead of sending, so the viewer's window procedure does not wait for the main window to
// handle the key or wheel message.
void ForwardToMain(UINT msg, WPARAM w, LPARAM l) {
  HWND main = (HWND)(uintptr_t)g_plugin.env[VORKA_ENV_MAIN_WINDOW];
  if (g_viewer.standalone || !main || main == (HWND)(intptr_t)-1) return;
  PostMessageA(main, msg, w, l);
}

// Subclass procedure of the page edit. Enter jumps to the typed page and is swallowed, since a
// single-line edit would beep at it; other messages go on to the saved original procedure. A
// number outside 1 to the page count leaves the current page alone, so 0 never becomes index -1.
LRESULT CALLBACK PageEditProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  try {
    if (msg == WM_CHAR && w == 13) {
      char text[8] = {};
      GetWindowTextA(h, text, 5);
      if (!text[0]) {
        // Forgetting the shown number makes RefreshView write the current page back into the
        // emptied edit.
        g_viewer.shownPage = -1;
      } else {
        uint32_t v = 0;
        for (const char* c = text; *c >= '0' && *c <= '9'; ++c) v = v * 10 + uint32_t(*c - '0');
        if (g_doc && v >= 1 && v <= g_doc->count) g_doc->current = v - 1;
      }
      RefreshView();
      return 0;
    }
  } catch (...) {
    return 0;
  }
  return CallWindowProcA(g_viewer.editProc, h, msg, w, l);
}

INT_PTR CALLBACK ViewerAboutProc(HWND h, UINT msg, WPARAM w, LPARAM) {
  try {
    if (msg == WM_INITDIALOG) return TRUE;
    if (msg == WM_CLOSE || (msg == WM_COMMAND && HIWORD(w) == 0)) {
      EndDialog(h, 0);
      return TRUE;
    }
  } catch (...) {
  }
  return FALSE;
}

// Carries out one toolbar command on the current page. FrameWndProc calls RefreshView afterwards,
// so the cases change state without repainting. The flag any keeps page operations from running on
// an empty document.
void ToolbarCommand(int id) {
  if (!g_doc) return;
  uint32_t p = g_doc->current;
  bool any = g_doc->count > 0;
  switch (id) {
    case 1000: UndoLastChange(); break;
    case 1010:
      DeleteAllPages();
      // Refreshed before the dialog opens, so that the title, bars and number already reflect the
      // emptied document while the user chooses a file.
      RefreshView();
      OpenFileDialog();
      g_doc->current = 0;
      break;
    case 1011: if (any) SaveAsDialog(p); break;
    case 1020:
      if (any) {
        PostViewerEvent(kEventPrint);
        PrintRequest q;
        q.printerMode = kPrintDialog;
        q.highest = q.last = g_doc->count;
        // Button 1021 has no case of its own: it only toggles, and its checked state is read here
        // when printing starts.
        q.stretch = g_viewer.toolbar && SendMessageA(g_viewer.toolbar, TB_ISBUTTONCHECKED, 1021, 0);
        PrintPages(q, nullptr);
      }
      break;
    case 1030: if (any) { RotateLeft(p); PostViewerEvent(kEventZoom); } break;
    case 1031: if (any) { RotateRight(p); PostViewerEvent(kEventZoom); } break;
    case 1032: if (any) { ZoomIn(p); PostViewerEvent(kEventZoom); } break;
    case 1033: if (any) { ZoomOut(p); PostViewerEvent(kEventZoom); } break;
    case 1034: if (any) { ZoomOriginalSize(p); PostViewerEvent(kEventZoom); } break;
    case 1035: if (any) { FitWhole(p); PostViewerEvent(kEventZoom); } break;
    case 1036: if (any) { FitWidth(p); PostViewerEvent(kEventZoom); } break;
    case 1037:
      if (p) g_doc->current = p - 1;
      PostViewerEvent(kEventFlip);
      break;
    case 1038:
      if (any && p + 1 < g_doc->count) g_doc->current = p + 1;
      PostViewerEvent(kEventFlip);
      break;
    case 1040: OpenFileDialog(); break;
    // The new page goes behind the current one, or to index 0 in an empty document.
    case 1041: InsertClipboardImage(any ? p + 1 : 0); break;
    case 1053: if (any) ShowResizeDialog(p); break;
    case 1054: case 1060: case 1061: {
      // Exclusive check buttons: the pressed one's tool, or Zoom when it
      // is now unchecked.
      const int ids[3] = {1054, 1060, 1061};
      const int tools[3] = {kToolCrop, kToolSelect, kToolPick};
      // The control toggles a check button before it sends the command, so this reads the new
      // state. Pressing 1060 while 1054 is down gives on = true, unchecks 1054 and selects
      // kToolSelect; pressing 1060 again gives kToolZoom.
      bool on = g_viewer.toolbar && SendMessageA(g_viewer.toolbar, TB_ISBUTTONCHECKED, WPARAM(id), 0);
      for (int k = 0; k < 3; ++k) {
        if (ids[k] != id && g_viewer.toolbar) SendMessageA(g_viewer.toolbar, TB_CHECKBUTTON, WPARAM(ids[k]), 0);
        if (ids[k] == id) g_tools.tool = on ? tools[k] : kToolZoom;
      }
      break;
    }
    case 1062: if (any) BurnAnnotations(false); break;
    case 1050: if (any) MovePageBackward(p); break;
    case 1051: if (any) DeletePage(p); break;
    case 1052: if (any) MovePageForward(p); break;
    case 1042: ScanPage(g_viewer.frame); break;
    default:
      if (id >= 2001 && id <= 2007) {
        // Ids 2001 to 2007 become 0 to 6, so the two buttons governed by userFlags report 5 and 6
        // behind the five counted ones. The number is stored before the event is posted, ready for
        // whoever reads the event.
        g_viewer.userButton = uint32_t(id - 2001);
        PostViewerEvent(kEventUser);
      }
      break;
  }
}

// Procedure of the frame: it routes toolbar commands, wheel and timer, and passes keystrokes to
// the main window. Cases that break still reach DefWindowProcA, while an exception ends as a
// result of 0.
LRESULT CALLBACK FrameWndProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  try {
    // While a scanning source is enabled its messages come first.
    if (TwainSourceEnabled() && AcquireFromScanner(h, msg, w, l)) return 0;
    switch (msg) {
      case WM_DESTROY:
        UnloadTwainManager();  // the source's parent window goes
        if (g_viewer.standalone) PostQuitMessage(0);
        return 0;
      case WM_GETMINMAXINFO:
        // The message already arrives while the frame is being created, before CreateToolbar has
        // computed a minimum; the system's own limits then stand.
        if (g_viewer.minTrack.x) {
          ((MINMAXINFO*)l)->ptMinTrackSize = g_viewer.minTrack;
        }
        return 0;
      case WM_NOTIFY: return ViewerNotify((const NMHDR*)l);
      case WM_NCPAINT:
        // Layout hangs on the repainting of the frame's border. The test fails until
        // CreateWindowExA has returned and the handle is stored, and LayoutViewer returns early
        // for an unchanged size, so repeated paints do not lead to endless moving.
        if (h == g_viewer.frame) {
          LayoutViewer();
          UpdateToolbarState();
        }
        break;
      case WM_CHILDACTIVATE:
        // Runtimes of interface version 2 leave the focus to the viewer.
        if (g_plugin.versionWord != 2 || TwainSourceEnabled()) break;
        FocusFrame(h);
        return 0;
      case WM_SETFOCUS:
        // Without a toolbar nothing else in the frame can take the focus.
        if (g_plugin.buttonSet || HWND(w) != h || TwainSourceEnabled()) break;
        FocusFrame(h);
        return 0;
      case WM_KEYDOWN: case WM_KEYUP: case WM_SYSKEYDOWN: case WM_SYSKEYUP:
        ForwardToMain(msg, w, l);
        return 0;
      case WM_COMMAND:
        // Accepts the toolbar's commands and those with neither a control handle nor a
        // notification code, as menus send them. Notifications from other controls fall through to
        // the default.
        if (HWND(l) == g_viewer.toolbar || (!l && HIWORD(w) == 0)) {
          ToolbarCommand(LOWORD(w));
          RefreshView();
          return 1;
        }
        break;
      case WM_SYSCOMMAND:
        // Windows uses the low four bits of a system command internally, so they are masked off.
        // That is why the About item's id, 256, has those bits clear.
        if ((w & 0xFFF0u) == 256) {
          // The About box is the executable's template 10; without one there
          // is nothing to show.
          DialogBoxParamA(g_viewer.exe, MAKEINTRESOURCEA(10), h, ViewerAboutProc, 0);
          return 0;
        }
        break;
      case WM_TIMER:
        if (w == kToolbarTimer) UpdateToolbarState();
        return 0;
      case WM_MOUSEWHEEL: {
        // Screen coordinates may be negative on a monitor left of or above the primary one; the
        // cast to short keeps the sign, so a word of 0xFFF6 reads as -10.
        POINT pt = {short(LOWORD(l)), short(HIWORD(l))};
        RECT r = {};
        GetWindowRect(h, &r);
        if (!PtInRect(&r, pt)) {
          ForwardToMain(msg, w, l);
          return 0;
        }
        // wheelMode is 0 or 2, and turning towards the user adds 1: 0 and 1 are SB_LINEUP and
        // SB_LINEDOWN, 2 and 3 are SB_PAGEUP and SB_PAGEDOWN. With three lines a line step is 3 *
        // 20 = 60 pixels.
        uint32_t code = uint32_t(g_viewer.wheelMode) + (short(HIWORD(w)) < 0 ? 1u : 0u);
        ScrollVertical(code, g_viewer.wheelLines * 20);
        return 0;
      }
      default: break;
    }
  } catch (...) {
    return 0;
  }
  return DefWindowProcA(h, msg, w, l);
}

// The page is painted first and then cut out of the clip region, so the brush fills only what lies
// around it. Without the cut-out the fill would cover the page; filling first would make it
// flicker.
void PaintDisplay(HWND h) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(h, &ps);
  if (!dc) return;
  if (g_doc && g_doc->count) PaintPage(dc, true);
  HBRUSH old = (HBRUSH)SelectObject(dc, g_viewer.background ? g_viewer.background : GetStockObject(WHITE_BRUSH));
  PatBlt(dc, ps.rcPaint.left, ps.rcPaint.top, ps.rcPaint.right - ps.rcPaint.left, ps.rcPaint.bottom - ps.rcPaint.top,
         PATCOPY);
  SelectObject(dc, old);
  EndPaint(h, &ps);
}

// Asks for the file count first, then inserts each file behind the page that is current at that
// moment, or at index 0 while the document is empty. DragFinish frees the memory of the drop, so
// no name may be queried after it.
void DropFiles(HDROP drop) {
  UINT n = DragQueryFileA(drop, 0xFFFFFFFFu, nullptr, 0);
  for (UINT i = 0; i < n; ++i) {
    char name[513] = {};
    if (!DragQueryFileA(drop, i, name, sizeof name)) continue;
    uint32_t at = (g_doc && g_doc->count) ? g_doc->current + 1 : 0;
    LoadImageFile(name, at, 24);
  }
  DragFinish(drop);
  RefreshView();
}

LRESULT CALLBACK DisplayWndProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  try {
    // The mouse tools see each message before the cases below. For WM_SETCURSOR the answer must be
    // TRUE, which stops further cursor handling from replacing the tool's cursor.
    if (MouseToolMessage(h, msg, w, l)) return msg == WM_SETCURSOR ? TRUE : 0;
    switch (msg) {
      case WM_PAINT: PaintDisplay(h); return 0;
      case WM_SETCURSOR:
        if (LOWORD(l) == HTCLIENT) {
          // The display class is registered without a cursor, so the arrow has to be set by hand.
          SetCursor(LoadCursorA(nullptr, (LPCSTR)IDC_ARROW));
          return TRUE;
        }
        break;
      case WM_VSCROLL: ScrollVertical(uint32_t(w), 20); return 0;
      case WM_HSCROLL: ScrollHorizontal(uint32_t(w), 20); return 0;
      case WM_DROPFILES: DropFiles(HDROP(w)); return 0;
      default: break;
    }
  } catch (...) {
    return 0;
  }
  return DefWindowProcA(h, msg, w, l);
}

// The scroll position of a thumb drag: the 32-bit track position, since
// the message's 16-bit word wraps on pages displayed above 65535 pixels.
int TrackPosition(int bar, uint32_t code) {
  SCROLLINFO si = {};
  si.cbSize = sizeof si;
  si.fMask = SIF_TRACKPOS;
  if (g_viewer.display && GetScrollInfo(g_viewer.display, bar, &si)) return si.nTrackPos;
  return int(HIWORD(code));
}

}  // namespace

// Height in screen pixels: the zoom is applied first, then the ratio of screen to image
// resolution. A page of 2200 rows at 200 dpi, unzoomed on a 96 dpi screen, gives 2200 * 96 / 200 =
// 1056. A page without a resolution yields 0, where MulDiv would report -1.
int DisplayedHeight(const PageRecord& r) {
  if (!r.piy) return 0;
  return MulDiv(MulDiv(int(r.height), int(r.scale), int(kScaleOne)), Sdpi(), int(r.piy));
}
int DisplayedWidth(const PageRecord& r) {
  if (!r.pix) return 0;
  return MulDiv(MulDiv(int(r.width), int(r.scale), int(kScaleOne)), Sdpi(), int(r.pix));
}

// Doubles the zoom up to kScaleMax; comparing with half the limit avoids computing a product
// beyond it. The scroll origin grows by the same ratio, so the same image point stays in the top
// left corner: an origin of 100 becomes 200. UpdateScrollAndTitle clamps the origin later.
void ZoomIn(uint32_t page) {
  PageRecord* r = Page(page);
  if (!r) return;
  uint32_t old = r->scale ? r->scale : 1, now = old >= kScaleMax / 2 ? kScaleMax : old * 2;
  r->ulx = MulDiv(r->ulx, int(now), int(old));
  r->uly = MulDiv(r->uly, int(now), int(old));
  r->scale = now;
}
// Halves the zoom, held at kScaleMin, and shrinks the scroll origin by the ratio actually applied,
// so the top left image point stays put here too.
void ZoomOut(uint32_t page) {
  PageRecord* r = Page(page);
  if (!r) return;
  uint32_t old = r->scale ? r->scale : 1, now = old / 2 < kScaleMin ? kScaleMin : old / 2;
  r->ulx = MulDiv(r->ulx, int(now), int(old));
  r->uly = MulDiv(r->uly, int(now), int(old));
  r->scale = now;
}
void ZoomOriginalSize(uint32_t page) {
  PageRecord* r = Page(page);
  if (!r) return;
  r->ulx = r->uly = 0;
  // Cancels the resolution ratio of DisplayedWidth and DisplayedHeight, so that one image pixel of
  // the finer axis takes one screen pixel. At 200 dpi on a 96 dpi screen the zoom is 200 / 96, and
  // 1700 columns display as 1700 pixels. With unequal resolutions the coarser axis is stretched,
  // which preserves the proportions.
  r->scale = HoldScale(MulDiv(int(kScaleOne), int(r->pix > r->piy ? r->pix : r->piy), Sdpi()));
}
namespace {
// Solves DisplayedWidth for the scale. A client width of 850 and a page of 1700 columns at 200 dpi
// on a 100 dpi screen give 850 / 1700 * 200 / 100 = 1, that is kScaleOne.
uint32_t WidthFit(const PageRecord& r) {
  if (!r.width) return kScaleMax;
  int v = MulDiv(g_viewer.clientW, int(kScaleOne), int(r.width));
  // The overflow mark is passed on by hand: a second MulDiv could round -1 to 0 at a low image
  // resolution, and HoldScale would then choose the smallest zoom instead of the largest.
  return HoldScale(v < 0 ? -1 : MulDiv(v, int(r.pix), Sdpi()));
}
uint32_t HeightFit(const PageRecord& r) {
  if (!r.height) return kScaleMax;
  int v = MulDiv(g_viewer.clientH, int(kScaleOne), int(r.height));
  return HoldScale(v < 0 ? -1 : MulDiv(v, int(r.piy), Sdpi()));
}
}  // namespace
void FitWidth(uint32_t page) {
  PageRecord* r = Page(page);
  if (!r) return;
  // The fit divides the cached client size, so a resize of the frame or its parent must be taken
  // in first.
  LayoutViewer();
  r->ulx = r->uly = 0;
  r->scale = WidthFit(*r);
}
void FitHeight(uint32_t page) {
  PageRecord* r = Page(page);
  if (!r) return;
  LayoutViewer();
  r->ulx = r->uly = 0;
  r->scale = HeightFit(*r);
}
void FitWhole(uint32_t page) {
  PageRecord* r = Page(page);
  if (!r) return;
  LayoutViewer();
  r->ulx = r->uly = 0;
  // The smaller of the two scales lets both dimensions fit; the other axis keeps a margin.
  uint32_t a = WidthFit(*r), b = HeightFit(*r);
  r->scale = a < b ? a : b;
}

// Builds everything from the display context to the system menu and stops with false at the first
// failure. What exists by then stays recorded in g_viewer, and the teardown functions skip
// whatever was not created, so a caller can clean up after a partial build.
bool CreateViewerWindows(HWND parent, bool standalone) {
  if (!g_doc && !InitDisplayContext()) return false;
  g_viewer.parent = parent;
  g_viewer.standalone = standalone;
  if (!g_plugin.comInitialised && CoInitialize(nullptr) == S_OK) g_plugin.comInitialised = true;
  UINT lines = 0;
  if (!SystemParametersInfoA(SPI_GETWHEELSCROLLLINES, 0, &lines, 0)) {
    g_viewer.wheelMode = 0;
    g_viewer.wheelLines = 3;
  } else if (lines & 0x8000u) {
    g_viewer.wheelMode = 2;
    g_viewer.wheelLines = 1;
  } else {
    g_viewer.wheelMode = 0;
    g_viewer.wheelLines = int(lines);
  }
  RECT work = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  int ww = work.right - work.left, wh = work.bottom - work.top;
  // Three quarters of the work area, centred by a margin of one eighth. A work area of 1920 by
  // 1040 at the origin gives left 240, top 130, right 1680 and bottom 910.
  g_viewer.defaultFrame = {work.left + ww / 8, work.top + wh / 8, work.left + ww / 8 + ww * 3 / 4,
                           work.top + wh / 8 + wh * 3 / 4};
  g_viewer.lastW = ww * 3 / 4;
  g_viewer.lastH = wh * 3 / 4;
  g_viewer.exe = GetModuleHandleA(nullptr);
  HICON icon = LoadIconA(g_viewer.exe, MAKEINTRESOURCEA(1));
  if (!icon) icon = LoadIconA(nullptr, (LPCSTR)IDI_APPLICATION);
  if (!icon) return false;
  if (!g_plugin.webDisplay && !LoadToolCursors()) return false;
  if (!g_viewer.one) g_viewer.one = CreateCompatibleBitmap(g_doc->scratch, 1, 1);
  if (!g_viewer.one) return false;
  if (!g_viewer.bold)
    g_viewer.bold = CreateFontA(-MulDiv(8, Sdpi(), 72), 0, 0, 0, 700, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0,
                                "MS Sans Serif");
  // A web display needs no windows. g_viewer.frame stays null, and LayoutViewer and RefreshView
  // return at once because of it.
  if (g_plugin.webDisplay) return true;

  INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_BAR_CLASSES};
  InitCommonControlsEx(&icc);
  WNDCLASSA fc = {};
  fc.lpfnWndProc = FrameWndProc;
  fc.hInstance = g_viewer.exe;
  fc.hIcon = icon;
  fc.hCursor = LoadCursorA(nullptr, (LPCSTR)IDC_ARROW);
  fc.lpszClassName = kFrameClass;
  if (!RegisterClassA(&fc)) return false;
  // Noted only after success, so that UnregisterClasses does not try to remove a class that was
  // never registered.
  g_viewer.frameClass = true;
  WNDCLASSA dc = {};
  dc.style = CS_HREDRAW | CS_VREDRAW;
  dc.lpfnWndProc = DisplayWndProc;
  dc.hInstance = g_viewer.exe;
  dc.lpszClassName = kDisplayClass;
  if (!RegisterClassA(&dc)) return false;
  g_viewer.displayClass = true;

  const RECT& d = g_viewer.defaultFrame;
  if (standalone) {
    g_viewer.frame = CreateWindowExA(0, kFrameClass, kTitle, kStandaloneStyle, d.left, d.top, d.right - d.left,
                                     d.bottom - d.top, nullptr, nullptr, g_viewer.exe, nullptr);
  } else {
    RECT pr = {};
    GetWindowRect(parent, &pr);
    // The embedded frame takes its parent's outer size and is created hidden and disabled, unlike
    // the standalone one.
    g_viewer.frame = CreateWindowExA(0, kFrameClass, kTitle, WS_CHILD | WS_DISABLED, 0, 0, pr.right - pr.left,
                                     pr.bottom - pr.top, parent, nullptr, g_viewer.exe, nullptr);
  }
  if (!g_viewer.frame) return false;
  g_plugin.frame = g_viewer.frame;

  g_viewer.hostColour = standalone ? 0xFFFFFFFFu : g_plugin.env[VORKA_ENV_BACKGROUND_COLOUR];
  if (g_plugin.buttonSet) {
    DWORD tbStyle = WS_CHILD | WS_VISIBLE | TBSTYLE_TOOLTIPS | CCS_NODIVIDER;
    if (BitOn(5)) tbStyle |= TBSTYLE_FLAT | TBSTYLE_TRANSPARENT;
    g_viewer.toolbar = CreateWindowExA(0, TOOLBARCLASSNAMEA, nullptr, tbStyle, 0, 0, 0, 0, g_viewer.frame, nullptr,
                                       g_viewer.exe, nullptr);
    if (!g_viewer.toolbar) return false;
    g_viewer.edit = CreateWindowExA(WS_EX_CLIENTEDGE, "Edit", nullptr,
                                    WS_CHILD | ES_NUMBER | ES_RIGHT | ES_AUTOHSCROLL, 0, 0, 0, 0, g_viewer.frame,
                                    (HMENU)(intptr_t)kEditId, g_viewer.exe, nullptr);
    if (!g_viewer.edit) return false;
    // The previous procedure is kept because PageEditProc hands on to it whatever it does not
    // handle itself.
    g_viewer.editProc = (WNDPROC)SetWindowLongPtrA(g_viewer.edit, GWLP_WNDPROC, (LONG_PTR)PageEditProc);
    if (!CreateToolbar()) return false;
    // Measured after the buttons are in, since the height places the display window below the
    // toolbar and is subtracted in LayoutViewer.
    RECT tr = {};
    GetWindowRect(g_viewer.toolbar, &tr);
    g_viewer.toolbarW = tr.right - tr.left;
    g_viewer.toolbarH = tr.bottom - tr.top;
    // Once a second the button states are renewed, because the clipboard can change without any
    // message to the viewer.
    if (!SetTimer(g_viewer.frame, kToolbarTimer, 1000, nullptr)) return false;
    if (g_viewer.hostColour != 0xFFFFFFFFu) {
      g_viewer.toolbarBrush = CreateSolidBrush(COLORREF(g_viewer.hostColour));
      if (!g_viewer.toolbarBrush) return false;
    }
  } else {
    g_viewer.toolbarW = g_viewer.toolbarH = 0;
  }
  g_viewer.display = CreateWindowExA(WS_EX_CLIENTEDGE, kDisplayClass, nullptr,
                                     WS_CHILD | WS_VISIBLE | WS_HSCROLL | WS_VSCROLL, 0, g_viewer.toolbarH,
                                     d.right - d.left, d.bottom - d.top, g_viewer.frame, nullptr, g_viewer.exe,
                                     nullptr);
  if (!g_viewer.display) return false;
  RECT cr = {};
  GetClientRect(g_viewer.display, &cr);
  g_viewer.clientW = cr.right;
  g_viewer.clientH = cr.bottom;
  g_viewer.background = CreateViewerBrushes(BitOn(5), g_viewer.hostColour);
  if (!g_viewer.background) return false;
  HMENU menu = GetSystemMenu(g_viewer.frame, FALSE);
  if (menu) {
    // Both items are inserted directly before Close, so the second lands between the first and
    // Close: About, separator, Close.
    InsertMenuA(menu, SC_CLOSE, MF_BYCOMMAND | MF_STRING, 256, "&About Image Viewer");
    InsertMenuA(menu, SC_CLOSE, MF_BYCOMMAND | MF_SEPARATOR, 257, nullptr);
  }
  if (BitOn(3)) DragAcceptFiles(g_viewer.display, TRUE);
  // Set last, so the hook is not installed until all the windows exist; both teardown functions
  // clear it again.
  g_refreshView = RefreshView;
  return true;
}

// Fits the frame to its parent, then toolbar and display to the frame, and caches the display's
// client size. An unchanged size ends it early, which makes calls from each fit and each border
// paint cheap.
void LayoutViewer() {
  if (!g_viewer.frame) return;
  if (!g_viewer.standalone && g_viewer.parent) {
    RECT pr = {};
    GetWindowRect(g_viewer.parent, &pr);
    SetWindowPos(g_viewer.frame, nullptr, 0, 0, pr.right - pr.left, pr.bottom - pr.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
  RECT c = {};
  GetClientRect(g_viewer.frame, &c);
  int w = c.right, h = c.bottom - g_viewer.toolbarH;
  if (w == g_viewer.lastW && h == g_viewer.lastH) return;
  g_viewer.lastW = w;
  g_viewer.lastH = h;
  // The height of 0 is only nominal: the toolbar control works out its own height.
  if (g_viewer.toolbar) MoveWindow(g_viewer.toolbar, 0, 0, w, 0, TRUE);
  if (g_viewer.display) {
    MoveWindow(g_viewer.display, 0, g_viewer.toolbarH, w, h, TRUE);
    RECT cr = {};
    GetClientRect(g_viewer.display, &cr);
    g_viewer.clientW = cr.right;
    g_viewer.clientH = cr.bottom;
  }
  // A new client size changes how far the page can scroll, so origin and bars are recomputed.
  UpdateScrollAndTitle();
}

// Brings the visible state into line after a change to pages, zoom or origin. The origin is
// clamped before the display is invalidated, so the paint that follows uses valid values. The
// background is not erased, since PaintDisplay covers the whole area itself.
void RefreshView() {
  if (!g_viewer.frame) return;
  ShowPageNumber();
  UpdateScrollAndTitle();
  UpdateToolbarState();
  if (g_viewer.display) InvalidateRect(g_viewer.display, nullptr, FALSE);
}

void UpdateScrollAndTitle() {
  if (!g_viewer.display) return;
  PageRecord* r = Current();
  if (!r || !r->hbmp) {
    g_viewer.shownH = g_viewer.shownW = 0;
    SetBar(SB_VERT, 0, 0, 0);
    SetBar(SB_HORZ, 0, 0, 0);
    SetWindowTextA(g_viewer.frame, kTitle);
    return;
  }
  int dh = DisplayedHeight(*r), dw = DisplayedWidth(*r);
  g_viewer.shownH = dh;
  g_viewer.shownW = dw;
  // Holds the origin between 0 and displayed size less client size, and at 0 when the page fits.
  // Zooming and resizing rely on this: with 1000 pixels displayed and 400 visible, an origin of
  // 700 comes back to 600.
  if (dh <= g_viewer.clientH) r->uly = 0;
  else if (r->uly > dh - g_viewer.clientH) r->uly = dh - g_viewer.clientH;
  if (r->uly < 0) r->uly = 0;
  if (dw <= g_viewer.clientW) r->ulx = 0;
  else if (r->ulx > dw - g_viewer.clientW) r->ulx = dw - g_viewer.clientW;
  if (r->ulx < 0) r->ulx = 0;
  SetBar(SB_VERT, dh - 1, g_viewer.clientH, r->uly);
  SetBar(SB_HORZ, dw - 1, g_viewer.clientW, r->ulx);
  char title[300];
  snprintf(title, sizeof title, "%s - %s", kTitle, r->filename);
  SetWindowTextA(g_viewer.frame, title);
}

void UpdateToolbarState() {
  if (!g_doc) return;
  uint32_t n = g_doc->count, p = g_doc->current;
  // With fewer than two pages the edit is disabled below, and a disabled window holding the focus
  // would leave keystrokes without a receiver, so the focus moves away first.
  if (n < 2 && g_viewer.edit && GetFocus() == g_viewer.edit) GiveFocusToMain();
  if (!g_viewer.toolbar) return;
  EnableButton(1041, IsClipboardFormatAvailable(CF_DIB) != 0);
  static const int kOnePage[] = {1030, 1031, 1032, 1033, 1034, 1035, 1036, 1053, 1051, 1020, 1011};
  for (int id : kOnePage) EnableButton(id, n >= 1);
  EnableButton(1037, n >= 2 && p != 0);
  EnableButton(1050, n >= 2 && p != 0);
  EnableButton(1038, n >= 2 && p + 1 < n);
  EnableButton(1052, n >= 2 && p + 1 < n);
  if (g_viewer.edit) EnableWindow(g_viewer.edit, n >= 2);
  EnableButton(1000, g_doc->undoIndex != kUndoNone);
  PageRecord* r = Current();
  EnableButton(1062, r && HasAnnotations(*r));
}

// Draws the current page from the scroll origin, then its annotations. With exclude set, the
// page's rectangle leaves the clip region so that the caller can fill the rest. A zero scale or
// resolution ends it early, since both serve as divisors or factors below.
void PaintPage(HDC dc, bool exclude) {
  PageRecord* r = Current();
  if (!r || !r->hbmp || !r->scale || !r->pix || !r->piy) return;
  HGDIOBJ old = SelectObject(g_doc->scratch, r->hbmp);
  // Converts the origin from screen pixels back to image pixels, undoing zoom and resolution. An
  // origin of 300 at double zoom, with 200 dpi on a 100 dpi screen, gives 300 / 2 * 200 / 100 =
  // 300.
  int sx = MulDiv(MulDiv(r->ulx, int(kScaleOne), int(r->scale)), int(r->pix), Sdpi());
  int sy = MulDiv(MulDiv(r->uly, int(kScaleOne), int(r->scale)), int(r->piy), Sdpi());
  int dw = DisplayedWidth(*r), dh = DisplayedHeight(*r);
  int sw = int(r->width), sh = int(r->height);
  // Only the part that covers the window is stretched; halving all four
  // keeps the mapping.
  while (dh / 2 > g_viewer.clientH && dw / 2 > g_viewer.clientW) {
    // For a client area of 500 by 500, a page displayed at 2400 by 4400 is halved twice to 600 by
    // 1100; a third round would leave 300 columns, too few to fill the window.
    dh /= 2; dw /= 2; sh /= 2; sw /= 2;
  }
  bool shrink = dw <= sw && dh <= sh;
  // HALFTONE averages the source pixels that fall together, where COLORONCOLOR drops them. Windows
  // requires the brush origin to be set again after choosing HALFTONE, hence the next call.
  SetStretchBltMode(dc, ((r->info & 0xFFFF) == 1 || shrink) ? HALFTONE : COLORONCOLOR);
  SetBrushOrgEx(dc, 0, 0, nullptr);
  StretchBitmapToDC(dc, 0, 0, dw, dh, g_doc->scratch, sx, sy, sw, sh);
  SelectObject(g_doc->scratch, old);
  // The resolution at which the page now appears: 96 dpi at double zoom gives 192, so annotations
  // scale with the picture. The vertical origin is passed before the horizontal one.
  int res = MulDiv(Sdpi(), int(r->scale), int(kScaleOne));
  DrawAnnotations(g_doc->current, dc, res, res, sy, sx, false);
  if (exclude) ExcludeClipRect(dc, 0, 0, dw, dh);
}

// Moves the current page by a scroll bar code and repaints at once. A line step at the end of its
// travel moves nothing: it records the direction, 0 for up and 1 for down, and reports
// kEventScroll instead of kEventZoom. A page that fits counts as being at both ends.
void ScrollVertical(uint32_t code, int step) {
  PageRecord* r = Current();
  if (!r) return;
  int dh = DisplayedHeight(*r), ch = g_viewer.clientH;
  int max = dh > ch ? dh - ch : 0;
  bool edge = false, track = false;
  switch (LOWORD(code)) {
    case SB_LINEUP:
      if (!max || r->uly == 0) { edge = true; g_viewer.scrollDirection = 0; }
      else r->uly = r->uly - step < 0 ? 0 : r->uly - step;
      break;
    case SB_LINEDOWN:
      if (!max || r->uly >= max) { edge = true; g_viewer.scrollDirection = 1; }
      else r->uly = r->uly + step > max ? max : r->uly + step;
      break;
    case SB_PAGEUP: r->uly = r->uly - ch < 0 ? 0 : r->uly - ch; break;
    case SB_PAGEDOWN: r->uly = r->uly + ch > max ? max : r->uly + ch; break;
    case SB_THUMBTRACK: {
      track = true;
      int pos = TrackPosition(SB_VERT, code);
      r->uly = pos < 0 ? 0 : pos > max ? max : pos;
      break;
    }
    case SB_TOP: r->uly = 0; break;
    case SB_BOTTOM: r->uly = max; break;
    // The release of the thumb and the end of scrolling arrive here. Nothing moves, but the event
    // withheld during the drag can now be posted.
    default: break;
  }
  SetBar(SB_VERT, dh - 1, ch, r->uly);
  if (g_viewer.display) {
    InvalidateRect(g_viewer.display, nullptr, FALSE);
    // Paints immediately instead of waiting for the queue to empty, so the picture follows the
    // thumb.
    UpdateWindow(g_viewer.display);
  }
  // An unread event is not overwritten. Otherwise the end-of-scroll message after a line step at
  // the edge would replace kEventScroll with kEventZoom.
  if (!track && g_plugin.lastEvent == 0) PostViewerEvent(edge ? kEventScroll : kEventZoom);
}

// The horizontal counterpart, without edge reports: a line step at either end changes nothing, and
// every code but a thumb drag posts kEventZoom, even over an unread event.
void ScrollHorizontal(uint32_t code, int step) {
  PageRecord* r = Current();
  if (!r) return;
  int dw = DisplayedWidth(*r), cw = g_viewer.clientW;
  int max = dw > cw ? dw - cw : 0;
  bool track = false;
  switch (LOWORD(code)) {
    case SB_LINELEFT: if (max && r->ulx) r->ulx = r->ulx - step < 0 ? 0 : r->ulx - step; break;
    case SB_LINERIGHT: if (max && r->ulx < max) r->ulx = r->ulx + step > max ? max : r->ulx + step; break;
    case SB_PAGELEFT: r->ulx = r->ulx - cw < 0 ? 0 : r->ulx - cw; break;
    case SB_PAGERIGHT: r->ulx = r->ulx + cw > max ? max : r->ulx + cw; break;
    case SB_THUMBTRACK: {
      track = true;
      int pos = TrackPosition(SB_HORZ, code);
      r->ulx = pos < 0 ? 0 : pos > max ? max : pos;
      break;
    }
    case SB_LEFT: r->ulx = 0; break;
    case SB_RIGHT: r->ulx = max; break;
    default: break;
  }
  SetBar(SB_HORZ, dw - 1, cw, r->ulx);
  if (g_viewer.display) {
    InvalidateRect(g_viewer.display, nullptr, FALSE);
    UpdateWindow(g_viewer.display);
  }
  if (!track) PostViewerEvent(kEventZoom);
}

// Records an event and wakes the host program by the first route available: the runtime's service,
// its keyboard message, or a plain WM_CHAR with the plug-in key. An address or message of 0 or all
// ones counts as absent.
void PostViewerEvent(uint32_t code) {
  uint32_t flag = g_plugin.env[VORKA_ENV_ACTIVITY_FLAG];
  // The activity flag is cleared before any test, so it is reset even when the document is empty
  // or the event is dropped.
  if (flag && flag != 0xFFFFFFFFu) *(volatile uint32_t*)(uintptr_t)flag = 0;
  if (!g_doc || !g_doc->count) return;
  if (!g_plugin.advanced && (code == kEventPrint || code == kEventZoom || code == kEventFlip ||
                             code == kEventScroll || code == kEventUser || code == kEventDown))
    return;
  // Stored before the notification goes out, so the program finds the code when it reacts.
  g_plugin.lastEvent = code;
  uint32_t key = g_plugin.env[VORKA_ENV_PLUGIN_KEY];
  uint32_t service = g_plugin.env[VORKA_ENV_HOST_SERVICE];
  HWND main = (HWND)(uintptr_t)g_plugin.env[VORKA_ENV_MAIN_WINDOW];
  uint32_t message = g_plugin.env[VORKA_ENV_KEYBOARD_MESSAGE];
  if (service && service != 0xFFFFFFFFu)
    ((VorkaDllHostServiceFn)(uintptr_t)service)(VORKA_HS_POST_EVENT, 0, 0, int32_t(key));
  else if (main && main != (HWND)(intptr_t)-1 && message && message != 0xFFFFFFFFu)
    PostMessageA(main, UINT(message), WPARAM(key), 0);
  else if (main && main != (HWND)(intptr_t)-1)
    PostMessageA(main, WM_CHAR, WPARAM(key), 0);
}

void PumpMessages() {
  MSG m;
  // GetMessageA returns 0 for WM_QUIT and -1 on an error; comparing with 1 ends the loop on both.
  // The quit message comes from the standalone frame's WM_DESTROY.
  while (GetMessageA(&m, nullptr, 0, 0) == 1) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
}

namespace {
// Goes on after a failed deletion and merges the results. The handles are cleared, so a second
// call finds nothing to delete.
bool DeleteViewerObjects() {
  bool ok = true;
  if (g_viewer.one) ok &= DeleteObject(g_viewer.one) != 0;
  if (g_viewer.bold) ok &= DeleteObject(g_viewer.bold) != 0;
  if (g_viewer.background) ok &= DeleteObject(g_viewer.background) != 0;
  if (g_viewer.toolbarBrush) ok &= DeleteObject(g_viewer.toolbarBrush) != 0;
  g_viewer.one = nullptr;
  g_viewer.bold = nullptr;
  g_viewer.background = g_viewer.toolbarBrush = nullptr;
  return ok;
}
bool DestroyIf(HWND& h) {
  // A window the user has closed, or one that went down with its parent, is no longer a window and
  // counts as success.
  bool ok = !h || !IsWindow(h) || DestroyWindow(h);
  h = nullptr;
  return ok;
}
// Windows refuses to unregister a class while a window of it exists, so the frame and display must
// be destroyed first.
bool UnregisterClasses() {
  bool ok = true;
  if (g_viewer.frameClass) ok &= UnregisterClassA(kFrameClass, g_viewer.exe) != 0;
  if (g_viewer.displayClass) ok &= UnregisterClassA(kDisplayClass, g_viewer.exe) != 0;
  g_viewer.frameClass = g_viewer.displayClass = false;
  return ok;
}
}  // namespace

// Removes windows, classes and drawing objects but leaves document, undo copy and COM alone, so
// CreateViewerWindows can run again with the same pages. Children go before their parents, and the
// individual results do not affect the return value.
bool DestroyViewerWindows() {
  DestroyIf(g_viewer.edit);
  DestroyIf(g_viewer.toolbar);
  DestroyIf(g_viewer.display);
  DestroyIf(g_viewer.frame);
  UnregisterClasses();
  DeleteViewerObjects();
  g_plugin.frame = nullptr;
  g_refreshView = nullptr;
  return true;
}

// The final teardown. Its result covers windows, classes and drawing objects. Windows go first and
// the refresh hook is cleared before the pages are deleted, so that deletion cannot refresh
// through it; the document follows its pages, and COM is closed last.
bool ShutdownViewer() {
  bool ok = DestroyIf(g_viewer.display);
  ok &= DestroyIf(g_viewer.edit);
  ok &= DestroyIf(g_viewer.toolbar);
  ok &= DestroyIf(g_viewer.frame);
  ok &= UnregisterClasses();
  if (g_plugin.shown) GiveFocusToMain();
  g_refreshView = nullptr;
  g_plugin.frame = nullptr;
  DeleteAllPages();
  ok &= DeleteViewerObjects();
  ReleaseUndoCopy();
  ReleaseMemoryOutput(g_programOutput);
  UnloadEngines();
  ShutdownDocument();
  if (g_plugin.comInitialised) CoUninitialize();
  g_plugin.comInitialised = false;
  return ok;
}

// Runs the viewer without a host: it blocks in the message loop until the frame is destroyed, and
// returns 0 in every case. When window creation fails the loop is skipped, but the shutdown still
// runs.
uint32_t RunStandaloneViewer(const char* path, uint32_t buttonSet) {
  g_plugin.buttonSet = buttonSet;
  // All ones marks each host facility as absent. With the main window at 0 as well,
  // PostViewerEvent records events but notifies nobody.
  for (uint32_t& w : g_plugin.env) w = 0xFFFFFFFFu;
  g_plugin.env[VORKA_ENV_MAIN_WINDOW] = 0;
  g_plugin.env[VORKA_ENV_PLUGIN_KEY] = 0;
  if (!InitDisplayContext()) return 0;
  if (CreateViewerWindows(nullptr, true)) {
    if (path && *path && LoadImageFile(path, g_doc->current, 24)) g_doc->current = 0;
    // The buttons and the page edit are set before the title names the
    // file: whoever waits for the title finds them in their state.
    UpdateToolbarState();
    LayoutViewer();
    UpdateToolbarState();
    RefreshView();
    PumpMessages();
  }
  ShutdownViewer();
  return 0;
}

}  // namespace zimage

namespace zimage {
// Gives code outside this unit access to GiveFocusToMain, which has internal linkage.
void ReturnFocus() { GiveFocusToMain(); }
}  // namespace zimage
