// The viewer's lettered commands and the View command's sub-commands: the
// viewer built in the runtime's window and shown, disabled or hidden; the
// parent window and the toolbar's groups chosen; zoom, fits and positions;
// the reports of the viewer's state and the events it posted.
#include "view_commands.h"

#include <cstring>

#include "annotations.h"
#include "mouse_tools.h"
#include "viewer.h"

namespace zimage {

// One slot per letter A to Z; after FetchHostWindows, -1 stands for a letter without a window.
HWND g_hostWindows[26];

void FetchHostWindows() {
  uint32_t service = g_plugin.env[VORKA_ENV_HOST_SERVICE];
  // Cleared before the service is looked at, so that an early return leaves no handles from a
  // previous call.
  for (int i = 0; i < 26; ++i) g_hostWindows[i] = (HWND)(intptr_t)-1;
  if (!service || service == 0xFFFFFFFFu) return;
  auto fn = (VorkaDllHostServiceFn)(uintptr_t)service;
  for (int i = 0; i < 26; ++i) {
    int32_t h = fn(VORKA_HS_REGION_WINDOW, 'A' + i, 0, 0);
    // A 0 from the service is stored as -1, leaving one value for "no window".
    g_hostWindows[i] = h ? (HWND)(intptr_t)h : (HWND)(intptr_t)-1;
  }
}

namespace {

bool HasPage() { return g_doc && g_doc->count; }
// Null without a page; SetZoom and PositionElements use the result unchecked, so their callers
// test HasPage first.
PageRecord* Current() { return HasPage() ? &g_doc->pages[g_doc->current] : nullptr; }

// Writes what fill produces over the reply's buffer when it fits whole.
template <typename Fill>
uint32_t Answer(Reply& r, Fill fill) {
  // The first pass has no buffer and only counts. Since fill runs twice, it must write the same
  // text both times and must not change state.
  BoundedText count(nullptr, 0);
  fill(count);
  // A reply that does not fit answers 0 and leaves the buffer untouched.
  if (count.n > r.room) return 0;
  // The reply overwrites the command in the same buffer, so fill must not read the command's
  // bytes.
  BoundedText out((char*)r.buffer, r.room);
  fill(out);
  return uint32_t(out.n);
}

uint8_t Upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 32) : c; }

// F of the event and zoom reports: display pixels per 1/7200 inch, 8.24.
int PageFactor(const PageRecord& p) { return MulDiv(int(p.scale), int(g_doc->sdpi), 7200); }

// Top-level elements of a list that closes after its last one.
struct Elements {
  // Pointers into the caller's buffer, not copies: they are of no use once a reply has been
  // written there.
  const uint8_t* at[8];
  uint32_t len[8];
  uint32_t count = 0;
  bool ok = false;
  // Splits 0x01, elements parted by 0x03, 0x02. The bytes 01 W I 03 A 02 give two elements of
  // lengths 2 and 1. A ninth element or a wrong separator leaves ok false, though count may
  // already be above 0.
  Elements(const uint8_t* b, uint32_t n) {
    if (n < 2 || b[0] != 0x01 || b[n - 1] != 0x02) return;
    const uint8_t* end = b + n - 1;
    const uint8_t* c = b + 1;
    for (;;) {
      const uint8_t* e = SkipElement(c, end);
      if (count == 8) return;
      at[count] = c;
      len[count] = uint32_t(e - c);
      ++count;
      if (e >= end) break;
      if (*e != 0x03) return;
      c = e + 1;
    }
    ok = true;
  }
};

