// The main window's frame services: title, icon, system-menu items, the tray
// icon and its popup menu, show states, the clipboard, template menus and
// sound. The built-ins run on the evaluator thread and act on the main
// window through user32's cross-thread calls; the menu commands, the tray
// callback and the template menu's modal loop run on the main thread.
#include "window_services.h"

#include <windows.h>
#include <shellapi.h>
#include <mmsystem.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "display.h"
#include "dispatch/dispatch.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/value.h"
#include "event_queue.h"
#include "gui_request.h"
#include "modal_windows.h"
#include "shutdown_block.h"

namespace vorka {

extern uint8_t DisplayRequestAnswer[128];
uintptr_t RegionWindowHandle(int32_t id);

namespace {

using Range = std::pair<const Byte*, const Byte*>;

HWND g_main = nullptr;
HINSTANCE g_instance = nullptr;
HICON g_default_icon = nullptr;

// The icon extracted last and the window type it was set at.
HICON g_icon = nullptr;
// Stays -1 while g_icon is null. SetWindowIcon compares it with the current WindowType to decide
// whether the previous icon is destroyed.
int32_t g_icon_type = -1;

// About texts: the dialog title (20 bytes) and the lines (1000 bytes).
char g_about_title[20] = "About";
char g_about_lines[1000] = "VORKA application runtime\rVersion 8.16.1\r2023";
// Help commands now in the system menu. WindowServicesMessage accepts exactly the ids from
// kHelpFirst up to this count, so it must match what was inserted.
uint32_t g_help_count = 0;
HMENU g_popup = nullptr;

// Full screen: the style and rectangle saved on entering it (style 0: not in it).
LONG g_full_style = 0;
// Meaningful only while g_full_style is non-zero.
RECT g_full_rect = {};

// The text of the chosen menu item: the value of events 263 and 264.
char g_menu_text[64] = {};

bool g_tray_shown = false;
// Zero until the first AddTrayIcon registers it, so the message handler tests for zero before
// comparing.
UINT g_tray_message = 0;

constexpr UINT kAboutCommand = 0x100, kAboutSeparator = 0x101;
// The separator sits one below the first help id, so one loop from kHelpSeparator removes it and
// the items after it.
constexpr UINT kHelpSeparator = 0x11F, kHelpFirst = 0x120;
// Help commands stay below the system's own commands.
constexpr UINT kHelpLimit = 0xF000 - kHelpFirst;
// The 18th help item also has id 0x131 (0x120 + 17), but help commands arrive as WM_SYSCOMMAND and
// popup commands as WM_COMMAND, so the two never mix.
constexpr UINT kPopupSeparator = 0x130, kPopupFirst = 0x131, kPopupLast = 0x13F;
constexpr uint32_t kEventSystemMenu = 263, kEventPopupMenu = 264, kEventResized = 266, kEventLogoffRefused = 267;
constexpr int kAboutDialog = 1000, kAboutText = 1001;

// ---- Values ----

// The top-level elements of a list; false for an atom or a malformed list.
bool Elements(const Byte* s, const Byte* e, std::vector<Range>* out) {
  // The ranges point into the caller's bytes; nothing is copied. {a|{b|c}|d} gives a, {b|c} and d,
  // and {} gives one empty element, so a true answer means at least one range. After false, `out`
  // may hold a partial result.
  out->clear();
  if (s >= e || *s != kListOpen) return false;
  const Byte* start = s + 1;
  int depth = 0;
  for (const Byte* p = s + 1; p < e; ++p) {
    if (*p == kListOpen) {
      ++depth;
    } else if (*p == kListClose) {
      if (depth == 0) {
        out->push_back({start, p});
        // The bracket that closes the list must be the value's last byte; anything after it makes
        // the list malformed.
        return p + 1 == e;
      }
      --depth;
    } else if (*p == kListSeparator && depth == 0) {
      out->push_back({start, p});
      start = p + 1;
    }
  }
  return false;
}

// Looks at the first byte only; whether the list is well formed shows when Elements splits it.
bool IsList(const Range& r) { return r.first < r.second && *r.first == kListOpen; }

std::string Text(const Range& r, size_t limit = static_cast<size_t>(-1)) {
  size_t n = static_cast<size_t>(r.second - r.first);
  return std::string(reinterpret_cast<const char*>(r.first), n < limit ? n : limit);
}

// Makes the bytes the built-in's result: room is reserved at the top of the data stack, the bytes
// are copied there, and WorkingValue is set to span them.
void AnswerBytes(const void* bytes, uint32_t n) {
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, n);
  if (n) std::memcpy(out, bytes, n);
  WorkingValue = {out, out + n};
}

void EmptyWorkingValue() { WorkingValue = {DataStackTop, DataStackTop}; }

// Without an event queue mutex the event is dropped.
void Post(uint32_t code) {
  if (EventQueueMutexHandle()) PostEvent(code);
}

// ---- Title and icon ----

void SetMainWindowTitle(const Range& text) {
  // A prepared wait window shows the title when it appears.
  if (QueueDeferredTitle(text.first, static_cast<uint32_t>(text.second - text.first))) return;
  std::string t = Text(text);
  SetWindowTextA(g_main, t.c_str());
}

// False when no icon could be extracted.
bool SetWindowIcon(const Range& value) {
  HICON old = nullptr;
  // Only an icon set at the current window type or a higher one is destroyed below. One set at
  // type 0 is merely let go when the type is now 6.
  if (g_icon && g_icon_type >= WindowType) old = g_icon;
  g_icon = nullptr;
  g_icon_type = -1;
  bool ok = true;
  // An empty value keeps this choice, so it puts the default icon back.
  HICON class_icon = g_default_icon;
  if (value.first < value.second) {
    std::string file;
    UINT index = 0;
    std::vector<Range> parts;
    // Either {file|index} or a plain file name; a missing or non-numeric index counts as 0.
    if (Elements(value.first, value.second, &parts)) {
      if (!parts.empty()) file = Text(parts[0]);
      if (parts.size() > 1) index = static_cast<UINT>(std::strtoul(Text(parts[1]).c_str(), nullptr, 10));
    } else {
      file = Text(value);
    }
    HICON icon = file.size() < MAX_PATH ? ExtractIconA(g_instance, file.c_str(), index) : nullptr;
    // ExtractIconA answers 1 for a file that is not an executable or icon.
    if (reinterpret_cast<uintptr_t>(icon) <= 1) {
      ok = false;
    } else {
      g_icon = icon;
      g_icon_type = WindowType;
      class_icon = icon;
    }
  }
  // A failed extraction with no old icon to destroy leaves the class icon alone. With an old one,
  // the class must move to the default first, because the old handle is about to become invalid.
  if (ok || old) SetClassLongPtrA(g_main, GCLP_HICON, reinterpret_cast<LONG_PTR>(class_icon));
  // The class no longer points at the old icon when it goes.
  if (old) DestroyIcon(old);
  // Setting the title to its own text makes the window redraw its caption, where the icon appears.
  if (DisplayState == 1) {
    char title[1024];
    int n = GetWindowTextA(g_main, title, sizeof title);
    if (n >= 0) SetWindowTextA(g_main, title);
  }
  return ok;
}

// ---- System menu ----

HMENU SystemMenu() { return g_main ? GetSystemMenu(g_main, FALSE) : nullptr; }

void AddAboutMenuItem(ValueRange v) {
  HMENU menu = SystemMenu();
  if (!menu) return;
  // The old entry goes first, so a repeated call replaces it and a value that is not a list just
  // removes it.
  DeleteMenu(menu, kAboutCommand, MF_BYCOMMAND);
  DeleteMenu(menu, kAboutSeparator, MF_BYCOMMAND);
  std::vector<Range> parts;
  if (!Elements(v.start, v.end, &parts) || parts.empty()) return;
  // The menu item takes 16 bytes of the title but the dialog caption only 13: "About " is 6, and 6
  // + 13 + the NUL fill the 20 bytes of g_about_title.
  std::string title = Text(parts[0], 16);
  std::string item = "&About " + title;
  snprintf(g_about_title, sizeof g_about_title, "About %.13s", title.c_str());
  // A list with a title alone keeps the lines set before.
  if (parts.size() > 1) {
    std::string lines;
    for (size_t k = 1; k < parts.size(); ++k) {
      if (k > 1) lines += '\r';
      lines += Text(parts[k]);
    }
    if (lines.size() > sizeof g_about_lines - 1) lines.resize(sizeof g_about_lines - 1);
    std::memcpy(g_about_lines, lines.c_str(), lines.size() + 1);
  }
  // Both are inserted directly before Close, so inserting the item first and the separator second
  // gives the order About, separator, Close.
  InsertMenuA(menu, SC_CLOSE, MF_BYCOMMAND | MF_STRING, kAboutCommand, item.c_str());
  InsertMenuA(menu, SC_CLOSE, MF_BYCOMMAND | MF_SEPARATOR, kAboutSeparator, nullptr);
}

void DeleteHelpItems(HMENU menu) {
  // Step 0 removes the separator and steps 1 to g_help_count the items; deleting an id that is not
  // in the menu just fails.
  for (UINT k = 0; k <= g_help_count; ++k) DeleteMenu(menu, kHelpSeparator + k, MF_BYCOMMAND);
  g_help_count = 0;
}

// Replaces the help items: an empty value gives a single "Help", a list one item per element, and
// any other value, a malformed list included, one item with its text.
void AddHelpMenuItem(ValueRange v) {
  HMENU menu = SystemMenu();
  if (!menu) return;
  DeleteHelpItems(menu);
  std::vector<std::string> items;
  std::vector<Range> parts;
  if (v.empty()) {
    items.push_back("Help");
  } else if (Elements(v.start, v.end, &parts)) {
    for (const Range& p : parts)
      if (items.size() < kHelpLimit) items.push_back(Text(p, 45));
  } else {
    items.push_back(Text({v.start, v.end}, 45));
  }
  for (size_t k = 0; k < items.size(); ++k) {
    UINT id = kHelpFirst + static_cast<UINT>(k);
    // An empty element becomes an item without text but still takes its id. The ids must stay
    // consecutive for DeleteHelpItems and the range test in WindowServicesMessage.
    if (items[k].empty()) {
      MENUITEMINFOA info = {};
      info.cbSize = sizeof info;
      info.fMask = MIIM_ID | MIIM_FTYPE;
      info.fType = MFT_STRING;
      info.wID = id;
      InsertMenuItemA(menu, SC_CLOSE, FALSE, &info);
    } else {
      InsertMenuA(menu, SC_CLOSE, MF_BYCOMMAND | MF_STRING, id, items[k].c_str());
    }
  }
  g_help_count = static_cast<uint32_t>(items.size());
  InsertMenuA(menu, SC_CLOSE, MF_BYCOMMAND | MF_SEPARATOR, kHelpSeparator, nullptr);
}

// Expects the items one level down, as in {{Open||Exit}}, and uses only the first outer element.
// The old menu is destroyed in every case, so a value of another shape leaves the tray without a
// popup.
void SetPopupMenuItems(ValueRange v) {
  if (g_popup) DestroyMenu(g_popup);
  g_popup = nullptr;
  std::vector<Range> outer, items;
  if (!Elements(v.start, v.end, &outer) || outer.empty() || !IsList(outer[0])) return;
  if (!Elements(outer[0].first, outer[0].second, &items)) return;
  g_popup = CreatePopupMenu();
  if (!g_popup) return;
  UINT next = kPopupFirst;
  for (const Range& item : items) {
    // A separator uses up no command number: {{Open||Exit}} gives Open 0x131 and Exit 0x132.
    if (item.first == item.second) {
      AppendMenuA(g_popup, MF_SEPARATOR, kPopupSeparator, nullptr);
      continue;
    }
    // 63 bytes and the NUL fill g_menu_text, so a picked item's text comes back whole.
    AppendMenuA(g_popup, MF_STRING, next, Text(item, 63).c_str());
    // The comparison uses the number just appended, so the menu ends after its 15th command,
    // 0x13F.
    if (next++ == kPopupLast) break;
  }
}

// ---- Tray icon ----

void FillTrayRecord(NOTIFYICONDATAA* d) {
  std::memset(d, 0, sizeof *d);
  // The version-2 record keeps a 127-character tip; the shell reads no more.
  d->cbSize = NOTIFYICONDATAA_V2_SIZE;
  d->hWnd = g_main;
  // The shell identifies the icon by window and this number, so adding, changing and deleting must
  // all use the same pair.
  d->uID = 1;
  d->uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  d->uCallbackMessage = g_tray_message;
  d->hIcon = g_icon ? g_icon : reinterpret_cast<HICON>(GetClassLongPtrA(g_main, GCLP_HICON));
  // The tip is the window title at this moment; a later title reaches the tip only through another
  // AddTrayIcon.
  GetWindowTextA(g_main, d->szTip, 128);
}

// ---- Show states ----

void ApplyShowCommand(int command, bool from_tray) {
  StoreShowCommand(command);
  // When the window has just left the tray, RemoveTrayIcon(1) has already shown it, so the command
  // is only stored.
  if (WindowShownFlag == -1 && !from_tray) ShowWindow(g_main, command);
}

void ShowMainWindowState(ValueRange v) {
  uint8_t letter = v.empty() ? 0 : *v.start;
  // At window type -1 only T has an effect: it adds the icon and leaves the show state alone.
  if (WindowType == -1) {
    if (letter == 'T') AddTrayIcon(1);
    return;
  }
  if (WindowType != 0 && WindowType != 6) return;
  if (!letter) {
    SetForegroundWindow(g_main);
    return;
  }
  if (letter == 'T') {
    AddTrayIcon(1);
    ApplyShowCommand(SW_HIDE, false);
    return;
  }
  bool from_tray = false;
  // This runs before the letter is looked at, so any letter other than T, even one without a case
  // below, takes the window out of the tray.
  if (g_tray_shown) {
    RemoveTrayIcon(1);
    from_tray = true;
  }
  LONG style = GetWindowLongA(g_main, GWL_STYLE);
  WINDOWPLACEMENT place = {};
  place.length = sizeof place;
  switch (letter) {
    case 'S':
      if (style & WS_MINIMIZEBOX) ApplyShowCommand(SW_MINIMIZE, from_tray);
      break;
    case 'M':
      // The resize event is posted only when the window is maximized now, so this has to be read
      // before the command changes the state.
      if (GetWindowPlacement(g_main, &place) && place.showCmd == SW_SHOWMAXIMIZED) Post(kEventResized);
      ApplyShowCommand(SW_SHOWNORMAL, from_tray);
      break;
    case 'L':
      if (style & WS_MAXIMIZEBOX) ApplyShowCommand(SW_SHOWMAXIMIZED, from_tray);
      break;
    case 'R':
      // The saved style goes back before the rectangle. SWP_FRAMECHANGED makes the window
      // recompute its frame, which a style change alone does not do.
      if (g_full_style) {
        SetWindowLongA(g_main, GWL_STYLE, g_full_style);
        g_full_style = 0;
        SetWindowPos(g_main, nullptr, g_full_rect.left, g_full_rect.top, g_full_rect.right - g_full_rect.left,
                     g_full_rect.bottom - g_full_rect.top, SWP_NOZORDER | SWP_FRAMECHANGED | SWP_SHOWWINDOW);
      }
      if (IsZoomed(g_main)) Post(kEventResized);
      ApplyShowCommand(SW_RESTORE, from_tray);
      break;
    case 'F':
      // Entering twice would overwrite the saved style and rectangle with the full-screen ones,
      // and R could no longer restore the window.
      if (!g_full_style && !MainWindowInSizeMove()) {
        GetWindowRect(g_main, &g_full_rect);
        g_full_style = style;
        // This style has no caption or border and also lacks the visible bit, which SWP_SHOWWINDOW
        // sets again. The stored show command is not touched.
        SetWindowLongA(g_main, GWL_STYLE, WS_MAXIMIZE);
        SetWindowPos(g_main, nullptr, 0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN),
                     SWP_NOZORDER | SWP_FRAMECHANGED | SWP_SHOWWINDOW);
      }
      break;
    default:
      break;
  }
}

