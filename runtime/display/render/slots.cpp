// The bitmap-slot table and its services.
#include "slots.h"

#include <cstring>

namespace vorka {

namespace {

// A slot is taken while its dc is set: both allocators skip such slots, and clearing the entry
// frees it again. The table's functions hold one lock while they touch it, except SlotAt, which
// leaves locking to its caller.
BitmapSlot g_slots[kSlotCount];

struct SlotLock {
  CRITICAL_SECTION cs;
  SlotLock() { InitializeCriticalSection(&cs); }
};
SlotLock& Lock() {
  static SlotLock lock;
  return lock;
}

// Frees the lock on every return path. A critical section can be entered again by its owner, so
// WriteSlotBmp may call SlotBmpSize while holding it.
struct Held {
  Held() { LockSlots(); }
  ~Held() { UnlockSlots(); }
};

// The DC goes first, because GDI does not delete a bitmap that is still selected into one.
// Clearing the entry makes a second release do nothing.
void Release(BitmapSlot& s) {
  if (s.dc) DeleteDC(s.dc);
  if (s.bitmap) DeleteObject(s.bitmap);
  s = {};
}

HDC ScreenCompatibleDC() {
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  ReleaseDC(nullptr, screen);
  return dc;
}

// Bytes in a 24-bit row padded to a multiple of four: width 5 gives (15 + 3) & ~3 = 16.
uint32_t Stride(uint32_t width) { return (3 * width + 3) & ~3u; }

}  // namespace

void LockSlots() { EnterCriticalSection(&Lock().cs); }
void UnlockSlots() { LeaveCriticalSection(&Lock().cs); }
BitmapSlot& SlotAt(uint32_t slot) { return g_slots[slot % kSlotCount]; }

// Success depends on the DC alone, so a slot that has no bitmap yet still answers true.
bool SlotSize(uint32_t slot, uint32_t* width, uint32_t* height) {
  Held h;
  if (slot >= kImageSlots || !g_slots[slot].dc) {
    *width = *height = 0;
    return false;
  }
  *width = g_slots[slot].width;
  *height = g_slots[slot].height;
  return true;
}

void BlitSlot(uint32_t slot, HDC dc, int left, int top, int width, int height, bool whole, int sx, int sy,
              COLORREF key) {
  Held h;
  if (slot >= kImageSlots) return;
  BitmapSlot& s = g_slots[slot];
  if (!s.dc || !s.bitmap || !s.width || !s.height) return;
  int sw = static_cast<int>(s.width), sh = static_cast<int>(s.height);
  if (whole) {
    sx = sy = 0;
    width = sw;
    height = sh;
  }
  // A part beyond the picture is clipped to it first.
  if (sx < 0) { left -= sx; width += sx; sx = 0; }
  // The destination moves with the cut: sy = -10, top = 100, height = 50 become 0, 110 and 40. sy
  // is zeroed last because the other two need it.
  if (sy < 0) { top -= sy; height += sy; sy = 0; }
  if (sx + width > sw) width = sw - sx;
  if (sy + height > sh) height = sh - sy;
  if (width <= 0 || height <= 0) return;
  TransparentBlt(dc, left, top, width, height, s.dc, sx, sy, width, height, key);
}

// On success the lock stays held, so the caller can draw before any other thread reaches the slot,
// and must then call UnlockSlots. Both failures release it: -1 when every slot is taken, -2 when
// GDI gives no DC or bitmap.
int32_t TakeRenderSlot(uint32_t width, uint32_t height) {
  LockSlots();
  for (uint32_t k = 0; k < kSlotCount; ++k) {
    BitmapSlot& s = g_slots[k];
    if (s.dc) continue;
    if (s.bitmap) DeleteObject(s.bitmap);
    s = {};
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    // Made from the screen DC, since a new memory DC holds a monochrome bitmap and would yield
    // another one.
    HBITMAP bm = dc ? CreateCompatibleBitmap(screen, static_cast<int>(width), static_cast<int>(height)) : nullptr;
    ReleaseDC(nullptr, screen);
    if (!dc || !bm) {
      if (dc) DeleteDC(dc);
      UnlockSlots();
      return -2;
    }
    SelectObject(dc, bm);
    s.dc = dc;
    s.bitmap = bm;
    s.width = width;
    s.height = height;
    return static_cast<int32_t>(k);
  }
  UnlockSlots();
  return -1;
}

int32_t GetBitmapSlotDC(int32_t slot) {
  Held h;
  if (slot < 0 || static_cast<uint32_t>(slot) >= kImageSlots) return 0;
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(g_slots[slot].dc));
}

