// Page printing: a DC from the print dialog, the default printer or a
// printer by name, one printed page per document page or per image file,
// the annotations drawn at the printer's resolution, and everything given
// back on every path (DC, DEVMODE and DEVNAMES blocks, temporary pages).
#include "print.h"

#include <aclapi.h>
#include <winspool.h>

#include <cstring>
#include <string>

#include "annotations.h"
#include "viewer.h"

namespace zimage {

// Height is scaled and limited first, then width, each limit shrinking the other side in
// proportion. A page 3300 high and 2550 wide at 300 dpi, on a 600 dpi device of 6400 x 4900 dots,
// goes from 6600 to 6400 high, then from 4946 to 4900 wide, and ends 6340 high.
void PrintSize(uint32_t height, uint32_t width, uint32_t piy, uint32_t pix, bool stretch, int logy, int logx,
               int vertRes, int horzRes, int* ph, int* pw) {
  // 64-bit: the stretched sizes (times 65536) of large pages overflow 32.
  int64_t h = height, w = width;
  // Stretching makes the page far too large on purpose, so that the limits below bring it back to
  // the device's edge.
  if (stretch) {
    h *= 65536;
    w *= 65536;
  }
  // Rounds to the nearest whole number and answers 0 for a zero divisor.
  auto scale = [](int64_t v, int64_t num, int64_t den) { return den ? (v * num + den / 2) / den : 0; };
  h = scale(h, logy, piy ? piy : 1);
  if (h > vertRes) {
    // Uses the height from before the limit, so it must run before h is overwritten.
    w = scale(w, vertRes, h);
    h = vertRes;
  }
  w = scale(w, logx, pix ? pix : 1);
  if (w > horzRes) {
    h = scale(h, horzRes, w);
    w = horzRes;
  }
  *ph = int(h);
  *pw = int(w);
}

namespace {

// Owner, group and dacl point into descriptor, which has to stay allocated as long as they are
// used.
struct SecurityCopy {
  bool saved = false;
  PSID owner = nullptr, group = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
} g_security;

// Printer drivers may change the process's security; it is put back after
// every print run.
void SaveProcessSecurity() {
  // The first snapshot is kept for later runs, so a state already changed by a driver is not saved
  // over it.
  if (g_security.saved) return;
  if (GetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT,
                      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &g_security.owner, &g_security.group, &g_security.dacl, nullptr,
                      &g_security.descriptor) == ERROR_SUCCESS)
    g_security.saved = true;
}

void RestoreProcessSecurity() {
  if (!g_security.saved) return;
  SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT,
                  OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                  g_security.owner, g_security.group, g_security.dacl, nullptr);
}

bool PrintOnePage(HDC dc, uint32_t index, bool stretch) {
  const PageRecord& r = g_doc->pages[index];
  // A page without bits is refused before StartPage, so no printer page is left open for it.
  if (!r.bits || StartPage(dc) <= 0) return false;
  struct {
    BITMAPINFOHEADER h;
    RGBQUAD colours[256];
  } info = {};
  uint32_t n = ReadPageColours(r, info.colours);
  // The negative height tells GDI that the rows run from top to bottom.
  InitBitmapInfo(&info.h, LONG(r.width), -LONG(r.height), 1, WORD(r.info), BI_RGB, 0, 0, 0, n, n);
  int h = 0, w = 0;
  PrintSize(r.height, r.width, r.piy, r.pix, stretch, GetDeviceCaps(dc, LOGPIXELSY), GetDeviceCaps(dc, LOGPIXELSX),
            GetDeviceCaps(dc, VERTRES), GetDeviceCaps(dc, HORZRES), &h, &w);
  // BLACKONWHITE keeps thin black lines when a one-bit page is shrunk, while HALFTONE averages
  // colours. GDI wants the brush origin set again after HALFTONE is chosen.
  SetStretchBltMode(dc, r.info == 1 ? BLACKONWHITE : HALFTONE);
  SetBrushOrgEx(dc, 0, 0, nullptr);
  GdiFlush();
  StretchDibToDC(dc, 0, 0, w, h, r.bits, (const BITMAPINFO*)&info, 0, 0, int(r.width), int(r.height));
  // Passes the resolution the page really gets on paper: 3300 rows at 300 dpi printed 6340 dots
  // high give 576 dots per inch. The test avoids dividing by zero.
  if (r.height && r.width)
    DrawAnnotations(index, dc, MulDiv(h, int(r.piy), int(r.height)), MulDiv(w, int(r.pix), int(r.width)), 0, 0,
                    false);
  return EndPage(dc) > 0;
}

