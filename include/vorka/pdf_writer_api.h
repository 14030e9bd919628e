// The outside PDF writer's flat interface, as the image plug-in binds it by
// name (the order of VORKA_PDF_ENTRIES in image_engines.h): stdcall entries
// taking the document handle first, except PDF_Create.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void*(__stdcall* PdfCreateFn)(int32_t a, int32_t b);
typedef int32_t(__stdcall* PdfDestroyFn)(void* doc);
typedef int32_t(__stdcall* PdfCreatePageFn)(void* doc);
// index in GetDeviceCaps numbering: LOGPIXELSX 88, LOGPIXELSY 90, HORZRES 8, VERTRES 10.
typedef int32_t(__stdcall* PdfGetDeviceCapsFn)(void* doc, int32_t index);
typedef void*(__stdcall* PdfLoadImageFn)(void* doc, const void* bytes, uint32_t length);
typedef int32_t(__stdcall* PdfDrawImageFn)(void* doc, void* image, int32_t x, int32_t y, int32_t width,
                                           int32_t height);
typedef uint32_t(__stdcall* PdfGetExportSizeFn)(void* doc);
// Copies the next part of the finished PDF; the count copied, 0 or less ends.
typedef int32_t(__stdcall* PdfExportFn)(void* doc, void* buffer, uint32_t size);

enum {
  VORKA_PDF_CREATE = 0,
  VORKA_PDF_DESTROY = 1,
  VORKA_PDF_CREATE_PAGE = 2,
  VORKA_PDF_GET_DEVICE_CAPS = 3,
  VORKA_PDF_LOAD_PNG = 4,
  VORKA_PDF_LOAD_JPEG = 5,
  VORKA_PDF_DRAW_IMAGE = 6,
  VORKA_PDF_GET_EXPORT_SIZE = 7,
  VORKA_PDF_EXPORT = 8
};

#ifdef __cplusplus
}
#endif
