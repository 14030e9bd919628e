// The plug-in's child window: the source manager is opened on it, the
// source's events arrive through its procedure while an acquire is enabled,
// and the natively transferred image is shown in it with scroll bars.
#include <cstring>

#include "internal.h"

namespace skenvo {

// Window handles, image size and scroll position, shared by the window procedure, the image
// display and the clean-up. bitmap is owned here and stays selected into memoryDc, if there is
// one, while it is shown.
WindowState Window;

namespace {

const char kClassName[] = "Skenvo";

void SetBar(int bar, int image, int client, int pos) {
  SCROLLINFO si = {};
  si.cbSize = sizeof si;
  // SIF_DISABLENOSCROLL greys a bar that is not needed instead of hiding it, so the client area
  // does not change size with the image.
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
  si.nMin = 0;
  // nMax is inclusive. With an image of 1000 and a client of 400, Windows limits the position to
  // 999 - 400 + 1 = 600, the same as MaxScroll.
  si.nMax = image > 0 ? image - 1 : 0;
  si.nPage = image > 0 ? (UINT)client : 0;
  si.nPos = pos;
  SetScrollInfo(Window.window, bar, &si, TRUE);
}

int MaxScroll(int image, int client) { return image > client ? image - client : 0; }

void Scroll(int bar, WPARAM wParam) {
  bool horizontal = bar == SB_HORZ;
  // A reference, so the clamped result below goes straight back into the window state.
  int& pos = horizontal ? Window.scrollX : Window.scrollY;
  int client = horizontal ? Window.clientWidth : Window.clientHeight;
  int image = horizontal ? Window.imageWidth : Window.imageHeight;
  int limit = MaxScroll(image, client);
  int p = pos;
  // Windows gives the left and right codes the same values as up and down, so one switch serves
  // both bars.
  switch (LOWORD(wParam)) {
    case SB_LINEUP: p -= 20; break;
    case SB_LINEDOWN: p += 20; break;
    case SB_PAGEUP: p -= client; break;
    case SB_PAGEDOWN: p += client; break;
    case SB_THUMBTRACK: {
      SCROLLINFO si = {};
      si.cbSize = sizeof si;
      si.fMask = SIF_TRACKPOS;
      // wParam carries just 16 bits of the thumb position. GetScrollInfo gives all 32, which
      // images over 65535 pixels need.
      p = GetScrollInfo(Window.window, bar, &si) ? si.nTrackPos : (int)HIWORD(wParam);
      break;
    }
    case SB_TOP: p = 0; break;
    case SB_BOTTOM: p = limit; break;
    default: return;
  }
  if (p > limit) p = limit;
  if (p < 0) p = 0;
  pos = p;
  SetBar(bar, image, client, pos);
  InvalidateRect(Window.window, nullptr, FALSE);
  UpdateWindow(Window.window);
}

// Offers a window message to the source; answers true when it was the
// source's (result in *answer).
bool OfferToSource(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* answer) {
  // The source expects a complete MSG, but a window procedure receives only its parts, so it is
  // rebuilt here with the time and cursor position of the message.
  MSG m = {};
  m.hwnd = hwnd;
  m.message = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = GetMessageTime();
  DWORD pos = GetMessagePos();
  // The casts keep the sign: on a screen left of or above the main one the coordinates are
  // negative.
  m.pt.x = (short)LOWORD(pos);
  m.pt.y = (short)HIWORD(pos);
  TW_EVENT ev = {};
  ev.pEvent = &m;
  ev.TWMessage = MSG_NULL;
  TW_UINT16 rc = CallSource(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &ev);
  if (rc == TWRC_NOTDSEVENT) return false;
  switch (ev.TWMessage) {
    // The source consumed the message and asks for nothing further.
    case MSG_NULL: *answer = 1; return true;
    case MSG_XFERREADY:
      LogText("TwainWindowProc transfer ready");
      // The transfer is not started here. The flag is raised first, then the runtime is told, so
      // the flag is already up when the runtime reacts.
      Session.transferReady = true;
      NotifyRuntime();
      *answer = 0;
      return true;
    case MSG_CLOSEDSREQ:
      LogText("TwainWindowProc close requested");
      Session.closeRequested = true;
      NotifyRuntime();
      *answer = 0;
      return true;
    // Any other request is left to the default window handling.
    default: return false;
  }
}

void Paint(HWND hwnd) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  if (!dc) return;
  const RECT& r = ps.rcPaint;
  if (Window.bitmap && Window.memoryDc) {
    BitBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, Window.memoryDc, r.left + Window.scrollX,
           r.top + Window.scrollY, SRCCOPY);
    // Takes the image's area out of the clip region, so the black fill below reaches only what
    // lies beside it and the image does not flicker.
    ExcludeClipRect(dc, -Window.scrollX, -Window.scrollY, Window.imageWidth - Window.scrollX,
                    Window.imageHeight - Window.scrollY);
  }
  PatBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, BLACKNESS);
  EndPaint(hwnd, &ps);
}