void SetOrientation(DEVMODEA* dm, int orientation) {
  if (!dm) return;
  dm->dmOrientation = short(orientation);
  // The driver heeds dmOrientation only when its bit is set in dmFields.
  dm->dmFields |= DM_ORIENTATION;
}

// The DcFrom functions store each handle here as soon as they have it, so the destructor releases
// it on every way out, a half-finished setup included. namedMode was allocated as bytes and is
// deleted as bytes.
struct PrintTarget {
  HDC dc = nullptr;
  HGLOBAL devMode = nullptr, devNames = nullptr;
  DEVMODEA* namedMode = nullptr;
  uint32_t first = 1, last = 1, copies = 1;
  ~PrintTarget() {
    if (dc) DeleteDC(dc);
    if (devMode) GlobalFree(devMode);
    if (devNames) GlobalFree(devNames);
    delete[] (uint8_t*)namedMode;
  }
};

HWND Owner() {
  if (g_viewer.frame) return g_viewer.frame;
  HWND b = (HWND)(uintptr_t)g_plugin.env[VORKA_ENV_WINDOW_B];
  // The environment value can be 0, -1 or a window that is gone; the dialog then has no owner.
  return (b && b != (HWND)(intptr_t)-1 && IsWindow(b)) ? b : nullptr;
}

bool DcFromDefaults(PrintTarget& t, int orientation) {
  PRINTDLGA pd = {};
  pd.lStructSize = sizeof pd;
  pd.hwndOwner = Owner();
  // Fetches the default printer's blocks without showing a dialog; it requires both handles to be
  // null on entry, as the zeroed pd makes them.
  pd.Flags = PD_RETURNDEFAULT;
  if (!PrintDlgA(&pd)) return false;
  t.devMode = pd.hDevMode;
  t.devNames = pd.hDevNames;
  DEVMODEA* dm = t.devMode ? (DEVMODEA*)GlobalLock(t.devMode) : nullptr;
  DEVNAMES* dn = t.devNames ? (DEVNAMES*)GlobalLock(t.devNames) : nullptr;
  SetOrientation(dm, orientation);
  // DEVNAMES holds offsets from its own start, so the names are valid only while the block is
  // locked.
  if (dn) t.dc = CreateDCA((const char*)dn + dn->wDriverOffset, (const char*)dn + dn->wDeviceOffset, nullptr, dm);
  if (dm) GlobalUnlock(t.devMode);
  if (dn) GlobalUnlock(t.devNames);
  return t.dc != nullptr;
}

bool DcFromDialog(PrintTarget& t, const PrintRequest& q) {
  PRINTDLGA pd = {};
  pd.lStructSize = sizeof pd;
  pd.hwndOwner = Owner();
  pd.Flags = PD_RETURNDC | PD_NOSELECTION | PD_USEDEVMODECOPIESANDCOLLATE;
  // Anything but the full range opens the dialog with the page range already selected.
  if (!(q.first == 1 && q.last == q.highest)) pd.Flags |= PD_PAGENUMS;
  pd.nFromPage = WORD(q.first);
  pd.nToPage = WORD(q.last);
  pd.nMinPage = 1;
  pd.nMaxPage = WORD(q.highest);
  pd.nCopies = 1;
  if (!PrintDlgA(&pd)) return false;
  t.dc = pd.hDC;
  t.devMode = pd.hDevMode;
  t.devNames = pd.hDevNames;
  // "All" on return means every page, whatever the page fields still say.
  if (pd.Flags & PD_PAGENUMS) {
    t.first = pd.nFromPage;
    t.last = pd.nToPage;
  } else {
    t.first = 1;
    t.last = q.highest;
  }
  t.copies = pd.nCopies ? pd.nCopies : 1;
  return t.dc != nullptr;
}