// ---- Clipboard ----

bool OpenClipboardForRuntime() { return OpenClipboard(g_main) != 0; }

// The clipboard's text, bounded by its block (a foreign block may lack the
// NUL); empty when there is none or the clipboard is held by another window.
std::string GetClipboardText() {
  std::string text;
  if (!OpenClipboardForRuntime()) return text;
  // The block remains the clipboard's: it is locked, copied and unlocked but not freed, and the
  // copy is finished before the clipboard closes.
  if (HANDLE h = GetClipboardData(CF_TEXT)) {
    SIZE_T size = GlobalSize(h);
    if (const char* p = static_cast<const char*>(GlobalLock(h))) {
      text.assign(p, strnlen(p, size));
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return text;
}

// ---- Template menus ----

struct TemplateBuilder {
  // The menu template as 16-bit words: two header words, then for each item its flags, its id
  // (popups have none) and a zero-terminated caption.
  std::vector<uint16_t> words;
  bool Caption(const Range& r) {
    for (const Byte* p = r.first; p < r.second; ++p) {
      // A byte at or below kListSeparator cannot be part of a caption, and one such byte rejects
      // the whole template.
      if (*p <= kListSeparator) return false;
      words.push_back(*p);
    }
    words.push_back(0);
    return true;
  }
  // One level: at most 31 entries, at most 3 levels.
  bool Level(const Range& list, int depth, uint32_t parent) {
    std::vector<Range> entries;
    if (depth > 3 || !Elements(list.first, list.second, &entries) || entries.empty() || entries.size() > 31)
      return false;
    for (size_t k = 0; k < entries.size(); ++k) {
      // Each level takes five bits. Entries count from 1, so a zero group means "no such level",
      // and three levels fit the 16-bit id. The third entry inside the second entry's popup gets
      // (2 << 5) | 3 = 67. Separators are counted too.
      uint32_t id = (parent << 5) | static_cast<uint32_t>(k + 1);
      // The template has no entry count; the loader finds the end of a level by this flag on its
      // last entry.
      uint16_t end = k + 1 == entries.size() ? MF_END : 0;
      const Range& e = entries[k];
      if (e.first == e.second) {
        words.insert(words.end(), {static_cast<uint16_t>(MF_SEPARATOR | end), 0, 0});
      } else if (IsList(e)) {
        std::vector<Range> popup;
        // A popup is exactly {caption|{entries}}. It has no id word of its own; its number
        // survives only in the ids of the entries below it.
        if (!Elements(e.first, e.second, &popup) || popup.size() != 2 || IsList(popup[0])) return false;
        words.push_back(static_cast<uint16_t>(MF_POPUP | end));
        if (!Caption(popup[0]) || !Level(popup[1], depth + 1, id)) return false;
      } else {
        words.push_back(end);
        words.push_back(static_cast<uint16_t>(id));
        if (!Caption(e)) return false;
      }
    }
    return true;
  }
};

constexpr uint32_t kTemplateValueLimit = 1024, kTemplateBufferBytes = 4096;

bool PointerOverChild(POINT pt) {
  HWND under = WindowFromPoint(pt);
  return under && under != g_main && IsChild(g_main, under);
}

// PW: the chosen item's numbers per level, outermost first, each less one;
// empty when nothing was chosen or the template is malformed.
int32_t ShowTemplateMenu(GuiRequestBlock* block) {
  const Byte* s = block->value_start;
  const Byte* e = block->value_end;
  if (s >= e || static_cast<uint32_t>(e - s) > kTemplateValueLimit || *s != kListOpen) return 0;
  TemplateBuilder t;
  // The template header, version and offset, both zero.
  t.words.assign(2, 0);
  if (!t.Level({s, e}, 1, 0) || t.words.size() * 2 > kTemplateBufferBytes) return 0;
  HMENU loaded = LoadMenuIndirectA(t.words.data());
  if (!loaded) return 0;
  HMENU outer = CreateMenu();
  if (!outer) {
    DestroyMenu(loaded);
    return 0;
  }
  // The template loads as a menu bar, while tracking needs a popup, so it is hung under an outer
  // menu and fetched back as its submenu.
  InsertMenuA(outer, 0, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(loaded), "");
  HMENU popup = GetSubMenu(outer, 0);
  POINT pt;
  GetCursorPos(&pt);
  UINT flags = TPM_RETURNCMD | TPM_NONOTIFY;
  // Away from the child windows the menu is centred on the region B window, or on the main window
  // when that one is not visible.
  if (!PointerOverChild(pt)) {
    HWND centre = reinterpret_cast<HWND>(RegionWindowHandle(kRegionB));
    RECT r;
    GetWindowRect(centre && IsWindowVisible(centre) ? centre : g_main, &r);
    pt.x = (r.left + r.right) / 2;
    pt.y = (r.top + r.bottom) / 2;
    flags |= TPM_CENTERALIGN | TPM_VCENTERALIGN;
  }
  SetForegroundWindow(g_main);
  UINT id = static_cast<UINT>(TrackPopupMenuEx(popup, flags, pt.x, pt.y, g_main, nullptr));
  // Destroys the loaded menu as well, since it is a submenu of this one.
  DestroyMenu(outer);
  if (!id) return 0;
  uint8_t* o = DisplayRequestAnswer;
  *o++ = kListOpen;
  bool first = true;
  // For id 67 the shifts give the groups 0, 2 and 3: the zero is skipped and the answer is {1|2}.
  // The longest answer, three two-digit numbers, takes 10 bytes of the buffer.
  for (int shift = 10; shift >= 0; shift -= 5) {
    uint32_t group = (id >> shift) & 31;
    if (!group) continue;
    if (!first) *o++ = kListSeparator;
    first = false;
    char digits[4];
    int n = snprintf(digits, sizeof digits, "%u", group - 1);
    std::memcpy(o, digits, static_cast<size_t>(n));
    o += n;
  }
  *o++ = kListClose;
  return static_cast<int32_t>(o - DisplayRequestAnswer);
}

// ---- Main-thread menu commands ----

INT_PTR CALLBACK AboutProc(HWND dialog, UINT msg, WPARAM wp, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG:
      SetWindowTextA(dialog, g_about_title);
      SetDlgItemTextA(dialog, kAboutText, g_about_lines);
      return TRUE;
    case WM_CLOSE:
      EndDialog(dialog, 0);
      return TRUE;
    case WM_COMMAND:
      // A zero high word is a button click or a menu choice; other control notifications leave the
      // dialog open.
      if (HIWORD(wp) == 0) EndDialog(dialog, LOWORD(wp));
      return TRUE;
    default:
      return FALSE;
  }
}

void OnSystemMenuItem(UINT command) {
  // The text is stored before the event is posted, because MenuEventText reads it when the event's
  // value is wanted. An item without text still posts its event, unlike in the popup menu.
  g_menu_text[0] = 0;
  GetMenuStringA(SystemMenu(), command, g_menu_text, sizeof g_menu_text, MF_BYCOMMAND);
  Post(kEventSystemMenu);
}

void OnPopupMenuItem(UINT command) {
  g_menu_text[0] = 0;
  // A command whose text cannot be read or is empty posts no event.
  if (!g_popup || GetMenuStringA(g_popup, command, g_menu_text, sizeof g_menu_text, MF_BYCOMMAND) <= 0) {
    g_menu_text[0] = 0;
    return;
  }
  Post(kEventPopupMenu);
}

// The tray's popup at the pointer; the command comes back as WM_COMMAND.
void TrackPopupMenuAtCursor() {
  if (!g_popup) return;
  UINT timeout = 0;
  SystemParametersInfoA(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &timeout, 0);
  // With the timeout at zero the window may come to the foreground after a click on the tray; a
  // popup whose owner is not in front does not close when the user clicks elsewhere.
  SystemParametersInfoA(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, nullptr, 0);
  SetForegroundWindow(g_main);
  POINT pt;
  GetCursorPos(&pt);
  TrackPopupMenuEx(g_popup, TPM_NONOTIFY, pt.x, pt.y, g_main, nullptr);
  // Put the session-wide setting back as it was.
  SystemParametersInfoA(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, reinterpret_cast<void*>(static_cast<uintptr_t>(timeout)), 0);
  // The empty message forces a task switch to this window, so the popup also closes properly the
  // next time it is opened.
  PostMessageA(g_main, WM_NULL, 0, 0);
}

template <int32_t (*F)(GuiRequestBlock*)>
int32_t Guarded(GuiRequestBlock* block) {
  // An exception, such as one from a failed allocation, must not leave the request handler; it
  // turns into an answer of length 0.
  try {
    return F(block);
  } catch (...) {
    return 0;
  }
}

// ---- Built-ins ----

void FunIh(uint32_t) { SetMainWindowTitle({WorkingValue.start, WorkingValue.end}); }

void FunIt(uint32_t) {
  // On success the value stays as the result; an empty result means that no icon was extracted.
  if (!SetWindowIcon({WorkingValue.start, WorkingValue.end})) EmptyWorkingValue();
}

void FunTZ(uint32_t) {
  if (WindowShownFlag == -1) RaiseError(50);
  std::vector<Range> parts;
  if (!Elements(WorkingValue.start, WorkingValue.end, &parts)) RaiseError(3);
  // Icon and title are set before the tray icon is added, because the tray record takes both from
  // the window. An empty first element keeps the current icon.
  if (!parts.empty() && parts[0].first < parts[0].second) SetWindowIcon(parts[0]);
  if (parts.size() > 1) SetMainWindowTitle(parts[1]);
  AddTrayIcon(1);
}

void FunIa(uint32_t) { AddAboutMenuItem(WorkingValue); }
void FunIi(uint32_t) { AddHelpMenuItem(WorkingValue); }
void FunIy(uint32_t) { SetPopupMenuItems(WorkingValue); }
void FunSW(uint32_t) { ShowMainWindowState(WorkingValue); }

void FunGk(uint32_t) {
  std::string text = GetClipboardText();
  AnswerBytes(text.data(), static_cast<uint32_t>(text.size()));
}

void FunPk(uint32_t) { SetClipboardText(WorkingValue.start, WorkingValue.length()); }

// PW: the template menu; its answer comes back through the request block.
void FunPW(uint32_t) {
  int32_t n = RequestGuiOperation(GuiRequestKind::TemplateMenu, 0, WorkingValue.start, WorkingValue.end);
  // A negative or oversized length counts as no choice, so the copy below stays inside the buffer.
  if (n < 0 || n > static_cast<int32_t>(sizeof DisplayRequestAnswer)) n = 0;
  AnswerBytes(DisplayRequestAnswer, static_cast<uint32_t>(n));
}

// PZ: plays a sound file without waiting; the empty value stops the sound.
// A name longer than a path plays nothing.
void FunPZ(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) {
    PlaySoundA(nullptr, nullptr, 0);
    return;
  }
  // MAX_PATH includes the terminating NUL, so 259 bytes is the longest name played.
  if (v.length() >= MAX_PATH) return;
  std::string name(reinterpret_cast<const char*>(v.start), v.length());
  PlaySoundA(name.c_str(), nullptr, SND_FILENAME | SND_ASYNC | SND_NODEFAULT);
}

