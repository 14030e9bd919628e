// Picture files: the whole file read into a movable block, a stream over it,
// OLE's loader, the size in HIMETRIC turned into pixels of the paint DC.
#include "pictures.h"

#include <ocidl.h>
#include <olectl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <foldkeep/ztool.h>

#include "host/plugins/plugins.h"
#include "palette.h"
#include "slots.h"

namespace vorka {

namespace {

// The name as a NUL-terminated path; false when it is empty or too long.
bool PathOf(const uint8_t* name, uint32_t length, char (&path)[kPictureNameMax + 1]) {
  if (!name || !length || length > kPictureNameMax) return false;
  std::memcpy(path, name, length);
  path[length] = '\0';
  return std::strlen(path) == length;
}

// The picture loader needs COM on the painting thread; the thread keeps it.
void EnsureCom() {
  static thread_local bool done = false;
  if (done) return;
  done = true;
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  (void)hr;  // S_FALSE or a different model already there: COM is usable either way
}

// One loaded picture; everything it took is given back by its destructor.
class LoadedPicture {
 public:
  explicit LoadedPicture(const char* path) {
    HANDLE file = ZToolCreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                   nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    Read(file);
    ZToolCloseHandle(file);
    if (!block_) return;
    EnsureCom();
    if (FAILED(CreateStreamOnHGlobal(block_, FALSE, &stream_))) return;
    void* p = nullptr;
    if (FAILED(OleLoadPicture(stream_, static_cast<LONG>(size_), FALSE, IID_IPicture, &p)) || !p) return;
    picture_ = static_cast<IPicture*>(p);
    if (FAILED(picture_->get_Width(&w_)) || FAILED(picture_->get_Height(&h_)) || w_ <= 0 || h_ <= 0) Drop();
  }
  ~LoadedPicture() {
    Drop();
    if (stream_) stream_->Release();
    if (block_) GlobalFree(block_);
  }
  LoadedPicture(const LoadedPicture&) = delete;
  LoadedPicture& operator=(const LoadedPicture&) = delete;

  bool ok() const { return picture_ != nullptr; }
  int PixelWidth(HDC dc) const { return MulDiv(w_, GetDeviceCaps(dc, LOGPIXELSX), 2540); }
  int PixelHeight(HDC dc) const { return MulDiv(h_, GetDeviceCaps(dc, LOGPIXELSY), 2540); }
  void Render(HDC dc, int left, int top) const {
    picture_->Render(dc, left, top, PixelWidth(dc), PixelHeight(dc), 0, h_, w_, -h_, nullptr);
  }

 private:
  // The whole file or nothing: 4 GB and more, an empty file, a failed
  // allocation or a short read leave no block.
  void Read(HANDLE file) {
    DWORD high = 0;
    DWORD low = ZToolGetFileSize(file, &high);
    if ((low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) || high || !low) return;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, low);
    if (!block) return;
    uint8_t* data = static_cast<uint8_t*>(GlobalLock(block));
    DWORD got = 0;
    bool whole = data != nullptr;
    while (whole && got < low) {
      DWORD n = 0;
      if (!ZToolReadFile(file, data + got, low - got, &n, nullptr) || !n) whole = false;
      got += n;
    }
    if (data) GlobalUnlock(block);
    if (!whole) {
      GlobalFree(block);
      return;
    }
    block_ = block;
    size_ = low;
  }
  void Drop() {
    if (picture_) picture_->Release();
    picture_ = nullptr;
  }

