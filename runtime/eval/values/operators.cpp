#include "operators.h"

#include <cstring>

#include "char_tables.h"
#include "collation.h"
#include "decimal.h"
#include "eval/datastack.h"
#include "eval/operators.h"
#include "eval/raise.h"

namespace vorka {
namespace {

// ------------------------------------------------------------------ helpers

inline void SetResult(Byte* start, Byte* end) { WorkingValue = {start, end}; }
inline void SetResult(ValueRange v) { WorkingValue = v; }
inline void SetEmpty() { SetResult(DataStackTop, DataStackTop); }
inline bool IsList(ValueRange v) { return !v.empty() && v.start[0] == kListOpen; }
inline bool IsNil(ValueRange v) { return !v.empty() && v.start[0] == kNilByte; }
inline uint32_t Count(ValueRange v) { return ParseDecimal(v.start, v.end); }

// The first free byte behind both operands, so that a rebuilt result never
// overwrites an operand it still reads.
Byte* OutPlace(ValueRange a, ValueRange b) {
  Byte* out = DataStackTop;
  if (a.start >= DataStackTop && OnDataStack(a.start) && a.end > out) out = a.end;
  if (b.start >= DataStackTop && OnDataStack(b.start) && b.end > out) out = b.end;
  return out;
}

void SetNumber(uint32_t n, ValueRange a, ValueRange b) {
  Byte* out = OutPlace(a, b);
  ReserveDataStackBytes(out, 12);
  SetResult(out, EmitDecimal(n, out));
}

// The end of the element that starts at p (its 0x03 or 0x02, nested lists
// stepped over), bounded by end.
const Byte* ElementEnd(const Byte* p, const Byte* end) {
  int depth = 0;
  for (; p < end; ++p) {
    Byte c = *p;
    if (c == kListOpen) {
      ++depth;
    } else if (c == kListClose) {
      if (depth == 0) return p;
      --depth;
    } else if (c == kListSeparator && depth == 0) {
      return p;
    }
  }
  return end;
}

// Markers of a list's elements: marker[k] is the 0x01 / 0x03 in front of
// element k; answers the count. Walks at most `limit` markers (0 = all).
uint32_t ElementCount(ValueRange v) {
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
  const Byte* p = v.start;
  for (uint32_t i = 0; p < v.end && (*p == kListOpen || *p == kListSeparator); ++i) {
    if (i == k) return p;
    p = ElementEnd(p + 1, v.end);
  }
  return nullptr;
}

ValueRange ElementAt(ValueRange v, uint32_t k) {
  const Byte* m = ElementMarker(v, k);
  if (!m) return {DataStackTop, DataStackTop};
  Byte* s = const_cast<Byte*>(m + 1);
  return {s, const_cast<Byte*>(ElementEnd(s, v.end))};
}

// Writes 0x01 + [from, to) + 0x02 (either optional) behind the operands.
void BuildList(ValueRange l, ValueRange r, const Byte* from, const Byte* to, bool open,
               bool close) {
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
  ReserveDataStackBytes(l.start, 8 * (L + R) + 64);
  uint32_t n = fn(l.start, L, R);
  SetResult(l.start, l.start + n);
}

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
bool Same(ValueRange l, ValueRange r) { return ValuesEqual(l.start, l.end, r.start, r.end) == 1; }

void OpLess(ValueRange l, ValueRange r) { Collate(l, r) == kCollateLess ? SetResult(l) : SetEmpty(); }
void OpGreater(ValueRange l, ValueRange r) {
  Collate(l, r) == kCollateGreater ? SetResult(l) : SetEmpty();
}
void OpEqual(ValueRange l, ValueRange r) { Same(l, r) ? SetResult(l) : SetEmpty(); }
void OpLesser(ValueRange l, ValueRange r) { SetResult(Collate(l, r) == kCollateLess ? l : r); }
void OpGreatest(ValueRange l, ValueRange r) { SetResult(Collate(l, r) == kCollateGreater ? l : r); }
void OpNotLess(ValueRange l, ValueRange r) { Collate(l, r) == kCollateLess ? SetEmpty() : SetResult(l); }
void OpNotGreater(ValueRange l, ValueRange r) {
  Collate(l, r) == kCollateGreater ? SetEmpty() : SetResult(l);
}
void OpNotEqual(ValueRange l, ValueRange r) { Same(l, r) ? SetEmpty() : SetResult(l); }

// ------------------------------------------------------------ take and drop

enum TakeKind { kTakeFirst, kTakeLast, kDropFirst, kDropLast };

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
  if (n == 0) return take ? nil() : SetResult(l);
  if (n >= count) return take ? SetResult(l) : nil();
  // The marker in front of the first element not kept (first N) or kept (last N).
  uint32_t cut = (kind == kTakeFirst || kind == kDropLast) ? (kind == kTakeFirst ? n : count - n)
                                                           : (kind == kTakeLast ? count - n : n);
  const Byte* marker = ElementMarker(l, cut);
  if (kind == kTakeFirst || kind == kDropLast)
    BuildList(l, r, l.start, marker, false, true);  // 0x01 .. up to the marker, then 0x02
  else
    BuildList(l, r, marker + 1, l.end, true, false);
}

void OpTakeFirst(ValueRange l, ValueRange r) { TakeDrop(l, r, kTakeFirst); }
void OpTakeLast(ValueRange l, ValueRange r) { TakeDrop(l, r, kTakeLast); }

// ------------------------------------------------------------ position

void Position(ValueRange l, ValueRange r, bool last) {
  if (l.empty() || IsNil(l)) return SetNumber(0, l, r);
  uint32_t len = l.length(), rl = r.length();
  if (!IsList(l)) {
    if (rl == 0) return SetNumber(last ? len : 0, l, r);
    if (rl <= len) {
      if (!last) {
        for (uint32_t k = 0; k + rl <= len; ++k)
          if (std::memcmp(l.start + k, r.start, rl) == 0) return SetNumber(k, l, r);
      } else {
        for (uint32_t k = len - rl + 1; k-- > 0;)
          if (std::memcmp(l.start + k, r.start, rl) == 0) return SetNumber(len - k - rl, l, r);
      }
    }
    return SetNumber(len, l, r);
  }
  uint32_t count = 0;
  int64_t lastMatch = -1;
  const Byte* p = l.start;
  while (p < l.end && (*p == kListOpen || *p == kListSeparator)) {
    if (MatchElement(p, l.end, r.start, r.end) == 1) {
      if (!last) return SetNumber(count, l, r);
      lastMatch = count;
    }
    ++count;
    p = ElementEnd(p + 1, l.end);
  }
  if (last && lastMatch >= 0) return SetNumber(count - 1 - uint32_t(lastMatch), l, r);
  SetNumber(count, l, r);
}

void OpPosition(ValueRange l, ValueRange r) { Position(l, r, false); }

// ------------------------------------------------------------ selection

ValueRange Pick(ValueRange l, uint32_t n) {
  if (IsList(l)) return ElementAt(l, n);
  if (IsNil(l) || n >= l.length()) return {DataStackTop, DataStackTop};
  return {l.start + n, l.start + n + 1};
}

void OpSelect(ValueRange l, ValueRange r) {
  if (r.empty()) return SetEmpty();
  if (IsNil(r)) return SetResult(r);
  if (!IsList(r)) return SetResult(Pick(l, Count(r)));
  Byte* out = OutPlace(l, r);
  Byte* w = out;
  const Byte* p = r.start;
  while (p < r.end && (*p == kListOpen || *p == kListSeparator)) {
    const Byte* s = p + 1;
    const Byte* e = ElementEnd(s, r.end);
    *w = (p == r.start) ? kListOpen : kListSeparator;
    ++w;
    if (s != e) {
      ValueRange v = Pick(l, ParseDecimal(s, e));
      ReserveDataStackBytes(w, v.length() + 2);
      std::memmove(w, v.start, v.length());
      w += v.length();
    }
    p = e;
  }
  ReserveDataStackBytes(w, 1);
  *w++ = kListClose;
  SetResult(out, w);
}

// ------------------------------------------------------------ pattern

bool InClass(Byte cls, Byte b) {
  Byte f = CharTables.classFlags[b];
  switch (cls) {
    case 'A': return (f & (kCharLower | kCharUpper)) != 0 || f == kCharVowelMark;
    case 'N': return b >= '0' && b <= '9';
    case 'P': return f >= kCharPunctuation;
    case 'U': return (f & kCharUpper) != 0;
    case 'L': return (f & kCharLower) != 0;
  }
  RaiseError(2);
}

bool IsClassLetter(Byte c) {
  return c == 'A' || c == 'N' || c == 'P' || c == 'U' || c == 'L';
}

bool PatternMatches(ValueRange l, ValueRange pat) {
  const Byte* s = l.start;
  const Byte* p = pat.start;
  while (p < pat.end) {
    Byte c = *p;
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
    Byte f = CharTables.classFlags[c];
    if (f >= 0x01 && f <= 0x03) {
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
  if (l.empty() || IsNil(l) || r.empty() || IsNil(r)) return SetResult(l);
  Byte* out = OutPlace(l, r);
  if (!IsList(l)) {
    uint32_t len = l.length();
    if (!IsList(r)) {
      uint32_t n = Count(r);
      if (n >= len) return SetResult(l);
      if (n == 0) return SetResult(l.start + 1, l.end);
      if (n == len - 1) return SetResult(l.start, l.end - 1);
    }
    // Positions as a set: every listed byte is left out.
    ReserveDataStackBytes(out, len);
    Byte* w = out;
    for (uint32_t k = 0; k < len; ++k) {
      bool drop = false;
      if (!IsList(r)) {
        drop = k == Count(r);
      } else {
        for (const Byte* p = r.start; p < r.end && (*p == kListOpen || *p == kListSeparator);) {
          const Byte* e = ElementEnd(p + 1, r.end);
          if (ParseDecimal(p + 1, e) == k) drop = true;
          p = e;
        }
      }
      if (!drop) *w++ = l.start[k];
    }
    return SetResult(out, w);
  }
  uint32_t count = ElementCount(l);
  ReserveDataStackBytes(out, l.length() + 1);
  Byte* w = out;
  uint32_t kept = 0;
  const Byte* idx = IsList(r) ? r.start : nullptr;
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
    if (int64_t(v) <= previous) RaiseError(2);
    previous = v;
    nextDrop = v;
    idx = e;
  };
  if (idx) advance();
  bool any = false;
  const Byte* p = l.start;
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
  if (!any) return SetResult(l);
  if (kept == 0) {
    *out = kNilByte;
    return SetResult(out, out + 1);
  }
  *w++ = kListClose;
  SetResult(out, w);
}

// ------------------------------------------------------------ '~' forms

using Body = void (*)(ValueRange, ValueRange);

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

void InstallValueOperators() {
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
