// Display-offset built-ins (DB, HB, TB) and the display-code token
// built-ins: each puts its display token in front of the working value, as
// the table in vorka/display_codes.h gives it, for the display to read.
#include <algorithm>
#include <cstring>

#include "builtins.h"
#include "display_state.h"
#include "dispatch/dispatch.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "output.h"
#include "values/decimal.h"
#include "vorka/display_codes.h"

namespace vorka {

using namespace display;

namespace {

// The working value becomes prefix + old value.
void PrefixValue(const Byte* prefix, uint32_t k, ValueRange v, const Byte* suffix = nullptr,
                 uint32_t s = 0) {
  // A value already in the free area above DataStackTop is shifted up in place to make room. Any
  // other value is copied to the top, so its source bytes stay as they were.
  uint32_t n = v.length();
  Byte* out;
  if (v.start >= DataStackTop && OnDataStack(v.start)) {
    out = v.start;
    ReserveDataStackBytes(out, k + n + s);
    // The old and new places overlap here, so this must be a memmove, and the prefix can be stored
    // only after it, because the prefix lands on the value's first k bytes.
    std::memmove(out + k, v.start, n);
  } else {
    out = DataStackTop;
    ReserveDataStackBytes(out, k + n + s);
    if (n) std::memcpy(out + k, v.start, n);
  }
  std::memcpy(out, prefix, k);
  if (s) std::memcpy(out + k + n, suffix, s);
  WorkingValue = {out, out + k + n + s};
}

// Tokens stack up from the right: each call puts its two bytes in front of what is there, so the
// token applied last stands leftmost. WriteElementNames relies on this when it reverses the names.
void Token(Byte code) {
  const Byte t[2] = {kDisplayToken, code};
  PrefixValue(t, 2, WorkingValue);
}

// The table's row for a slot (filled at registration).
const TokenBuiltin* g_rowOfSlot[opcodes::kBuiltinSlots];

// The slot must have a row. InstallDisplayTokenBuiltins stores the row pointer before it registers
// the routine, so a routine reached through its registration finds one.
const TokenBuiltin& RowOf(uint32_t slot) { return *g_rowOfSlot[slot]; }

void RunPlain(uint32_t slot) { Token(static_cast<Byte>(RowOf(slot).code)); }

void RunLetter(uint32_t slot) {
  const TokenBuiltin& r = RowOf(slot);
  const Byte t[3] = {kDisplayToken, static_cast<Byte>(r.code), static_cast<Byte>(r.second)};
  PrefixValue(t, 3, WorkingValue);
}

// TO XO LO NO HO, and MO (isMemo).
void TextField(Byte code, bool isMemo) {
  ValueRange v = WorkingValue;
  const Byte t[2] = {kDisplayToken, code};
  const Byte end = kTextArgumentEnd;
  // The range {v.start, v.start} is empty but keeps the old address, so PrefixValue still picks
  // its place by where the value was. The result is the token followed directly by the end byte.
  if (v.empty() || (isMemo && *v.start == kNilByte)) return PrefixValue(t, 2, {v.start, v.start}, &end, 1);
  // The bounds are exclusive: the longest accepted text is 4095 bytes, or 65535 for a memo. Error
  // 55 is raised before anything is written.
  if (v.length() >= (isMemo ? 65536u : 4096u)) RaiseError(55);
  // A value that is exactly one two-byte token gets the end byte too, as the empty value does;
  // other text is left without it.
  if (v.length() == 2 && *v.start == kDisplayToken) return PrefixValue(t, 2, v, &end, 1);
  PrefixValue(t, 2, v);
}
void RunTextField(uint32_t slot) { TextField(static_cast<Byte>(RowOf(slot).code), false); }
void RunMemoField(uint32_t slot) { TextField(static_cast<Byte>(RowOf(slot).code), true); }

// An empty range answers false, so a caller that tests this first does not parse a number out of
// nothing.
bool AllDigits(const Byte* s, const Byte* e) {
  if (s == e) return false;
  for (; s < e; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// A plain value follows the token whole, with the default limit. A list gives the limit in its
// first element and the text in the rest: {100|abc} sets the limit to 100 and leaves abc after the
// token.
void RunEditLimit(uint32_t slot) {
  ValueRange v = WorkingValue;
  const Byte t[2] = {kDisplayToken, static_cast<Byte>(RowOf(slot).code)};
  uint32_t limit = kDefaultEditTextLimit;
  ValueRange follow = v;
  if (IsListStart(v)) {
    ElementSpan first;
    // From here a list contributes no text unless its first element is a number or empty and a
    // separator follows it.
    follow = {v.start, v.start};
    if (NextElementSpan(v.start, v.end, &first)) {
      bool number = AllDigits(first.start, first.end);
      if (number) {
        uint32_t digits = static_cast<uint32_t>(first.end - first.start);
        // More than five digits count as 65536 without being parsed, so a long number cannot
        // overflow. That includes leading zeros: 000100 has six digits and ends up with the
        // default limit.
        uint32_t n = digits > 5 ? 65536 : ParseDecimal(first.start, first.end);
        limit = n >= 65536 ? kDefaultEditTextLimit : n;
      }
      if ((number || first.start == first.end) && *first.end == kListSeparator) {
        Byte* rest = first.end + 1;
        Byte* restEnd = v.end;
        // The list's opening byte is left behind with the first element, so its closing byte has
        // to go as well, or the text would end in an unmatched close.
        if (restEnd > rest && restEnd[-1] == kListClose) --restEnd;
        follow = {rest, restEnd};
      }
    }
  }
  EnterDisplayLock();
  EditTextLimit = limit;
  LeaveDisplayLock();
  PrefixValue(t, 2, follow);
}

// Bytes 0x00 to 0x10 become 0x10 followed by the byte plus 0x10: 0x02 is written as 0x10 0x12. The
// escape byte itself is in the range and becomes 0x10 0x20, which keeps the form unambiguous.
void RunEscapedText(uint32_t slot) {
  ValueRange v = WorkingValue;
  uint32_t extra = 0;
  for (const Byte* p = v.start; p < v.end; ++p) extra += *p <= 0x10;
  OutputWriter w = ResultWriter(v);
  // The first loop counted one extra byte per escape, so this single reservation covers the token
  // and the whole text. The raw stores below do no checks of their own.
  w.need(v.length() + extra + 2);
  *w.p++ = kDisplayToken;
  *w.p++ = static_cast<Byte>(RowOf(slot).code);
  for (const Byte* p = v.start; p < v.end; ++p) {
    if (*p <= 0x10) {
      *w.p++ = 0x10;
      *w.p++ = static_cast<Byte>(*p + 0x10);
    } else {
      *w.p++ = *p;
    }
  }
  FinishResult(v, w);
}

void RunMarker(uint32_t) {
  const Byte t = kMarkerToken;
  PrefixValue(&t, 1, WorkingValue);
}

// Codes 165 to 172 qualify by themselves. A V-letter token qualifies when the definition of its
// style letter begins with D, which needs the display's hooks; without them the answer is false.
bool IsDToken(ValueRange v) {
  if (v.length() < 2 || v.start[0] != kDisplayToken) return false;
  Byte code = v.start[1];
  if (code >= 165 && code <= 172) return true;
  if (code != kCodeVLetter || v.length() < 3 || !DisplayStateHooks) return false;
  // The lock is held until the first character of the definition has been read, not just while the
  // pointer is fetched.
  EnterDisplayLock();
  const char* style = DisplayStateHooks->styleDefinition(v.start[2]);
  bool d = style && style[0] == 'D';
  LeaveDisplayLock();
  return d;
}

void RunDMarker(uint32_t) {
  ValueRange v = WorkingValue;
  // A value that does not start with such a token is passed through unchanged, with no error.
  if (!IsDToken(v)) return;
  // Rewritten in place only on the data stack above the top; a literal or a
  // member's bytes are copied first.
  if (!(v.start >= DataStackTop && OnDataStack(v.start))) v = MoveValue(DataStackTop);
  // Only the leading byte changes. The code byte and a style letter stay behind it, and the names
  // pass of WA reads them from there.
  v.start[0] = kDMarkerToken;
  WorkingValue = v;
}

void RunImageReference(uint32_t) {
  ValueRange v = WorkingValue;
  const Byte* s = v.start;
  const Byte* e = v.end;
  // For a list only the first element is checked as an image number, but the whole list is kept
  // after the reference byte. A plain number is packed into one byte instead.
  bool list = IsListStart(v);
  if (list) {
    ElementSpan first;
    if (!NextElementSpan(v.start, v.end, &first)) return SetResultFalse();
    s = first.start;
    e = first.end;
  }
  // The length test keeps the parse to three digits. Empty text, other characters and numbers from
  // 240 up all give the false result.
  if (!AllDigits(s, e) || e - s > 3) return SetResultFalse();
  uint32_t n = ParseDecimal(s, e);
  if (n >= 240) return SetResultFalse();
  if (list) {
    const Byte t = kImageReference;
    return PrefixValue(&t, 1, v);
  }
  // Adding 16 keeps the byte clear of the list and token bytes below 0x10, and the limit of 240
  // keeps it in range: 0 is stored as 0x10 and 239 as 0xFF.
  const Byte t[2] = {kImageReference, static_cast<Byte>(n + 16)};
  SetResultBytes(v, t, 2);
}

// r, g and b each followed by its number, in any order.
bool ParseColorTerms(ValueRange v, uint32_t rgb[3]) {
  // Bytes other than r, g and b are skipped, and so is a letter with no digit after it. A repeated
  // letter takes its last number, and numbers keep their low eight bits, so r300 gives 44.
  bool seen[3] = {false, false, false};
  for (const Byte* p = v.start; p < v.end;) {
    Byte c = *p++;
    int k = c == 'r' ? 0 : c == 'g' ? 1 : c == 'b' ? 2 : -1;
    if (k < 0) continue;
    if (p >= v.end || *p < '0' || *p > '9') continue;
    rgb[k] = ParseDecimalAdvance(&p, v.end) & 0xFF;
    seen[k] = true;
  }
  return seen[0] && seen[1] && seen[2];
}

// The colour is an argument in the source, not the working value, so the code position must stand
// on an opening parenthesis; otherwise error 111 is raised.
void RunMixedColor(uint32_t) {
  if (CodePosition >= CodeEnd || *CodePosition != '(') RaiseError(111);
  ++CodePosition;
  Byte* top0 = DataStackTop;
  // Evaluating the argument replaces WorkingValue and uses the data stack, so the value to be
  // prefixed is protected first. The earlier top is kept to undo that at the end.
  ValueRange old = ProtectValue(WorkingValue);
  OperandTable['(']('(');
  uint32_t rgb[3];
  if (!ParseColorTerms(WorkingValue, rgb)) RaiseError(111);
  uint32_t word = PackMixedColor(rgb[0], rgb[1], rgb[2]);
  Byte* out = WorkingValue.start > old.end ? WorkingValue.start : old.end;
  uint32_t n = old.length();
  ReserveDataStackBytes(out, n + 6);
  out[0] = kDisplayToken;
  out[1] = kCodeMixedColor;
  // The word is stored low byte first, the order in which CE and WA put it together again.
  for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<Byte>(word >> (8 * i));
  std::memcpy(out + 6, old.start, n);
  // The result was built above the protected value; it is moved down to the saved top, and
  // restoring DataStackTop then releases the protected copy.
  std::memmove(top0, out, n + 6);
  DataStackTop = top0;
  WorkingValue = {top0, top0 + n + 6};
}

void RunEditKeys(uint32_t slot) {
  ValueRange v = WorkingValue;
  // A value of just the nil byte asks a question and adds no token: the answer is nil when an edit
  // key is pending, and false when none is or the display has no hooks.
  if (v.length() == 1 && *v.start == kNilByte) {
    bool pending = false;
    if (DisplayStateHooks) {
      EnterDisplayLock();
      pending = DisplayStateHooks->editKeyPending();
      LeaveDisplayLock();
    }
    return pending ? SetResultNil() : SetResultFalse();
  }
  Token(static_cast<Byte>(RowOf(slot).code));
}

// ---- PI: pixel maps ----
struct PixelRun {
  bool coloured;
  int colour;  // letter value - 'A' (negative for bytes below 'A')
  uint64_t count;
};

void WriteRun(OutputWriter& w, const PixelRun& r, uint32_t colours) {
  uint64_t n = r.count;
  // A count with no colour letter stands for that many repeat marks with separators between them:
  // 3 gives mark, separator, mark, separator, mark. The initial run has count 0 and so writes
  // nothing.
  if (!r.coloured) {
    for (uint64_t i = 0; i < n; ++i) {
      w.need(2);
      if (i) *w.p++ = kListSeparator;
      *w.p++ = kQuoteMarker;
    }
    return;
  }
  int k = r.colour;
  // A letter outside the palette raises error 89, after its name has been written to the output.
  // Index 27 is named aB: a for the first block of 26, then B.
  if (k < 0 || k >= static_cast<int>(colours) || colours >= 240) {
    w.need(2);
    if (k >= 26) *w.p++ = static_cast<Byte>('a' + k / 26 - 1);
    *w.p++ = static_cast<Byte>('A' + (k >= 0 ? k % 26 : k));
    RaiseError(89);
  }
  // From 120 to 239 colours a byte has no room left for a length, so each pixel takes one byte,
  // the index plus 16.
  if (colours >= 120) {
    for (uint64_t i = 0; i < n; ++i) w.byte(static_cast<Byte>(k + 16));
    return;
  }
  // With fewer colours a byte carries index and run length together. With 4 colours the group is
  // 16, so 20 pixels of B (index 1) have base 32 and become 47 for the first 16 and 35 for the
  // other 4. The 16 / group term keeps the lowest code at 16.
  uint32_t group = colours < 15 ? 16 : colours < 30 ? 8 : colours < 60 ? 4 : 2;
  uint32_t base = (static_cast<uint32_t>(k) + 16 / group) * group;
  for (; n >= group; n -= group) w.byte(static_cast<Byte>(base + group - 1));
  if (n) w.byte(static_cast<Byte>(base + n - 1));
}

bool IsDigitByte(Byte b) { return b >= '0' && b <= '9'; }

void RunPI(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) return;
  // The palette size is shared with the display and is set by CI or CE, so it must be right before
  // the map is packed. One read serves the whole value.
  EnterDisplayLock();
  uint32_t colours = PixelMapColorCount;
  LeaveDisplayLock();
  OutputWriter w = ResultWriter(v);
  PixelRun run = {false, 0, 0};
  for (const Byte* p = v.start; p < v.end;) {
    Byte b = *p;
    if (IsDigitByte(b)) {
      uint64_t add = 0;
      while (p < v.end && IsDigitByte(*p)) {
        // Once the number reaches 0xFFFFFFFF further digits are skipped without being added, so
        // the 64-bit sum cannot overflow.
        if (add < 0xFFFFFFFFull) add = add * 10 + (*p - '0');
        ++p;
      }
      // A letter already counts as one pixel and the digits add to it: A3 is four pixels, and A0
      // is the same as A.
      run.count += add;
      continue;
    }
    ++p;
    if (b == ' ') continue;
    if (b == ';' || b <= 0x03) {
      // A row end or a list byte ends the pending run before it is copied.
      WriteRun(w, run, colours);
      run = {false, 0, 0};
      w.byte(b);
      continue;
    }
    int letter = b;
    // Two-letter names are read only with more than 26 colours: aB becomes index 27. Otherwise a
    // lowercase letter is taken by its own value, which WriteRun checks against the palette.
    if (colours > 26 && b >= 'a' && b <= 'z' && p < v.end && *p >= 'A' && *p <= 'Z') {
      letter = *p++ + (b - 'a' + 1) * 26;
    }
    int k = letter - 'A';
    // Neighbouring terms of one colour join into one run, so AA and A1 pack to the same bytes.
    if (run.coloured && run.colour == k) {
      ++run.count;
      continue;
    }
    WriteRun(w, run, colours);
    run = {true, k, 1};
  }
  // The last row has no row end after it, so its run is still pending here.
  WriteRun(w, run, colours);
  FinishResult(v, w);
}


// ---- CI, CE, PE: colour lists and packed picture rows as text ----

void RunCI(uint32_t) {
  ValueRange v = WorkingValue;
  OutputWriter w = ResultWriter(v);
  // ParseMixedColors writes straight to the output and needs room for four bytes per input byte,
  // so all of it is reserved beforehand.
  w.need(4 * v.length());
  uint32_t terms = ParseMixedColors(v.start, v.end, w.p, &w.p);
  EnterDisplayLock();
  // The number of terms becomes the palette size that PI and PE use from now on.
  PixelMapColorCount = terms;
  LeaveDisplayLock();
  FinishResult(v, w);
}

void RunCE(uint32_t) {
  ValueRange v = WorkingValue;
  OutputWriter w = ResultWriter(v);
  uint32_t cells = 0;
  for (const Byte* p = v.start; p < v.end;) {
    Byte b = *p;
    // The first byte of a packed colour has bit 4 set, so it is at least 0x10 and cannot be
    // confused with a list byte.
    if (b < 0x10) {
      w.byte(b == kListOpen ? '{' : b == kListClose ? '}' : b == kListSeparator ? '|' : '~');
      ++p;
      continue;
    }
    // A cell cut short by the value's end is no cell.
    if (v.end - p < 4) break;
    uint32_t word = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    p += 4;
    ++cells;
    if (word == kTransparentCell) {
      w.byte('t');
      continue;
    }
    // Taking the base away removes the fixed bits between the fields, and the shifts by 5, 14 and
    // 23 then bring out red, green and blue.
    uint32_t x = word - kMixedColorBase;
    w.byte('r');
    w.decimal(x >> 5 & 0xFF);
    w.byte('g');
    w.decimal(x >> 14 & 0xFF);
    w.byte('b');
    w.decimal(x >> 23 & 0xFF);
  }
  EnterDisplayLock();
  PixelMapColorCount = cells;
  LeaveDisplayLock();
  FinishResult(v, w);
}

void WriteColorName(OutputWriter& w, int k) {
  w.need(2);
  if (k >= 26) *w.p++ = static_cast<Byte>('a' + k / 26 - 1);
  *w.p++ = static_cast<Byte>('A' + k % 26);
}

// The packed rows of the working value as text, written by w; false (nothing
// written) for a value that is not a list of rows.
bool RunPEInto(OutputWriter& w) {
  ValueRange v = WorkingValue;
  uint32_t n = v.length();
  // This test comes before any output, so a false answer leaves the writer as it was.
  if (n < 3 || v.start[0] != kListOpen || v.end[-1] != kListClose) return false;
  EnterDisplayLock();
  uint32_t colours = PixelMapColorCount;
  LeaveDisplayLock();
  // This undoes the packing in WriteRun, so the thresholds must match there. With 4 colours, byte
  // 47 gives index 47 / 16 - 1 = 1 with length 16, and byte 35 gives the same index with length 4.
  uint32_t shift = colours < 15 ? 4 : colours < 30 ? 3 : colours < 60 ? 2 : colours < 120 ? 1 : 0;
  int offset = colours < 15 ? 1 : colours < 30 ? 2 : colours < 60 ? 4 : colours < 120 ? 8 : 16;
  w.byte('{');
  const Byte* p = v.start + 1;
  const Byte* end = v.end - 1;
  uint32_t repeats = 0;
  bool firstRow = true;
  // The comparison includes end so that an empty last row, after a final separator, still gets its
  // place in the text.
  while (p <= end) {
    const Byte* rowEnd = p;
    while (rowEnd < end && *rowEnd != kListSeparator) ++rowEnd;
    // A row that is only the repeat escape joins a series written as its count.
    if (rowEnd - p == 1 && *p == kQuoteMarker) {
      ++repeats;
    } else {
      // A pending series of repeat rows is written as one count in a row of its own, before the
      // row that ended it.
      if (repeats) {
        if (!firstRow) w.byte('|');
        w.decimal(repeats);
        repeats = 0;
        firstRow = false;
      }
      if (!firstRow) w.byte('|');
      firstRow = false;
      int colour = -1;
      uint64_t length = 0;
      for (const Byte* q = p; q < rowEnd; ++q) {
        Byte b = *q;
        if (b == kQuoteMarker) {
          w.byte(b);
          continue;
        }
        int c = shift ? (b >> shift) - offset : b - 16;
        uint32_t len = shift ? (b & ((1u << shift) - 1)) + 1 : 1;
        // A byte below the palette's first code names no colour.
        if (c < 0) continue;
        if (c == colour) {
          length += len;
          continue;
        }
        if (colour >= 0) {
          WriteColorName(w, colour);
          // PI counts the letter itself as one pixel, so the number is the length less one: a run
          // of 20 is written B19 and a single pixel B0.
          w.decimal64(length - 1);
        }
        colour = c;
        length = len;
      }
      if (colour >= 0) {
        WriteColorName(w, colour);
        w.decimal64(length - 1);
      }
    }
    if (rowEnd >= end) break;
    p = rowEnd + 1;
  }
  if (repeats) {
    if (!firstRow) w.byte('|');
    w.decimal(repeats);
  }
  w.byte('}');
  return true;
}

void RunPE(uint32_t) {
  ValueRange v = WorkingValue;
  OutputWriter w = ResultWriter(v);
  if (!RunPEInto(w)) return SetResultFalse();
  FinishResult(v, w);
}

// ---- WA: display text as readable source ----
// First the tokens are taken out of the text and their names written, each
// marked by 0x04 (0x0E when it continues the name before it, as Do after a
// divider's code), after the element they format; then that form becomes
// text with the names as '@' forms and the rest in double quotes.
constexpr Byte kNameMark = 0x04;
constexpr Byte kNameContinues = 0x0E;
constexpr Byte kCodeCO = 24, kCodePO = 25;

// The mark is followed by exactly two bytes in every case, also for a code without a name, because
// WriteReadableText takes two bytes after a mark.
void WriteCodeName(OutputWriter& w, Byte mark, uint32_t code, Byte letter) {
  w.need(3);
  *w.p++ = mark;
  const char* name = code < kDisplayCodeCount ? kDisplayCodeNames[code] : "";
  if (!name[0]) {
    *w.p++ = '?';
    *w.p++ = static_cast<Byte>(code + 0x20);
  } else if (code == kCodeVLetter || code == kCodeJLetter) {
    *w.p++ = static_cast<Byte>(name[0]);
    *w.p++ = letter;
  } else {
    *w.p++ = static_cast<Byte>(name[0]);
    *w.p++ = static_cast<Byte>(name[1]);
  }
}

void WriteThreeDigits(OutputWriter& w, uint32_t n) {
  w.need(3);
  *w.p++ = static_cast<Byte>('0' + n / 100 % 10);
  *w.p++ = static_cast<Byte>('0' + n / 10 % 10);
  *w.p++ = static_cast<Byte>('0' + n % 10);
}

void WriteMixedColorName(OutputWriter& w, const Byte* word) {
  uint32_t x = (uint32_t(word[0]) | uint32_t(word[1]) << 8 | uint32_t(word[2]) << 16 | uint32_t(word[3]) << 24) -
               kMixedColorBase;
  w.need(6);
  *w.p++ = kNameMark;
  *w.p++ = 'M';
  *w.p++ = 'b';
  *w.p++ = '(';
  *w.p++ = '"';
  *w.p++ = 'r';
  WriteThreeDigits(w, x >> 5 & 0xFF);
  w.byte('g');
  WriteThreeDigits(w, x >> 14 & 0xFF);
  w.byte('b');
  WriteThreeDigits(w, x >> 23 & 0xFF);
  w.byte('"');
  w.byte(')');
}

void WriteMark(OutputWriter& w, Byte mark, char a, char b) {
  w.need(3);
  *w.p++ = mark;
  *w.p++ = static_cast<Byte>(a);
  *w.p++ = static_cast<Byte>(b);
}

// The length of a token's argument after its code byte.
uint32_t TokenArgument(uint32_t code) {
  // Both passes of the names form step over arguments by this length. If it were wrong, argument
  // bytes would be read as tokens or text.
  return code == kCodeVLetter || code == kCodeJLetter ? 1 : code == kCodeMixedColor ? 4 : 0;
}

// Past an image reference's argument (p after the 0x09).
const Byte* SkipImageReference(const Byte* p, const Byte* e) {
  if (p >= e) return p;
  if (*p != kListOpen) return p + 1;
  while (p < e && *p != kListClose) ++p;
  return p < e ? p + 1 : p;
}

// Reverses [s, e) unit by unit; a unit starts at a kNameMark.
void ReverseUnits(Byte* s, Byte* e) {
  if (e - s < 2) return;
  // Reversing everything puts the units in the right order but each one backwards, with its mark
  // last; reversing each stretch up to a mark restores it. A continuation byte does not end a
  // unit, so Do stays behind its code.
  std::reverse(s, e);
  for (Byte* u = s; u < e;) {
    Byte* m = u;
    while (m < e && *m != kNameMark) ++m;
    if (m == e) break;
    std::reverse(u, m + 1);
    u = m + 1;
  }
}

// The names of the tokens at the outer level of [s, e), nested lists
// stepped over, in the order the built-ins were applied (the rightmost token
// was applied first).
void WriteElementNames(OutputWriter& w, const Byte* s, const Byte* e) {
  // Remembering where this element's names begin limits the reversal to them and leaves the text
  // before them alone.
  Byte* first = w.p;
  uint32_t nest = 0;
  for (const Byte* p = s; p < e;) {
    Byte b = *p++;
    if (b == kListOpen) {
      ++nest;
    } else if (b == kListClose) {
      if (nest) --nest;
    } else if (b == kDisplayToken || b == kDMarkerToken) {
      if (p >= e) break;
      uint32_t code = *p++;
      uint32_t arg = b == kDMarkerToken ? (code == kCodeVLetter) : TokenArgument(code);
      if (static_cast<uint32_t>(e - p) < arg) break;
      // Tokens inside a nested list belong to its own elements, whose names were written when
      // those elements ended.
      if (!nest) {
        if (code == kCodeMixedColor && b == kDisplayToken)
          WriteMixedColorName(w, p);
        else
          WriteCodeName(w, kNameMark, code, arg ? *p : 0);
        if (b == kDMarkerToken) WriteMark(w, kNameContinues, 'D', 'o');
      }
      p += arg;
    } else if (b == kMarkerToken) {
      if (!nest) WriteMark(w, kNameMark, 'A', 'o');
    } else if (b == kImageReference) {
      p = SkipImageReference(p, e);
    }
  }
  ReverseUnits(first, w.p);
}

// Scans backwards from the element's end, so a closing byte goes one level in and an opening byte
// one level out. The start is just after the nearest opening or separator at the outer level, or
// begin when there is none.
const Byte* ElementStart(const Byte* begin, const Byte* e) {
  uint32_t nest = 0;
  for (const Byte* p = e; p > begin;) {
    Byte b = *--p;
    if (b == kListClose) {
      ++nest;
    } else if (b == kListOpen) {
      if (nest == 0) return p + 1;
      --nest;
    } else if (b == kListSeparator && nest == 0) {
      return p + 1;
    }
  }
  return begin;
}

// The colour list after a CO token as colour text, list bytes kept.
const Byte* WriteColorListText(OutputWriter& w, const Byte* p, const Byte* e) {
  uint32_t nest = 0;
  while (p < e) {
    Byte b = *p;
    if (b < 0x10) {
      w.byte(b);
      ++p;
      if (b == kListOpen) ++nest;
      if (b == kListClose && --nest == 0) break;
      continue;
    }
    if (e - p < 4) {
      p = e;
      break;
    }
    uint32_t word = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    p += 4;
    if (word == kTransparentCell) {
      w.byte('t');
      continue;
    }
    uint32_t x = word - kMixedColorBase;
    w.byte('r');
    w.decimal(x >> 5 & 0xFF);
    w.byte('g');
    w.decimal(x >> 14 & 0xFF);
    w.byte('b');
    w.decimal(x >> 23 & 0xFF);
  }
  return p;
}

// p must stand on the opening byte. The answer is just past its matching close, or e when the list
// is not closed.
const Byte* MatchingClose(const Byte* p, const Byte* e) {
  uint32_t nest = 0;
  for (; p < e; ++p) {
    if (*p == kListOpen) ++nest;
    if (*p == kListClose && --nest == 0) return p + 1;
  }
  return e;
}

// Tokens are dropped from the text as they are met. When a separator or close ends an element, the
// element's source bytes are scanned again to write its names behind it.
void WriteNamesForm(OutputWriter& w, const Byte* begin, const Byte* end) {
  uint32_t depth = 0;
  for (const Byte* p = begin; p < end;) {
    Byte b = *p++;
    switch (b) {
      case kDisplayToken: {
        if (p >= end) break;
        uint32_t code = *p++;
        p += std::min<uint32_t>(TokenArgument(code), static_cast<uint32_t>(end - p));
        if ((code == kCodeCO || code == kCodePO) && p < end && *p == kListOpen) {
          const Byte* close = MatchingClose(p, end);
          if (code == kCodeCO) {
            WriteColorListText(w, p, close);
            WriteMark(w, kNameMark, 'C', 'I');
          } else {
            // The packed rows as PE writes them, with the list bytes kept.
            ValueRange saved = WorkingValue;
            // RunPEInto reads its input from WorkingValue, so the packed list is put there for the
            // call and the real value is restored afterwards.
            WorkingValue = {const_cast<Byte*>(p), const_cast<Byte*>(close)};
            OutputWriter rows(w.p);
            Byte* at = w.p;
            RunPEInto(rows);
            for (Byte* q = at; q < rows.p; ++q)
              *q = *q == '{' ? kListOpen : *q == '}' ? kListClose : *q == '|' ? kListSeparator : *q;
            w.p = rows.p;
            // The second writer may have committed more of the data stack, so the first takes over
            // both its position and the new limit.
            w.limit = DataStack.committedEnd;
            WorkingValue = saved;
            WriteMark(w, kNameMark, 'P', 'I');
          }
          p = close;
        }
        break;
      }
      case kDMarkerToken:
        if (p < end && *p++ == kCodeVLetter && p < end) ++p;
        break;
      case kMarkerToken:
      case kQuoteMarker:
        break;
      case kImageReference: {
        if (p >= end) break;
        if (*p == kListOpen) {
          const Byte* q = SkipImageReference(p, end);
          w.bytes(p, static_cast<uint32_t>(q - p));
          p = q;
        } else {
          // The condition is completed before either branch, so p has already moved on and p[-1]
          // is the byte just tested: 0x15 gives 5.
          w.decimal(static_cast<uint32_t>(*p++ < 16 ? 0 : p[-1] - 16));
        }
        WriteMark(w, kNameMark, 'G', 'i');
        break;
      }
      case kListOpen:
        ++depth;
        w.byte(b);
        break;
      case kListSeparator:
      case kListClose:
        // A close without an open list is copied with no names, and depth is not lowered below
        // zero.
        if (b == kListClose && depth == 0) {
          w.byte(b);
          break;
        }
        WriteElementNames(w, ElementStart(begin, p - 1), p - 1);
        w.byte(b);
        if (b == kListClose) --depth;
        break;
      default:
        w.byte(b);
    }
  }
  // The value itself closes its last outer element.
  WriteElementNames(w, ElementStart(begin, end), end);
}

void WriteReadableText(OutputWriter& w, const Byte* p, const Byte* e) {
  bool quoted = false;
  // Quotes are opened by the first ordinary byte and closed before any name, list sign or nil, so
  // neighbouring characters share one pair.
  auto unquote = [&] {
    if (quoted) w.byte('"');
    quoted = false;
  };
  while (p < e) {
    Byte b = *p++;
    if (b == kNameMark || b == kNameContinues) {
      unquote();
      w.byte('@');
      uint32_t n = std::min<uint32_t>(2, static_cast<uint32_t>(e - p));
      w.bytes(p, n);
      p += n;
    } else if (b == '(' && p < e && *p == '"') {
      unquote();
      const Byte* q = p;
      while (q < e && *q != ')') ++q;
      if (q < e) ++q;
      w.byte('(');
      w.bytes(p, static_cast<uint32_t>(q - p));
      p = q;
    } else if (b == kListOpen || b == kListSeparator || b == kListClose) {
      unquote();
      w.byte(b == kListOpen ? '{' : b == kListClose ? '}' : ',');
    } else if (b == kNilByte) {
      unquote();
      w.text("@NL");
    } else if (b == 0x10 || b == '"') {
      // These bytes are left out of the text without closing an open quote.
      continue;
    } else {
      if (!quoted) w.byte('"');
      quoted = true;
      w.byte(b);
    }
  }
  unquote();
}

// Two passes run one behind the other on the data stack: the names form first, then the readable
// text after it. The finished text is moved down over what is no longer needed.
void RunWA(uint32_t) {
  ValueRange v = WorkingValue;
  OutputWriter mid = ResultWriter(v);
  WriteNamesForm(mid, v.start, v.end);
  OutputWriter text(mid.p);
  WriteReadableText(text, mid.start, mid.p);
  uint32_t n = text.length();
  // The input's own space is reused only when it lies above the top and the first pass began right
  // at its end; otherwise the text goes where that pass began.
  Byte* dest = (mid.start == v.end && v.start >= DataStackTop && !v.empty()) ? v.start : mid.start;
  std::memmove(dest, text.start, n);
  WorkingValue = {dest, dest + n};
}

// ---- DB, HB, TB ----
void RunDB(uint32_t) { Token(kCodeDB); }

void RunHB(uint32_t) {
  EnterDisplayLock();
  // Both offsets are copied under one lock so that they belong together; the list is written after
  // the lock is released.
  uint32_t a = RegionMouseOffsets[0], b = RegionMouseOffsets[1];
  LeaveDisplayLock();
  OutputWriter w(DataStackTop);
  w.byte(kListOpen);
  w.decimal(a);
  w.byte(kListSeparator);
  w.decimal(b);
  w.byte(kListClose);
  WorkingValue = {w.start, w.p};
}

void RunTB(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) {
    EnterDisplayLock();
    // An empty value asks for no position but stores -2 in the first entry and leaves the second
    // alone.
    RegionBPendingScroll[0] = -2;
    LeaveDisplayLock();
  } else if (IsListStart(v)) {
    ElementSpan e[2];
    int count = 0;
    Byte* cursor = v.start;
    // At most two elements are used, and one that is empty or does not begin with a digit leaves
    // its entry unchanged: {|5} sets just the second.
    while (count < 2 && NextElementSpan(cursor, v.end, &e[count])) {
      cursor = e[count].end;
      ++count;
      if (*cursor == kListClose) break;
    }
    EnterDisplayLock();
    for (int i = 0; i < count; ++i)
      if (e[i].start < e[i].end && IsDigitByte(*e[i].start))
        RegionBPendingScroll[i] = static_cast<int32_t>(ParseDecimal(e[i].start, e[i].end));
    LeaveDisplayLock();
  }
  SetResultFalse();
}

BuiltinRoutine RoutineOf(TokenForm form) {
  switch (form) {
    case kFormPlain: return RunPlain;
    case kFormLetter: return RunLetter;
    case kFormTextField: return RunTextField;
    case kFormMemoField: return RunMemoField;
    case kFormEditLimit: return RunEditLimit;
    case kFormEscapedText: return RunEscapedText;
    case kFormMarker: return RunMarker;
    case kFormDMarker: return RunDMarker;
    case kFormImageReference: return RunImageReference;
    case kFormMixedColor: return RunMixedColor;
    case kFormEditKeys: return RunEditKeys;
    case kFormConverter: return nullptr;  // by name below
  }
  return nullptr;
}

}  // namespace

void HslToRgb(uint32_t hue, uint32_t saturation, uint32_t lightness, uint32_t rgb[3]) {
  int32_t l = static_cast<int32_t>(lightness);
  // c is the distance to the nearer end of the lightness scale, so black and white have no colour
  // part whatever the hue and saturation.
  int32_t c = l < 120 ? l : 240 - l;
  int32_t k = static_cast<int32_t>(saturation) * c;
  int32_t sector = static_cast<int32_t>(hue) / 40, f = static_cast<int32_t>(hue) % 40;
  // Hues of 240 and up have no sector of their own: they take the last one.
  if (sector > 5) sector = 5, f = 39;
  static const int kWeights[6][3][2] = {
      // {constant, sign of f} per channel
      {{40, 0}, {0, 1}, {0, 0}},   {{40, -1}, {40, 0}, {0, 0}}, {{0, 0}, {40, 0}, {0, 1}},
      {{0, 0}, {40, -1}, {40, 0}}, {{0, 1}, {0, 0}, {40, 0}},   {{40, 0}, {0, 0}, {40, -1}},
  };
  for (int i = 0; i < 3; ++i) {
    int32_t weight = kWeights[sector][i][0] + kWeights[sector][i][1] * f;
    // Works in whole numbers, with 38400 as half the divisor for rounding. For hue 0, saturation
    // 240, lightness 120, k is 28800: red has weight 40, its sum is 19584000 + 38400 and it gives
    // 255, while green and blue have weight 0 and give 0.
    int64_t sum = 17 * (int64_t(weight) * k + 4800 * int64_t(l) - 20 * int64_t(k)) + 38400;
    uint32_t x = sum < 0 ? 0 : static_cast<uint32_t>(sum / 76800);
    rgb[i] = x > 255 ? 255 : x;
  }
}

uint32_t PackMixedColor(uint32_t red, uint32_t green, uint32_t blue) {
  // The fields and the fixed bits do not overlap, so adding cannot carry: 1, 2, 3 gives
  // 0x81C0A030. Each of the four bytes holds one fixed bit of 0x10 or higher, so none can look
  // like a list or token byte.
  return ((red & 0xFF) << 5) + ((green & 0xFF) << 14) + ((blue & 0xFF) << 23) + 0x80402010u;
}

void InstallDisplayOffsetBuiltins() {
  // These three ignore their slot argument and need no row in g_rowOfSlot, unlike the routines
  // registered from the table.
  RegisterBuiltin('D', 'B', RunDB);
  RegisterBuiltin('H', 'B', RunHB);
  RegisterBuiltin('T', 'B', RunTB);
}

void InstallDisplayTokenBuiltins() {
  for (const TokenBuiltin& row : kTokenBuiltins) {
    BuiltinRoutine r = RoutineOf(row.form);
    if (row.form == kFormConverter) {
      const char n[3] = {row.first, row.second, 0};
      r = !std::strcmp(n, "PI") ? RunPI
          : !std::strcmp(n, "WA") ? RunWA
          : !std::strcmp(n, "CI") ? RunCI
          : !std::strcmp(n, "CE") ? RunCE
          : !std::strcmp(n, "PE") ? RunPE
                                  : nullptr;
    }
    // A converter whose name is not matched above has no routine and is not registered.
    if (!r) continue;
    // The pointer refers into kTokenBuiltins itself, so the table must outlive the registrations.
    g_rowOfSlot[BuiltinSlotOf(row.first, row.second)] = &row;
    RegisterBuiltin(row.first, row.second, r);
  }
}

}  // namespace vorka