// On success the slot owns the bitmap and deletes it when it is replaced or freed; on a 0 answer
// it remains the caller's.
int32_t SelectBitmapIntoSlot(int32_t slot, int32_t bitmap) {
  Held h;
  if (slot < 0 || static_cast<uint32_t>(slot) >= kImageSlots || !bitmap) return 0;
  BitmapSlot& s = g_slots[slot];
  if (!s.dc) return 0;
  HBITMAP bm = reinterpret_cast<HBITMAP>(static_cast<uintptr_t>(static_cast<uint32_t>(bitmap)));
  BITMAP info;
  if (!GetObjectA(bm, sizeof info, &info)) return 0;
  // A bitmap selected into another DC cannot be selected here: nothing changes.
  if (bm != s.bitmap && !SelectObject(s.dc, bm)) return 0;
  // The old bitmap can be deleted only now that the new one has taken its place in the DC. Passing
  // the current bitmap again just refreshes the size.
  if (s.bitmap && s.bitmap != bm) DeleteObject(s.bitmap);
  s.bitmap = bm;
  s.width = static_cast<uint32_t>(info.bmWidth);
  s.height = static_cast<uint32_t>(info.bmHeight);
  return bitmap;
}

void FreeBitmapSlot(uint32_t slot) {
  Held h;
  if (slot >= kSlotCount) return;
  Release(g_slots[slot]);
}

// Unlike TakeRenderSlot, this returns with the lock released; the stored DC alone keeps the slot
// reserved.
int32_t NewEmptySlot() {
  Held h;
  for (uint32_t k = 0; k < kSlotCount; ++k) {
    BitmapSlot& s = g_slots[k];
    if (s.dc) continue;
    if (s.bitmap) DeleteObject(s.bitmap);
    s = {};
    s.dc = ScreenCompatibleDC();
    return s.dc ? static_cast<int32_t>(k) : -1;
  }
  return -1;
}

bool SlotDimensions(uint32_t slot, uint32_t* width, uint32_t* height) { return SlotSize(slot, width, height); }

uint32_t SlotBmpSize(uint32_t slot) {
  Held h;
  if (slot >= kImageSlots) return 0;
  const BitmapSlot& s = g_slots[slot];
  // A slot without a picture (Li's, or 0 x 0) has no BMP.
  if (!s.dc || !s.bitmap || !s.width || !s.height) return 0;
  // 14 bytes of file header and 40 of info header precede the rows: 5 x 2 pixels give 54 + 16 * 2
  // = 86.
  uint64_t size = 54 + static_cast<uint64_t>(Stride(s.width)) * s.height;
  return size > 0x7FFFFFFF ? 0 : static_cast<uint32_t>(size);
}

bool WriteSlotBmp(uint32_t slot, bool keepKey, COLORREF fill, COLORREF key, uint8_t* out, uint32_t size) {
  Held h;
  // The slot may have changed since the caller asked for the size; a mismatch leaves out
  // untouched.
  if (SlotBmpSize(slot) != size || !size) return false;
  const BitmapSlot& s = g_slots[slot];
  int w = static_cast<int>(s.width), ht = static_cast<int>(s.height);
  BITMAPINFOHEADER bi = {};
  bi.biSize = sizeof bi;
  bi.biWidth = w;
  bi.biHeight = ht;  // bottom-up: the DIB's rows are the file's rows
  bi.biPlanes = 1;
  bi.biBitCount = 24;
  bi.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!dib) return false;
  HDC dc = ScreenCompatibleDC();
  HGDIOBJ old = SelectObject(dc, dib);
  bool ok;
  if (keepKey) {
    ok = BitBlt(dc, 0, 0, w, ht, s.dc, 0, 0, SRCCOPY);
  } else {
    // The fill goes down first and shows wherever the blit skips a key-coloured pixel.
    HBRUSH b = CreateSolidBrush(fill);
    RECT r = {0, 0, w, ht};
    FillRect(dc, &r, b);
    DeleteObject(b);
    ok = TransparentBlt(dc, 0, 0, w, ht, s.dc, 0, 0, w, ht, key);
  }
  // GDI may still be batching the drawing, which must land before bits is read directly.
  GdiFlush();
  if (ok) {
    uint32_t pixels = size - 54;
    uint8_t* o = out;
    auto u16 = [&](uint32_t v) { *o++ = static_cast<uint8_t>(v); *o++ = static_cast<uint8_t>(v >> 8); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    *o++ = 'B';
    *o++ = 'M';
    u32(size);
    u32(0);
    u32(54);
    bi.biSizeImage = pixels;
    std::memcpy(o, &bi, sizeof bi);
    o += sizeof bi;
    // The DIB section pads its rows to four bytes just as Stride does, so they are copied in one
    // block.
    std::memcpy(o, bits, pixels);
  }
  // The DIB must leave the DC before it can be deleted.
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(dib);
  return ok;
}

void DeleteBitmapSlots() {
  Held h;
  for (BitmapSlot& s : g_slots) Release(s);
}

}  // namespace vorka