// The code of the last WY command, which EY explains.
MCIERROR g_mci_last_result = 0;
constexpr uint32_t kMciTextBytes = 8192;

void FunWY(uint32_t) {
  std::string command(reinterpret_cast<const char*>(WorkingValue.start), WorkingValue.length());
  std::vector<char> text(kMciTextBytes, 0);
  g_mci_last_result = mciSendStringA(command.c_str(), text.data(), kMciTextBytes, nullptr);
  // A command can also succeed without any text, so an empty result alone does not mean failure;
  // EY tells the two apart.
  if (g_mci_last_result) return EmptyWorkingValue();
  AnswerBytes(text.data(), static_cast<uint32_t>(strnlen(text.data(), kMciTextBytes)));
}

void FunEY(uint32_t) {
  std::vector<char> text(kMciTextBytes, 0);
  // Empty after a successful command, before the first one, and for a code that has no text.
  if (!g_mci_last_result || !mciGetErrorStringA(g_mci_last_result, text.data(), kMciTextBytes))
    return EmptyWorkingValue();
  AnswerBytes(text.data(), static_cast<uint32_t>(strnlen(text.data(), kMciTextBytes)));
}

}  // namespace

// ---- Shared ----

void AddTrayIcon(int mode) {
  if (!g_main) return;
  if (!g_tray_message) {
    g_tray_message = RegisterWindowMessageA("VORKA.NOTIFYICONMSG");
    if (!g_tray_message) {
      // Only a caller on another thread than the window's gets the error raised; on the window's
      // own thread the call returns without an icon.
      if (GetCurrentThreadId() != GetWindowThreadProcessId(g_main, nullptr)) RaiseErrorExtra(80, GetLastError());
      return;
    }
  }
  NOTIFYICONDATAA d;
  FillTrayRecord(&d);
  // An icon that is already shown is updated with the current icon and title instead of being
  // added a second time.
  Shell_NotifyIconA(mode == 1 && !g_tray_shown ? NIM_ADD : NIM_MODIFY, &d);
  g_tray_shown = true;
}

