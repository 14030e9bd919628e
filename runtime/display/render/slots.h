// Bitmap slots: off-screen pictures that images show (escape 0x09, paint op
// 8), that Pi renders into and Qi reads back, and that plug-ins draw into.
// One lock guards the table; the main thread holds it only while it renders
// into a slot or blits from one.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

namespace vorka {

constexpr uint32_t kSlotCount = 960;
constexpr uint32_t kImageSlots = 240;  // reachable from images and plug-ins

struct BitmapSlot {
  HDC dc;  // 0 = free
  HBITMAP bitmap;
  uint32_t width, height;
};

void LockSlots();
void UnlockSlots();
// The slot record itself (the lock held).
BitmapSlot& SlotAt(uint32_t slot);

// Size of slot 0..239 with a DC; false otherwise.
bool SlotSize(uint32_t slot, uint32_t* width, uint32_t* height);
// Op 8: the slot's picture into dc with the key colour transparent. part:
// the source rectangle's left and top, or whole (own size) when false.
void BlitSlot(uint32_t slot, HDC dc, int left, int top, int width, int height, bool whole, int sx, int sy,
              COLORREF key);

// The lowest free slot, given a new DC compatible with the screen and a
// bitmap of width x height; -1 when none is free, -2 when the bitmap could
// not be made (the slot stays free). The lock is held on success.
int32_t TakeRenderSlot(uint32_t width, uint32_t height);

// Host services 7 and 8.
int32_t GetBitmapSlotDC(int32_t slot);
int32_t SelectBitmapIntoSlot(int32_t slot, int32_t bitmap);
// Ci
void FreeBitmapSlot(uint32_t slot);
// Li: a slot with a memory DC and no bitmap; -1 when none is free.
int32_t NewEmptySlot();
// Mi: false for a free slot or one above 239.
bool SlotDimensions(uint32_t slot, uint32_t* width, uint32_t* height);
// Qi: the BMP file bytes of a slot into `out` (empty when there is no
// picture). keyed: the key colour becomes `fill`. `reserve` is asked for the
// answer's room before anything is written.
uint32_t SlotBmpSize(uint32_t slot);
bool WriteSlotBmp(uint32_t slot, bool keepKey, COLORREF fill, COLORREF key, uint8_t* out, uint32_t size);
void DeleteBitmapSlots();

}  // namespace vorka