// The percentage text: every digit counts, the digits after the last point
// are the decimals. Answers false when there is no digit (or only zeros).
bool ReadPercent(const uint8_t* p, uint32_t n, uint32_t* scale) {
  // Digits are gathered as one whole number and scaled down at the end: "12.5" gives 125 with one
  // decimal, so an eighth of kScaleOne.
  uint64_t digits = 0;
  uint32_t decimals = 0;
  bool point = false;
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] >= '0' && p[i] <= '9') {
      // Digits beyond what 64 bits hold only make the zoom larger: held.
      if (digits < (uint64_t(1) << 40)) digits = digits * 10 + uint64_t(p[i] - '0');
      else digits = uint64_t(1) << 40;
      if (point) ++decimals;
    } else if (p[i] == '.') {
      // A later point starts the decimals again, which makes earlier ones mere separators:
      // "1.234.5" reads as 1234.5.
      point = true;
      decimals = 0;
    }
  }
  if (!digits) return false;
  long double v = (long double)kScaleOne * (long double)digits / 100.0L;
  for (uint32_t k = 0; k < decimals; ++k) v /= 10.0L;
  // Rounds to the nearest step before the result is held between kScaleMin and kScaleMax.
  int64_t s = int64_t(v + 0.5L);
  if (s < int64_t(kScaleMin)) s = kScaleMin;
  if (s > int64_t(kScaleMax)) s = kScaleMax;
  *scale = uint32_t(s);
  return true;
}

void SetZoom(const uint8_t* p, uint32_t n) {
  uint32_t s = 0;
  if (ReadPercent(p, n, &s)) {
    PageRecord* r = Current();
    // A scale of 0 counts as 1, because MulDiv answers -1 when dividing by zero.
    uint32_t old = r->scale ? r->scale : 1;
    // The offsets are display pixels, so they grow with the zoom and the same page point stays at
    // the top left: at double the scale, 100 becomes 200.
    r->ulx = MulDiv(r->ulx, int(s), int(old));
    r->uly = MulDiv(r->uly, int(s), int(old));
    r->scale = s;
  } else {
    // Text without a digit other than 0 returns the page to its original size.
    ZoomOriginalSize(g_doc->current);
  }
}

// zoom text|y|x|ORIENT of the current page: the page point at the middle
// of the display.
void PositionElements(BoundedText& o) {
  const PageRecord& p = *Current();
  int f = PageFactor(p);
  WriteZoomText(o, p.scale);
  o.ch(0x03);
  // Turns the middle pixel into 1/7200 inch. At full scale and 96 dpi f is about kScaleOne / 75,
  // so pixel 300 reports about 22500. A zero f would make MulDiv answer -1, so it reports 0.
  // ZoomCommand does the reverse.
  o.dec(uint32_t(f ? MulDiv(p.uly + g_viewer.clientH / 2, int(kScaleOne), f) : 0));
  o.ch(0x03);
  o.dec(uint32_t(f ? MulDiv(p.ulx + g_viewer.clientW / 2, int(kScaleOne), f) : 0));
  o.ch(0x03);
  o.dec(p.orient);
}

// The list form for ZoomCommand; EventReport puts the bare elements into its own list instead.
void WritePosition(BoundedText& o) {
  o.ch(0x01);
  PositionElements(o);
  o.ch(0x02);
}

// ---- Reports ---------------------------------------------------------------------
void WindowReport(BoundedText& o) {
  // The stored handle can outlast its window, so IsWindow is asked as well.
  bool frame = g_viewer.frame && IsWindow(g_viewer.frame);
  o.ch(0x01);
  o.dec(g_doc ? g_doc->count : 0);
  o.ch(0x03);
  o.dec(g_doc ? g_doc->current : 0);
  o.ch(0x03);
  // The character 0 stands for no letter chosen yet.
  o.ch(g_plugin.targetLetter ? g_plugin.targetLetter : '0');
  o.ch(0x03);
  o.ch(frame && g_plugin.shown ? 'Y' : 'N');
  o.ch(0x03);
  // Y only for a viewer that is both shown and enabled; after the D command this is N while the
  // element before it is Y.
  o.ch(frame && g_plugin.shown && IsWindowEnabled(g_viewer.frame) ? 'Y' : 'N');
  o.ch(0x02);
}

