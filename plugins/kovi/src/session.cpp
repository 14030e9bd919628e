// The library's entries: start and stop, the version, the per-thread session
// with its decoder and encoder constructors, and the two Delete calls. Every
// entry is an exception boundary.
#include <cstdarg>
#include <cstdio>
#include <new>

#include "foldkeep/ztool.h"
#include "kovi.h"

namespace kovi {

// Thread-local slot holding each thread's CodecSession pointer. KoviInit must allocate it first:
// while it is TLS_OUT_OF_INDEXES, CurrentSession answers null and StartSession refuses. A Create
// call fills the slot for its thread, the frame calls look the session up there, and the matching
// Delete call empties it, so a thread has one decoder or one encoder at a time.
DWORD SessionSlot = TLS_OUT_OF_INDEXES;
volatile LONG LoggingSwitch = 0;

// Values that are zero or negative as a LONG are not plain Win32 codes: zero becomes E_FAIL, and a
// value with the top bit set is taken as an HRESULT already. Others get the Win32 facility, so
// ERROR_FILE_NOT_FOUND (2) becomes 0x80070002.
HRESULT LastErrorResult() {
  DWORD e = GetLastError();
  if (static_cast<LONG>(e) <= 0) return e ? static_cast<HRESULT>(e) : E_FAIL;
  return static_cast<HRESULT>((e & 0xFFFF) | 0x80070000u);
}

// Formats the message in the ANSI code page, then widens it behind the prefix in the same buffer.
// A message that is cut short or cannot be converted is replaced whole by the fixed failure text,
// never printed in part.
void KoviLog(const char* operation, const char* format, ...) {
  if (!LoggingSwitch) return;
  wchar_t line[4096];
  char message[4096];
  int prefix = swprintf(line, 4096, L"     Kovi: %hs ", operation);
  va_list args;
  va_start(args, format);
  int n = vsnprintf(message, sizeof message, format, args);
  va_end(args);
  bool ok = prefix > 0 && n >= 0 && n < static_cast<int>(sizeof message);
  if (ok) {
    // One place is kept back for the terminator, because MultiByteToWideChar adds none when given
    // an explicit length. A 13-character prefix leaves room for 4082.
    int room = 4096 - prefix - 1;
    // An empty message skips the conversion, since MultiByteToWideChar treats a zero length as an
    // error.
    int w = n ? MultiByteToWideChar(CP_ACP, 0, message, n, line + prefix, room) : 0;
    ok = n == 0 || (w > 0 && w < room);
    if (ok) line[prefix + w] = 0;
  }
  OutputDebugStringW(ok ? line : L"Failed outputdebugstring");
}

CodecSession* CurrentSession() {
  if (SessionSlot == TLS_OUT_OF_INDEXES) return nullptr;
  return static_cast<CodecSession*>(TlsGetValue(SessionSlot));
}

// Nothing here initialises COM, so the calling thread must have it ready before CoCreateInstance.
// Once this succeeds the session stays in the slot even if a later step of the Create call fails;
// the matching Delete call is then still needed before the thread can start another.
HRESULT StartSession(CodecSession** out) {
  *out = nullptr;
  if (SessionSlot == TLS_OUT_OF_INDEXES || CurrentSession()) return E_FAIL;
  // Zeroed memory matters: ReleaseOnce and the entries' checks read a null pointer as "not
  // created".
  auto* s = static_cast<CodecSession*>(calloc(1, sizeof(CodecSession)));
  if (!s) return E_OUTOFMEMORY;
  TlsSetValue(SessionSlot, s);
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(&s->factory));
  if (FAILED(hr)) {
    TlsSetValue(SessionSlot, nullptr);
    free(s);
    return hr;
  }
  *out = s;
  return S_OK;
}

// Frees only the struct. The COM pointers in it must be released beforehand, as they are lost with
// it.
void EndSession() {
  CodecSession* s = CurrentSession();
  if (!s) return;
  TlsSetValue(SessionSlot, nullptr);
  free(s);
}