void FollowParent() {
  if (!Window.parent) return;
  RECT pr;
  if (!GetClientRect(Window.parent, &pr)) return;
  int w = pr.right - pr.left, h = pr.bottom - pr.top;
  // Unchanged size means nothing to do, which also ends the nested calls that MoveWindow can
  // cause: the new size is stored before the window moves.
  if (w == Window.parentWidth && h == Window.parentHeight) return;
  Window.parentWidth = w;
  Window.parentHeight = h;
  MoveWindow(Window.window, 0, 0, w, h, TRUE);
  RECT cr;
  GetClientRect(Window.window, &cr);
  Window.clientWidth = cr.right;
  Window.clientHeight = cr.bottom;
  // A different client size changes the scroll limits, so they are worked out again.
  UpdateScrollBars();
}

}  // namespace

LRESULT CALLBACK TwainWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // An exception must not travel through Windows back to the caller of the procedure, so it is
  // turned into an answer of 0.
  try {
    switch (msg) {
      case WM_PAINT: Paint(hwnd); return 0;
      case WM_NCPAINT:
        // While the window is being created Window.window is not yet set, and there is nothing to
        // move.
        if (hwnd == Window.window) FollowParent();
        return DefWindowProcA(hwnd, msg, wParam, lParam);
      case WM_HSCROLL: Scroll(SB_HORZ, wParam); return 0;
      case WM_VSCROLL: Scroll(SB_VERT, wParam); return 0;
      default: break;
    }
    // Painting and scrolling returned above and never reach the source. Other messages do, but
    // only between enabling and disabling it.
    if (Session.acquireEnabled && Session.sourceOpen) {
      LRESULT answer = 0;
      if (OfferToSource(hwnd, msg, wParam, lParam, &answer)) return answer;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
  } catch (...) {
    return 0;
  }
}

void UpdateScrollBars() {
  if (!Window.window) return;
  RECT cr;
  GetClientRect(Window.window, &cr);
  Window.clientWidth = cr.right;
  Window.clientHeight = cr.bottom;
  if (!Window.bitmap) {
    // Without a bitmap, both bars are reset to an empty range.
    Window.imageWidth = Window.imageHeight = Window.scrollX = Window.scrollY = 0;
    SetBar(SB_HORZ, 0, 0, 0);
    SetBar(SB_VERT, 0, 0, 0);
    return;
  }
  int mx = MaxScroll(Window.imageWidth, Window.clientWidth);
  int my = MaxScroll(Window.imageHeight, Window.clientHeight);
  // A larger window lowers the limit: at position 600 with an image of 1000, growing the client
  // from 400 to 700 pulls the position back to 300.
  if (Window.scrollX > mx) Window.scrollX = mx;
  if (Window.scrollY > my) Window.scrollY = my;
  SetBar(SB_HORZ, Window.imageWidth, Window.clientWidth, Window.scrollX);
  SetBar(SB_VERT, Window.imageHeight, Window.clientHeight, Window.scrollY);
}

// Answers 1 only when both the window and the source manager are open.
int WindowInit(HWND parent) {
  HINSTANCE instance = GetModuleHandleA(nullptr);
  if (!Window.classRegistered) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = TwainWindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kClassName;
    // A class left registered by a clean-up that could not unregister it is
    // still ours to use.
    if (!RegisterClassA(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      LogNameNumber("WindowInit RegisterClassA failed. LastError", GetLastError());
      return 0;
    }
    Window.classRegistered = true;
  }
  Window.parent = parent;
  Window.window = CreateWindowExA(WS_EX_CLIENTEDGE, kClassName, "Skenvo", WS_CHILD | WS_HSCROLL | WS_VSCROLL, 0,
                                  0, Window.parentWidth, Window.parentHeight, parent, nullptr, instance, nullptr);
  if (!Window.window) {
    LogNameNumber("WindowInit CreateWindowExA failed. LastError", GetLastError());
    return 0;
  }
  Window.shown = false;
  UpdateScrollBars();
  // MSG_OPENDSM takes a pointer to the window handle, so a local copy is passed.
  HWND w = Window.window;
  TW_UINT16 rc = CallManager(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &w);
  if (rc != TWRC_SUCCESS) {
    LogFailure("WindowInit failed. LastError", rc, false);
    return 0;
  }
  Session.managerOpen = true;
  return 1;
}

void EnsureTwainWindow() {
  // Runs only when neither the manager nor the window exists, so repeated calls do not create a
  // second window.
  if (!Session.managerOpen && !Window.window) WindowInit(Window.parent);
}

