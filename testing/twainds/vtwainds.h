// The test TWAIN data source: installed over C:\windows\twain_32\sane.ds of
// the test prefix, where Wine's source manager loads it. It keeps the TWAIN
// states itself (the manager checks none), serves one capability of each
// container kind, delivers known images (pixel (x, y) of VtdsPixel) natively
// and as files, and has switches for refusals, hangs and malformed answers.
// Tests in the same process reach it with GetModuleHandleA("sane.ds"); other
// processes configure it with VTDS_CONFIG="name=value;name=value".
#pragma once
#include <cstdint>

// Switches (VtdsSet) and observations (VtdsGet), by name:
//   refuse_open, cancel_enable, pending (images per acquire, default 1),
//   close_hang_ms, width (default 3), height (default -2, top-down),
//   bpp (24 or 8), size_image (1: fill biSizeImage), close_request (1: ask to
//   be closed at enable instead of offering an image),
//   dpi (default 300, also 0), first_bpp (4: the first image of an acquire
//   has 4 bits and the 16 colours of VtdsColour16), first_dpi (its
//   resolution), fail_imageinfo (1: IMAGEINFO fails),
//   malformed_cap (1 array count past its block, 2 unknown container,
//   3 STR32 without terminator, 4 range of STR32, 5 null container,
//   6 enumeration count past its block), malformed_dib (1 more rows than the
//   block holds, 2 biSize 12, 3 colours used 300, 4 2^30 pixels claimed);
//   observations: calls, state, show_ui, file_format, xfer_mech, cap_sets,
//   transfers.
typedef void(__stdcall* VtdsSetFn)(const char* name, int32_t value);
typedef int32_t(__stdcall* VtdsGetFn)(const char* name);
typedef void(__stdcall* VtdsResetFn)(void);
typedef void(__stdcall* VtdsPostCloseRequestFn)(void);
typedef const char*(__stdcall* VtdsFileNameFn)(void);

#define VTDS_PRODUCT_NAME "Vorka Test Scanner"

// The test image: blue, green, red of pixel (x, y) for 24 bits; the grey
// index for 8 bits.
inline void VtdsPixel(int x, int y, uint8_t* b, uint8_t* g, uint8_t* r) {
  *b = (uint8_t)(x * 13 + y * 7);
  *g = (uint8_t)(x * 3 + y * 11);
  *r = (uint8_t)((x + y) * 5);
}
inline uint8_t VtdsGrey(int x, int y) { return (uint8_t)(x + y * 3); }
// The 4-bit image: colour index (x + y) % 16 of a 16-entry table.
inline uint8_t VtdsIndex16(int x, int y) { return (uint8_t)((x + y) % 16); }
#ifdef _WINGDI_
inline RGBQUAD VtdsColour16(int i) { return RGBQUAD{(BYTE)(i * 16), (BYTE)(255 - i * 16), (BYTE)(i * 8 + 1), 0}; }
#endif