namespace {

// Nulling the pointer makes a repeated call harmless, and a null one is skipped, so a half-built
// session can be torn down by the same code.
template <class T>
void ReleaseOnce(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// The length of -1 makes the terminator part of the conversion, so a path fits only up to MAX_PATH
// - 1 wide characters; a longer one gives 0 and counts as failure.
bool WidePath(const char* path, wchar_t* wide) {
  if (!path) return false;
  int n = MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH);
  return n > 0;
}

// Expects decoderStream to be set. *frames is written only on full success, and a failure leaves
// whatever was created in the session for DeleteDecoder.
HRESULT DecodeFromStream(CodecSession* s, const char* op, uint32_t* frames) {
  HRESULT hr = s->factory->CreateDecoderFromStream(s->decoderStream, nullptr, WICDecodeMetadataCacheOnDemand,
                                                   &s->decoder);
  if (FAILED(hr)) {
    KoviLog(op, "Failed CreateDecoderFromStream %X\n", hr);
  } else {
    UINT count = 0;
    hr = s->decoder->GetFrameCount(&count);
    if (FAILED(hr)) KoviLog(op, "Failed GetFrameCount %X\n", hr);
    else if (frames) *frames = count;
  }
  if (FAILED(hr)) KoviLog(op, "FAILED %X\n", hr);
  return hr;
}

const GUID* ContainerGuid(int32_t container) {
  switch (container) {
    case KOVI_CONTAINER_BMP: return &GUID_ContainerFormatBmp;
    case KOVI_CONTAINER_JPEG: return &GUID_ContainerFormatJpeg;
    case KOVI_CONTAINER_PNG: return &GUID_ContainerFormatPng;
    case KOVI_CONTAINER_TIFF: return &GUID_ContainerFormatTiff;
    case KOVI_CONTAINER_GIF: return &GUID_ContainerFormatGif;
    default: return nullptr;
  }
}

// Expects encoderStream to be set. An encoder whose Initialize fails stays in the session, and
// DeleteEncoder releases it.
HRESULT EncodeToStream(CodecSession* s, const char* op, int32_t container) {
  const GUID* format = ContainerGuid(container);
  if (!format) {
    KoviLog(op, "Unknown container format %i %X\n", container, E_FAIL);
    return E_FAIL;
  }
  HRESULT hr = s->factory->CreateEncoder(*format, nullptr, &s->encoder);
  if (FAILED(hr)) {
    KoviLog(op, "Unknown container format %i %X\n", container, hr);
    return hr;
  }
  hr = s->encoder->Initialize(s->encoderStream, WICBitmapEncoderNoCache);
  if (FAILED(hr)) KoviLog(op, "Unable to initialize encoder %X\n", hr);
  return hr;
}

}  // namespace
}  // namespace kovi

using namespace kovi;

