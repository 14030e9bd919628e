// ZImageDLL's recognition roads: barcodes (the own Code 39 and Code 128
// decoders and ZBar), face areas and text recognition. Every answer is a
// list value written into the caller's buffer and bounded by its room.
#pragma once
#include <cstddef>
#include <cstdint>

#include "image.h"

namespace zimage {

// A list of lists written in place: an element that does not fit whole is
// taken back, and nothing after it is written, so the answer always stays a
// well-formed list.
class AnswerList {
 public:
  AnswerList(uint8_t* buffer, size_t room) : p_(buffer), cap_(room) {}
  bool open();  // the list's opening byte; false when there is no room at all
  void beginElement();
  void field(const char* text, size_t length);  // bytes 0x00-0x03 become 0x7F
  void field(const char* text);
  void number(int64_t value);
  void endElement();
  uint32_t close();  // the answer's length (the closing byte included)
  uint32_t elements() const { return elements_; }
  bool full() const { return full_; }

 private:
  void put(uint8_t c);
  uint8_t* p_;
  size_t cap_, n_ = 0, mark_ = 0;
  uint32_t elements_ = 0, fields_ = 0;
  bool full_ = false, over_ = false;
};

// ---- Barcodes ---------------------------------------------------------------
constexpr uint32_t kBarcodeBlockSize = 65536;
// The own decoders' results: zero-filled records one after another (text,
// NUL, symbology, count, top, left, bottom, right as 32-bit numbers).
struct BarcodeBlock {
  uint8_t bytes[kBarcodeBlockSize];
  uint32_t used = 0;
};
void AddBarcodeResult(BarcodeBlock& block, uint32_t symbology, const char* text, int32_t top, int32_t left,
                      int32_t bottom, int32_t right);
// One scan line: run widths in window steps x 4, pairs (dark, light) from
// start to end. direction 0-3: rows forward, columns forward, rows reversed,
// columns reversed; position is the scan line's row or column and extent
// the page's width (rows) or height (columns).
void DecodeCode39(const uint32_t* start, const uint32_t* end, BarcodeBlock& block, uint32_t dpi, int direction,
                  uint32_t position, uint32_t extent);
void DecodeCode128(const uint32_t* start, const uint32_t* end, BarcodeBlock& block, uint32_t dpi, int direction,
                   uint32_t position, uint32_t extent);
// The barcodes of a page as a list; zbar selects the ZBar library (when it
// loads). Answers the answer's length (0 for no answer).
uint32_t QueryBarcodes(uint8_t* answer, size_t room, uint32_t page, bool zbar);
uint32_t ScanWithZbar(uint32_t page, uint8_t* answer, size_t room);

// ---- Face areas --------------------------------------------------------------
// Encodes a page into a memory output (its own, never the program's
// transfer block); answers the encoded length.
uint32_t EncodePageToMemory(MemoryOutput& m, uint32_t index, SaveKind kind, int32_t quality);
uint32_t QueryFaceArea(uint8_t* answer, size_t room, uint32_t page);

// ---- Text recognition -------------------------------------------------------
// request: the argument list of the query; answers the answer's length.
uint32_t QueryText(uint8_t* answer, size_t room, uint32_t page, const uint8_t* request, uint32_t length);
uint32_t LoadOcrEngine(const char* language, const char* whitelist);
// The neighbourhood filters on 1-bit pixels (stride bytes a row); black is
// the bit value given.
void CleanMonoImage(uint8_t* bits, uint32_t stride, uint32_t width, uint32_t height, uint32_t blackBit,
                    uint32_t fill, uint32_t despeckle);
// The same filters in place on a one-bit page with a black entry (others are
// left as they are); answers the page's bitmap when it was cleaned.
HBITMAP CleanMonoPage(uint32_t page, uint32_t fill, uint32_t despeckle);
void ReleaseOcrImageCache();  // also on every change of the page table

}  // namespace zimage
