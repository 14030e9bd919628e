// Text forms of TWAIN items as they cross the plug-in interface, and the
// capability containers written as lists. Pure byte work: no windows.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "vorka/twain_defs.h"

namespace skenvo {

// Bytes of one item of the type; 0 for an unknown type.
size_t TwainItemSize(uint32_t type);

// FIX32 text forms. The sign lives in the whole part only, as in the TWAIN
// 1.x samples: "-2.5" is sent as whole -2 and fraction 32771 (so "-0.5"
// reads as +0.5), and a source that reads the 32 bits as one two's-complement
// value sees -1.5. The forms round-trip through the plug-in.
std::string FormatFix32(int16_t whole, uint16_t frac);
// Reads the text form: whole part, then four decimal places at most.
TW_FIX32 ParseFix32(const uint8_t* text, size_t length);

// Writes the item at p (avail readable bytes) in its text form. False when
// the item does not fit the bytes or its type is unknown (a text item with no
// zero byte inside its field counts as not fitting).
bool FormatTwainItem(uint32_t type, const uint8_t* p, size_t avail, std::string* out);
// Reads the text form into field (room bytes, zero-filled first). False when
// the type is unknown, the field is smaller than the item, or a text is not
// shorter than its field.
bool ParseTwainItem(uint32_t type, const uint8_t* text, size_t length, uint8_t* field, size_t room);

// A capability container (locked block of size bytes) as its list form.
// False for an unknown container, an unknown item type, or items that run
// past the block.
bool FormatContainer(uint32_t conType, const uint8_t* block, size_t size, std::string* out);

// {Frame|Doc|Page|FrameNo|XRes|YRes|Width|Length|Spp|Bps0|Bpp|Planar|PixelType|Compression}
std::string FormatImageList(const TW_IMAGELAYOUT& layout, const TW_IMAGEINFO& info);

}  // namespace skenvo