// The mouse tool and its pen.
void ToolReport(BoundedText& o) {
  const uint8_t mark = g_tools.mark, fill = g_tools.fill;
  o.ch(0x01);
  for (const char* c = ToolName(g_tools.tool); *c; ++c) o.ch(char(Upper(uint8_t(*c))));
  o.ch(0x03);
  o.dec(uint32_t(g_tools.lineWidth));
  o.ch(0x03);
  // Mark and fill each form a nested list of letter and colour.
  o.ch(0x01);
  o.ch(char(mark));
  o.ch(0x03);
  o.hexWord(MarkColour(mark, 24));
  o.ch(0x02);
  o.ch(0x03);
  o.ch(0x01);
  o.ch(char(fill));
  o.ch(0x03);
  o.hexWord(FillColour(fill));
  o.ch(0x02);
  o.ch(0x02);
}

void ToolbarReport(BoundedText& o) {
  uint32_t set = g_plugin.buttonSet;
  // An empty set is the single byte 0x00, not an empty list; PagesReport answers the same way
  // without pages.
  if (!set) {
    o.ch(0x00);
    return;
  }
  o.ch(0x01);
  bool first = true;
  for (int bit = 0; bit < 26; ++bit) {
    if (!((set >> bit) & 1u)) continue;
    if (!first) o.ch(0x03);
    first = false;
    // Bit 20 is U, the one group with settings, so it is written as a list of its letter, two
    // flags and a count.
    if (bit == 20) {
      o.ch(0x01);
      o.ch('U');
      o.ch(0x03);
      o.ch((g_plugin.userFlags & 1) ? '1' : '0');
      o.ch(0x03);
      o.ch((g_plugin.userFlags & 2) ? '1' : '0');
      o.ch(0x03);
      // The remainder keeps the count to a single character.
      o.ch(char('0' + (g_plugin.userCount % 10)));
      o.ch(0x02);
    } else {
      o.ch(char('A' + bit));
    }
  }
  o.ch(0x02);
}

void PagesReport(BoundedText& o) {
  if (!HasPage()) {
    o.ch(0x00);
    return;
  }
  o.ch(0x01);
  for (uint32_t i = 0; i < g_doc->count; ++i) {
    const PageRecord& p = g_doc->pages[i];
    if (i) o.ch(0x03);
    o.ch(0x01);
    // strnlen stops at the size of the array, so a text that fills it without a terminator is
    // still read within bounds.
    o.put(p.hash, strnlen(p.hash, sizeof p.hash));
    o.ch(0x03);
    o.put(p.origFilename, strnlen(p.origFilename, sizeof p.origFilename));
    // Height goes before width, just as y goes before x in the offsets and resolutions that
    // follow.
    uint32_t n[3] = {p.orient, p.height, p.width};
    for (uint32_t v : n) {
      o.ch(0x03);
      o.dec(v);
    }
    o.ch(0x03);
    WriteZoomText(o, p.scale);
    o.ch(0x03);
    o.dec(p.info);
    o.ch(0x03);
    o.ch(0x01);
    o.dec(uint32_t(p.uly));
    o.ch(0x03);
    o.dec(uint32_t(p.ulx));
    o.ch(0x02);
    o.ch(0x03);
    o.ch(0x01);
    o.dec(p.piy);
    o.ch(0x03);
    o.dec(p.pix);
    o.ch(0x02);
    o.ch(0x03);
    FormatMarkup(o, i, true);
    o.ch(0x02);
  }
  o.ch(0x02);
}

void FullReport(BoundedText& o) {
  o.ch(0x01);
  WindowReport(o);
  o.ch(0x03);
  ToolReport(o);
  o.ch(0x03);
  ToolbarReport(o);
  o.ch(0x03);
  PagesReport(o);
  o.ch(0x02);
}