bool DcFromName(PrintTarget& t, const char* name, int orientation) {
  HANDLE printer = nullptr;
  if (!OpenPrinterA((LPSTR)name, &printer, nullptr)) return false;
  // Asks for the size first, because a driver may append private data to DEVMODEA and sizeof would
  // be too small.
  LONG size = DocumentPropertiesA(nullptr, printer, (LPSTR)name, nullptr, nullptr, 0);
  if (size > 0) {
    t.namedMode = (DEVMODEA*)new uint8_t[size_t(size)]();
    if (DocumentPropertiesA(nullptr, printer, (LPSTR)name, t.namedMode, nullptr, DM_OUT_BUFFER) == IDOK) {
      SetOrientation(t.namedMode, orientation);
      t.dc = CreateDCA("WINSPOOL", name, nullptr, t.namedMode);
    }
  }
  ClosePrinter(printer);
  return t.dc != nullptr;
}

// The next file name of a list; false at its end. Names of 512 bytes or
// more are refused (empty name, ok false).
bool NextFile(const uint8_t*& c, const uint8_t* end, char name[512], bool* ok) {
  if (c >= end) return false;
  const uint8_t* s = c;
  while (c < end && *c > 0x03) ++c;
  size_t n = size_t(c - s);
  *ok = n > 0 && n < 512;
  // A refused name leaves the buffer as it was, so the caller must look at ok before using it.
  if (*ok) {
    memcpy(name, s, n);
    name[n] = 0;
  }
  // Only 0x03 leads on to another name; any other byte up to 0x03 ends the list. After a trailing
  // 0x03 the next call answers false instead of giving an empty name.
  bool more = c < end && *c == 0x03;
  if (c < end) ++c;
  if (!more) c = end;
  return true;
}

// The file is loaded as extra pages behind the document's own, printed and deleted again, and the
// current page is put back.
bool PrintFile(HDC dc, const char* name, bool stretch) {
  uint32_t before = g_doc->count, current = g_doc->current;
  if (!LoadImageFile(name, before, 24) || g_doc->count <= before) {
    g_doc->current = current;
    return false;
  }
  bool ok = true;
  // Goes from the highest new index down: with 3 pages before and 2 loaded, index 4 is printed
  // first, then 3.
  for (uint32_t i = g_doc->count; ok && i > before; --i) ok = PrintOnePage(dc, i - 1, stretch);
  while (g_doc->count > before) DeletePage(g_doc->count - 1, false);
  g_doc->current = current;
  return ok;
}

}  // namespace

// Answers the number of document pages printed, or of files when a list is given, summed over all
// copies; 0 means nothing was printed.
uint32_t PrintPages(const PrintRequest& q, BoundedText* result) {
  if (!g_doc || !q.highest) return 0;
  if (!q.files && !g_doc->count) return 0;
  SaveProcessSecurity();
  PrintTarget t;
  // Only the dialog replaces this range and the single copy.
  t.first = q.first;
  t.last = q.last;
  bool ok = q.printerMode == kPrintDialog    ? DcFromDialog(t, q)
            : q.printerMode == kDefaultPrinter ? DcFromDefaults(t, q.orientation)
                                               : DcFromName(t, q.printer, q.orientation);
  uint32_t count = 0;
  if (ok) {
    char docName[260];
    const char* name = q.documentName;
    if (!name) {
      uint32_t p = q.first ? q.first - 1 : 0;
      name = (!q.files && p < g_doc->count) ? g_doc->pages[p].filename : "Image";
    }
    strncpy(docName, name, sizeof docName - 1);
    // strncpy writes no terminator when the name fills the buffer.
    docName[sizeof docName - 1] = 0;
    DOCINFOA di = {};
    di.cbSize = sizeof di;
    di.lpszDocName = docName;
    if (StartDocA(t.dc, &di) > 0) {
      for (uint32_t copy = 0; copy < t.copies; ++copy) {
        if (q.files) {
          const uint8_t* c = q.files;
          const uint8_t* end = q.files + q.filesLength;
          char file[512];
          bool fine = true;
          // k is the file's position counted from 1. Names before the range are still parsed, and
          // a refused one ends the run even there.
          for (uint32_t k = 1; fine && NextFile(c, end, file, &fine); ++k) {
            if (k < t.first) continue;
            if (k > t.last) break;
            if (fine) fine = PrintFile(t.dc, file, q.stretch);
            if (fine) ++count;
          }
        } else {
          // Page numbers count from 1 and indexes from 0, so first must be at least 1. A page that
          // fails ends this copy only.
          for (uint32_t i = t.first - 1; i < t.last && i < g_doc->count; ++i) {
            if (!PrintOnePage(t.dc, i, q.stretch)) break;
            ++count;
          }
        }
      }
      // If the job cannot be completed, the pages already sent do not count as printed.
      if (EndDoc(t.dc) <= 0) count = 0;
    }
  }
  // The list holds first, last and the printer; for the dialog and the default printer the output
  // port follows.
  if (count && result) {
    result->ch(0x01);
    result->dec(t.first);
    result->ch(0x03);
    result->dec(t.last);
    result->ch(0x03);
    if (q.printerMode != kPrintDialog && q.printerMode != kDefaultPrinter) {
      result->str(q.printer);
    } else if (const DEVNAMES* dn = t.devNames ? (const DEVNAMES*)GlobalLock(t.devNames) : nullptr) {
      result->str((const char*)dn + dn->wDeviceOffset);
      result->ch(0x03);
      result->str((const char*)dn + dn->wOutputOffset);
      GlobalUnlock(t.devNames);
    }
    result->ch(0x02);
  }
  RestoreProcessSecurity();
  return count;
}

