/*
 * Converts single TWAIN items between little-endian bytes and text, and turns capability
 * containers and image data into lists marked by three control bytes. TwainItemSize is the gate: a
 * size of 0 means an unknown type, and the readers, writers and container code refuse on it before
 * touching a byte. FormatContainer checks its block's size, then hands each item to
 * FormatTwainItem, which appends to the same string. ParseTwainItem goes the other way for one
 * item. Nothing here keeps state between calls.
 */
#include "items.h"

#include <cstring>

namespace skenvo {

namespace {

const uint8_t kOpen = 0x01, kClose = 0x02, kSep = 0x03;

// Goes byte by byte, so p needs no alignment. n must be at most 4, since a larger shift is
// undefined. Bytes 34 12 (hex) with n = 2 give 0x1234.
uint32_t LoadU32(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= (uint32_t)p[i] << (8 * i);
  return v;
}

// Keeps the low n bytes, which serves signed and unsigned fields alike: -1 arrives as 0xFFFFFFFF
// and fills one byte with 0xFF.
void StoreU32(uint8_t* p, size_t n, uint32_t v) {
  for (size_t i = 0; i < n; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

// Leading decimal digits (and a minus when allowed), wrapped to 32 bits.
uint32_t ParseNumber(const uint8_t* t, size_t n, bool allowMinus) {
  // Text without a leading digit gives 0. With a minus allowed, "-5" becomes 0xFFFFFFFB, and
  // StoreU32 then cuts that to the field's width.
  size_t i = 0;
  bool negative = false;
  if (allowMinus && i < n && t[i] == '-') {
    negative = true;
    ++i;
  }
  uint32_t v = 0;
  for (; i < n && t[i] >= '0' && t[i] <= '9'; ++i) v = v * 10u + (uint32_t)(t[i] - '0');
  return negative ? 0u - v : v;
}

}  // namespace

size_t TwainItemSize(uint32_t type) {
  // Indexed by the type number. 256 does not fit a uint8_t, so TWTY_STR255 is answered outside the
  // table.
  static const uint8_t kSizes[TWTY_COUNT] = {1, 2, 4, 1, 2, 4, 2, 4, 16, 34, 66, 130, 0};
  if (type == TWTY_STR255) return 256;
  return type < TWTY_COUNT ? kSizes[type] : 0;
}

std::string FormatFix32(int16_t whole, uint16_t frac) {
  std::string s = std::to_string((int)whole);
  if (frac != 0) {
    // This is frac * 10000 / 65536, scaled so the product stays within 32 bits (65535 * 40000 =
    // 2621400000). It truncates: 32768 gives 5000, and 65535 gives 9999, so no carry into the
    // whole part can arise.
    uint32_t digits = (uint32_t)frac * 40000u / 262144u;
    char d[5];
    for (int i = 3; i >= 0; --i) {
      d[i] = (char)('0' + digits % 10);
      digits /= 10;
    }
    // Trailing zeros go: 5000 becomes ".5". A fraction below 7 gives 0000, and then no point is
    // written either.
    int n = 4;
    while (n > 0 && d[n - 1] == '0') --n;
    if (n > 0) {
      s.push_back('.');
      s.append(d, (size_t)n);
    }
  }
  return s;
}

TW_FIX32 ParseFix32(const uint8_t* t, size_t n) {
  TW_FIX32 f = {0, 0};
  size_t i = 0;
  bool negative = false;
  if (i < n && t[i] == '-') {
    negative = true;
    ++i;
  }
  uint32_t whole = 0;
  for (; i < n && t[i] >= '0' && t[i] <= '9'; ++i) whole = whole * 10u + (uint32_t)(t[i] - '0');
  // Negated at 32 bits, then cut to 16, so a whole part outside the range wraps: "40000" becomes
  // -25536.
  f.Whole = (int16_t)(uint16_t)(negative ? 0u - whole : whole);
  if (i < n && t[i] == '.') {
    ++i;
    uint32_t zeros = 0;
    for (; i < n && t[i] == '0'; ++i) ++zeros;
    uint64_t v = 0;
    bool any = false;
    // Digits beyond what brings the number into 1000-9999 are dropped.
    for (; i < n && t[i] >= '0' && t[i] <= '9'; ++i) {
      if (v < 1000) v = v * 10 + (uint32_t)(t[i] - '0');
      any = true;
    }
    // The test for zero also protects the loop below, which would never end with v at 0.
    if (any && v != 0) {
      while (v < 1000) v *= 10;
      // Each zero after the point makes the scale ten times larger: "0.05" gives v = 5000 and
      // scale = 100000, hence 3277.
      uint64_t scale = 10000;
      // The cap keeps scale inside 64 bits. The quotient is already 0 by then.
      for (uint32_t z = 0; z < zeros && scale < 100000000000000ull; ++z) scale *= 10;
      // The added 131072 is worth half a step of the fourth decimal, so the truncation in
      // FormatFix32 lands on the same digits: ".5" gives 32771, which prints as ".5" again.
      f.Frac = (uint16_t)(((v * 262144u + 131072u) / scale) / 4u);
      if (zeros > 13) f.Frac = 0;
    }
  }
  return f;
}

// Appends to out and leaves it untouched when it answers false.
bool FormatTwainItem(uint32_t type, const uint8_t* p, size_t avail, std::string* out) {
  size_t size = TwainItemSize(type);
  if (size == 0 || avail < size) return false;
  switch (type) {
    case TWTY_INT8: *out += std::to_string((int)(int8_t)p[0]); return true;
    // LoadU32 does not extend the sign, so the narrowing cast does it: 0xFFFE becomes -2.
    case TWTY_INT16: *out += std::to_string((int)(int16_t)LoadU32(p, 2)); return true;
    case TWTY_INT32: *out += std::to_string((long long)(int32_t)LoadU32(p, 4)); return true;
    case TWTY_UINT8: *out += std::to_string((unsigned)p[0]); return true;
    case TWTY_UINT16:
    case TWTY_BOOL: *out += std::to_string((unsigned)LoadU32(p, 2)); return true;
    case TWTY_UINT32: *out += std::to_string((unsigned long long)LoadU32(p, 4)); return true;
    case TWTY_FIX32: *out += FormatFix32((int16_t)LoadU32(p, 2), (uint16_t)LoadU32(p + 2, 2)); return true;
    case TWTY_FRAME:
      out->push_back((char)kOpen);
      for (int i = 0; i < 4; ++i) {
        if (i) out->push_back((char)kSep);
        *out += FormatFix32((int16_t)LoadU32(p + 4 * i, 2), (uint16_t)LoadU32(p + 4 * i + 2, 2));
      }
      out->push_back((char)kClose);
      return true;
    default: {
      const void* z = memchr(p, 0, size);
      if (!z) return false;
      out->append((const char*)p, (size_t)((const uint8_t*)z - p));
      return true;
    }
  }
}

bool ParseTwainItem(uint32_t type, const uint8_t* t, size_t n, uint8_t* field, size_t room) {
  size_t size = TwainItemSize(type);
  if (size == 0 || room < size) return false;
  memset(field, 0, size);
  switch (type) {
    case TWTY_INT8:
    case TWTY_INT16:
    // Numbers are not range checked: the low bytes are kept, so "300" in a TWTY_UINT8 field is
    // stored as 44.
    case TWTY_INT32: StoreU32(field, size, ParseNumber(t, n, true)); return true;
    case TWTY_UINT8:
    case TWTY_UINT16:
    case TWTY_UINT32:
    case TWTY_BOOL: StoreU32(field, size, ParseNumber(t, n, false)); return true;
    case TWTY_FIX32: {
      TW_FIX32 f = ParseFix32(t, n);
      StoreU32(field, 2, (uint16_t)f.Whole);
      StoreU32(field + 2, 2, f.Frac);
      return true;
    }
    case TWTY_FRAME: {
      if (n == 0 || t[0] != kOpen) return false;
      size_t i = 1;
      // A list with fewer than four values is accepted. The remaining ones stay 0 from the memset.
      for (int k = 0; k < 4 && i < n && t[i] != kClose; ++k) {
        size_t start = i;
        while (i < n && t[i] != kSep && t[i] != kClose) ++i;
        TW_FIX32 f = ParseFix32(t + start, i - start);
        StoreU32(field + 4 * k, 2, (uint16_t)f.Whole);
        StoreU32(field + 4 * k + 2, 2, f.Frac);
        if (i < n && t[i] == kSep) ++i;
      }
      return true;
    }
    default: {
      size_t len = 0;
      while (len < n && t[len] > 0x03) ++len;
      // One byte must remain for the closing zero: a 34-byte field takes 33 characters.
      if (len >= size) return false;
      memcpy(field, t, len);
      return true;
    }
  }
}

bool FormatContainer(uint32_t conType, const uint8_t* b, size_t size, std::string* out) {
  // Built apart from out, so a failure halfway leaves no partial list behind.
  std::string s(1, (char)kOpen);
  if (size < 2) return false;
  uint32_t type = LoadU32(b, 2);
  size_t item = TwainItemSize(type);
  if (item == 0) return false;
  switch (conType) {
    case TWON_ARRAY:
    case TWON_ENUMERATION: {
      // Type (2 bytes) and count (4) come first. An enumeration adds two 32-bit indexes, current
      // and default, before its items.
      size_t header = conType == TWON_ARRAY ? 6 : 14;
      if (size < header) return false;
      // Held in 64 bits so that count * item cannot wrap and slip past the size test.
      uint64_t count = LoadU32(b + 2, 4);
      if (count * item > size - header) return false;
      if (conType == TWON_ARRAY) {
        s += "Array";
      } else {
        s += "Enum";
        s.push_back((char)kSep);
        s += std::to_string((unsigned long long)LoadU32(b + 6, 4));
        s.push_back((char)kSep);
        s += std::to_string((unsigned long long)LoadU32(b + 10, 4));
      }
      for (uint64_t i = 0; i < count; ++i) {
        s.push_back((char)kSep);
        if (!FormatTwainItem(type, b + header + i * item, item, &s)) return false;
      }
      break;
    }
    case TWON_ONEVALUE: {
      // The value field of a TWON_ONEVALUE takes at least 32 bits, so even a one-byte item needs a
      // block of 6 bytes.
      size_t room = item < 4 ? 4 : item;
      if (size < 2 + room) return false;
      s += "Value";
      s.push_back((char)kSep);
      if (!FormatTwainItem(type, b + 2, item, &s)) return false;
      break;
    }
    case TWON_RANGE: {
      // Each value sits in its own 32-bit field: wider types cannot.
      if (item > 4 || size < 22) return false;
      s += "Range";
      for (int i = 0; i < 5; ++i) {
        s.push_back((char)kSep);
        // A narrow type is read from the low end of its 4-byte field, and FormatTwainItem ignores
        // the rest.
        if (!FormatTwainItem(type, b + 2 + 4 * i, 4, &s)) return false;
      }
      break;
    }
    default: return false;
  }
  s.push_back((char)kClose);
  *out += s;
  return true;
}

std::string FormatImageList(const TW_IMAGELAYOUT& l, const TW_IMAGEINFO& info) {
  std::string s(1, (char)kOpen);
  auto sep = [&] { s.push_back((char)kSep); };
  // The frame brings its own open and close bytes, so it stands as a nested list in first place.
  FormatTwainItem(TWTY_FRAME, (const uint8_t*)&l.Frame, sizeof l.Frame, &s);
  sep(); s += std::to_string((unsigned long long)l.DocumentNumber);
  sep(); s += std::to_string((unsigned long long)l.PageNumber);
  sep(); s += std::to_string((unsigned long long)l.FrameNumber);
  sep(); s += FormatFix32(info.XResolution.Whole, info.XResolution.Frac);
  sep(); s += FormatFix32(info.YResolution.Whole, info.YResolution.Frac);
  sep(); s += std::to_string((long long)info.ImageWidth);
  sep(); s += std::to_string((long long)info.ImageLength);
  sep(); s += std::to_string((int)info.SamplesPerPixel);
  sep(); s += std::to_string((int)info.BitsPerSample[0]);
  sep(); s += std::to_string((int)info.BitsPerPixel);
  sep(); s += std::to_string((unsigned)info.Planar);
  sep(); s += std::to_string((int)info.PixelType);
  sep(); s += std::to_string((unsigned)info.Compression);
  s.push_back((char)kClose);
  return s;
}

}  // namespace skenvo
