/*
 * Carries out the evaluator's two-operand operators on byte ranges, from arithmetic and comparison
 * to take, drop, position, selection, pattern, removal and formatting. An operator body gets LEFT
 * and RIGHT as ranges and leaves its answer in WorkingValue, either as a part of an operand or as
 * new bytes written behind the operands on the data stack. DataStackTop is read but not moved
 * here, so new bytes are protected only by where they are placed. Lists are walked marker by
 * marker, a single nil byte stands for a list without elements, and the empty range doubles as
 * false. InstallValueOperators has to run before the operator tables are used.
 */
#include "operators.h"

#include <cstring>

#include "char_tables.h"
#include "collation.h"
#include "decimal.h"
#include "search.h"
#include "eval/datastack.h"
#include "eval/listvalue.h"
#include "eval/operators.h"
#include "eval/raise.h"

namespace vorka {

const Byte* ListElementEnd(const Byte* p, const Byte* end) {
  // The list encoding's one scan; an element cut off by the bound ends there.
  const Byte* e = ScanElementEndQuiet(const_cast<Byte*>(p), end);
  return e ? e : end;
}

namespace {

// ------------------------------------------------------------------ helpers

inline void SetResult(Byte* start, Byte* end) { WorkingValue = {start, end}; }
inline void SetResult(ValueRange v) { WorkingValue = v; }
// The empty value is a zero-length range at DataStackTop, so start and end remain usable pointers.
inline void SetEmpty() { SetResult(DataStackTop, DataStackTop); }
// Only the first byte decides that a value is a list; a missing closing byte is tolerated by the
// walks, which stop at the end of the range.
inline bool IsList(ValueRange v) { return !v.empty() && v.start[0] == kListOpen; }
inline bool IsNil(ValueRange v) { return !v.empty() && v.start[0] == kNilByte; }
// Text that does not start with a digit counts as 0, and larger numbers wrap, so 4294967296 counts
// as 0 too.
inline uint32_t Count(ValueRange v) { return ParseDecimal(v.start, v.end); }

// The first free byte behind both operands, so that a rebuilt result never
// overwrites an operand it still reads.
Byte* OutPlace(ValueRange a, ValueRange b) {
  // An operand pushes the result place up only when it lies on the data stack at or above the top.
  // With the top at 100, LEFT at 100..105 and RIGHT at 105..108, the answer is 108; with both
  // operands elsewhere it is 100.
  Byte* out = DataStackTop;
  if (a.start >= DataStackTop && OnDataStack(a.start) && a.end > out) out = a.end;
  if (b.start >= DataStackTop && OnDataStack(b.start) && b.end > out) out = b.end;
  return out;
}

void SetNumber(uint32_t n, ValueRange a, ValueRange b) {
  Byte* out = OutPlace(a, b);
  // A 32-bit number has at most 10 decimal digits, so 12 bytes are enough.
  ReserveDataStackBytes(out, 12);
  SetResult(out, EmitDecimal(n, out));
}

inline const Byte* ElementEnd(const Byte* p, const Byte* end) { return ListElementEnd(p, end); }

// Markers of a list's elements: marker[k] is the 0x01 / 0x03 in front of
// element k; answers the count. Walks at most `limit` markers (0 = all).
uint32_t ElementCount(ValueRange v) {
  // The walk ends on the closing byte because that is neither an open nor a separator marker. An
  // element cut off by the end of the range is still counted.
  if (!IsList(v)) return 0;
  uint32_t n = 0;
  const Byte* p = v.start;
  while (p < v.end && (*p == kListOpen || *p == kListSeparator)) {
    ++n;
    p = ElementEnd(p + 1, v.end);
  }
  return n;
}

// Marker of element k (k < count), or null.
const Byte* ElementMarker(ValueRange v, uint32_t k) {
  // The search starts at the front on each call, so fetching many elements this way costs a walk
  // apiece; OpSelect builds a table for that reason.
  const Byte* p = v.start;
  for (uint32_t i = 0; p < v.end && (*p == kListOpen || *p == kListSeparator); ++i) {
    if (i == k) return p;
    p = ElementEnd(p + 1, v.end);
  }
  return nullptr;
}

ValueRange ElementAt(ValueRange v, uint32_t k) {
  // Indexes start at 0. An index past the last element gives the empty value, which looks the same
  // as an element that is present but empty.
  const Byte* m = ElementMarker(v, k);
  if (!m) return {DataStackTop, DataStackTop};
  Byte* s = const_cast<Byte*>(m + 1);
  return {s, const_cast<Byte*>(ElementEnd(s, v.end))};
}

// Writes 0x01 + [from, to) + 0x02 (either optional) behind the operands.
void BuildList(ValueRange l, ValueRange r, const Byte* from, const Byte* to, bool open,
               bool close) {
  // The copied bytes bring their inner markers along; `open` and `close` supply only the outer one
  // that the cut removed. The two extra bytes reserved cover both.
  Byte* out = OutPlace(l, r);
  uint32_t n = uint32_t(to - from);
  ReserveDataStackBytes(out, n + 2);
  Byte* w = out;
  if (open) *w++ = kListOpen;
  std::memmove(w, from, n);
  w += n;
  if (close) *w++ = kListClose;
  SetResult(out, w);
}

// ------------------------------------------------------------ arithmetic

using Arith = uint32_t (*)(uint8_t*, uint32_t, uint32_t);

void RunArithmetic(ValueRange l, ValueRange r, Arith fn) {
  // LEFT is at DataStackTop with RIGHT behind it; the routines use the room
  // above as work space: check that room once, before any byte is written.
  uint32_t L = l.length(), R = r.length();
  // Only l.start and the two lengths reach the routine, so RIGHT must directly follow LEFT or
  // wrong bytes are computed. Lengths 3 and 2 ask for 8 * 5 + 64 = 104 bytes, counted from the
  // start of LEFT, not from behind RIGHT. The result replaces LEFT in place, and RIGHT may be
  // lost.
  ReserveDataStackBytes(l.start, 8 * (L + R) + 64);
  uint32_t n = fn(l.start, L, R);
  SetResult(l.start, l.start + n);
}

// Fits the four-argument routine to the Arith signature. With no borrow flag asked for, a RIGHT
// greater than LEFT shows only as an empty result.
uint32_t Sub(uint8_t* p, uint32_t l, uint32_t r) { return SubtractDecimalDigits(p, l, r, nullptr); }
uint32_t Quot(uint8_t* p, uint32_t l, uint32_t r) { return DivideDecimalDigits(p, l, r, false); }
uint32_t Rem(uint8_t* p, uint32_t l, uint32_t r) { return DivideDecimalDigits(p, l, r, true); }

void OpAdd(ValueRange l, ValueRange r) { RunArithmetic(l, r, AddDecimalDigits); }
void OpSubtract(ValueRange l, ValueRange r) { RunArithmetic(l, r, Sub); }
void OpMultiply(ValueRange l, ValueRange r) { RunArithmetic(l, r, MultiplyDecimalDigits); }
void OpDivide(ValueRange l, ValueRange r) { RunArithmetic(l, r, Quot); }
void OpRemainder(ValueRange l, ValueRange r) { RunArithmetic(l, r, Rem); }

// ------------------------------------------------------------ comparisons

int Collate(ValueRange l, ValueRange r) { return CollateCompare(l.start, l.end, r.start, r.end); }
// Only the answer 1 counts as equal; any other answer makes '=' false and its '~' form true.
bool Same(ValueRange l, ValueRange r) { return ValuesEqual(l.start, l.end, r.start, r.end) == 1; }

// A comparison that holds answers LEFT itself, and one that fails answers empty. An empty LEFT
// therefore gives an empty result either way.
void OpLess(ValueRange l, ValueRange r) { Collate(l, r) == kCollateLess ? SetResult(l) : SetEmpty(); }
void OpGreater(ValueRange l, ValueRange r) {
  Collate(l, r) == kCollateGreater ? SetResult(l) : SetEmpty();
}
void OpEqual(ValueRange l, ValueRange r) { Same(l, r) ? SetResult(l) : SetEmpty(); }
// On a tie this and OpGreatest both answer RIGHT, which matters when two values collate alike but
// differ in their bytes.
void OpLesser(ValueRange l, ValueRange r) { SetResult(Collate(l, r) == kCollateLess ? l : r); }
void OpGreatest(ValueRange l, ValueRange r) { SetResult(Collate(l, r) == kCollateGreater ? l : r); }
// The exact complement of OpLess: values that collate as equal answer LEFT here.
void OpNotLess(ValueRange l, ValueRange r) { Collate(l, r) == kCollateLess ? SetEmpty() : SetResult(l); }
void OpNotGreater(ValueRange l, ValueRange r) {
  Collate(l, r) == kCollateGreater ? SetEmpty() : SetResult(l);
}
void OpNotEqual(ValueRange l, ValueRange r) { Same(l, r) ? SetEmpty() : SetResult(l); }

// ------------------------------------------------------------ take and drop

enum TakeKind { kTakeFirst, kTakeLast, kDropFirst, kDropLast };

// Shared by the two take and the two drop operators. A nil LEFT stays nil whatever the count, and
// an empty LEFT stays empty unless something is taken from it with a list or nil as RIGHT, which
// gives nil.
void TakeDrop(ValueRange l, ValueRange r, TakeKind kind) {
  bool take = kind == kTakeFirst || kind == kTakeLast;
  if (IsNil(l)) return SetResult(l);
  if (l.empty()) {
    if (take && !r.empty() && (r.start[0] == kListOpen || r.start[0] == kNilByte)) {
      Byte* out = OutPlace(l, r);
      ReserveDataStackBytes(out, 1);
      *out = kNilByte;
      return SetResult(out, out + 1);
    }
    return SetEmpty();
  }
  uint32_t n = Count(r);
  if (!IsList(l)) {
    // For text the count is in bytes and is clamped to the length, so no range reaches outside
    // LEFT. With "hello" and 2 the four kinds give "he", "lo", "llo" and "hel", all as parts of
    // LEFT without copying.
    uint32_t len = l.length(), k = n < len ? n : len;
    switch (kind) {
      case kTakeFirst: return SetResult(l.start, l.start + k);
      case kTakeLast: return SetResult(l.end - k, l.end);
      case kDropFirst: return n >= len ? SetEmpty() : SetResult(l.start + n, l.end);
      case kDropLast: return n >= len ? SetEmpty() : SetResult(l.start, l.end - n);
    }
  }
  uint32_t count = ElementCount(l);
  auto nil = [&]() {
    Byte* out = OutPlace(l, r);
    ReserveDataStackBytes(out, 1);
    *out = kNilByte;
    SetResult(out, out + 1);
  };
  // Settling 0 and counts that cover the whole list here leaves 0 < n < count. The cut below then
  // lies strictly inside the list, and ElementMarker cannot answer null for it.
  if (n == 0) return take ? nil() : SetResult(l);
  if (n >= count) return take ? SetResult(l) : nil();
  // The marker in front of the first element not kept (first N) or kept (last N).
  uint32_t cut = (kind == kTakeFirst || kind == kDropLast) ? (kind == kTakeFirst ? n : count - n)
                                                           : (kind == kTakeLast ? count - n : n);
  // With 5 elements and n = 2 the cut is 2 for take first and drop first, and 3 for take last and
  // drop last.
  const Byte* marker = ElementMarker(l, cut);
  // The front part has its opening byte but lacks a closing one. The rear part starts behind a
  // separator, so it needs a new opening byte, while its closing byte comes along with l.end.
  if (kind == kTakeFirst || kind == kDropLast)
    BuildList(l, r, l.start, marker, false, true);  // 0x01 .. up to the marker, then 0x02
  else
    BuildList(l, r, marker + 1, l.end, true, false);
}

void OpTakeFirst(ValueRange l, ValueRange r) { TakeDrop(l, r, kTakeFirst); }
void OpTakeLast(ValueRange l, ValueRange r) { TakeDrop(l, r, kTakeLast); }

// ------------------------------------------------------------ position

void Position(ValueRange l, ValueRange r, bool last) {
  // The forward form answers how many elements stand in front of the first match, the last form
  // how many stand behind the last match. Without a match in a list both answer the element count,
  // which no real match can give.
  if (l.empty() || IsNil(l)) return SetNumber(0, l, r);
  uint32_t len = l.length(), rl = r.length();
  if (!IsList(l)) {
    // Empty text is found right at the end where the search begins: 0 going forward, the full
    // length for the last form, so 5 for a LEFT of 5 bytes.
    if (rl == 0) return SetNumber(last ? len : 0, l, r);
    return SetNumber(last ? FindLastBytesFromEnd(l.start, len, r.start, rl)
                          : FindFirstBytes(l.start, len, r.start, rl),
                     l, r);
  }
  uint32_t count = 0;
  int64_t lastMatch = -1;
  const Byte* p = l.start;
  while (p < l.end && (*p == kListOpen || *p == kListSeparator)) {
    // MatchElement is given the marker, not the first byte of the element, and only the answer 1
    // is a match.
    if (MatchElement(p, l.end, r.start, r.end) == 1) {
      if (!last) return SetNumber(count, l, r);
      lastMatch = count;
    }
    ++count;
    p = ElementEnd(p + 1, l.end);
  }
  // With 4 elements and matches at 1 and 2, the last match leaves 4 - 1 - 2 = 1 element behind it.
  if (last && lastMatch >= 0) return SetNumber(count - 1 - uint32_t(lastMatch), l, r);
  SetNumber(count, l, r);
}

void OpPosition(ValueRange l, ValueRange r) { Position(l, r, false); }

// ------------------------------------------------------------ selection

ValueRange Pick(ValueRange l, uint32_t n) {
  // An index into text picks a single byte; nil, or an index at or past the length, picks nothing.
  if (IsList(l)) return ElementAt(l, n);
  if (IsNil(l) || n >= l.length()) return {DataStackTop, DataStackTop};
  return {l.start + n, l.start + n + 1};
}

// A single index answers the bare element, a list of indexes answers a list with one element per
// index. An index that is empty or out of range gives an empty element, so the positions of RIGHT
// and of the result correspond.
void OpSelect(ValueRange l, ValueRange r) {
  if (r.empty()) return SetEmpty();
  if (IsNil(r)) return SetResult(r);
  if (!IsList(r)) return SetResult(Pick(l, Count(r)));
  Byte* out = OutPlace(l, r);
  // A list LEFT is walked once into a table of its element markers, in
  // front of the result, and only as far as the largest index asks; each
  // index is then a table look-up, whatever the order of the indexes.
  uint32_t* table = nullptr;
  uint32_t elements = 0;
  Byte* w = out;
  if (IsList(l)) {
    uint32_t largest = 0;
    for (const Byte* p = r.start; p < r.end && (*p == kListOpen || *p == kListSeparator);) {
      const Byte* e = ElementEnd(p + 1, r.end);
      // An empty index selects nothing, so it has no say in how far LEFT must be walked.
      if (e != p + 1) {
        uint32_t v = ParseDecimal(p + 1, e);
        if (v > largest) largest = v;
      }
      p = e;
    }
    // The table holds 32-bit entries, so its start is rounded up to a multiple of 4; an address
    // ending in 5 moves to one ending in 8.
    uintptr_t at = (reinterpret_cast<uintptr_t>(out) + 3) & ~uintptr_t(3);
    table = reinterpret_cast<uint32_t*>(at);
    const Byte* p = l.start;
    while (p < l.end && (*p == kListOpen || *p == kListSeparator)) {
      // Eight bytes cover this entry and the end entry written after the loop. IsList makes sure
      // the loop runs at least once, so that later write is covered as well.
      ReserveDataStackBytes(reinterpret_cast<Byte*>(table + elements), 8);
      table[elements++] = uint32_t(p - l.start);
      p = ElementEnd(p + 1, l.end);
      // With a largest index of 2 the walk stops after three elements, and table[3] then holds
      // where element 2 ends.
      if (elements > largest) break;
    }
    table[elements] = uint32_t(p - l.start);  // the end of the last element walked
    w = reinterpret_cast<Byte*>(table + elements + 1);
  }
  Byte* first = w;
  const Byte* p = r.start;
  while (p < r.end && (*p == kListOpen || *p == kListSeparator)) {
    const Byte* s = p + 1;
    const Byte* e = ElementEnd(s, r.end);
    ReserveDataStackBytes(w, 1);
    *w++ = (p == r.start) ? kListOpen : kListSeparator;
    if (s != e) {
      uint32_t n = ParseDecimal(s, e);
      ValueRange v{DataStackTop, DataStackTop};
      if (!table) {
        v = Pick(l, n);
      } else if (n < elements) {
        // An element runs from the byte behind its own marker to the next marker, which is why the
        // table needs one entry more than there are elements.
        v = {l.start + table[n] + 1, l.start + table[n + 1]};
      }
      ReserveDataStackBytes(w, v.length() + 2);
      std::memcpy(w, v.start, v.length());
      w += v.length();
    }
    p = e;
  }
  ReserveDataStackBytes(w, 1);
  *w++ = kListClose;
  // The result was built behind the table and now slides down over it. The two areas can overlap,
  // so this has to be memmove.
  if (first != out) {
    std::memmove(out, first, size_t(w - first));
    w = out + (w - first);
  }
  SetResult(out, w);
}

// ------------------------------------------------------------ pattern

// The letters of the pattern operator: its 'A' class, and the bytes of a
// pattern that must name a class.
bool IsPatternLetter(Byte b) {
  // The vowel mark is compared as a whole flag byte, while the case flags are tested as bits.
  Byte f = CharTables.classFlags[b];
  return (f & (kCharLower | kCharUpper)) != 0 || f == kCharVowelMark;
}

bool InClass(Byte cls, Byte b) {
  Byte f = CharTables.classFlags[b];
  switch (cls) {
    case 'A': return IsPatternLetter(b);
    case 'N': return b >= '0' && b <= '9';
    // This compares by size, so it depends on the numeric order of the class constants: every flag
    // value from kCharPunctuation upwards counts as punctuation.
    case 'P': return f >= kCharPunctuation;
    case 'U': return (f & kCharUpper) != 0;
    case 'L': return (f & kCharLower) != 0;
  }
  // PatternMatches checks the class letter first, so its calls do not get here. No value is
  // returned after this call, so RaiseError must not come back.
  RaiseError(2);
}

bool IsClassLetter(Byte c) {
  return c == 'A' || c == 'N' || c == 'P' || c == 'U' || c == 'L';
}

// Walks text and pattern together, and the pattern has to use up the whole text. A faulty pattern
// raises an error only when the walk reaches the fault; an earlier mismatch simply answers false.
bool PatternMatches(ValueRange l, ValueRange pat) {
  const Byte* s = l.start;
  const Byte* p = pat.start;
  while (p < pat.end) {
    Byte c = *p;
    // Digits in a pattern are a repeat count, not literal text, and must be followed by a class
    // letter. The count is kept modulo 256, so 258N asks for 2 digits and 256N for none.
    if (c >= '0' && c <= '9') {
      uint32_t n = 0;
      while (p < pat.end && *p >= '0' && *p <= '9') n = (n * 10 + uint32_t(*p++ - '0')) & 0xFF;
      if (p >= pat.end || !IsClassLetter(*p)) RaiseError(2);
      Byte cls = *p++;
      for (uint32_t k = 0; k < n; ++k) {
        if (s >= l.end || !InClass(cls, *s)) return false;
        ++s;
      }
      continue;
    }
    // A class letter without a count takes as many bytes as fit, possibly none, and gives none
    // back. "ab" fails against "A1A", because the first A has already taken both letters when 1A
    // asks for one.
    if (IsPatternLetter(c)) {
      if (!IsClassLetter(c)) RaiseError(2);
      while (s < l.end && InClass(c, *s)) ++s;  // greedy, no backtracking
      ++p;
      continue;
    }
    if (s >= l.end || *s != c) return false;
    ++s;
    ++p;
  }
  return s == l.end;
}

void OpPattern(ValueRange l, ValueRange r) { PatternMatches(l, r) ? SetResult(l) : SetEmpty(); }

// ------------------------------------------------------------ removal

void Remove(ValueRange l, ValueRange r) {
  // Text and list LEFT follow different rules for a list RIGHT: for text the positions may repeat
  // and come in any order, for a list they must strictly ascend.
  if (l.empty() || IsNil(l) || r.empty() || IsNil(r)) return SetResult(l);
  Byte* out = OutPlace(l, r);
  if (!IsList(l)) {
    uint32_t len = l.length();
    if (!IsList(r)) {
      uint32_t n = Count(r);
      // Removing the first or last byte only narrows the range; a byte in the middle needs a copy.
      // "abcd" with 1 copies "a" and then "cd". A position past the end removes nothing.
      if (n >= len) return SetResult(l);
      if (n == 0) return SetResult(l.start + 1, l.end);
      if (n == len - 1) return SetResult(l.start, l.end - 1);
      ReserveDataStackBytes(out, len - 1);
      std::memcpy(out, l.start, n);
      std::memcpy(out + n, l.start + n + 1, len - n - 1);
      return SetResult(out, out + len - 1);
    }
    // Positions as a set, in any order and repeated: one walk over them
    // marks a bit per byte behind the result, one walk over the bytes copies
    // the unmarked ones.
    uint32_t mapBytes = len / 8 + 1;
    // The bit map sits behind room for the full text, so writing the result cannot reach it. For
    // 20 bytes it takes 20 / 8 + 1 = 3 bytes, and position 10 is bit 2 of byte 1.
    ReserveDataStackBytes(out, len + mapBytes);
    Byte* map = out + len;
    std::memset(map, 0, mapBytes);
    for (const Byte* p = r.start; p < r.end && (*p == kListOpen || *p == kListSeparator);) {
      const Byte* e = ElementEnd(p + 1, r.end);
      // An empty entry parses as 0 and so marks the first byte, unlike in OpSelect, where an empty
      // index selects nothing.
      uint32_t k = ParseDecimal(p + 1, e);
      if (k < len) map[k >> 3] = Byte(map[k >> 3] | (1u << (k & 7)));
      p = e;
    }
    Byte* w = out;
    for (uint32_t k = 0; k < len; ++k)
      if (!((map[k >> 3] >> (k & 7)) & 1)) *w++ = l.start[k];
    return SetResult(out, w);
  }
  uint32_t count = ElementCount(l);
  // Dropping elements cannot lengthen the list; the extra byte is for the closing marker when LEFT
  // came without one.
  ReserveDataStackBytes(out, l.length() + 1);
  Byte* w = out;
  uint32_t kept = 0;
  const Byte* idx = IsList(r) ? r.start : nullptr;
  // Signed and 64 bits wide, so that -1 lies below a first index of 0 and the full 32-bit range
  // still compares correctly.
  int64_t previous = -1;
  uint32_t nextDrop = IsList(r) ? 0 : Count(r);
  bool haveDrop = true;
  auto advance = [&]() {
    // Next index of the list RIGHT; they must ascend.
    if (!idx || idx >= r.end || !(*idx == kListOpen || *idx == kListSeparator)) {
      haveDrop = false;
      return;
    }
    const Byte* e = ElementEnd(idx + 1, r.end);
    uint32_t v = ParseDecimal(idx + 1, e);
    // Equal indexes fail as well as descending ones. The single pass over LEFT relies on this,
    // since it cannot go back to an element already copied.
    if (int64_t(v) <= previous) RaiseError(2);
    previous = v;
    nextDrop = v;
    idx = e;
  };
  if (idx) advance();
  bool any = false;
  const Byte* p = l.start;
  // LEFT and the ascending indexes advance side by side. The first element kept receives the
  // opening marker whatever its old position, and later ones get separators.
  for (uint32_t k = 0; k < count; ++k) {
    const Byte* s = p + 1;
    const Byte* e = ElementEnd(s, l.end);
    if (haveDrop && k == nextDrop) {
      any = true;
      if (idx) advance(); else haveDrop = false;
    } else {
      *w++ = kept++ ? kListSeparator : kListOpen;
      std::memmove(w, s, size_t(e - s));
      w += e - s;
    }
    p = e;
  }
  while (idx && haveDrop) advance();  // the rest of the indexes must still ascend
  // If no index hit an element, the untouched LEFT is answered and the copy is abandoned; if every
  // element went, the result is nil and not an empty list.
  if (!any) return SetResult(l);
  if (kept == 0) {
    *out = kNilByte;
    return SetResult(out, out + 1);
  }
  *w++ = kListClose;
  SetResult(out, w);
}


// ------------------------------------------------------------ formatting

inline bool IsDigitByte(Byte b) { return b >= '0' && b <= '9'; }

// Each directive writes its result at `free` (behind both operands and every
// earlier result), so it never overwrites the bytes it reads.
struct FormatState {
  // The value as formatted so far: LEFT at first, then what the latest directive produced.
  ValueRange cur;
  Byte* free;
};

// Checks the room but does not claim it. `free` moves only in FormatDone, so a directive has to
// finish there before the next one asks for space.
Byte* FormatOut(FormatState* st, uint32_t need) {
  ReserveDataStackBytes(st->free, need);
  return st->free;
}

void FormatDone(FormatState* st, Byte* out, Byte* end) {
  st->cur = {out, end};
  if (end > st->free) st->free = end;
}

// Pads but does not cut: a value already n bytes long or longer is left alone. The caller must
// keep leftPad within n minus the length. "ab" with 5C has leftPad 1, giving one space in front
// and two behind.
void FormatPad(FormatState* st, uint32_t n, uint32_t leftPad, Byte fill) {
  uint32_t len = st->cur.length();
  if (len >= n) return;
  uint32_t p = n - len;
  Byte* out = FormatOut(st, n);
  std::memset(out, fill, leftPad);
  std::memmove(out + leftPad, st->cur.start, len);
  std::memset(out + leftPad + len, fill, p - leftPad);
  FormatDone(st, out, out + n);
}

// nN: the point moved n places left, thousands grouped left of it.
void FormatNumber(FormatState* st, uint32_t n) {
  const Byte* s = st->cur.start;
  const Byte* e = st->cur.end;
  bool minus = s < e && *s == '-';
  if (minus) ++s;
  const Byte* point = static_cast<const Byte*>(std::memchr(s, '.', size_t(e - s)));
  const Byte* intEnd = point ? point : e;
  const Byte* fracStart = point ? point + 1 : e;
  uint32_t intLen = uint32_t(intEnd - s), fracLen = uint32_t(e - fracStart);
  // The integer part keeps intLen - n bytes; the rest moves behind the point.
  uint32_t keep = n == 0 ? intLen : (intLen > n ? intLen - n : 0);
  uint32_t zeros = (n > intLen) ? n - intLen : 0;
  bool hasPoint = point != nullptr || n > 0;
  // Summed in 64 bits and capped, because a wrapped sum would reserve far too little for a large
  // n.
  uint64_t need = 2 + uint64_t(keep) * 4 / 3 + 2 + zeros + intLen + fracLen;
  Byte* out = FormatOut(st, need > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(need));
  Byte* w = out;
  if (minus) *w++ = '-';
  if (keep == 0) {
    if (hasPoint) *w++ = '0';
  } else {
    for (uint32_t k = 0; k < keep; ++k) {
      // A comma goes in wherever the number of digits still to come is a multiple of 3, except in
      // front of the first digit.
      if (k > 0 && (keep - k) % 3 == 0) *w++ = ',';
      *w++ = s[k];
    }
  }
  if (hasPoint) {
    *w++ = '.';
    std::memset(w, '0', zeros);
    w += zeros;
    std::memmove(w, s + keep, intLen - keep);
    w += intLen - keep;
    std::memmove(w, fracStart, fracLen);
    w += fracLen;
  }
  FormatDone(st, out, w);
}

// nD (and nI): exactly n fraction digits, rounded half up by the first cut
// digit; the carry runs back through the digits and may add a leading '1'.
void FormatFraction(FormatState* st, uint32_t n, bool integer) {
  const Byte* s = st->cur.start;
  const Byte* e = st->cur.end;
  const Byte* point = static_cast<const Byte*>(std::memchr(s, '.', size_t(e - s)));
  const Byte* intEnd = point ? point : e;
  const Byte* fracStart = point ? point + 1 : e;
  uint32_t intLen = uint32_t(intEnd - s), fracLen = uint32_t(e - fracStart);
  uint32_t kept = fracLen < n ? fracLen : n;
  uint64_t need = uint64_t(intLen) + 3 + n;
  Byte* out = FormatOut(st, need > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(need));
  Byte* first = out + 1;  // one byte of room for a carry into a new digit
  Byte* w = first;
  std::memmove(w, s, intLen);
  w += intLen;
  if (n > 0) {
    *w++ = '.';
    std::memmove(w, fracStart, kept);
    w += kept;
    std::memset(w, '0', n - kept);
    w += n - kept;
  }
  Byte* start = first;
  // "9.96" with 1D is first cut to "9.9"; the 6 turns both nines into 0, no digit is left to take
  // the carry, and the spare byte in front makes it "10.0". Non-digits such as the point are
  // stepped over.
  if (fracLen > n && fracStart[n] >= '5' && fracStart[n] <= '9') {
    bool minus = intLen > 0 && *first == '-';
    Byte* stop = first + (minus ? 1 : 0);
    Byte* q = w;
    bool done = false;
    while (q > stop) {
      --q;
      if (!IsDigitByte(*q)) continue;
      if (*q == '9') {
        *q = '0';
        continue;
      }
      ++*q;
      done = true;
      break;
    }
    if (!done) {
      // A new leading digit, after the sign when there is one.
      start = out;
      // The new sign goes into the spare byte and the 1 replaces the old sign, so "-9.96" with 1D
      // becomes "-10.0".
      if (minus) {
        out[0] = '-';
        out[1] = '1';
      } else {
        out[0] = '1';
      }
    }
  }
  if (start < w && *start == '-') {
    // A value that rounds to zero in every digit has no sign: "-0.4" with
    // 0D is "0", not "-0".
    bool zero = true, digit = false;
    for (const Byte* q = start + 1; q < w && zero; ++q) {
      if (!IsDigitByte(*q)) continue;
      digit = true;
      zero = *q == '0';
    }
    // `digit` makes sure at least one digit was seen, so a lone "-" is left as it is.
    if (zero && digit) ++start;
  }
  // Squeezes out everything but the digits and a leading sign, in place, which works because the
  // write position cannot overtake the read position. "12.345" with 2I is rounded to "12.35" and
  // ends as "1235".
  if (integer) {
    Byte* r = start;
    Byte* q = start;
    if (q < w && *q == '-') *r++ = *q++;
    for (; q < w; ++q)
      if (IsDigitByte(*q)) *r++ = *q;
    w = r;
  }
  FormatDone(st, start, w);
}

void FormatNumeric(FormatState* st, uint32_t value) {
  Byte* out = FormatOut(st, 12);
  FormatDone(st, out, EmitDecimal(value, out));
}

void FormatRepeat(FormatState* st, uint32_t n) {
  uint32_t len = st->cur.length();
  // Computed in 64 bits, since length times count can exceed 32. A count of 0 gives the empty
  // value.
  uint64_t total = uint64_t(len) * n;
  Byte* out = FormatOut(st, total > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(total));
  for (uint32_t k = 0; k < n && len; ++k) std::memmove(out + uint64_t(k) * len, st->cur.start, len);
  FormatDone(st, out, out + total);
}

// Directives run from left to right, each on the result of the one before: "1234.5" with "2D10R"
// becomes "1234.50" and then gets 3 spaces in front. A directive without digits has n = 0, and an
// unknown letter is skipped along with its number.
void OpFormat(ValueRange l, ValueRange r) {
  if (r.empty()) return SetResult(l);
  FormatState st{l, OutPlace(l, r)};
  const Byte* p = r.start;
  while (p < r.end) {
    bool digits = IsDigitByte(*p);
    uint32_t n = ParseDecimalAdvance(&p, r.end);
    // A number at the very end with no letter repeats the value, so "ab" with "3" gives "ababab".
    if (p >= r.end) {
      if (digits) FormatRepeat(&st, n);
      break;
    }
    Byte letter = *p++;
    uint32_t v;
    switch (letter) {
      case 'L': FormatPad(&st, n, 0, ' '); break;
      // The test keeps the unsigned subtraction from wrapping when the value is already longer
      // than n; FormatPad then leaves it unchanged.
      case 'R': FormatPad(&st, n, n > st.cur.length() ? n - st.cur.length() : 0, ' '); break;
      case 'C': FormatPad(&st, n, n > st.cur.length() ? (n - st.cur.length()) / 2 : 0, ' '); break;
      case 'Z': FormatPad(&st, n, n > st.cur.length() ? n - st.cur.length() : 0, '0'); break;
      case 'N': FormatNumber(&st, n); break;
      case 'D': FormatFraction(&st, n, false); break;
      case 'I': FormatFraction(&st, n, true); break;
      case 'A': FormatNumeric(&st, Count(st.cur) & n); break;
      case 'O': FormatNumeric(&st, Count(st.cur) | n); break;
      // Shifting a 32-bit value by 32 or more is undefined in C++, so such counts answer 0
      // explicitly.
      case 'P': FormatNumeric(&st, n >= 32 ? 0 : Count(st.cur) << n); break;
      case 'H': FormatNumeric(&st, n >= 32 ? 0 : Count(st.cur) >> n); break;
      case 'B':
        v = Count(st.cur);
        // Bits are numbered from 1 at the low end. The value 5 survives 1B and 3B but becomes
        // empty with 2B, and the range test comes first so that the shift stays between 0 and 31.
        if (n == 0 || n > 32 || ((v >> (n - 1)) & 1) == 0) st.cur = {st.free, st.free};
        break;
      default: break;
    }
  }
  SetResult(st.cur);
}

// ------------------------------------------------------------ '~' forms

using Body = void (*)(ValueRange, ValueRange);

// Takes LEFT from WorkingValue before RIGHT is evaluated, then runs the body on both. `arithmetic`
// must be true for bodies that go through RunArithmetic, because they need the operands side by
// side on the data stack.
template <Body body, bool arithmetic>
uint32_t TildeForm(uint32_t) {
  ValueRange left = WorkingValue, right;
  if (arithmetic)
    EvaluateArithmeticOperand(&left, &right);
  else
    EvaluateRightOperand(&left, &right);
  body(left, right);
  return 0;
}

// A faulty pattern still raises its error here; it does not count as a mismatch.
void NotPattern(ValueRange l, ValueRange r) { PatternMatches(l, r) ? SetEmpty() : SetResult(l); }
void DropFirst(ValueRange l, ValueRange r) { TakeDrop(l, r, kDropFirst); }
void DropLast(ValueRange l, ValueRange r) { TakeDrop(l, r, kDropLast); }
void LastPosition(ValueRange l, ValueRange r) { Position(l, r, true); }
void SAdd(ValueRange l, ValueRange r) { RunArithmetic(l, r, SignedAdd); }
void SSub(ValueRange l, ValueRange r) { RunArithmetic(l, r, SignedSubtract); }
void SMul(ValueRange l, ValueRange r) { RunArithmetic(l, r, SignedMultiply); }
void SDiv(ValueRange l, ValueRange r) { RunArithmetic(l, r, SignedDivide); }
void SRem(ValueRange l, ValueRange r) { RunArithmetic(l, r, SignedRemainder); }

}  // namespace

// Indexed by the operator byte, which must be below 128; null marks a byte without a '~' form.
OperatorRoutine TildeOperatorTable[128];

void InstallValueOperators() {
  for (auto& slot : TildeOperatorTable) slot = nullptr;
  TildeOperatorTable['<'] = OpNotLess;
  TildeOperatorTable['>'] = OpNotGreater;
  TildeOperatorTable['='] = OpNotEqual;
  TildeOperatorTable['?'] = NotPattern;
  TildeOperatorTable['$'] = DropFirst;
  TildeOperatorTable['%'] = DropLast;
  TildeOperatorTable['#'] = LastPosition;
  TildeOperatorTable['|'] = Remove;
  TildeOperatorTable['+'] = SAdd;
  TildeOperatorTable['-'] = SSub;
  TildeOperatorTable['*'] = SMul;
  TildeOperatorTable['/'] = SDiv;
  TildeOperatorTable['\\'] = SRem;

  // The plain arithmetic operators use the unsigned digit routines, and the signed ones are
  // reached through '~'. Unlike TildeOperatorTable, this table is not cleared first, so slots not
  // named here keep their contents.
  OperatorTable['+'] = OpAdd;
  OperatorTable['-'] = OpSubtract;
  OperatorTable['*'] = OpMultiply;
  OperatorTable['/'] = OpDivide;
  OperatorTable['\\'] = OpRemainder;
  OperatorTable['<'] = OpLess;
  OperatorTable['>'] = OpGreater;
  OperatorTable['='] = OpEqual;
  OperatorTable['&'] = OpLesser;
  OperatorTable['!'] = OpGreatest;
  OperatorTable['$'] = OpTakeFirst;
  OperatorTable['%'] = OpTakeLast;
  OperatorTable['#'] = OpPosition;
  OperatorTable['|'] = OpSelect;
  OperatorTable['?'] = OpPattern;
  OperatorTable[':'] = OpFormat;

  // Each '~' operator is registered twice, in the table above and here with its operand
  // evaluation, so a new or changed one has to be entered in both places.
  SetTildeOperandRoutine('<', TildeForm<OpNotLess, false>);
  SetTildeOperandRoutine('>', TildeForm<OpNotGreater, false>);
  SetTildeOperandRoutine('=', TildeForm<OpNotEqual, false>);
  SetTildeOperandRoutine('?', TildeForm<NotPattern, false>);
  SetTildeOperandRoutine('$', TildeForm<DropFirst, false>);
  SetTildeOperandRoutine('%', TildeForm<DropLast, false>);
  SetTildeOperandRoutine('#', TildeForm<LastPosition, false>);
  SetTildeOperandRoutine('|', TildeForm<Remove, false>);
  SetTildeOperandRoutine('+', TildeForm<SAdd, true>);
  SetTildeOperandRoutine('-', TildeForm<SSub, true>);
  SetTildeOperandRoutine('*', TildeForm<SMul, true>);
  SetTildeOperandRoutine('/', TildeForm<SDiv, true>);
  SetTildeOperandRoutine('\\', TildeForm<SRem, true>);
}

}  // namespace vorka