void RemoveTrayIcon(int show) {
  if (!g_tray_shown) return;
  NOTIFYICONDATAA d;
  FillTrayRecord(&d);
  Shell_NotifyIconA(NIM_DELETE, &d);
  g_tray_shown = false;
  // Any value other than 1 deletes the icon and leaves the window's visibility as it is.
  if (show == 1) {
    ShowWindow(g_main, SW_SHOW);
    if (StoredShowCommand() == SW_SHOWNORMAL) SetForegroundWindow(g_main);
  }
}

bool TrayIconShown() { return g_tray_shown; }

bool SetClipboardText(const uint8_t* text, uint32_t length) {
  if (!OpenClipboardForRuntime()) return false;
  bool ok = false;
  // Emptying makes the main window the clipboard's owner, which must happen before data can be
  // placed.
  if (EmptyClipboard()) {
    if (HGLOBAL h = GlobalAlloc(GMEM_FIXED, length + 1)) {
      char* p = static_cast<char*>(h);
      if (length) std::memcpy(p, text, length);
      p[length] = 0;
      ok = SetClipboardData(CF_TEXT, h) != nullptr;
      // Once SetClipboardData succeeds the system owns the block; it is freed here only when that
      // call fails.
      if (!ok) GlobalFree(h);
    }
  }
  CloseClipboard();
  return ok;
}