uint32_t PrintCommand(Reply& r) {
  if (!g_doc) return 0;
  PrintRequest q;
  q.highest = g_doc->count;
  q.last = q.highest;
  std::string printer, title, files;
  if (!r.length) {
    q.printerMode = kPrintDialog;
  } else {
    if (r.buffer[0] != 0x01) return 0;
    // Leaves out the closing 0x02 if there is one. For the bytes 01 '2' 03 '5' 02 the loop sees
    // "2" and "5", so first is 2 and last is 5; elements not given keep their defaults.
    const uint8_t* end = r.buffer + r.length - (r.buffer[r.length - 1] == 0x02 ? 1 : 0);
    const uint8_t* c = r.buffer + 1;
    uint32_t firstIn = 0, lastIn = 0;
    for (int k = 0; k < 6 && c <= end; ++k) {
      const uint8_t* e = SkipElement(c, end);
      // The files element is itself a list, so its opening and closing bytes are cut off: 01 'a'
      // 03 'b' 02 has n = 5 and keeps 3 bytes.
      size_t n = size_t(e - c);
      if (k == 0) firstIn = PeekDecimal(c, e);
      else if (k == 1) lastIn = PeekDecimal(c, e);
      else if (k == 2 && n) printer.assign((const char*)c, n < 255 ? n : 255);
      else if (k == 3 && n) q.orientation = (*c == 'L' || *c == 'l') ? 2 : 1;
      else if (k == 4 && n) title.assign((const char*)c, n < 255 ? n : 255);
      else if (k == 5 && n > 1 && *c == 0x01) files.assign((const char*)c + 1, n - 2);
      if (e >= end || *e != 0x03) break;
      c = e + 1;
    }
    if (!files.empty()) {
      // With a file list the range counts files, not pages: two separators mean 3 files. This has
      // to be set before first and last are limited below.
      uint32_t count = 1;
      for (char ch : files) count += ch == 0x03;
      q.highest = count;
      q.last = count;
    }
    // A zero means the number was not given, so the default stays.
    if (firstIn) q.first = firstIn;
    if (lastIn) q.last = lastIn;
    if (q.first > q.highest) q.first = q.highest;
    if (q.last > q.highest) q.last = q.highest;
    // Four question marks at the start ask for the dialog and must be tested before the text is
    // taken as a printer name.
    if (printer.compare(0, 4, "????") == 0) {
      q.printerMode = kPrintDialog;
    } else if (!printer.empty()) {
      // Any value other than the two constants makes PrintPages open the printer by name.
      q.printerMode = 1;
      q.printer = printer.c_str();
    }
  }
  if (!title.empty()) q.documentName = title.c_str();
  if (!files.empty()) {
    // The request only borrows these bytes, so the strings must stay unchanged until PrintPages
    // returns.
    q.files = (const uint8_t*)files.data();
    q.filesLength = uint32_t(files.size());
  }
  if (!q.first) q.first = 1;
  // The result goes over the argument, which is copied above.
  BoundedText out((char*)r.buffer, r.room);
  if (!PrintPages(q, &out)) return 0;
  // Also answers 0 when the result list did not fit, even though pages were printed.
  return out.full() ? 0 : uint32_t(out.n);
}

}  // namespace zimage
