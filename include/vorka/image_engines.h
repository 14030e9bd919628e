// The optional engines of the image plug-in: outside DLLs loaded by file
// name, whose entry points are resolved by name in the order of these
// lists. A missing required entry leaves the engine off. The engines that
// the plug-in calls while loading (Kovi, the face finder) are stdcall.
#pragma once
#include <stdint.h>

#include "kovi_api.h"

#define VORKA_ENGINE_KOVI_DLL KOVI_DLL_NAME
#define VORKA_ENGINE_ZBAR_DLL "libzbar-0.dll"
#define VORKA_ENGINE_PDF_DLL "QalTool.ZEditor.PDF.dll"
#define VORKA_ENGINE_FACE_DLL "ZOpenCV.dll"

// Kovi, in the order the plug-in binds it (not Kovi's ordinals): the
// first twelve entries are required, the last four optional;
// CreateDIBforFrameEx is an entry of later Kovi versions.
#define VORKA_KOVI_REQUIRED 12
#define VORKA_KOVI_ENTRIES                                                                          \
  "KoviInit", "KoviCleanup", "CreateEncoderForFile", "CreateEncoderForMemory", "DeleteEncoder",     \
      "CreateDecoderFromFile", "CreateDecoderFromMemory", "DeleteDecoder", "CreateDIBforFrame",     \
      "GetBITMAPINFOforFrame", "HBmp2FrameTrans", "HBmp2Frame", "CreateDIBforFrameEx", "KoviGetVersion", \
      "SetLogging", "KoviSupportsFeature"
enum {
  VORKA_KOVI_INIT = 0,
  VORKA_KOVI_CLEANUP = 1,
  VORKA_KOVI_CREATE_ENCODER_FILE = 2,
  VORKA_KOVI_CREATE_ENCODER_MEMORY = 3,
  VORKA_KOVI_DELETE_ENCODER = 4,
  VORKA_KOVI_CREATE_DECODER_FILE = 5,
  VORKA_KOVI_CREATE_DECODER_MEMORY = 6,
  VORKA_KOVI_DELETE_DECODER = 7,
  VORKA_KOVI_CREATE_DIB = 8,
  VORKA_KOVI_GET_BITMAPINFO = 9,
  VORKA_KOVI_HBMP_TO_FRAME_TRANS = 10,
  VORKA_KOVI_HBMP_TO_FRAME = 11,
  VORKA_KOVI_CREATE_DIB_EX = 12,
  VORKA_KOVI_GET_VERSION = 13,
  VORKA_KOVI_SET_LOGGING = 14,
  VORKA_KOVI_ENTRY_COUNT = 16
};
// The entries' types are Kovi's own (kovi_api.h), except the frame read of
// later versions: CreateDIBforFrame's arguments after the frame index in a
// record that starts with its own size and ends with the EXIF orientation
// the library writes.
typedef struct VorkaKoviDibRecord {
  uint32_t size;  // sizeof (36)
  void** bitmap;
  void* bitmapInfo;
  int32_t* width;
  int32_t* height;
  int32_t* xdpi;
  int32_t* ydpi;
  void** bits;
  int32_t orientation;  // out
} VorkaKoviDibRecord;
#if defined(__i386__) || defined(_M_IX86)
typedef char VorkaKoviDibRecordIs36[sizeof(VorkaKoviDibRecord) == 36 ? 1 : -1];
#endif
typedef int32_t(__stdcall* VorkaKoviCreateDibExFn)(uint32_t frame, VorkaKoviDibRecord* record);

// ZBar (a C library): every entry required.
#define VORKA_ZBAR_ENTRIES                                                                             \
  "zbar_image_scanner_create", "zbar_image_scanner_set_config", "zbar_image_scanner_destroy",          \
      "zbar_scan_image", "zbar_image_create", "zbar_image_set_format", "zbar_image_set_size",          \
      "zbar_image_set_data", "zbar_process_image", "zbar_image_first_symbol", "zbar_symbol_get_data",  \
      "zbar_symbol_get_type", "zbar_get_addon_name", "zbar_get_symbol_name", "zbar_symbol_get_quality", \
      "zbar_symbol_get_loc_size", "zbar_symbol_get_loc_x", "zbar_symbol_get_loc_y", "zbar_symbol_next", \
      "zbar_processor_destroy", "zbar_image_destroy"
enum { VORKA_ZBAR_ENTRY_COUNT = 21 };

// The PDF writer: every entry required.
#define VORKA_PDF_ENTRIES                                                                           \
  "PDF_Create", "PDF_Destroy", "PDF_CreatePage", "PDF_GetDeviceCaps", "PDF_LoadPngImage",           \
      "PDF_LoadJpegImage", "PDF_DrawImage", "PDF_GetExportSize", "PDF_Export"
enum { VORKA_PDF_ENTRY_COUNT = 9 };

// The face finder: every entry required.
#define VORKA_FACE_ENTRIES \
  "GetCoordinates", "FreeCoordinates", "SetMinSize", "ZOpenCVGetVersion", "SetLogging", "UseOpenCL"
enum {
  VORKA_FACE_GET_COORDINATES = 0,
  VORKA_FACE_FREE_COORDINATES = 1,
  VORKA_FACE_SET_MIN_SIZE = 2,
  VORKA_FACE_GET_VERSION = 3,
  VORKA_FACE_SET_LOGGING = 4,
  VORKA_FACE_USE_OPENCL = 5,
  VORKA_FACE_ENTRY_COUNT = 6
};
typedef void(__stdcall* VorkaFaceFreeCoordinatesFn)(int32_t* faces);
typedef int32_t(__stdcall* VorkaFaceSetMinSizeFn)(uint32_t percent);
typedef int32_t(__stdcall* VorkaFaceGetVersionFn)(char* text, uint32_t size);
typedef int32_t(__stdcall* VorkaFaceSetLoggingFn)(uint32_t on);
typedef int32_t(__stdcall* VorkaFaceUseOpenClFn)(uint32_t on);