  HGLOBAL block_ = nullptr;
  DWORD size_ = 0;
  IStream* stream_ = nullptr;
  IPicture* picture_ = nullptr;
  OLE_XSIZE_HIMETRIC w_ = 0;
  OLE_YSIZE_HIMETRIC h_ = 0;
};

// Measure and paint, and every repaint of a scrolled region, would decode
// the file again: the last few pictures stay loaded, each known by its name,
// size and last write, so that a changed file is read again.
struct CachedPicture {
  std::string name;
  WIN32_FILE_ATTRIBUTE_DATA stamp;
  std::unique_ptr<LoadedPicture> picture;
  uint64_t used;
};
constexpr size_t kCachedPictures = 4;
std::vector<CachedPicture> g_pictures;
uint64_t g_use = 0;

bool SameStamp(const WIN32_FILE_ATTRIBUTE_DATA& a, const WIN32_FILE_ATTRIBUTE_DATA& b) {
  return a.nFileSizeLow == b.nFileSizeLow && a.nFileSizeHigh == b.nFileSizeHigh &&
         CompareFileTime(&a.ftLastWriteTime, &b.ftLastWriteTime) == 0;
}

// The loaded picture of a name; null when it cannot be read or decoded.
const LoadedPicture* PictureOf(const uint8_t* name, uint32_t length) {
  char path[kPictureNameMax + 1];
  if (!PathOf(name, length, path)) return nullptr;
  WIN32_FILE_ATTRIBUTE_DATA stamp;
  if (!ZToolGetFileAttributesExA(path, GetFileExInfoStandard, &stamp)) return nullptr;
  for (CachedPicture& c : g_pictures)
    if (c.name == path && SameStamp(c.stamp, stamp)) {
      c.used = ++g_use;
      return c.picture.get();
    }
  std::unique_ptr<LoadedPicture> loaded(new LoadedPicture(path));
  if (!loaded->ok()) return nullptr;
  // A stale entry of the same name goes, then the least recently used.
  for (size_t k = 0; k < g_pictures.size(); ++k)
    if (g_pictures[k].name == path) g_pictures.erase(g_pictures.begin() + static_cast<std::ptrdiff_t>(k--));
  if (g_pictures.size() >= kCachedPictures) {
    size_t oldest = 0;
    for (size_t k = 1; k < g_pictures.size(); ++k)
      if (g_pictures[k].used < g_pictures[oldest].used) oldest = k;
    g_pictures.erase(g_pictures.begin() + static_cast<std::ptrdiff_t>(oldest));
  }
  g_pictures.push_back({path, stamp, std::move(loaded), ++g_use});
  return g_pictures.back().picture.get();
}

using CommandFn = uint32_t(__stdcall*)(uint8_t*, uint32_t);
using ImageInfoFn = int32_t(__stdcall*)(uint32_t, uint32_t*);
using CopyToVorkaFn = int32_t(__stdcall*)(uint32_t, uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);

// One page of the image plug-in drawn into a fresh slot; the page and the
// slot are given back by the destructor.
class PluginPage {
 public:
  PluginPage(const uint8_t* name, uint32_t length) {
    const ImageExchangeEntries e = ImEntryCache;
    if (e.slot >= kDllSlots || !e.imageInfo || !e.copyToVorka || !e.ordinal4 || !e.ordinal15) return;
    if (!name || !length || length > kPictureNameMax) return;
    slot_ = NewEmptySlot();
    if (slot_ < 0) return;
    // The command-buffer convention: the value, a NUL, room for the answer.
    static uint8_t buffer[65536];
    std::memcpy(buffer, name, length);
    buffer[length] = 0;
    if (!reinterpret_cast<CommandFn>(static_cast<uintptr_t>(e.ordinal15))(buffer, length)) return;
    release_ = reinterpret_cast<CommandFn>(static_cast<uintptr_t>(e.ordinal4));
    reinterpret_cast<ImageInfoFn>(static_cast<uintptr_t>(e.imageInfo))(0, info_);
    if (!info_[3] || !info_[4]) return;
    width_ = MulDiv(static_cast<int>(info_[0]), 7200, static_cast<int>(info_[3]));
    height_ = MulDiv(static_cast<int>(info_[1]), 7200, static_cast<int>(info_[4]));
    if (width_ <= 0 || height_ <= 0) return;
    reinterpret_cast<CopyToVorkaFn>(static_cast<uintptr_t>(e.copyToVorka))(0, static_cast<uint32_t>(slot_), 0, 0,
                                                                            width_, height_, 0, 0);
    ok_ = true;
  }
  ~PluginPage() {
    if (release_) release_(reinterpret_cast<uint8_t*>(info_), 0);
    if (slot_ >= 0) FreeBitmapSlot(static_cast<uint32_t>(slot_));
  }
  PluginPage(const PluginPage&) = delete;
  PluginPage& operator=(const PluginPage&) = delete;

  bool ok() const { return ok_; }
  int32_t slot() const { return slot_; }
  // The page's own size: info[0] wide, info[1] high.
  int width() const { return static_cast<int>(info_[0]); }
  int height() const { return static_cast<int>(info_[1]); }

 private:
  int32_t slot_ = -1;
  uint32_t info_[5] = {};
  int width_ = 0, height_ = 0;
  CommandFn release_ = nullptr;
  bool ok_ = false;
};

}  // namespace

bool MeasurePicture(HDC dc, const uint8_t* name, uint32_t length, int* width, int* height) {
  *width = *height = 0;
  const LoadedPicture* p = PictureOf(name, length);
  if (!p) return false;
  *width = p->PixelWidth(dc);
  *height = p->PixelHeight(dc);
  return true;
}

void DrawPicture(HDC dc, const uint8_t* name, uint32_t length, int left, int top) {
  if (const LoadedPicture* p = PictureOf(name, length)) p->Render(dc, left, top);
}

void ForgetPictures() { g_pictures.clear(); }

bool IsPngName(const uint8_t* name, uint32_t length) {
  if (length < 4 || name[length - 4] != '.') return false;
  const char* tail = reinterpret_cast<const char*>(name + length - 3);
  return (tail[0] | 0x20) == 'p' && (tail[1] | 0x20) == 'n' && (tail[2] | 0x20) == 'g';
}

bool MeasurePngPicture(const uint8_t* name, uint32_t length, int* width, int* height) {
  *width = *height = 0;
  PluginPage page(name, length);
  if (!page.ok()) return false;
  *width = page.width();
  *height = page.height();
  return true;
}

void DrawPngPicture(HDC dc, const uint8_t* name, uint32_t length, int left, int top) {
  PluginPage page(name, length);
  if (page.ok()) BlitSlot(static_cast<uint32_t>(page.slot()), dc, left, top, 0, 0, true, 0, 0, TableColor(kKeyColorIndex));
}

}  // namespace vorka
