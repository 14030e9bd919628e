// The context class, the shared context copy and the readers every command uses.
#include <cstring>

#include "internal.h"
#include "vorka/plugin_abi.h"

// Splits command buffers into items, measures how much may be written after a pointer, and keeps
// the one context copy shared by the plug-in. In a buffer 0x01 opens a list, 0x03 separates items
// and 0x02 closes the list; Payload, ReadDecimal and ReadFileName rely on these marks. RoomFrom
// takes its limit from the shared context, which starts as all zeros and then grants no room.
static_assert(Vorka::kBlockSize == VORKA_ENV_BLOCK_SIZE, "the context copy holds one environment block");

// A shorter block is zero-filled and a longer one cut to kBlockSize; a null block gives all zeros,
// hence a null high-water mark.
Vorka::Vorka(const void* block, uint32_t length) {
  memset(block_, 0, sizeof block_);
  if (block && length) memcpy(block_, block, length < kBlockSize ? length : kBlockSize);
}

Vorka::~Vorka() {}

Vorka& Vorka::operator=(const Vorka& other) {
  if (this != &other) memcpy(block_, other.block_, sizeof block_);
  return *this;
}

uint8_t* Vorka::highWaterMark() const {
  uint32_t word;
  // Copied bytewise because block_ is a byte array with no alignment promise for a 32-bit read.
  memcpy(&word, block_ + VORKA_ENV_HIGH_WATER_MARK * 4, 4);
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(word));
}

// Only marks at depth 0 end the item. In 03 01 'a' 03 'b' 02 02 the inner 0x03 is skipped at depth
// 1, the first 0x02 returns to depth 0 and the second ends the item, giving 5 bytes from the inner
// 0x01.
uint32_t Vorka::nextItem(const uint8_t* at, uint32_t length, const uint8_t** item) {
  if (item) *item = at;
  if (!at || length == 0) return 0;
  if (at[0] == 0x00) return 0;
  if (at[0] != 0x01 && at[0] != 0x03) return length;
  if (item) *item = at + 1;
  uint32_t depth = 0;
  for (uint32_t i = 1; i < length; ++i) {
    uint8_t c = at[i];
    if (c == 0x01) {
      ++depth;
    } else if (c == 0x02) {
      if (depth == 0) return i - 1;
      --depth;
    } else if (c == 0x03 && depth == 0) {
      return i - 1;
    }
  }
  // No end at this level: a nested list that is cut off is no item; a plain
  // run of bytes is the rest.
  return depth ? 0 : length - 1;
}

int Vorka::compare(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength) {
  return compare(a, aLength, b, bLength, false);
}

// Orders by the first differing byte, then by length: "ab" against "abc" gives -1. Folding covers
// ASCII a to z only.
int Vorka::compare(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength,
                   bool foldCase) {
  uint32_t n = aLength < bLength ? aLength : bLength;
  for (uint32_t i = 0; i < n; ++i) {
    int x = a[i], y = b[i];
    if (foldCase) {
      if (x >= 'a' && x <= 'z') x -= 32;
      if (y >= 'a' && y <= 'z') y -= 32;
    }
    if (x != y) return x - y;
  }
  return aLength == bLength ? 0 : aLength < bLength ? -1 : 1;
}

namespace kxcrypto {

namespace {
Shared gShared;
bool gStarted = false;
}  // namespace

// Starts the shared state on first use, so RoomFrom works without an explicit StartShared.
Shared& shared() {
  if (!gStarted) StartShared();
  return gShared;
}

void StartShared() {
  if (gStarted) return;
  InitializeCriticalSection(&gShared.lock);
  gShared.context = new Vorka(nullptr, 0);
  gStarted = true;
}

void StopShared() {
  if (!gStarted) return;
  DeleteCriticalSection(&gShared.lock);
  delete gShared.context;
  gShared.context = nullptr;
  gStarted = false;
}

// Bytes from p up to the end of the data area, 0 at or past it, capped to 32 bits. Callers hold a
// Locked while they use it.
uint32_t RoomFrom(const uint8_t* p) {
  const uint8_t* end = shared().context->highWaterMark();
  if (!end || p >= end) return 0;
  uintptr_t room = static_cast<uintptr_t>(end - p);
  return room > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(room);
}

// Takes everything after the 0x03 as raw bytes, so binary data may contain mark values. With start
// 2 and length 10 the payload is bytes 3 to 8, size 6; byte 9 is the closing mark.
bool Payload(uint8_t* buffer, uint32_t length, uint32_t start, uint8_t** payload, uint32_t* size) {
  if (start >= length || buffer[start] != 0x03) return false;
  *payload = buffer + start + 1;
  // The value's last byte (its closing 0x02) is not part of the payload.
  *size = length >= start + 2 ? length - start - 2 : 0;
  return true;
}

bool ReadDecimal(const uint8_t* buffer, uint32_t length, uint32_t start, uint32_t* value,
                 uint32_t* itemLength) {
  if (itemLength) *itemLength = 0;
  if (start >= length || (buffer[start] != 0x01 && buffer[start] != 0x03)) return false;
  const uint8_t* item = nullptr;
  uint32_t n = Vorka::nextItem(buffer + start, length - start, &item);
  // Reported before the digits are checked, so a caller can step over an item that is empty or not
  // a number.
  if (itemLength) *itemLength = n;
  // Ten digits cover 4294967295 and cannot overflow the 64-bit sum; larger values are refused
  // after the loop.
  if (n == 0 || n > 10) return false;
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (item[i] < '0' || item[i] > '9') return false;
    v = v * 10 + (item[i] - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

void ReadFileName(const uint8_t* buffer, uint32_t length, uint32_t start, wchar_t (&name)[260],
                  const char* missing) {
  if (start >= length || (buffer[start] != 0x01 && buffer[start] != 0x03)) Fail(missing);
  const uint8_t* item = nullptr;
  uint32_t n = Vorka::nextItem(buffer + start, length - start, &item);
  if (n == 0) Fail(missing);
  // At most 259 characters leave a place for the terminator, which is not written when a length is
  // passed. Malformed UTF-8 and names that are too long both return 0.
  int w = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(item),
                              static_cast<int>(n), name, 259);
  if (w <= 0) Fail("Could not convert filename to UTF-8");
  name[w] = 0;
  // An embedded zero would make the file call stop early and open a different, shorter name.
  for (int i = 0; i < w; ++i)
    if (name[i] == 0) Fail("Could not convert filename to UTF-8");
}

}  // namespace kxcrypto