// Matches the whole element and minds upper and lower case. An index past the count is simply no
// match, so callers may ask before checking the count.
bool Word(const Elements& e, uint32_t i, const char* w) {
  size_t n = strlen(w);
  return i < e.count && e.len[i] == n && memcmp(e.at[i], w, n) == 0;
}

uint32_t RunViewCommand(Reply& r) {
  // A lone zero byte asks for the same full report as WI with A.
  if (r.length == 1 && r.buffer[0] == 0x00) return Answer(r, FullReport);
  Elements e(r.buffer, r.length);
  if (!e.ok || e.count < 2) return 0;
  if (Word(e, 0, "WI")) {
    // Only the first byte of the second element decides; an empty one falls to the default.
    switch (e.len[1] ? e.at[1][0] : 0) {
      case 'A': return Answer(r, FullReport);
      case 'W': return Answer(r, WindowReport);
      case 'C': return Answer(r, ToolReport);
      case 'T': return Answer(r, ToolbarReport);
      case 'Y': return Answer(r, PagesReport);
      case 'V':
        // The full report without its pages.
        return Answer(r, [](BoundedText& o) {
          o.ch(0x01);
          WindowReport(o);
          o.ch(0x03);
          ToolReport(o);
          o.ch(0x03);
          ToolbarReport(o);
          o.ch(0x02);
        });
      default: return 0;
    }
  }
  if (Word(e, 0, "WA") && Word(e, 1, "A") && e.count == 3) return InjectGesture(e.at[2], e.len[2]) ? r.unchanged() : 0;
  // Only the first two characters are compared, so longer words that start with NZ match too.
  if (Word(e, 0, "WA") && e.len[1] >= 2 && e.at[1][0] == 'N' && e.at[1][1] == 'Z') {
    if (!HasPage()) return 0;
    // Nothing is reported here: the event waits until EventReport is asked for it.
    PostViewerEvent(kEventZoom);
    return r.unchanged();
  }
  if (Word(e, 0, "EF") && Word(e, 1, "MD") && e.count == 3 && e.len[2] == 1 && HasPage()) {
    if (e.at[2][0] == 'B') MovePageBackward(g_doc->current);
    else if (e.at[2][0] == 'F') MovePageForward(g_doc->current);
    else return 0;
    RefreshView();
    return r.unchanged();
  }
  if (Word(e, 0, "EF") && Word(e, 1, "II") && e.count == 3) {
    char path[260];
    // Leaves one byte for the terminator, so a path has at most 259 characters.
    if (!e.len[2] || e.len[2] >= sizeof path) return 0;
    // An element in the buffer has no terminator, so the path is copied out to get one.
    memcpy(path, e.at[2], e.len[2]);
    path[e.len[2]] = 0;
    // The image goes in after the current page, or at 0 in an empty document.
    uint32_t ok = LoadImageFile(path, HasPage() ? g_doc->current + 1 : 0, 24);
    RefreshView();
    return ok ? r.unchanged() : 0;
  }
  return 0;
}

}  // namespace

void WriteZoomText(BoundedText& out, uint32_t scale) {
  char d[16];
  BoundedText t(d, sizeof d);
  // Thousandths of a percent plus 5; dropping the last digit then rounds to hundredths. Full scale
  // gives 100005, then 10000, which is printed as 100.
  t.dec(uint32_t(MulDiv(int(scale), 100000, int(kScaleOne)) + 5));
  size_t n = t.n ? t.n - 1 : 0;  // the last digit goes
  char s[20];
  size_t k = 0;
  // Below one percent there is no digit before the point: 0.5 percent leaves the digits 50 and
  // prints .50, and 0.05 percent leaves 5 and prints .05.
  if (n < 3) {
    s[k++] = '.';
    if (n == 1) s[k++] = '0';
    for (size_t i = 0; i < n; ++i) s[k++] = d[i];
  } else {
    for (size_t i = 0; i < n - 2; ++i) s[k++] = d[i];
    s[k++] = '.';
    s[k++] = d[n - 2];
    s[k++] = d[n - 1];
    // Drops zeros at the end, and the point when nothing follows it: 12.50 becomes 12.5 and 100.00
    // becomes 100.
    if (s[k - 1] == '0') {
      --k;
      if (s[k - 1] == '0') {
        --k;
        if (s[k - 1] == '.') --k;
      }
    }
  }
  out.put(s, k);
}

