// Printing: one job per process, either through the printer's device
// context (header, body and footer bands rendered from display images) or
// raw bytes to the spooler. The built-ins run on the evaluator thread; the
// job's dialogs, device context and rendering live on the main thread
// (request Print), raw writes stay on the evaluator thread.
#include <windows.h>
#include <commdlg.h>
#include <winspool.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "display.h"
#include "dispatch/dispatch.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/value.h"
#include "gui_request.h"
#include "render/palette.h"
#include "render/render.h"
#include "host/system/paths.h"

namespace vorka {

extern uint8_t DisplayRequestAnswer[128];
extern volatile uint32_t DisplayRequestError;

namespace {

// The job: a GDI device context or, in raw mode, a spooler handle.
struct PrintJob {
  bool open = false;
  bool raw = false;
  HDC dc = nullptr;
  HANDLE spooler = nullptr;
  bool pageStarted = false;
  bool plainPage = false;
  DWORD lastRawWrite = 0;
  // Page geometry in printer pixels.
  int width = 0, height = 0, band = 0, gap = 0, bodyTop = 0, bodyBottom = 0;
  // Printer pixels per display pixel, times 256.
  int factor = 256;
  // Printer pixels per point of a font size, times 256.
  int fontFactor = 0;
};
PrintJob g_job;

// The fonts made for the job's printer, kept apart from the screen's
// between renders; null without a GDI job.
FontCacheSet* g_printer_fonts = nullptr;

// An empty printer set for a new job; false when another job's set was
// never released.
bool SetUpPrinterScale() {
  if (g_printer_fonts) return false;
  g_printer_fonts = new FontCacheSet();
  return true;
}

void UsePrinterFonts() {
  if (!g_printer_fonts) return;
  ExchangeFontCache(*g_printer_fonts);
  PrinterFontFactor = g_job.fontFactor;
}

void UseScreenFonts() {
  if (!g_printer_fonts) return;
  ExchangeFontCache(*g_printer_fonts);
  PrinterFontFactor = 0;
}

void ReleasePrinterFonts() {
  if (!g_printer_fonts) return;
  DeleteFontSet(*g_printer_fonts);
  delete g_printer_fonts;
  g_printer_fonts = nullptr;
}

constexpr uint32_t kFillColour = 36;

// ---- Values ----

struct Element {
  const Byte* start;
  const Byte* end;
};

// Top-level elements of a list value; empty for an atom.
std::vector<Element> Split(const Byte* s, const Byte* e) {
  std::vector<Element> out;
  if (s >= e || *s != kListOpen) return out;
  const Byte* start = s + 1;
  int depth = 0;
  for (const Byte* p = s + 1; p < e; ++p) {
    if (*p == kListOpen) {
      ++depth;
    } else if (*p == kListClose) {
      if (depth-- == 0) {
        out.push_back({start, p});
        break;
      }
    } else if (*p == kListSeparator && depth == 0) {
      out.push_back({start, p});
      start = p + 1;
    }
  }
  return out;
}

std::string Text(const Element& e) { return std::string(reinterpret_cast<const char*>(e.start), e.end - e.start); }

// ---- Opening ----

struct JobRequest {
  std::string name = "Untitled";
  int pages = 0;
  char orientation = 'P';
  bool raw = false;
  bool defaultPrinter = false;
};

JobRequest ReadJobRequest(const Byte* s, const Byte* e) {
  JobRequest r;
  std::vector<Element> parts = Split(s, e);
  if (parts.empty()) {
    if (s < e) r.name.assign(reinterpret_cast<const char*>(s), e - s);
    return r;
  }
  if (parts[0].start < parts[0].end) r.name = Text(parts[0]);
  if (parts.size() > 1) r.pages = std::atoi(Text(parts[1]).c_str());
  for (size_t k = 2; k < parts.size(); ++k) {
    std::string t = Text(parts[k]);
    if (t.empty()) continue;
    char c = t[0];
    if (c == 'L' || c == 'P') r.orientation = c;
    else if (c == 'R') r.raw = true;
    else if (c == 'D') r.defaultPrinter = true;
  }
  return r;
}

void FreeDialogBlocks(PRINTDLGA& pd) {
  if (pd.hDevMode) GlobalFree(pd.hDevMode);
  if (pd.hDevNames) GlobalFree(pd.hDevNames);
  pd.hDevMode = pd.hDevNames = nullptr;
}

// The full device name (a DEVMODE holds only 31 characters of it).
std::string DeviceName(HGLOBAL names, std::string* driver) {
  std::string device;
  if (auto* n = static_cast<DEVNAMES*>(GlobalLock(names))) {
    const char* base = reinterpret_cast<const char*>(n);
    device = base + n->wDeviceOffset;
    if (driver) *driver = base + n->wDriverOffset;
    GlobalUnlock(names);
  }
  return device;
}

// The page geometry and scale from the device caps; false when any cap is 0
// (the factors divide by them).
bool ReadPrinterMetrics(HDC dc) {
  int hres = GetDeviceCaps(dc, HORZRES), vres = GetDeviceCaps(dc, VERTRES);
  int hsize = GetDeviceCaps(dc, HORZSIZE), vsize = GetDeviceCaps(dc, VERTSIZE);
  if (hres <= 16 || vres <= 16 || hsize <= 0 || vsize <= 0) return false;
  g_job.width = hres - 16;
  g_job.height = vres - 16;
  g_job.band = g_job.height / 32;
  // One display pixel is 1/8 mm on paper.
  g_job.factor = std::max(1, static_cast<int>(static_cast<int64_t>(vres) * 256 / (vsize * 8)));
  g_job.gap = 3 * g_job.factor / 256;
  g_job.fontFactor = MulDiv(hres * 256 / (hsize * 6), 164, 100);
  return true;
}

int32_t AnswerCopies(const PRINTDLGA& pd, bool pageRange) {
  char text[48];
  int n = pageRange ? snprintf(text, sizeof text, "\x01%u\x03%u\x03%u\x02", pd.nCopies, pd.nFromPage, pd.nToPage)
                    : snprintf(text, sizeof text, "\x01%u\x02", pd.nCopies);
  std::memcpy(DisplayRequestAnswer, text, static_cast<size_t>(n));
  return n;
}

int32_t StartPrintJob(GuiRequestBlock* block) {
  if (g_job.open) {
    DisplayRequestError = 61;
    return 0;
  }
  JobRequest req = ReadJobRequest(block->value_start, block->value_end);
  PRINTDLGA pd = {};
  pd.lStructSize = sizeof pd;
  pd.hwndOwner = nullptr;
  pd.Flags = PD_RETURNDEFAULT;
  pd.nCopies = 1;
  pd.nFromPage = 1;
  pd.nToPage = pd.nMaxPage = static_cast<WORD>(std::max(1, std::min(req.pages, 0xFFFF)));
  pd.nMinPage = 1;
  if (!PrintDlgA(&pd)) return 0;  // no printer
  if (auto* dm = static_cast<DEVMODEA*>(GlobalLock(pd.hDevMode))) {
    dm->dmFields |= DM_ORIENTATION;
    dm->dmOrientation = req.orientation == 'L' ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
    if (dm->dmYResolution > 0 && dm->dmYResolution < 600) {
      dm->dmFields |= DM_DITHERTYPE;
      dm->dmDitherType = DMDITHER_FINE;
    }
    GlobalUnlock(pd.hDevMode);
  }
  bool pageRange = req.pages > 1;
  pd.Flags = PD_NOSELECTION | (pageRange ? 0 : PD_NOPAGENUMS);
  std::string driver;
  std::string device = DeviceName(pd.hDevNames, &driver);
  if (req.raw) {
    if (!req.defaultPrinter) {
      if (!PrintDlgA(&pd)) {
        FreeDialogBlocks(pd);
        return 0;
      }
      device = DeviceName(pd.hDevNames, nullptr);
    }
    HANDLE spooler = nullptr;
    if (!OpenPrinterA(&device[0], &spooler, nullptr)) {
      FreeDialogBlocks(pd);
      return 0;
    }
    DOC_INFO_1A info = {};
    info.pDocName = &req.name[0];
    info.pDatatype = const_cast<char*>("RAW");
    if (!StartDocPrinterA(spooler, 1, reinterpret_cast<BYTE*>(&info))) {
      ClosePrinter(spooler);
      FreeDialogBlocks(pd);
      return 0;
    }
    g_job = PrintJob();
    g_job.open = g_job.raw = true;
    g_job.spooler = spooler;
  } else {
    HDC dc = nullptr;
    if (!req.defaultPrinter) {
      pd.Flags |= PD_RETURNDC;
      if (!PrintDlgA(&pd)) {
        FreeDialogBlocks(pd);
        return 0;
      }
      dc = pd.hDC;
    } else {
      auto* dm = static_cast<DEVMODEA*>(GlobalLock(pd.hDevMode));
      dc = CreateDCA(driver.c_str(), device.c_str(), nullptr, dm);
      GlobalUnlock(pd.hDevMode);
    }
    HPALETTE halftone = dc ? CreateHalftonePalette(dc) : nullptr;
    if (!dc || !halftone || !ReadPrinterMetrics(dc)) {
      if (halftone) DeleteObject(halftone);
      if (dc) DeleteDC(dc);
      FreeDialogBlocks(pd);
      return 0;
    }
    if (!SetUpPrinterScale()) {
      DeleteDC(dc);
      DeleteObject(halftone);
      FreeDialogBlocks(pd);
      DisplayRequestError = 80;
      return 0;
    }
    SelectPalette(dc, halftone, FALSE);
    RealizePalette(dc);
    DOCINFOA doc = {};
    doc.cbSize = sizeof doc;
    doc.lpszDocName = req.name.c_str();
    if (StartDocA(dc, &doc) <= 0) {
      DeleteDC(dc);
      ReleasePrinterFonts();
      DeleteObject(halftone);
      FreeDialogBlocks(pd);
      return 0;
    }
    PrintJob kept = g_job;
    g_job = PrintJob();
    g_job.width = kept.width;
    g_job.height = kept.height;
    g_job.band = kept.band;
    g_job.gap = kept.gap;
    g_job.factor = kept.factor;
    g_job.fontFactor = kept.fontFactor;
    g_job.open = true;
    g_job.dc = dc;
  }
  int32_t n = AnswerCopies(pd, pageRange);
  FreeDialogBlocks(pd);
  return n;
}

// ---- Pages and bands ----

void EndPrinterPage() {
  if (g_job.pageStarted) {
    if (g_job.raw) EndPagePrinter(g_job.spooler);
    else EndPage(g_job.dc);
  }
  g_job.pageStarted = false;
  g_job.plainPage = false;
}

void EndPrintJob() {
  if (!g_job.open) return;
  EndPrinterPage();
  if (g_job.raw) {
    EndDocPrinter(g_job.spooler);
    ClosePrinter(g_job.spooler);
  } else {
    EndDoc(g_job.dc);
    HPALETTE palette = static_cast<HPALETTE>(SelectPalette(g_job.dc, static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), FALSE));
    DeleteDC(g_job.dc);
    if (palette) DeleteObject(palette);
    ReleasePrinterFonts();
  }
  g_job = PrintJob();
}

COLORREF FillColour() { return PaletteReady() ? TableColor(kFillColour) : RGB(255, 255, 255); }

void FillBox(HDC dc, const RECT& r) {
  HBRUSH brush = CreateSolidBrush(FillColour());
  FillRect(dc, &r, brush);
  DeleteObject(brush);
}

// A frame of the scaled width around r, raised or sunken.
void Frame(HDC dc, const RECT& r, bool raised) {
  int w = std::max(1, g_job.factor / 256);
  HBRUSH light = CreateSolidBrush(raised ? RGB(255, 255, 255) : RGB(128, 128, 128));
  HBRUSH dark = CreateSolidBrush(raised ? RGB(128, 128, 128) : RGB(255, 255, 255));
  RECT top = {r.left, r.top, r.right, r.top + w}, left = {r.left, r.top, r.left + w, r.bottom};
  RECT bottom = {r.left, r.bottom - w, r.right, r.bottom}, right = {r.right - w, r.top, r.right, r.bottom};
  FillRect(dc, &top, light);
  FillRect(dc, &left, light);
  FillRect(dc, &bottom, dark);
  FillRect(dc, &right, dark);
  DeleteObject(light);
  DeleteObject(dark);
}

void StartPrinterPage() {
  if (g_job.pageStarted) return;
  StartPage(g_job.dc);
  g_job.pageStarted = true;
  RECT page = {8, 8, 8 + g_job.width, 8 + g_job.height};
  FillBox(g_job.dc, page);
  if (!g_job.plainPage) Frame(g_job.dc, page, true);
  g_job.bodyTop = 8 + g_job.gap;
  g_job.bodyBottom = 8 + g_job.height - g_job.gap;
}

// Lays the image out in the box and paints it straight into the printer's
// DC at printer scale: D and E widths and frames scaled by the factor, text
// in the fonts made for the printer.
bool RenderIntoBox(const uint8_t* s, const uint8_t* e, const RECT& box, uint32_t* error) {
  int bw = box.right - box.left, bh = box.bottom - box.top;
  if (bw <= 0 || bh <= 0) return true;
  RegionCache c;
  c.working.assign(reinterpret_cast<const char*>(s), static_cast<size_t>(e - s));
  HDC dc = g_job.dc;
  PassSetup setup = {kRegionOffWindowId, nullptr, dc, bw, bh, bw, false};
  // The screen's scale, fonts and the DC's state come back however the
  // passes end.
  struct PrinterScale {
    HDC dc;
    int saved;
    explicit PrinterScale(HDC d) : dc(d), saved(SaveDC(d)) {
      DisplayFactor = static_cast<uint32_t>(g_job.factor);
      UsePrinterFonts();
    }
    ~PrinterScale() {
      UseScreenFonts();
      DisplayFactor = 1;
      RestoreDC(dc, saved);
    }
  } scale(dc);
  SetViewportOrgEx(dc, box.left, box.top, nullptr);
  IntersectClipRect(dc, 0, 0, bw, bh);
  bool ok = true;
  try {
    MeasureRegionImage(setup, c);
    LayoutRegionItems(setup, c, bw, bh);
    PaintRegionItems(setup, c, dc, 0, 0, nullptr);
  } catch (const LayoutError& le) {
    *error = le.number;
    ok = false;
  }
  return ok;
}

// 'H' the header band at the top, 'B' the body between, 'F' the footer
// band at the bottom; frames only on pages that are not plain.
int32_t PrintRender(uint8_t code, const uint8_t* s, const uint8_t* e) {
  if (!g_job.open || g_job.raw) return 0;
  StartPrinterPage();
  RECT box = {8 + g_job.gap, g_job.bodyTop, 8 + g_job.width - g_job.gap, g_job.bodyBottom};
  if (code == 'H') {
    box.bottom = std::min(static_cast<int>(box.top) + g_job.band, g_job.bodyBottom);
    g_job.bodyTop = box.bottom + g_job.gap;
  } else if (code == 'F') {
    box.top = std::max(static_cast<int>(box.bottom) - g_job.band, g_job.bodyTop);
    g_job.bodyBottom = box.top - g_job.gap;
  }
  if (box.bottom <= box.top) return 1;
  FillBox(g_job.dc, box);
  if (!g_job.plainPage) Frame(g_job.dc, box, false);
  int inset = g_job.plainPage ? 0 : std::max(1, g_job.factor / 256);
  RECT inner = {box.left + inset, box.top + inset, box.right - inset, box.bottom - inset};
  uint32_t error = 0;
  if (!RenderIntoBox(s, e, inner, &error)) DisplayRequestError = error;
  return 1;
}

int32_t PrintRequest(GuiRequestBlock* block) {
  try {
    switch (block->argument) {
      case 1: return StartPrintJob(block);
      case 2: EndPrintJob(); return 0;
      case 3: EndPrinterPage(); return 0;
      case 'H':
      case 'B':
      case 'F': return PrintRender(static_cast<uint8_t>(block->argument), block->value_start, block->value_end);
      default: return 0;
    }
  } catch (...) {
    DisplayRequestError = 80;
    return 0;
  }
}

// ---- Evaluator side ----

int32_t Request(uint32_t code) {
  DisplayRequestError = 0;
  int32_t n = RequestGuiOperation(GuiRequestKind::Print, code, WorkingValue.start, WorkingValue.end);
  if (uint32_t error = DisplayRequestError) {
    DisplayRequestError = 0;
    RaiseError(error);
  }
  return n;
}

// Raw mode: the value's bytes to the spooler, the page started by the
// first write.
void RawWrite() {
  if (!g_job.pageStarted) {
    StartPagePrinter(g_job.spooler);
    g_job.pageStarted = true;
  }
  DWORD written = 0;
  if (!WorkingValue.empty()) WritePrinter(g_job.spooler, WorkingValue.start, WorkingValue.length(), &written);
  g_job.lastRawWrite = written;
}

void WritePrinterOutput(uint32_t code) {
  if (code == 'H' || code == 'B' || code == 'F') {
    if (!g_job.open) return;
    if (g_job.raw) return RawWrite();
  }
  Request(code);
}

void FunOP(uint32_t) {
  int32_t n = Request(1);
  if (n < 0 || n > static_cast<int32_t>(sizeof DisplayRequestAnswer)) n = 0;
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, static_cast<uint32_t>(n));
  if (n) std::memcpy(out, DisplayRequestAnswer, static_cast<size_t>(n));
  WorkingValue = {out, out + n};
}

void FunCP(uint32_t) {
  Request(2);
  WorkingValue = {DataStackTop, DataStackTop};
}

void FunNP(uint32_t) { Request(3); }
void FunHP(uint32_t) { WritePrinterOutput('H'); }
void FunBP(uint32_t) { WritePrinterOutput('B'); }
void FunFP(uint32_t) { WritePrinterOutput('F'); }

void FunPP(uint32_t) {
  if (g_job.open) g_job.plainPage = true;
  WritePrinterOutput('B');
}

}  // namespace

void InstallPrinting() { SetGuiRequestHandler(GuiRequestKind::Print, PrintRequest); }

void InstallPrintingBuiltins() {
  RegisterBuiltin('O', 'P', FunOP);
  RegisterBuiltin('C', 'P', FunCP);
  RegisterBuiltin('N', 'P', FunNP);
  RegisterBuiltin('H', 'P', FunHP);
  RegisterBuiltin('B', 'P', FunBP);
  RegisterBuiltin('F', 'P', FunFP);
  RegisterBuiltin('P', 'P', FunPP);
}

}  // namespace vorka
