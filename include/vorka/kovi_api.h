// The imaging codec library's flat interface: fifteen stdcall exports looked
// up by name (the image plug-in binds them into its function table), the
// container numbers of the encoder constructors and the version it reports.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOVI_DLL_NAME "Kovi.dll"
#define KOVI_VERSION_TEXT "1.14.0.0"
// The caller's BITMAPINFO buffer: the 40-byte header and 256 colour entries.
#define KOVI_BITMAPINFO_BYTES 1064

enum KoviContainer {
  KOVI_CONTAINER_BMP = 0,
  KOVI_CONTAINER_JPEG = 1,
  KOVI_CONTAINER_PNG = 2,
  KOVI_CONTAINER_TIFF = 3,
  KOVI_CONTAINER_GIF = 4
};

// HRESULT-returning entries use int32_t; handles are void* so that callers
// need no windows.h to hold the table.
typedef int32_t(__stdcall* KoviInitFn)(void);
typedef int32_t(__stdcall* KoviCleanupFn)(void);
typedef int32_t(__stdcall* KoviGetVersionFn)(char* buffer, int32_t size);
typedef int32_t(__stdcall* KoviSupportsFeatureFn)(const char* feature);
typedef int32_t(__stdcall* SetLoggingFn)(int32_t on);
typedef int32_t(__stdcall* CreateDecoderFromFileFn)(const char* path, uint32_t* frames);
typedef int32_t(__stdcall* CreateDecoderFromMemoryFn)(const void* bytes, uint32_t* frames, uint32_t* size);
typedef int32_t(__stdcall* CreateEncoderForFileFn)(const char* path, int32_t reserved, int32_t container);
typedef int32_t(__stdcall* CreateEncoderForMemoryFn)(void* block, uint32_t* size, int32_t container);
typedef int32_t(__stdcall* GetBITMAPINFOforFrameFn)(uint32_t frame, void* bitmapInfo, int32_t* width,
                                                    int32_t* height, int32_t* xdpi, int32_t* ydpi);
typedef int32_t(__stdcall* CreateDIBforFrameFn)(uint32_t frame, void** bitmap, void* bitmapInfo, int32_t* width,
                                                int32_t* height, int32_t* xdpi, int32_t* ydpi, void** bits);
typedef int32_t(__stdcall* HBmp2FrameFn)(void* bitmap, int32_t width, int32_t height, int32_t xdpi, int32_t ydpi,
                                         int32_t depth, int32_t option);
typedef int32_t(__stdcall* HBmp2FrameTransFn)(void* bitmap, int32_t width, int32_t height, int32_t xdpi,
                                              int32_t ydpi, int32_t depth, int32_t option,
                                              const uint8_t* transparentBgr);
typedef void(__stdcall* DeleteDecoderFn)(void);
// DeleteEncoder answers the encoder's final Commit (S_OK without a session).
typedef int32_t(__stdcall* DeleteEncoderFn)(void);

// Export names in ordinal order (ordinal = index + 1).
#define KOVI_EXPORT_NAMES                                                                                   \
  "KoviInit", "KoviCleanup", "KoviGetVersion", "KoviSupportsFeature", "SetLogging", "CreateDecoderFromFile", \
      "CreateDecoderFromMemory", "CreateEncoderForFile", "CreateEncoderForMemory", "GetBITMAPINFOforFrame",  \
      "CreateDIBforFrame", "HBmp2Frame", "HBmp2FrameTrans", "DeleteDecoder", "DeleteEncoder"

#ifdef __cplusplus
}
#endif
