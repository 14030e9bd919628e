// Test stand-ins for the image plug-in's optional engines: one source built
// once per engine (and once more with an entry missing), exporting the
// entries the plug-in resolves by name. Each records the calls the plug-in
// makes, read back through StandinCalls.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Zero-initialised, so the first Note finds an empty string. The entries run together, as in
// "KoviInit;SetLogging(1);", and stay for as long as the DLL is loaded.
char g_calls[1024];

void Note(const char* text) {
  size_t n = strlen(g_calls);
  // Writes over the old terminator and is bounded by the room left, so a full record cuts further
  // text short instead of running past the array.
  snprintf(g_calls + n, sizeof g_calls - n, "%s;", text);
}
}  // namespace

#define STD extern "C" __declspec(dllexport) int __stdcall
#define CDECL extern "C" __declspec(dllexport) int

// Reading leaves the record as it is, so a second read shows the earlier calls again. The answer
// is the full length even when size cut the copy.
STD StandinCalls(char* out, int size) {
  snprintf(out, size_t(size), "%s", g_calls);
  return int(strlen(g_calls));
}

#if defined(ENGINE_KOVI)
STD KoviInit() { Note("KoviInit"); return 1; }
STD KoviCleanup() { Note("KoviCleanup"); return 1; }
// The entries that answer E_FAIL only have to be found by name; they leave nothing in the record.
STD CreateEncoderForFile() { return E_FAIL; }
STD CreateEncoderForMemory() { return E_FAIL; }
STD DeleteEncoder() { return E_FAIL; }
STD CreateDecoderFromFile() { return E_FAIL; }
STD CreateDecoderFromMemory() { return E_FAIL; }
STD DeleteDecoder() { return E_FAIL; }
STD CreateDIBforFrame() { return E_FAIL; }
STD GetBITMAPINFOforFrame() { return E_FAIL; }
STD HBmp2FrameTrans() { return E_FAIL; }
#if !defined(ENGINE_BROKEN)
// Left out of the broken build, so that resolving the engine's entries by name meets a gap.
STD HBmp2Frame() { return E_FAIL; }
#endif
// snprintf answers the length without the terminator, here 8, whatever size allows to be written.
STD KoviGetVersion(char* text, int size) { return snprintf(text, size_t(size), "%s", "1.14.0.0"); }
STD SetLogging(int on) {
  char t[32];
  snprintf(t, sizeof t, "SetLogging(%d)", on);
  Note(t);
  return on;
}
#elif defined(ENGINE_ZBAR)
#if defined(ENGINE_NEEDS_DEPENDENCY)
extern "C" __declspec(dllimport) int ZbarDependencyPresent();
// The dependency answers 1, so the result is 0 as in the plain build. The call is there to make
// this DLL import from the other one.
CDECL zbar_image_scanner_create() { return ZbarDependencyPresent() - 1; }
#else
CDECL zbar_image_scanner_create() { return 0; }
#endif
CDECL zbar_image_scanner_set_config() { return 0; }
CDECL zbar_image_scanner_destroy() { return 0; }
CDECL zbar_scan_image() { return 0; }
CDECL zbar_image_create() { return 0; }
CDECL zbar_image_set_format() { return 0; }
CDECL zbar_image_set_size() { return 0; }
CDECL zbar_image_set_data() { return 0; }
CDECL zbar_process_image() { return 0; }
CDECL zbar_image_first_symbol() { return 0; }
CDECL zbar_symbol_get_data() { return 0; }
CDECL zbar_symbol_get_type() { return 0; }
CDECL zbar_get_addon_name() { return 0; }
CDECL zbar_get_symbol_name() { return 0; }
CDECL zbar_symbol_get_quality() { return 0; }
CDECL zbar_symbol_get_loc_size() { return 0; }
CDECL zbar_symbol_get_loc_x() { return 0; }
CDECL zbar_symbol_get_loc_y() { return 0; }
CDECL zbar_symbol_next() { return 0; }
CDECL zbar_processor_destroy() { return 0; }
#if !defined(ENGINE_BROKEN)
CDECL zbar_image_destroy() { return 0; }
#endif
#elif defined(ENGINE_PDF)
STD PDF_Create() { return 0; }
STD PDF_Destroy() { return 0; }
STD PDF_CreatePage() { return 0; }
STD PDF_GetDeviceCaps() { return 0; }
STD PDF_LoadPngImage() { return 0; }
STD PDF_LoadJpegImage() { return 0; }
STD PDF_DrawImage() { return 0; }
STD PDF_GetExportSize() { return 0; }
#if !defined(ENGINE_BROKEN)
STD PDF_Export() { return 0; }
#endif
#elif defined(ENGINE_FACE)
// The faces it finds: VORKA_FACE_STANDIN_COUNT faces (none when unset),
// face i at x 10 + 100 i, y 20, 50 wide and 70 high, as {x0|y0|x1|y1}.
// "huge" answers a count far beyond the block it hands out, "negative" -5.
STD GetCoordinates(const unsigned char* jpeg, unsigned length, int** faces) {
  char t[64];
  // The length is tested first, so the two marker bytes are read only from a block that has them.
  snprintf(t, sizeof t, "GetCoordinates(%u,%s)", length,
           length > 2 && jpeg[0] == 0xFF && jpeg[1] == 0xD8 ? "JPEG" : "other");
  Note(t);
  char v[32] = {};
  GetEnvironmentVariableA("VORKA_FACE_STANDIN_COUNT", v, sizeof v);
  bool huge = !strcmp(v, "huge");
  // Leaves before *faces is written, so there is no block to free; the same holds for a count of
  // 0.
  if (!strcmp(v, "negative")) return -5;
  int count = huge ? 65536 : atoi(v);
  if (count <= 0) return 0;
  // Four ints a face. For "huge" the block really holds 65536 faces, and only the count answered
  // is larger. The caller hands the block back through FreeCoordinates.
  int* block = (int*)calloc(size_t(count) * 4, sizeof(int));
  for (int i = 0; i < count; ++i) {
    // Face 2, for example, becomes {210|20|260|90}.
    block[4 * i] = 10 + 100 * i;
    block[4 * i + 1] = 20;
    block[4 * i + 2] = 60 + 100 * i;
    block[4 * i + 3] = 90;
  }
  *faces = block;
  return huge ? 0x7FFFFFFF : count;
}
STD FreeCoordinates(int* faces) {
  Note("FreeCoordinates");
  // Freed in the module that allocated it, so calloc and free use the same C runtime heap.
  free(faces);
  return 0;
}
STD SetMinSize(int percent) {
  char t[32];
  snprintf(t, sizeof t, "SetMinSize(%d)", percent);
  Note(t);
  return 1;
}
STD ZOpenCVGetVersion(char* text, int size) { return snprintf(text, size_t(size), "%s", "4.5.1"); }
STD SetLogging(int on) {
  char t[32];
  snprintf(t, sizeof t, "SetLogging(%d)", on);
  Note(t);
  return on;
}
#if !defined(ENGINE_BROKEN)
STD UseOpenCL(int on) {
  char t[32];
  snprintf(t, sizeof t, "UseOpenCL(%d)", on);
  Note(t);
  return on;
}
#endif
#endif