extern "C" {

int32_t __stdcall KoviInit(void) {
  try {
    // A repeated call keeps the slot already allocated, so sessions held in it stay reachable.
    if (SessionSlot == TLS_OUT_OF_INDEXES) SessionSlot = TlsAlloc();
    return ZToolInitialize(0);
  } catch (...) {
    return E_FAIL;
  }
}

// Sessions should be ended on their threads first: TlsFree gives up the slot without freeing what
// it points to.
int32_t __stdcall KoviCleanup(void) {
  try {
    int answer = ZToolCleanup();
    if (SessionSlot != TLS_OUT_OF_INDEXES) TlsFree(SessionSlot);
    SessionSlot = TLS_OUT_OF_INDEXES;
    return answer;
  } catch (...) {
    return E_FAIL;
  }
}

int32_t __stdcall KoviGetVersion(char* buffer, int32_t size) {
  try {
    if (!buffer || size <= 0) return 0;
    // Answers the full text length even when it was cut: with size 4, a five-character version
    // stores three characters and a terminator and returns 5.
    return snprintf(buffer, static_cast<size_t>(size), "%s", KOVI_VERSION_TEXT);
  } catch (...) {
    return 0;
  }
}

int32_t __stdcall KoviSupportsFeature(const char* feature) {
  try {
    return feature && lstrcmpiA(feature, "PNG_TRNS") == 0 ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t __stdcall SetLogging(int32_t on) {
  InterlockedExchange(&LoggingSwitch, on);
  return on;
}

int32_t __stdcall CreateDecoderFromFile(const char* path, uint32_t* frames) {
  try {
    CodecSession* s;
    HRESULT hr = StartSession(&s);
    if (FAILED(hr)) {
      KoviLog("CreateDecoderFromFile", "Failed InitCom %X\n", hr);
      return hr;
    }
    wchar_t wide[MAX_PATH];
    if (!WidePath(path, wide)) {
      // The conversion failure is reported as a bad name, 0x8007007B, whatever error the
      // conversion itself left.
      SetLastError(ERROR_INVALID_NAME);
      hr = LastErrorResult();
      KoviLog("CreateDecoderFromFile", "Failed FileStream::Open %X\n", hr);
      return hr;
    }
    HANDLE file = ZToolCreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      hr = LastErrorResult();
      KoviLog("CreateDecoderFromFile", "Failed FileStream::Open %X\n", hr);
      return hr;
    }
    s->decoderStream = NewFileStream(file);
    if (!s->decoderStream) {
      // The stream owns the handle only once it exists; until then it must be closed here.
      ZToolCloseHandle(file);
      return E_OUTOFMEMORY;
    }
    return DecodeFromStream(s, "CreateDecoderFromFile", frames);
  } catch (...) {
    return E_FAIL;
  }
}

// The stream keeps both pointers and copies nothing, so the bytes and *size must stay valid until
// DeleteDecoder. *size has to hold the data's length on entry.
int32_t __stdcall CreateDecoderFromMemory(const void* bytes, uint32_t* frames, uint32_t* size) {
  try {
    CodecSession* s;
    HRESULT hr = StartSession(&s);
    if (FAILED(hr)) {
      KoviLog("CreateDecoderFromMemory", "Failed InitCom %X\n", hr);
      return hr;
    }
    if (!bytes || !size) return E_POINTER;
    s->decoderStream = NewMemoryStream(static_cast<uint8_t*>(const_cast<void*>(bytes)), size);
    if (!s->decoderStream) return E_OUTOFMEMORY;
    return DecodeFromStream(s, "CreateDecoderFromMemory", frames);
  } catch (...) {
    return E_FAIL;
  }
}

int32_t __stdcall CreateEncoderForFile(const char* path, int32_t, int32_t container) {
  try {
    CodecSession* s;
    HRESULT hr = StartSession(&s);
    if (FAILED(hr)) return hr;
    wchar_t wide[MAX_PATH];
    if (!WidePath(path, wide)) {
      SetLastError(ERROR_INVALID_NAME);
      hr = LastErrorResult();
      KoviLog("CreateEncoderForFile", "FileStream::Open failed to open %s %X\n", path ? path : "", hr);
      return hr;
    }
    // Read access too: the multi-page TIFF encoder reads back what it wrote.
    HANDLE file = ZToolCreateFileW(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      hr = LastErrorResult();
      KoviLog("CreateEncoderForFile", "FileStream::Open failed to open %s %X\n", path, hr);
      return hr;
    }
    s->encoderStream = NewFileStream(file);
    if (!s->encoderStream) {
      ZToolCloseHandle(file);
      return E_OUTOFMEMORY;
    }
    return EncodeToStream(s, "CreateEncoderForFile", container);
  } catch (...) {
    return E_FAIL;
  }
}

// With a null block the stream only counts, so a caller can size the output first and encode again
// into a real block. Writes only ever raise *size, so it should start at 0: after 5000 bytes,
// rewriting 8 at offset 4 ends at 12 and leaves 5000.
int32_t __stdcall CreateEncoderForMemory(void* block, uint32_t* size, int32_t container) {
  try {
    CodecSession* s;
    HRESULT hr = StartSession(&s);
    if (FAILED(hr)) return hr;
    if (!size) return E_POINTER;
    s->encoderStream = NewMemoryStream(static_cast<uint8_t*>(block), size);
    if (!s->encoderStream) return E_OUTOFMEMORY;
    s->encoderInMemory = true;
    return EncodeToStream(s, "CreateEncoderForMemory", container);
  } catch (...) {
    return E_FAIL;
  }
}

int32_t __stdcall GetBITMAPINFOforFrame(uint32_t frame, void* info, int32_t* width, int32_t* height, int32_t* xdpi,
                                        int32_t* ydpi) {
  try {
    CodecSession* s = CurrentSession();
    // A session opened for encoding has no decoder and is refused too.
    if (!s || !s->decoder) return E_FAIL;
    if (!info) return E_POINTER;
    return FrameToBitmapInfo(s, frame, static_cast<BITMAPINFO*>(info), width, height, xdpi, ydpi);
  } catch (...) {
    return E_FAIL;
  }
}

int32_t __stdcall CreateDIBforFrame(uint32_t frame, void** bitmap, void* info, int32_t* width, int32_t* height,
                                    int32_t* xdpi, int32_t* ydpi, void** bits) {
  try {
    // Cleared before any check, so the caller finds null after every early failure.
    if (bitmap) *bitmap = nullptr;
    CodecSession* s = CurrentSession();
    if (!s || !s->decoder) {
      KoviLog("CreateDIBforFrame", "pDecoder is NULL");
      return E_FAIL;
    }
    if (!bitmap || !info) return E_POINTER;
    return FrameToDib(s, frame, reinterpret_cast<HBITMAP*>(bitmap), static_cast<BITMAPINFO*>(info), width, height,
                      xdpi, ydpi, bits);
  } catch (...) {
    return E_FAIL;
  }
}

int32_t __stdcall HBmp2FrameTrans(void* bitmap, int32_t width, int32_t height, int32_t xdpi, int32_t ydpi,
                                  int32_t depth, int32_t option, const uint8_t* transparentBgr) {
  try {
    CodecSession* s = CurrentSession();
    if (!s || !s->encoder) return E_FAIL;
    return BitmapToFrame(s, static_cast<HBITMAP>(bitmap), width, height, xdpi, ydpi, depth, option, transparentBgr);
  } catch (...) {
    return E_FAIL;
  }
}

// Needs no try block of its own, as it only forwards to an entry that has one.
int32_t __stdcall HBmp2Frame(void* bitmap, int32_t width, int32_t height, int32_t xdpi, int32_t ydpi, int32_t depth,
                             int32_t option) {
  return HBmp2FrameTrans(bitmap, width, height, xdpi, ydpi, depth, option, nullptr);
}

// Releases only the decoder's side, so it must not end an encoder session. Users go before what
// they use: decoder, stream, factory, then the struct.
void __stdcall DeleteDecoder(void) {
  try {
    CodecSession* s = CurrentSession();
    if (!s) return;
    ReleaseOnce(s->decoder);
    ReleaseOnce(s->decoderStream);
    ReleaseOnce(s->factory);
    EndSession();
  } catch (...) {
  }
}

// Answers the Commit's HRESULT: the container's end is written there, and a
// caller must be able to tell a failed end of file from a good one.
int32_t __stdcall DeleteEncoder(void) {
  try {
    CodecSession* s = CurrentSession();
    if (!s) return S_OK;
    // Commit must come while encoder and stream are alive. Its failure does not stop the teardown,
    // so the thread can start afresh either way.
    HRESULT hr = s->encoder ? s->encoder->Commit() : S_OK;
    ReleaseOnce(s->encoder);
    ReleaseOnce(s->encoderStream);
    ReleaseOnce(s->factory);
    EndSession();
    return hr;
  } catch (...) {
    return E_FAIL;
  }
}

}  // extern "C"