uint32_t ViewCommand(Reply& r) {
  // Lists and the lone zero byte are handled before any window is built, so reports work without a
  // viewer.
  if (r.length && (r.buffer[0] == 0x01 || (r.length == 1 && r.buffer[0] == 0x00))) return RunViewCommand(r);
  if (!g_viewer.frame || !IsWindow(g_viewer.frame)) {
    // The viewer lives in a window of the runtime: without one there is
    // nothing to build it in (a top-level frame here would end the
    // runtime's message loop when it closes).
    HWND parent = g_plugin.parent;
    // Both null and -1 mean that no parent was found, and the handle may also have died since
    // WindowCommand stored it.
    if (!parent || parent == (HWND)(intptr_t)-1 || !IsWindow(parent)) return 0;
    if (g_plugin.webDisplay && g_viewer.parent) return 0;
    if (!CreateViewerWindows(parent, false)) {
      // Removes whatever was built before the failure, so the next command starts afresh.
      DestroyViewerWindows();
      return 0;
    }
    LayoutViewer();
  }
  // A web display builds no windows.
  if (!g_viewer.frame) return 0;
  HWND f = g_viewer.frame;
  // An empty command hides the viewer but leaves its enabled state alone, and answers 0.
  if (!r.length) {
    ShowWindow(f, SW_HIDE);
    g_plugin.shown = false;
    return 0;
  }
  // Kept from before the change: D and H give the focus back only when the viewer was on display.
  bool wasShown = g_plugin.shown;
  switch (Upper(r.buffer[0])) {
    case 'A':
      EnableWindow(f, TRUE);
      ShowWindow(f, SW_SHOW);
      g_plugin.shown = true;
      LayoutViewer();
      RefreshView();
      return r.unchanged();
    case 'D':
      EnableWindow(f, FALSE);
      ShowWindow(f, SW_SHOW);
      if (wasShown) ReturnFocus();
      g_plugin.shown = true;
      RefreshView();
      return r.unchanged();
    case 'H':
      EnableWindow(f, FALSE);
      ShowWindow(f, SW_HIDE);
      if (wasShown) ReturnFocus();
      g_plugin.shown = false;
      return r.unchanged();
    default: return 0;
  }
}

uint32_t WindowCommand(Reply& r) {
  // The parent can change only while the viewer is hidden. Its windows are then destroyed, and the
  // next ViewCommand builds them in the new parent.
  if (g_plugin.shown) return 0;
  DestroyViewerWindows();
  if (g_viewer.frame && IsWindow(g_viewer.frame)) return 0;
  FetchHostWindows();
  uint8_t c = r.length ? Upper(r.buffer[0]) : 0;
  if (c < 'A' || c > 'Z') return 0;
  HWND w = g_hostWindows[c - 'A'];
  if (w && w != (HWND)(intptr_t)-1) {
    g_plugin.parent = w;
    g_plugin.targetLetter = char(c);
    return r.unchanged();
  }
  // When the host service knows no window for the letter, B, H, F and M still have a handle in the
  // environment words.
  int word = c == 'B' ? VORKA_ENV_WINDOW_B : c == 'H' ? VORKA_ENV_WINDOW_H : c == 'F' ? VORKA_ENV_WINDOW_F
           : c == 'M' ? VORKA_ENV_WINDOW_M : -1;
  if (word < 0) {
    g_plugin.targetLetter = 'B';
    return 0;
  }
  // Stored as found; ViewCommand tests it with IsWindow before building in it.
  g_plugin.parent = (HWND)(uintptr_t)g_plugin.env[word];
  g_plugin.targetLetter = char(c);
  return r.unchanged();
}

