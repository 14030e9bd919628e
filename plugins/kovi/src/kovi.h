// Internals of the imaging codec library: the per-thread codec session, the
// two stream classes and the debugger-output log.
#pragma once
#include <windows.h>
#include <wincodec.h>

#include <cstdint>

#include "vorka/kovi_api.h"

namespace kovi {

struct CodecSession {
  IWICImagingFactory* factory;
  IWICBitmapDecoder* decoder;
  IStream* decoderStream;
  IWICBitmapEncoder* encoder;
  IStream* encoderStream;
  IWICBitmapSource* frameSource;
  IWICBitmapSource* convertedSource;
  GUID sourceFormat;
  GUID targetFormat;
  GUID frameFormat;
  uint32_t paletteTranslate;
  // Frames written so far, and whether the encoder writes into memory: a
  // memory TIFF takes one frame only, since its encoder seeks back over what
  // the counting pass could not size.
  uint32_t framesWritten;
  bool encoderInMemory;
};

// The calling thread's session, or null.
CodecSession* CurrentSession();
// Starts a session on this thread: E_FAIL when one is held already, the
// factory's HRESULT when it cannot be made (the slot stays empty).
HRESULT StartSession(CodecSession** out);
void EndSession();

extern DWORD SessionSlot;
extern volatile LONG LoggingSwitch;

// One line to the debugger output while logging is on: the prefix with the
// operation's name, then the message.
void KoviLog(const char* operation, const char* format, ...);

// HRESULT_FROM_WIN32 of the thread's last error. A failed call that left no
// error still answers a failure.
HRESULT LastErrorResult();

IStream* NewFileStream(HANDLE file);
// Reads stop at *size (the data's length); writes into a null block only
// count. *size is the highest position written.
IStream* NewMemoryStream(uint8_t* start, uint32_t* size);

HRESULT FrameToBitmapInfo(CodecSession* s, uint32_t frame, BITMAPINFO* info, int32_t* width, int32_t* height,
                          int32_t* xdpi, int32_t* ydpi);
HRESULT FrameToDib(CodecSession* s, uint32_t frame, HBITMAP* bitmap, BITMAPINFO* info, int32_t* width,
                   int32_t* height, int32_t* xdpi, int32_t* ydpi, void** bits);
HRESULT BitmapToFrame(CodecSession* s, HBITMAP bitmap, int32_t width, int32_t height, int32_t xdpi, int32_t ydpi,
                      int32_t depth, int32_t option, const uint8_t* transparentBgr);

}  // namespace kovi