bool SetClipboardBitmap(void* bitmap) {
  bool ok = false;
  if (OpenClipboardForRuntime()) {
    if (EmptyClipboard()) ok = SetClipboardData(CF_BITMAP, static_cast<HBITMAP>(bitmap)) != nullptr;
    CloseClipboard();
  }
  // The bitmap is consumed in every case: the clipboard owns it after success, and otherwise it is
  // deleted here, so the caller must not use it afterwards.
  if (!ok) DeleteObject(static_cast<HBITMAP>(bitmap));
  return ok;
}

void ForgetWindowServiceState(bool reset) {
  // Forgets full screen without restoring the window, so a later R has no old style or rectangle
  // to apply.
  g_full_style = 0;
  if (!reset) return;
  if (HMENU menu = SystemMenu()) {
    DeleteMenu(menu, kAboutCommand, MF_BYCOMMAND);
    DeleteMenu(menu, kAboutSeparator, MF_BYCOMMAND);
    DeleteHelpItems(menu);
  }
}

// True means the message is finished and *answer holds its result; false passes it on to the
// caller's further handling.
bool WindowServicesMessage(void* hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam, intptr_t* answer) {
  if (hwnd != g_main) return false;
  switch (message) {
    case WM_SYSCOMMAND:
      // Moving or sizing the window ends a screen-area capture.
      if ((wparam & 0xFFF0) == SC_MOVE || (wparam & 0xFFF0) == SC_SIZE) EndScreenCapture();
      if (wparam == kAboutCommand) {
        DialogBoxParamA(g_instance, MAKEINTRESOURCEA(kAboutDialog), g_main, AboutProc, 0);
        *answer = 0;
        return true;
      }
      // The ids inserted here are compared unmasked, as neighbouring help items differ only in
      // those low bits.
      if (wparam >= kHelpFirst && wparam < kHelpFirst + g_help_count) {
        OnSystemMenuItem(static_cast<UINT>(wparam));
        *answer = 0;
        return true;
      }
      return false;
    case WM_COMMAND:
      // A zero high word together with a zero lparam marks a menu command, not a control's
      // notification or an accelerator.
      if (HIWORD(wparam) == 0 && lparam == 0 && LOWORD(wparam) >= kPopupSeparator && LOWORD(wparam) <= kPopupLast) {
        OnPopupMenuItem(LOWORD(wparam));
        *answer = 0;
        return true;
      }
      return false;
    case WM_CHAR:
      if (!ScreenCaptureKey(wparam)) return false;
      *answer = 0;
      return true;
    case WM_QUERYENDSESSION:
      // A logoff is refused, and the program told by event 267, unless ShutdownState is 1; a
      // session end without the logoff flag is agreed to.
      if ((lparam & ENDSESSION_LOGOFF) && ShutdownState != 1) {
        Post(kEventLogoffRefused);
        *answer = 0;
      } else {
        *answer = TRUE;
      }
      return true;
    default:
      if (g_tray_message && message == g_tray_message) {
        if (lparam == WM_LBUTTONUP) {
          // A left click brings the window back, except at type -1, where the icon stays. The
          // event is posted with an empty text, which tells this click from a chosen menu item.
          if (WindowType != -1) RemoveTrayIcon(1);
          g_menu_text[0] = 0;
          Post(kEventPopupMenu);
        } else if (lparam == WM_RBUTTONUP) {
          TrackPopupMenuAtCursor();
        }
        *answer = 0;
        return true;
      }
      return false;
  }
}