uint32_t ButtonsCommand(Reply& r) {
  if (g_plugin.shown) return 0;
  // The old windows must go first, so that the toolbar is built again from the new set.
  if (!DestroyViewerWindows()) return 0;
  FetchHostWindows();
  if (!r.length) {
    // Every bit except bit 5, the letter F.
    g_plugin.buttonSet = 0xFFFFFFDFu;
    return 0;
  }
  // Cleared before parsing, so a command that is not a list leaves no groups chosen.
  g_plugin.buttonSet = 0;
  if (r.buffer[0] == 0x00) return r.unchanged();
  if (r.buffer[0] != 0x01) return 0;
  g_plugin.userCount = 0;
  g_plugin.userFlags = 0;
  // The closing 0x02 may be absent; the elements then run to the end of the buffer.
  const uint8_t* end = r.buffer + r.length - (r.buffer[r.length - 1] == 0x02 ? 1 : 0);
  const uint8_t* c = r.buffer + 1;
  while (c < end) {
    const uint8_t* e = SkipElement(c, end);
    if (e > c) {
      uint8_t l = Upper(*c);
      if (l >= 'A' && l <= 'Z') {
        // Letter A is bit 0, so C sets bit 2. Only the first character of an element counts.
        g_plugin.buttonSet |= 1u << (l - 'A');
      } else if (*c == 0x01 && e - c > 1 && Upper(c[1]) == 'U') {
        // {U|flag 1|flag 2|count}
        Elements u(c, uint32_t(e - c));
        uint32_t v[3] = {};
        // Starts at 1 because element 0 is the U itself; values that are not given stay 0.
        for (uint32_t k = 1; k < 4 && k < u.count; ++k) v[k - 1] = PeekDecimal(u.at[k], u.at[k] + u.len[k]);
        g_plugin.buttonSet |= 1u << 20;
        g_plugin.userFlags = (v[0] ? 1u : 0u) | (v[1] ? 2u : 0u);
        // At most five user buttons, in line with the numbers 1 to 5 that EventReport gives them.
        g_plugin.userCount = v[2] > 5 ? 5 : v[2];
      }
    }
    // An unexpected byte ends the parsing, and the groups gathered so far stay.
    if (e >= end || *e != 0x03) break;
    c = e + 1;
  }
  return r.unchanged();
}

uint32_t ZoomCommand(Reply& r) {
  if (!HasPage()) return 0;
  PageRecord& p = *Current();
  bool list = r.length && (r.buffer[0] == 0x01 || (r.length == 1 && r.buffer[0] == 0x00));
  if (!list) {
    // Plain text sets the zoom; an empty command only reads it.
    if (r.length) SetZoom(r.buffer, r.length);
    RefreshView();
    return Answer(r, [&](BoundedText& o) { WriteZoomText(o, p.scale); });
  }
  LogImageMessage("IMAGE ZOOM Position Begin", r.buffer, r.length, 1);
  Elements e(r.buffer, r.length);
  // A malformed list changes nothing, yet the current position is still answered.
  if (e.ok) {
    // The zoom comes first because the factor below depends on the new scale. An empty element
    // leaves its value as it is.
    if (e.count > 0 && e.len[0]) SetZoom(e.at[0], e.len[0]);
    int f = PageFactor(p);
    if (e.count > 1 && e.len[1]) {
      // Puts the given page point in the middle of the display: 22500 at full scale and 96 dpi is
      // about pixel 300, and with a height of 400 uly becomes about 100. Negative results are held
      // at 0.
      int y = MulDiv(int(PeekDecimal(e.at[1], e.at[1] + e.len[1])), f, int(kScaleOne)) - g_viewer.clientH / 2;
      p.uly = y < 0 ? 0 : y;
    }
    if (e.count > 2 && e.len[2]) {
      int x = MulDiv(int(PeekDecimal(e.at[2], e.at[2] + e.len[2])), f, int(kScaleOne)) - g_viewer.clientW / 2;
      p.ulx = x < 0 ? 0 : x;
    }
    if (e.count > 3 && e.len[3]) {
      uint32_t o = PeekDecimal(e.at[3], e.at[3] + e.len[3]);
      // Orientations run from 0 to 3; anything higher becomes 0.
      p.orient = o <= 3 ? o : 0;
    }
  }
  RefreshView();
  return Answer(r, WritePosition);
}

