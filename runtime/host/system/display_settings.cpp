/*
 * Keeps the process-wide display settings that a program changes through byte-encoded values, and
 * answers by echoing the value or giving the current state. A value is plain text, a single nil
 * byte or a bracketed list; lists are split into elements first, and numbers are then parsed and
 * range-limited before they land in Display. The locale, display-default and edit-option handlers
 * refuse once WindowRendered is set, while the cursor and hot-key handlers do not look at it. The
 * hot key lives in file-local state beside Display and is reached through the two HotKey
 * accessors.
 */
#include "display_settings.h"

#include <cstring>
#include <string>

#include "char_tables.h"
#include "eval/builtins/display_state.h"
#include "eval/raise.h"

namespace vorka {

// All zero until ResetDisplaySettings runs, which is not the same as the Id defaults: alpha would
// be 0 instead of 128 and colour 0 instead of -1.
DisplaySettings Display = {};
volatile long WindowRendered = 0;
void (*CursorChangedHook)() = nullptr;

namespace {

uint32_t g_hot_key = 0;
std::string g_hot_handlers;

// Clearing used first means a zero length yields an empty answer without reserving space or
// copying, so data may then be of no use to anyone.
void Answer(ReserveBuffer* answer, const void* data, uint32_t length) {
  answer->used = 0;
  if (length == 0) return;
  ReserveBufferSpace(answer, length, 0);
  std::memcpy(answer->block, data, length);
  answer->used = length;
}

// Nil is one 0x00 byte and differs from an empty value: FunIc reads the current cursor for nil but
// clears it for an empty value.
bool IsNil(const uint8_t* v, uint32_t n) { return n == 1 && v[0] == 0x00; }

bool AllDigits(const uint8_t* p, uint32_t n) {
  if (n == 0) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// Digits saturating at 1000; -1 for a value that is not a number.
int32_t Number(const uint8_t* p, uint32_t n) {
  if (!AllDigits(p, n)) return -1;
  uint32_t v = 0;
  // Once v passes 1000 each further digit folds it to 1001, so v cannot overflow however long the
  // text is. The largest result is 10009, from 1000 followed by a 9, and that is still above every
  // limit the callers apply.
  for (uint32_t i = 0; i < n; ++i) v = v > 1000 ? 1001 : v * 10 + (p[i] - '0');
  return static_cast<int32_t>(v);
}

struct Item {
  const uint8_t* p;
  uint32_t n;
};

// Top-level elements of a closed list; 0 when the value is not one.
uint32_t Items(const uint8_t* v, uint32_t len, Item* out, uint32_t max) {
  // 0x01 opens a list, 0x03 separates elements and 0x02 closes it. The bytes 01 '7' 03 03 'r' 02
  // give three elements: "7", an empty one and "r". An opened and closed list with nothing inside
  // counts as one empty element, so 0 is left to mean malformed.
  if (len < 2 || v[0] != 0x01) return 0;
  uint32_t count = 0, depth = 0;
  const uint8_t* start = v + 1;
  for (uint32_t i = 1; i < len; ++i) {
    uint8_t c = v[i];
    if (c == 0x01) {
      ++depth;
    } else if (c == 0x02 && depth > 0) {
      // Separators inside a nested list are skipped while depth is above 0; a close byte at depth
      // 0 ends the outer list itself.
      --depth;
    } else if ((c == 0x03 || c == 0x02) && depth == 0) {
      // Elements point into the caller's value and are not copied. Those beyond max are counted
      // but not stored, so callers must bound their loops by the array size.
      if (count < max) out[count] = {start, static_cast<uint32_t>(v + i - start)};
      ++count;
      start = v + i + 1;
      if (c == 0x02) return count;
    }
  }
  return 0;
}

void RefuseAfterRendering() {
  if (WindowRendered) RaiseError(51);
}

uint32_t Clamp(int32_t v, uint32_t lo, uint32_t hi, uint32_t empty) {
  // A negative v stands for missing or not a number and takes the default, not the lower limit.
  // With 3, 20 and 8, an input of 2 gives 3, 25 gives 20 and -1 gives 8.
  if (v < 0) return empty;
  if (static_cast<uint32_t>(v) < lo) return lo;
  if (static_cast<uint32_t>(v) > hi) return hi;
  return static_cast<uint32_t>(v);
}

int32_t ColourNumber(uint8_t letter) {
  // Setting bit 0x20 folds upper case to lower, so 'R' and 'r' both give 15.
  switch (letter | 0x20) {
    case 'd': return 14;
    case 'r': return 15;
    case 'y': return 16;
    case 'g': return 17;
    case 'c': return 18;
    case 'b': return 19;
    case 'm': return 20;
    case 'o': return 21;
    case 'e': return 22;
    case 'a': return 23;
    case 's': return 24;
    case 'p': return 25;
    case 'v': return 26;
    case 'l': return 27;
    case 'f': return 28;
    case 'n': return 29;
    case 'q': return 30;
    case 'u': return 31;
    case 'w': return 36;
    case 'z': return 62;
    case 'j': return 63;
    case 'h': return 64;
    default: return -1;
  }
}

void ResetIdDefaults() {
  Display.mode = 0;
  Display.fadeStep = 31;
  Display.fontOption1 = Display.fontOption2 = false;
  Display.colour = -1;
  Display.spacing1 = Display.spacing2 = 8;
  Display.setting8 = 4;
  Display.alpha = 128;
}

}  // namespace

// The forced cursor, the edit options and the hot key with its handlers are not touched here and
// carry over to the next start.
void ResetDisplaySettings() {
  Display.codePage = 0;
  Display.rightToLeft = false;
  DecimalCommaFlag = 0;
  Display.localeChosen = false;
  ResetIdDefaults();
}

uint32_t HotKeyNumber() { return g_hot_key; }

const uint8_t* HotKeyHandlers(uint32_t* length) {
  *length = static_cast<uint32_t>(g_hot_handlers.size());
  // Points into the kept string, so the bytes are valid only until FunZy stores another list. The
  // length is 0 for a key without handlers.
  return reinterpret_cast<const uint8_t*>(g_hot_handlers.data());
}

void FunIx(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  // One choice per evaluator start: a second call raises 73 until ResetDisplaySettings clears the
  // flag.
  if (Display.localeChosen) RaiseError(73);
  RefuseAfterRendering();
  Display.localeChosen = true;
  // 1252 stays for every value except "A" and "H", including unknown letters and longer texts,
  // which are still echoed as the answer.
  Display.codePage = 1252;
  if (length == 1) {
    switch (value[0]) {
      case 'A':
        SelectCharTablesAlt1();
        Display.codePage = 1256;
        Display.rightToLeft = true;
        break;
      case 'H':
        SelectCharTablesAlt2();
        Display.codePage = 1255;
        Display.rightToLeft = true;
        break;
      case 'G':
        DecimalCommaFlag = 1;
        break;
      default:
        break;
    }
  }
  Answer(answer, value, length);
}

void FunIc(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  // Nil only asks: the answer is the forced cursor letter, or empty when none is forced.
  if (IsNil(value, length)) {
    char c = Display.forcedCursor;
    Answer(answer, &c, c ? 1 : 0);
    return;
  }
  char want;
  if (length == 0) want = 0;
  else if (length == 1 && (value[0] == 'H' || value[0] == 'W')) want = static_cast<char>(value[0]);
  else RaiseError(4);
  // The hook runs only on a real change, after the new value is stored, so it can read the new
  // cursor from Display.
  if (want != Display.forcedCursor) {
    Display.forcedCursor = want;
    if (CursorChangedHook) CursorChangedHook();
  }
  Answer(answer, value, length);
}

void FunId(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  if (length == 0) RaiseError(4);
  // Nil is answered before the rendering check, so it raises nothing and changes nothing even
  // after a window is shown.
  if (IsNil(value, length)) {
    Answer(answer, value, length);
    return;
  }
  RefuseAfterRendering();
  if (value[0] != 0x01) {
    int32_t mode = Number(value, length);
    if (mode < 0 || mode > 7) RaiseError(4);
    Display.mode = static_cast<uint32_t>(mode);
    Answer(answer, value, length);
    return;
  }
  Item e[9];
  uint32_t count = Items(value, length, e, 9);
  if (count == 0) RaiseError(4);
  if (count > 9) count = 9;
  // Each element is optional from the end: parsing stops at the first one
  // that is missing.
  for (uint32_t i = 0; i < count; ++i) {
    const Item& it = e[i];
    int32_t n = Number(it.p, it.n);
    switch (i) {
      case 0:
        // A bad mode inside a list is skipped and the earlier mode stays, whereas the plain form
        // above raises error 4.
        if (n >= 0 && n < 8) Display.mode = static_cast<uint32_t>(n);
        break;
      case 1: {
        uint8_t c = it.n ? static_cast<uint8_t>(it.p[0] | 0x20) : 0;
        Display.fadeStep = c == 'l' ? -1 : c == 'd' ? 63 : c == 'o' ? 95 : 31;
        break;
      }
      case 2:
        // A leading '-' sets both options and other text sets only the second. An empty element
        // clears neither, so options from an earlier call remain.
        if (it.n && it.p[0] == '-') Display.fontOption1 = true;
        if (it.n) Display.fontOption2 = true;
        break;
      case 3:
        Display.colour = it.n ? ColourNumber(it.p[0]) : -1;
        break;
      case 4:
        if (it.n) Display.editFlag = true;
        break;
      case 5:
        Display.spacing1 = Clamp(it.n ? n : -1, 3, 20, 8);
        break;
      case 6:
        Display.spacing2 = Clamp(it.n ? n : -1, 3, 20, 8);
        break;
      case 7:
        // Taken as given from 3 to 10; larger values become 20.
        if (!it.n || n < 0) Display.setting8 = 4;
        else if (n < 3) Display.setting8 = 3;
        else Display.setting8 = n > 10 ? 20 : static_cast<uint32_t>(n);
        break;
      case 8:
        Display.alpha = Clamp(it.n ? n : -1, 8, 255, 128);
        break;
    }
  }
  Answer(answer, value, length);
}

void FunIe(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  RefuseAfterRendering();
  if (length && value[0] == 0x01) {
    Item e[2];
    uint32_t count = Items(value, length, e, 2);
    if (count == 0) RaiseError(4);
    // The word is built from bits: a nil first element gives 1, and a second element starting with
    // a lower-case 'h' adds 4 or 'c' adds 2. Nil followed by "h" therefore gives 5.
    uint32_t word = IsNil(e[0].p, e[0].n) ? 1 : 0;
    if (count > 1 && e[1].n) {
      if (e[1].p[0] == 'h') word |= 4;
      if (e[1].p[0] == 'c') word |= 2;
    }
    Display.editOptions = word;
    Answer(answer, value, length);
    return;
  }
  int32_t n = Number(value, length);
  if (n < 0 || n > 3) RaiseError(4);
  Display.editOptions = static_cast<uint32_t>(n);
  Answer(answer, value, length);
}

void FunZy(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  answer->used = 0;
  if (IsNil(value, length)) {
    if (!g_hot_key) return;
    // {key number | the kept list's elements}
    std::string out = "\x01" + std::to_string(g_hot_key);
    // The stored list keeps its own open and close bytes; both are cut off so that its elements
    // join the outer list behind the key number.
    if (!g_hot_handlers.empty()) out += '\x03' + g_hot_handlers.substr(1, g_hot_handlers.size() - 2);
    out += '\x02';
    Answer(answer, out.data(), static_cast<uint32_t>(out.size()));
    return;
  }
  if (length < 2 || value[0] != 0x01) RaiseError(4);
  Item first[1];
  uint32_t count = Items(value, length, first, 1);
  if (count == 0) RaiseError(4);
  int32_t key = Number(first[0].p, first[0].n);
  bool valid = (key >= 15 && key <= 26) || (key >= 207 && key <= 218);
  if (!valid) {
    if (g_hot_key) Answer(answer, value, length);
    return;
  }
  g_hot_key = static_cast<uint32_t>(key);
  // {elements...}: the value without its first element.
  const uint8_t* rest = first[0].p + first[0].n;
  // rest stands on the separator after the key, so the copy starts one byte later and runs on
  // through the closing byte. For 01 "15" 03 'a' 02 that copies 'a' 02, and the new open byte
  // makes it a list again.
  if (count > 1) g_hot_handlers = '\x01' + std::string(reinterpret_cast<const char*>(rest + 1), value + length - rest - 1);
  else g_hot_handlers.clear();  // a key without handlers
  Answer(answer, value, length);
}

}  // namespace vorka