void InstallWindowServices(void* main_window, void* instance) {
  // The other functions here act on this handle, and until it is set AddTrayIcon and the
  // system-menu functions do nothing.
  g_main = static_cast<HWND>(main_window);
  g_instance = static_cast<HINSTANCE>(instance);
  g_default_icon = LoadIconA(g_instance, MAKEINTRESOURCEA(1));
  InstallScreenCapture(main_window);
  SetGuiRequestHandler(GuiRequestKind::TemplateMenu, Guarded<ShowTemplateMenu>);
}

// Event values of 263 and 264: the text of the menu item picked last.
bool MenuEventText(int32_t code, std::string* out) {
  // For other events `out` is left untouched. There is one text buffer, so a second pick before
  // the event is read replaces the first text.
  if (code != static_cast<int32_t>(kEventSystemMenu) && code != static_cast<int32_t>(kEventPopupMenu)) return false;
  out->assign(g_menu_text, strnlen(g_menu_text, sizeof g_menu_text - 1));
  return true;
}

void AddTrayIconService() { AddTrayIcon(1); }

// Takes the icon away without showing the window again.
void RemoveTrayIconService() { RemoveTrayIcon(0); }

void InstallWindowServiceBuiltins() {
  RegisterBuiltin('I', 'h', FunIh);
  RegisterBuiltin('I', 't', FunIt);
  RegisterBuiltin('T', 'Z', FunTZ);
  RegisterBuiltin('I', 'a', FunIa);
  RegisterBuiltin('I', 'i', FunIi);
  RegisterBuiltin('I', 'y', FunIy);
  RegisterBuiltin('S', 'W', FunSW);
  RegisterBuiltin('G', 'k', FunGk);
  RegisterBuiltin('P', 'k', FunPk);
  RegisterBuiltin('P', 'W', FunPW);
  RegisterBuiltin('P', 'Z', FunPZ);
  RegisterBuiltin('W', 'Y', FunWY);
  RegisterBuiltin('E', 'Y', FunEY);
}

}  // namespace vorka