uint32_t FitCommand(Reply& r, char which) {
  if (!HasPage()) return 0;
  uint32_t i = g_doc->current;
  if (which == 'X') FitWidth(i);
  else if (which == 'Y') FitHeight(i);
  else FitWhole(i);
  RefreshView();
  return r.unchanged();
}

uint32_t EventReport(Reply& r) {
  uint32_t code = g_plugin.lastEvent;
  if (!code || !HasPage()) return 0;
  // Each event is handed out once. The code was copied above because the reply is built after this
  // reset.
  g_plugin.lastEvent = 0;
  struct Named {
    uint32_t code;
    const char* name;
  };
  static const Named kShapes[] = {{0x10, "Orb"},      {0x20, "Ellipse"},    {0x40, "Line"},
                                  {0x80, "Arrow"},    {0x100, "Rectangle"}, {0x200, "Total"},
                                  {0x400, "Invalid"}, {0x1000, "Valid"},    {0x2000, "Crop"},
                                  {0x4000, "Select"}, {0x20000, "Triangle"}, {0x40000, "Right Triangle"}};
  uint32_t n = Answer(r, [&](BoundedText& o) {
    o.ch(0x01);
    switch (code) {
      case kEventFlip:
        o.str("Flip");
        o.ch(0x03);
        o.dec(g_doc->current);
        break;
      case kEventZoom:
        o.str("Zoom");
        o.ch(0x03);
        PositionElements(o);
        break;
      case kEventScroll:
        o.str("Scroll");
        o.ch(0x03);
        o.dec(g_viewer.scrollDirection);
        break;
      case kEventPrint: o.str("Print"); break;
      case 8:
        o.str("Draw");
        o.ch(0x03);
        WriteStrokeReport(o);
        break;
      case kEventDown:
        o.str("Down");
        o.ch(0x03);
        // The press is converted from display to page units, y before x.
        o.dec(uint32_t(PageUnitsY(g_tools.press.y)));
        o.ch(0x03);
        o.dec(uint32_t(PageUnitsX(g_tools.press.x)));
        break;
      case kEventUser:
        o.str("User");
        o.ch(0x03);
        // Buttons count from 0 inside and from 1 in the report; 5 and 6 are reported as words.
        if (g_viewer.userButton <= 4) o.dec(g_viewer.userButton + 1);
        else if (g_viewer.userButton == 5) o.str("Key");
        else if (g_viewer.userButton == 6) o.str("Refresh");
        break;
      case 0x800:
        o.str("Pick");
        o.ch(0x03);
        o.dec(uint32_t(g_plugin.gesture[0]));
        o.ch(0x03);
        o.dec(uint32_t(g_plugin.gesture[1]));
        break;
      // The remaining codes are named from the table and followed by the four gesture numbers; a
      // code not listed there is reported as Unknown with the same numbers.
      default: {
        const char* name = nullptr;
        for (const Named& n : kShapes)
          if (n.code == code) name = n.name;
        o.str(name ? name : "Unknown");
        for (int k = 0; k < 4; ++k) {
          o.ch(0x03);
          o.dec(uint32_t(g_plugin.gesture[k]));
        }
        break;
      }
    }
    o.ch(0x02);
  });
  // Done only after Answer has returned: its second pass needs the strokes that the first one
  // counted.
  if (code == 8) g_tools.strokeCount = 0;
  return n;
}

}  // namespace zimage