int InitChangeRegions() {
  // The order runs from the inside out: first the source, then the manager, then the window the
  // manager was opened on.
  CloseSource();
  if (Session.managerOpen) {
    LogText("InitChangeRegions closing DSM");
    HWND w = Window.window;
    TW_UINT16 rc = CallManager(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &w);
    LogNameNumber("DSMEntry return", rc);
    Session.managerOpen = false;
  }
  int result = 0;
  if (Window.window) {
    // The return value reflects this step alone, so it is 0 when there was no window to destroy.
    result = DestroyWindow(Window.window) ? 1 : 0;
    Window.window = nullptr;
    Window.shown = false;
  }
  // Possible only once the class has no windows left. On failure the flag stays set and WindowInit
  // uses the class again.
  if (Window.classRegistered && UnregisterClassA(kClassName, GetModuleHandleA(nullptr)))
    Window.classRegistered = false;
  if (Window.bitmap) {
    // A bitmap still selected into a device context cannot be deleted, so the context gets its
    // first bitmap back.
    if (Window.memoryDc && Window.originalBitmap) SelectObject(Window.memoryDc, Window.originalBitmap);
    DeleteObject(Window.bitmap);
    Window.bitmap = nullptr;
  }
  Window.imageWidth = Window.imageHeight = Window.scrollX = Window.scrollY = 0;
  if (Session.lastImage) {
    GlobalFree(Session.lastImage);
    Session.lastImage = nullptr;
  }
  LogNameNumber("InitChangeRegions exit - result", result);
  return result;
}

// Borrows the image: it is unlocked again on each path but neither kept nor freed, which is left
// to TransferNative. On failure the picture shown before stays in place.
bool ShowNativeImage(HGLOBAL image) {
  const uint8_t* p = (const uint8_t*)GlobalLock(image);
  if (!p) {
    LogNameTwo("Twain_Viewer - Handle failure", (long long)(uintptr_t)image, GetLastError());
    return false;
  }
  uint32_t colours = 0, bytes = 0;
  if (!CheckPackedDib(p, GlobalSize(image), "Twain_Viewer", &colours, &bytes)) {
    GlobalUnlock(image);
    return false;
  }
  const BITMAPINFOHEADER* h = (const BITMAPINFOHEADER*)p;
  // CheckPackedDib has vouched for this offset. With a 40-byte header and 256 colours the pixels
  // begin at byte 1064.
  const uint8_t* pixels = p + h->biSize + 4 * colours;
  UINT usage = (h->biCompression == BI_RGB || h->biCompression == BI_BITFIELDS) ? DIB_RGB_COLORS : DIB_PAL_COLORS;
  // A fresh memory DC holds a 1x1 monochrome bitmap: a bitmap made for it
  // would lose every colour, so the bitmap is made for the screen's format.
  HDC screen = GetDC(nullptr);
  HBITMAP bmp = CreateDIBitmap(screen, h, CBM_INIT, pixels, (const BITMAPINFO*)p, usage);
  ReleaseDC(nullptr, screen);
  // Read before GlobalUnlock, since h points into the locked block. The check above excluded
  // INT32_MIN, so the negation cannot overflow.
  int width = h->biWidth, height = h->biHeight < 0 ? -h->biHeight : h->biHeight;
  GlobalUnlock(image);
  if (!bmp) {
    LogNameNumber("Twain_Viewer - CreateDIBitmap failed. LastError", GetLastError());
    return false;
  }
  LogNameNumber("Twain_Viewer - HBMP", (long long)(uintptr_t)bmp);
  if (Window.memoryDc) {
    // Selecting the new bitmap releases the previous one from the context, which is what allows
    // its deletion further down.
    HGDIOBJ old = SelectObject(Window.memoryDc, bmp);
    if (!old) {
      LogNameNumber("Twain_Viewer - SelectObject failed. LastError", GetLastError());
      DeleteObject(bmp);
      return false;
    }
    // The first selection hands back the context's own bitmap. It is kept for InitChangeRegions
    // and not overwritten by later images.
    if (!Window.originalBitmap) Window.originalBitmap = old;
  }
  if (Window.bitmap) DeleteObject(Window.bitmap);
  Window.bitmap = bmp;
  Window.imageWidth = width;
  Window.imageHeight = height;
  UpdateScrollBars();
  if (Window.window) {
    if (!RedrawWindow(Window.window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE))
      LogNameNumber("Twain_Viewer - RedrawWindow failed. LastError", GetLastError());
    if (!UpdateWindow(Window.window)) LogNameNumber("Twain_Viewer - UpdateWindow failed. LastError", GetLastError());
  }
  return true;
}

// Signals the runtime by one of three routes: the host service if present, else the registered
// keyboard message, else a plain WM_CHAR. Each carries the plug-in key, and the two message routes
// are posted, so they return without waiting for the runtime.
void NotifyRuntime() {
  if (Env.hostService) {
    Env.hostService(VORKA_HS_POST_EVENT, 0, 0, (int32_t)Env.pluginKey);
  } else if (Env.keyboardMessage) {
    PostMessageA(Env.mainWindow, Env.keyboardMessage, Env.pluginKey, 0);
  } else {
    PostMessageA(Env.mainWindow, WM_CHAR, Env.pluginKey, 0);
  }
}

}  // namespace skenvo
