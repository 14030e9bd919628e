// The frame read of later Kovi versions, for tests of the plug-in's use of
// it: the real CreateDIBforFrame through the record, with orientation 6 (a
// fixed value, so that a test sees the record's orientation reach the page).
#include <windows.h>

#include "vorka/image_engines.h"

extern "C" int32_t __stdcall CreateDIBforFrame(uint32_t frame, void** bitmap, void* info, int32_t* width,
                                               int32_t* height, int32_t* xdpi, int32_t* ydpi, void** bits);

extern "C" int32_t __stdcall CreateDIBforFrameEx(uint32_t frame, VorkaKoviDibRecord* r) {
  if (!r || r->size != sizeof *r) return E_INVALIDARG;
  int32_t hr = CreateDIBforFrame(frame, r->bitmap, r->bitmapInfo, r->width, r->height, r->xdpi, r->ydpi, r->bits);
  r->orientation = 6;
  return hr;
}
