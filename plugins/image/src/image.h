// ZImageDLL internals: the plug-in state, the support services, the page
// document and the file formats. One instance of everything per process.
#pragma once
#include <windows.h>
#include <commdlg.h>

#include <cstddef>
#include <cstdint>

#include "vorka/plugin_abi.h"

namespace zimage {

constexpr uint32_t kMaxPages = 1024;
constexpr uint32_t kUndoNone = 0xFFFFFFFFu;
constexpr uint32_t kUndoDeleted = 0x80000000u;

// ---- Bounded text writer ---------------------------------------------------
// Every fixed buffer fed from outside is written through this: it cuts at
// the end instead of overrunning it, and a null buffer only counts.
struct BoundedText {
  char* p = nullptr;
  size_t cap = 0, n = 0;
  BoundedText(char* buffer, size_t capacity) : p(buffer), cap(capacity) {}
  void put(const void* s, size_t len);
  void str(const char* s);
  void ch(char c) { put(&c, 1); }
  void dec(uint32_t v);
  void hex(uint32_t v);
  void hexBytes(const uint8_t* b, size_t len);
  void hexWord(uint32_t v);
  bool full() const { return p && n >= cap; }
};

// Value readers over the runtime's list encoding.
uint32_t ReadDecimal(const uint8_t*& cursor, const uint8_t* end);   // cursor moved
uint32_t PeekDecimal(const uint8_t* cursor, const uint8_t* end);    // cursor kept
const uint8_t* SkipElement(const uint8_t* cursor, const uint8_t* end);  // to its 0x03 / 0x02
size_t CopyText(char* dst, size_t cap, const uint8_t* src, size_t len);  // NUL-terminated, cut
size_t CopyBytes(uint8_t* dst, const uint8_t* src, size_t len);

// ---- Log -------------------------------------------------------------------
struct LogState {
  uint32_t level = 0;
  char path[260] = {};
  bool ready = false;
  DWORD lastTick = 0;
  uint32_t skipped = 0;
  DWORD loggingTime = 0;
  DWORD gdiBaseline = 0;
};
extern LogState g_log;

void ReadDebugSettings();
void OpenDebugLog(const char* path, uint32_t length);
void WriteLogEntry(const char* message, const void* data, uint32_t length);
void LogImageMessage(const char* message, const void* data, uint32_t length, uint32_t level);
void LogImageNumber(const char* message, uint32_t number, uint32_t level);
void LogTableState(const char* message, uint32_t level);
// Formats the data of an entry (exposed for the table dump and tests).
void FormatLogData(BoundedText& out, const uint8_t* data, uint32_t length);

// ---- Graphics helpers ------------------------------------------------------
void InitBitmapInfo(BITMAPINFOHEADER* h, LONG width, LONG height, WORD planes, WORD bits,
                    DWORD compression, DWORD imageSize, LONG xppm, LONG yppm, DWORD used,
                    DWORD important);
void StretchBitmapToDC(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh);
void StretchDibToDC(HDC dst, int x, int y, int w, int h, const void* bits, const BITMAPINFO* info,
                    int sx, int sy, int sw, int sh);
uint32_t RowBytes(uint32_t depth, uint32_t width);

// ---- Document --------------------------------------------------------------
#pragma pack(push, 4)
struct PageRecord {
  HBITMAP hbmp;
  uint8_t* bits;
  uint32_t info;
  uint32_t scale;  // 8.24
  uint32_t height, width;
  int32_t uly, ulx;
  uint32_t piy, pix;
  HGLOBAL note;
  uint32_t orient;
  int32_t exifOrient;
  uint8_t cached;
  char hash[32];
  char filename[256];
  char guid[37];
  char cachePath[260];
  char origFilename[260];
};
#pragma pack(pop)

struct PageValues {
  HBITMAP bitmap = nullptr;
  uint8_t* bits = nullptr;
  uint32_t depth = 24, height = 0, width = 0, piy = 96, pix = 96;
  const char* filename = nullptr;
  HGLOBAL note = nullptr;
  uint32_t orient = 0;
  const char* origFilename = nullptr;
  int32_t exifOrient = 0;
};

struct PageTable {
  PageRecord pages[kMaxPages];
  uint32_t count = 0;    // LNUM
  uint32_t current = 0;  // PNUM
  uint32_t sdpi = 96;    // SDPI
  HDC scratch = nullptr;
  HBITMAP defaultBitmap = nullptr;
  PageRecord undo = {};
  uint32_t undoIndex = kUndoNone;
  bool undoOn = true;
};
extern PageTable* g_doc;

bool InitDisplayContext();
void ShutdownDocument();
void FillPageRecord(PageRecord& r, const PageValues& v);
uint32_t InsertPage(uint32_t index, const PageValues& v);
void ReplacePage(uint32_t index, const PageValues& v);
void ReplacePageKeepUndo(uint32_t index, const PageValues& v);
void DeletePage(uint32_t index, bool takeUndo = true);
void DeleteAllPages();
void UndoLastChange();
void ReleaseUndoCopy();
void MovePageBackward(uint32_t index);
void MovePageForward(uint32_t index);
bool RotateRight(uint32_t index);
bool RotateLeft(uint32_t index);
bool FlipHorizontal(uint32_t index);
bool FlipVertical(uint32_t index);
int32_t ExifAfterTransform(char op, int32_t value);
int ApplyExifOrientation(uint32_t index);
uint32_t CountDarkPixels(uint32_t index);
void HashPageBits(PageRecord& r);
void MakePageGuid(PageRecord& r);
// Top-down DIB section of depth 1, 8 or 24 with the given colour entries.
HBITMAP CreatePageSection(uint32_t width, uint32_t height, uint32_t depth, const RGBQUAD* colours,
                          uint32_t colourCount, uint8_t** bits);
uint32_t ReadPageColours(const PageRecord& r, RGBQUAD* colours);  // 2 or 256 entries, 0 for 24 bit
// The 8 x 8 one-bit patterns of the brightness levels 0-16 (set bits white).
extern const uint32_t kDitherTable[17];
// 1-bit 8x8 turns over raw rows (exposed for the benchmark through a test export).
void TurnBitsRight(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst);
void TurnBitsLeft(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst);

// Hooks for the text recognizer and the viewer: null while they are not
// present in this build.
extern void (*g_dropRecognizerCache)();
extern void (*g_refreshView)();

// ---- Plug-in state ---------------------------------------------------------
struct PluginState {
  HMODULE module = nullptr;
  uint32_t env[VORKA_ENV_WORDS];
  int initCount = 0;
  bool comInitialised = false;
  char targetLetter = 0;
  HWND parent = nullptr;
  bool shown = false, webDisplay = false, focusReturn = false, advanced = false;
  uint32_t lastEvent = 0;
  int32_t gesture[4] = {};  // Y0, X0, Y1, X1
  uint32_t buttonSet = 0;
  uint32_t userCount = 0, userFlags = 0;  // the toolbar's user buttons
  uint32_t versionWord = 0;
  HWND callWindow = nullptr;  // runs the by-name entries on the GUI thread
  HWND frame = nullptr;  // the viewer's frame: owner of the file dialogs
  char pdfExport = 0;
  uint32_t batchCounter = 0;
};
extern PluginState g_plugin;

uint8_t* HighWaterMark();

// ---- Output sink -----------------------------------------------------------
struct MemoryOutput {
  HANDLE heap = nullptr;
  uint8_t* block = nullptr;
  uint32_t capacity = 0, length = 0;
};
struct OutputSink {
  HANDLE file = INVALID_HANDLE_VALUE;
  MemoryOutput* memory = nullptr;  // when set, writes go here
  bool failed = false;             // a short or failed write happened
  uint32_t count = 0;              // bytes written through this sink
  uint8_t* pending = nullptr;      // file mode: small writes gathered here
  uint32_t pendingLength = 0;
  bool countOnly = false;          // only count the bytes (a size query)
  uint8_t* callerBlock = nullptr;  // the caller's block, filled from its start
};
// Writes what is gathered and frees the gathering block; false when any
// write of the sink failed.
bool FinishOutput(OutputSink& s);
bool WriteOutputBytes(OutputSink& s, const void* bytes, uint32_t n);
bool CreateMemoryOutput(MemoryOutput& m, uint32_t initial);
void ReleaseMemoryOutput(MemoryOutput& m);
extern MemoryOutput g_programOutput;

// A target file written under a temporary name and moved over the target
// once complete, so that a failed save leaves an existing file as it was.
struct SafeTarget {
  char finalName[300] = {};
  char stagedName[300] = {};
  void stage(const char* name);  // names only, for writers that create the file themselves
  HANDLE open(const char* name, DWORD access);
  bool commit(HANDLE h, bool ok);  // closes h; moves on success, deletes otherwise
};

// ---- Sources and formats ---------------------------------------------------
enum FileKind { kNone = 0, kPng, kEmf, kWmf, kGif, kBmp, kTiff, kJpeg };
FileKind FileSignature(const uint8_t* b4);
struct LoadOptions {
  uint32_t depth = 24;
  const char* prefix = nullptr;
  const char* suffix = nullptr;
  const uint8_t* update = nullptr;
  uint32_t updateLength = 0;
};
uint32_t LoadImageSource(const char* source, uint32_t index, const LoadOptions& o);
uint32_t LoadImageFile(const char* source, uint32_t index, uint32_t depth);
void AfterPageLoaded(const char* prefix, const char* suffix, uint32_t& counter);
bool ReadWholeFile(const char* path, uint8_t** data, uint32_t* size);
void FreeWholeFile(uint8_t* data);

uint32_t ReadBmpDirect(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength);
uint32_t InsertMemoryImage(const uint8_t* dib, uint32_t size, uint32_t index, const char* name);
uint32_t InsertDibHandle(HGLOBAL handle, uint32_t index);
uint32_t InsertCachedImage(uint32_t slot, int32_t x, int32_t y, int32_t h, int32_t w, uint32_t index);
// The DIB on the clipboard (CF_DIB with a 40-byte header), the viewer's Paste.
uint32_t InsertClipboardImage(uint32_t index);

struct TransparentColour {
  bool present = false;
  uint16_t red = 0, green = 0, blue = 0;
};
struct SaveRequest {
  const char* name = nullptr;
  uint32_t page = 0, last = 0;
  bool allPages = false;
  int32_t quality = -1;
  TransparentColour transparent;
};
enum SaveKind { kSaveNone = 0, kSaveBmp, kSaveJpg, kSaveTif, kSavePng, kSavePdf, kSaveGif };
SaveKind SaveFormat(const char* name);
int32_t SavePagesToFile(const SaveRequest& r);
// Writers: answer the page's bitmap (non-zero) on success, 0 on failure,
// -1 when the file cannot be created. With sink set they write into it.
int32_t WriteBmpDirect(const char* path, uint32_t index, OutputSink* sink);
int32_t SavePngImage(const char* path, uint32_t index, OutputSink* sink, const TransparentColour& t);
int32_t SaveJpegImage(const char* path, uint32_t index, int32_t quality, OutputSink* sink);
int32_t SaveTiffAllPages(const char* path, int32_t quality);
int32_t SaveTiffPage(const char* path, uint32_t index, int32_t quality);
int32_t SaveGifPage(const char* path, uint32_t index);
int32_t SaveGifAllPages(const char* path);
// Loaders of each format: through the codec library while it is loaded,
// else through the plug-in's own reader. Multi-page sources take the
// options' batch and update steps.
uint32_t LoadBmpImage(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength);
uint32_t LoadGifImage(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength,
                      const LoadOptions& o);
// consumed, when given, receives the bytes of mem the image took.
uint32_t LoadPngImage(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength,
                      uint32_t* consumed = nullptr);
uint32_t LoadJpegImage(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength);
uint32_t LoadTiffImage(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength,
                       const LoadOptions& o);

// ---- PDF export (through the outside PDF writer) ---------------------------
// The size a page of W x H at xd x yd dpi is drawn at on a device of dx x dy
// dpi and mw x mh pixels.
void PdfPageSize(uint32_t W, uint32_t H, uint32_t xd, uint32_t yd, int32_t dx, int32_t dy, int32_t mw, int32_t mh,
                 int32_t* w, int32_t* h);
// {#PDF|path} opens an export that takes every loaded page; {#PDF} closes
// it (1 when the file was written whole).
uint32_t PDFOpen(const char* path, uint32_t length);
uint32_t PDFClose();
bool PdfExportOpen();
void AppendPageToPdf(uint32_t index);
// A JPEG file's own bytes as the next page of the open export.
uint32_t AppendImageFileToPdf(uint32_t width, uint32_t height, uint32_t pix, uint32_t piy, const char* path);
int32_t SavePdfFile(const char* path, uint32_t first, uint32_t last);
void ClosePdfExportAtCleanup();
// A JPEG's size and resolution from its header alone (either road).
bool ReadJpegHeader(const char* path, uint32_t* width, uint32_t* height, uint32_t* pix, uint32_t* piy);
bool ReadJpegHeaderWithKovi(const char* path, uint32_t* width, uint32_t* height, uint32_t* pix, uint32_t* piy);

// ---- Metafile pages ---------------------------------------------------------
// A file of enhanced metafiles one after another, one page each (with the
// options' batch and update steps), and a placeable Windows metafile.
uint32_t LoadEnhMetafile(const char* path, uint32_t index, const LoadOptions& o);
uint32_t LoadPlaceableMetafile(const char* path, uint32_t index, uint32_t renderDepth);
uint32_t RenderEnhMetafilePage(uint32_t index, const uint8_t* bytes, uint32_t size, const char* fileName,
                               uint32_t renderDepth);

// ---- Formats through the codec library (while it is loaded) -------------
bool KoviLoaded();
uint32_t ReadBmpWithKovi(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength);
uint32_t ReadJpegWithKovi(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength);
uint32_t ReadPngWithKovi(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength,
                         uint32_t* consumed);
uint32_t ReadGifWithKovi(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength,
                         const LoadOptions& o);
uint32_t ReadTiffWithKovi(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength,
                          const LoadOptions& o);
// Writers: the page's bitmap on success, 0 on failure; with sink set the
// bytes go into it (memory output, counting, caller block or open file).
int32_t WriteJpegWithKovi(const char* path, uint32_t index, int32_t quality, OutputSink* sink);
int32_t SavePngWithKovi(const char* path, uint32_t index, OutputSink* sink, const TransparentColour& t);
int32_t WritePngWithKovi(const char* path, uint32_t index, OutputSink* sink, const TransparentColour& t);
int32_t WriteGifWithKovi(const char* path);
int32_t WriteSingleGifWithKovi(const char* path, uint32_t index);
int32_t WriteTiffAllWithKovi(const char* path, int32_t quality);
int32_t WriteTiffPageWithKovi(const char* path, uint32_t index, int32_t quality);
// The plug-in's own PNG writer (libpng), also used for 24-bit pages beside
// a codec library that reports no version.
int32_t WritePngWithLibpng(const char* path, uint32_t index, OutputSink* sink, const TransparentColour& t);

// ---- Resize, crop and colour reduction ------------------------------------
// Every argument may be -1 (not given); the answer is 1 whatever was done.
uint32_t ApplyResize(uint32_t page, bool keepUndo, int32_t height, int32_t width, int32_t mode, int32_t a,
                     int32_t b);
void SetPageResolution(uint32_t page, int32_t vertical, int32_t horizontal);
HBITMAP CropToRectangle(uint32_t page, bool keepUndo, uint32_t top, uint32_t left, uint32_t height, uint32_t width);
HBITMAP CropPage(uint32_t page, bool keepUndo, uint32_t top, uint32_t left, uint32_t height, uint32_t width);
HBITMAP ConvertPage(uint32_t page, bool keepUndo, int32_t height, int32_t width, int32_t mode, int32_t piy,
                    int32_t pix);
HBITMAP ResamplePage(uint32_t page, bool keepUndo, uint32_t height, uint32_t width, uint32_t piy, uint32_t pix);
HBITMAP ConvertToBlackWhite(uint32_t page, bool keepUndo, bool diffuse);
HBITMAP ConvertToGrayscale(uint32_t page, bool keepUndo);
HBITMAP ReduceToCubePalette(uint32_t page, bool keepUndo);
HBITMAP ReduceToPeoplePalette(uint32_t page, bool keepUndo);
uint32_t NearestPeopleColour(int32_t blue, int32_t green, int32_t red);
const RGBQUAD* PeoplePalette();
// A region of a page (1/7200 inch; -1 not given) drawn into a bitmap slot
// of the runtime; output -1 is the natural screen size, 0 the pixel size.
uint32_t RenderRegionToSlot(uint32_t page, int32_t slot, int32_t top, int32_t left, int32_t height, int32_t width,
                            int32_t outHeight, int32_t outWidth);
// The Update command's list {height|width|mode|a|b} applied to the current
// page (a value that is not a list passes five -1).
void ApplyUpdateList(const uint8_t* list, uint32_t length);

// ---- File dialogs ----------------------------------------------------------
struct FileDialogs {
  BOOL(WINAPI* open)(LPOPENFILENAMEA);
  BOOL(WINAPI* save)(LPOPENFILENAMEA);
};
extern FileDialogs g_fileDialogs;
// The open dialog; the chosen file goes in after the current page.
uint32_t OpenFileDialog();
// The save dialog for the current page (page is the index its filter texts
// name); the chosen name goes to SavePagesToFile. 0 when cancelled or when
// nothing was written, else the writer's result.
int32_t SaveAsDialog(uint32_t page);

// ---- Optional engines ------------------------------------------------------
struct EngineModule {
  HMODULE module = nullptr;
  FARPROC entries[24] = {};  // in the order of the engine's list
};
struct Engines {
  EngineModule kovi, zbar, pdf, face;
  // The face finder's settings: minimum area in percent (0 = its own
  // default), the OpenCL switch (-1 not set) and the path it came from.
  uint32_t facePercent = 0;
  int32_t faceOpenCl = -1;
  char facePath[MAX_PATH] = {};
  int32_t* faceResult = nullptr;  // a coordinate block not yet freed
};
extern Engines g_engines;
// A path of length 0 is the engine's file beside the plug-in. Each answers
// 1 when the engine is loaded (also when it already was).
uint32_t LoadKovi(const char* path, uint32_t length);
void UnloadKovi();
bool HasImagingComponent();
uint32_t LoadZbar(const char* path, uint32_t length);
void UnloadZbar();
uint32_t LoadPdfWriter(const char* path, uint32_t length);
void UnloadPdfWriter();
// args: the list {keyword|path|percent|switch}, or none (length 0).
uint32_t LoadFaceFinder(const uint8_t* args, uint32_t length);
void UnloadFaceFinder();
// {path|percent|switch} (percent only when not 0, the switch only when
// set) when the finder is loaded; else nothing. Answers the length.
uint32_t FaceFinderStatus(BoundedText& out);
void TellEnginesLogging();  // SetLogging of the loaded engines
void UnloadEngines();

// Computer name for the writers' "Source" fields (32 characters at most).
const char* ComputerName();

}  // namespace zimage
