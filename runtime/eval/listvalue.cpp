#include "eval/listvalue.h"

#include <algorithm>
#include <cstring>

#include "eval/datastack.h"
#include "eval/values/decimal.h"
#include "eval/raise.h"

namespace vorka {

namespace {

inline bool IsMarker(Byte b) { return b == kListOpen || b == kListSeparator; }

// From the first byte of an element to the 0x02/0x03 that ends it at the same
// depth; null when the bound comes first.
Byte* ScanEnd(Byte* p, const Byte* end) {
  while (p < end) {
    Byte b = *p;
    if (b == kListSeparator || b == kListClose) return p;
    if (b == kListOpen) {
      uint32_t depth = 1;
      ++p;
      while (depth) {
        if (p >= end) return nullptr;
        Byte c = *p++;
        if (c == kListOpen) ++depth;
        else if (c == kListClose) --depth;
      }
      continue;
    }
    ++p;
  }
  return nullptr;
}

Byte* ScanEndOrRaise(Byte* p, const Byte* end) {
  Byte* r = ScanEnd(p, end);
  if (!r) RaiseError(11);
  return r;
}

// Writes through the checked path.
struct Out {
  Byte* p;
  void byte(Byte b) {
    ReserveDataStackBytes(p, 1);
    *p++ = b;
  }
  void bytes(const Byte* src, uint32_t len) {
    CopyValueBytes(p, src, len);
    p += len;
  }
};

}  // namespace

Byte* ScanElementEndQuiet(Byte* p, const Byte* end) { return ScanEnd(p, end); }

Byte* NextElement(Byte* cursor, const Byte* end) {
  if (cursor >= end || *cursor == kListClose || *cursor == kNilByte) return cursor;
  return ScanEndOrRaise(cursor + 1, end);
}

Byte* PrevElement(Byte* cursor, const Byte* begin) {
  if (cursor < begin) RaiseError(11);
  if (*cursor == kListOpen || *cursor == kNilByte) return cursor;
  Byte* p = cursor - 1;
  while (p >= begin) {
    Byte b = *p;
    if (IsMarker(b)) return p;
    if (b == kListClose) {
      uint32_t depth = 1;
      while (depth) {
        if (--p < begin) RaiseError(11);
        if (*p == kListClose) ++depth;
        else if (*p == kListOpen) --depth;
      }
    }
    --p;
  }
  RaiseError(11);
}

Byte* PrevElements(Byte* cursor, const Byte* begin, uint32_t count) {
  while (count-- && !(*cursor == kListOpen || *cursor == kNilByte)) cursor = PrevElement(cursor, begin);
  return cursor;
}

ValueRange ElementEnd(Byte* cursor, const Byte* end) {
  if (cursor >= end || *cursor == kListClose || *cursor == kNilByte) return {cursor, cursor};
  if (!IsMarker(*cursor)) RaiseError(11);
  return {cursor + 1, ScanEndOrRaise(cursor + 1, end)};
}

Byte* SkipElement(Byte* cursor, const Byte* end) {
  if (cursor >= end || *cursor == kListClose || *cursor == kNilByte) return cursor;
  if (!IsMarker(*cursor)) RaiseError(11);
  return ScanEndOrRaise(cursor + 1, end);
}

Byte* SkipElements(Byte* cursor, const Byte* end, uint32_t count) {
  while (count--) {
    if (cursor >= end || *cursor == kListClose || *cursor == kNilByte) break;
    cursor = SkipElement(cursor, end);
  }
  return cursor;
}

uint32_t CountListElements(ValueRange v) {
  if (v.empty() || *v.start == kNilByte) return 0;
  if (*v.start != kListOpen) RaiseError(3);
  uint32_t n = 0;
  Byte* p = v.start;
  for (;;) {
    p = ScanEndOrRaise(p + 1, v.end);
    ++n;
    if (*p == kListClose) return n;
  }
}

ValueRange SelectElement(ValueRange v, uint32_t index) {
  ValueRange none = {v.start, v.start};
  if (v.empty()) return none;
  Byte first = *v.start;
  if (first == kNilByte || first == kListClose || first == kListSeparator) return none;
  if (first == kListOpen) {
    Byte* c = SkipElements(v.start, v.end, index);
    if (c >= v.end || *c == kListClose) return {c, c};
    return ElementEnd(c, v.end);
  }
  for (uint32_t i = 0;; ++i) {
    Byte* p = v.start + i;
    if (p >= v.end || *p < 0x04) return none;
    if (i == index) return {p, p + 1};
  }
}

ValueRange ReverseValue(ValueRange v, Byte* out) {
  uint32_t len = v.length();
  if (v.empty()) return {out, out};
  if (*v.start == kNilByte) return v;
  bool overlap = out < v.end && out + len > v.start;
  if (*v.start != kListOpen) {
    if (overlap) {
      ValueRange saved = WorkingValue;
      WorkingValue = v;
      v = MoveValue(out);
      WorkingValue = saved;
      std::reverse(v.start, v.end);
      return v;
    }
    ReserveDataStackBytes(out, len);
    for (uint32_t i = 0; i < len; ++i) out[i] = v.start[len - 1 - i];
    return {out, out + len};
  }
  // Find the outer 0x02 first so a malformed list raises before anything moves.
  Byte* close = v.start;
  while (*close != kListClose) close = ScanEndOrRaise(close + 1, v.end);
  if (!overlap) {
    Out o{out};
    o.byte(kListOpen);
    Byte* c = close;
    bool firstOut = true;
    while (c != v.start) {
      Byte* m = PrevElement(c, v.start);
      if (!firstOut) o.byte(kListSeparator);
      o.bytes(m + 1, static_cast<uint32_t>(c - (m + 1)));
      firstOut = false;
      c = m;
    }
    o.byte(kListClose);
    // Bytes behind the list's close stay as they were.
    o.bytes(close + 1, static_cast<uint32_t>(v.end - (close + 1)));
    return {out, o.p};
  }
  ValueRange saved = WorkingValue;
  WorkingValue = v;
  Byte* oldStart = v.start;
  v = MoveValue(out);
  WorkingValue = saved;
  close = v.start + (close - oldStart);
  Byte* m = v.start;
  while (m != close) {
    Byte* e = ScanEndOrRaise(m + 1, v.end);
    std::reverse(m + 1, e);
    m = e;
  }
  std::reverse(v.start + 1, close);
  return v;
}

ValueRange TransposeList(ValueRange v, Byte* out) {
  if (v.empty() || (*v.start != kListOpen && *v.start != kNilByte)) RaiseError(3);
  if (*v.start == kNilByte) {
    ReserveDataStackBytes(out, 1);
    *out = kNilByte;
    return {out, out + 1};
  }
  // One walk over the rows finds their element counts and the bytes of their
  // elements, which fix the result's size, and leaves one cursor per row in a
  // table at `out`. The columns are then built behind the table, each cursor
  // stepping one element per column, and moved down over it at the end: every
  // row is walked twice in all, whatever the number of columns.
  Byte** cursor = reinterpret_cast<Byte**>((reinterpret_cast<uintptr_t>(out) + 3) & ~uintptr_t(3));
  uint32_t rows = 0, columns = 0;
  uint64_t elementBytes = 0;
  for (Byte* c = v.start;;) {
    Byte* s = c + 1;  // the row, behind the outer marker c
    if (s >= v.end) RaiseError(11);
    Byte first = *s;
    if (first == kListSeparator || first == kListClose) RaiseError(4);
    Byte* rowEnd;
    ReserveDataStackBytes(reinterpret_cast<Byte*>(cursor + rows), sizeof(Byte*));
    if (first == kListOpen) {
      // The elements are the row's separators of depth 0 plus one; nested
      // lists are stepped over by their depth, as the walkers do.
      uint32_t n = 1, depth = 0;
      Byte* p = s + 1;
      for (;; ++p) {
        if (p >= v.end) RaiseError(11);
        Byte b = *p;
        if (b == kListOpen) {
          ++depth;
        } else if (b == kListClose) {
          if (depth == 0) break;
          --depth;
        } else if (b == kListSeparator && depth == 0) {
          ++n;
        }
      }
      columns = std::max(columns, n);
      elementBytes += static_cast<uint64_t>(p - s) - n;  // all but the markers
      rowEnd = ScanEndOrRaise(p + 1, v.end);             // bytes behind the row's close count to it
      cursor[rows] = s;
    } else {
      rowEnd = ScanEndOrRaise(s, v.end);
      if (first != kNilByte) RaiseError(11);
      cursor[rows] = nullptr;  // a nil row has no elements
    }
    ++rows;
    c = rowEnd;
    if (*c == kListClose) break;
  }
  if (columns == 0) {
    // Rows that are all nil: one column of as many empty elements.
    ReserveDataStackBytes(out, rows + 3);
    Byte* w = out;
    *w++ = kListOpen;
    *w++ = kListOpen;
    for (uint32_t r = 1; r < rows; ++r) *w++ = kListSeparator;
    *w++ = kListClose;
    *w++ = kListClose;
    return {out, w};
  }
  // Outer 0x01 and 0x02, per column 0x01, 0x02 and rows - 1 separators,
  // columns - 1 separators between the columns, and the element bytes.
  uint64_t size = 2 + uint64_t(columns) * (rows + 1) + (columns - 1) + elementBytes;
  Byte* built = reinterpret_cast<Byte*>(cursor + rows);
  uint64_t total = static_cast<uint64_t>(built - out) + size;
  ReserveDataStackBytes(out, total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total));
  Byte* w = built;
  *w++ = kListOpen;
  for (uint32_t k = 0; k < columns; ++k) {
    if (k) *w++ = kListSeparator;
    *w++ = kListOpen;
    for (uint32_t r = 0; r < rows; ++r) {
      if (r) *w++ = kListSeparator;
      Byte* p = cursor[r];
      if (!p || *p == kListClose) continue;  // the row is shorter: an empty element
      // Copy the element while stepping over it (the first walk checked
      // that every row closes, so the scan ends inside the row).
      ++p;
      for (uint32_t depth = 0;; ++p) {
        Byte b = *p;
        if (b == kListOpen) {
          ++depth;
        } else if (b == kListClose) {
          if (depth == 0) break;
          --depth;
        } else if (b == kListSeparator && depth == 0) {
          break;
        }
        *w++ = b;
      }
      cursor[r] = p;
    }
    *w++ = kListClose;
  }
  *w++ = kListClose;
  std::memmove(out, built, static_cast<size_t>(w - built));
  return {out, out + (w - built)};
}

ValueRange ListPositionsOf(ValueRange v, Byte* out) {
  auto nil = [&]() -> ValueRange {
    ReserveDataStackBytes(out, 1);
    *out = kNilByte;
    return {out, out + 1};
  };
  if (v.empty() || *v.start != kListOpen) return nil();
  Byte* e0end = ScanEnd(v.start + 1, v.end);
  if (!e0end || *e0end != kListSeparator) return nil();
  Byte* e1end = ScanEnd(e0end + 1, v.end);
  if (!e1end) return nil();
  ValueRange list = {v.start + 1, e0end};
  ValueRange needle = {e0end + 1, e1end};
  if (list.empty() || *list.start != kListOpen) return nil();
  // Positions go behind the input so that the two never overlap.
  Out o{out};
  o.byte(kListOpen);
  uint32_t index = 0, found = 0;
  for (Byte* c = list.start;; ++index) {
    Byte* e = ScanEnd(c + 1, list.end);
    if (!e) return nil();
    uint32_t n = static_cast<uint32_t>(e - (c + 1));
    if (n == needle.length() && std::memcmp(c + 1, needle.start, n) == 0) {
      o.p = EmitDecimalOnDataStack(o.p, index);
      o.byte(kListSeparator);
      ++found;
    }
    if (*e == kListClose) break;
    c = e;
  }
  if (!found) return nil();
  o.p[-1] = kListClose;
  return {out, o.p};
}

ValueRange PutListElement(ValueRange v, Byte* out) {
  ValueRange none = {out, out};
  if (v.empty() || *v.start != kListOpen) return none;
  Byte* e0 = ScanEnd(v.start + 1, v.end);
  if (!e0 || *e0 != kListSeparator) return none;
  Byte* e1 = ScanEnd(e0 + 1, v.end);
  if (!e1 || *e1 != kListSeparator) return none;
  Byte* e2 = ScanEnd(e1 + 1, v.end);
  if (!e2) return none;
  ValueRange value = {v.start + 1, e0};
  ValueRange list = {e0 + 1, e1};
  ValueRange idx = {e1 + 1, e2};
  if (idx.empty() && *e2 == kListClose) return none;
  const Byte* digitsEnd = idx.start;
  uint32_t index = ParseDecimalAdvance(&digitsEnd, idx.end);
  if (digitsEnd != idx.end) return none;
  Out o{out};
  if (list.empty() || *list.start == kNilByte) {
    o.byte(kListOpen);
    for (uint32_t i = 0; i < index; ++i) o.byte(kListSeparator);
    o.bytes(value.start, value.length());
    o.byte(kListClose);
    return {out, o.p};
  }
  if (*list.start != kListOpen) return none;
  Byte* c = list.start;
  uint32_t i = 0;
  for (; i < index && *c != kListClose; ++i) {
    c = ScanEnd(c + 1, list.end);
    if (!c) return none;
  }
  if (*c != kListClose) {
    Byte* elemEnd = ScanEnd(c + 1, list.end);
    if (!elemEnd) return none;
    o.bytes(list.start, static_cast<uint32_t>(c + 1 - list.start));
    o.bytes(value.start, value.length());
    o.bytes(elemEnd, static_cast<uint32_t>(list.end - elemEnd));
    return {out, o.p};
  }
  o.bytes(list.start, static_cast<uint32_t>(c - list.start));
  for (uint32_t k = i; k <= index; ++k) o.byte(kListSeparator);
  o.bytes(value.start, value.length());
  o.byte(kListClose);
  return {out, o.p};
}

Byte* ReadInlineList(Byte* p, const Byte* end, Byte* out, ValueRange* result) {
  Out o{out};
  o.byte(kListOpen);
  uint32_t depth = 1;
  bool hasBytes = false, afterNested = false;
  for (;;) {
    if (p >= end) RaiseError(12);
    Byte b = *p++;
    if (afterNested) {
      if (b != ',' && b != '\'') RaiseError(12);
      afterNested = false;
    }
    if (b == ',') {
      o.byte(kListSeparator);
      hasBytes = false;
    } else if (b == '\'') {
      o.byte(kListClose);
      if (--depth == 0) break;
      afterNested = true;
      hasBytes = true;
    } else if (b == '`') {
      if (hasBytes) RaiseError(12);
      o.byte(kListOpen);
      ++depth;
    } else {
      o.byte(b);
      hasBytes = true;
    }
  }
  *result = {out, o.p};
  return p;
}

ValueRange ListToDisplayText(ValueRange v, Byte* out) {
  uint32_t len = v.length();
  if (out != v.start) {
    ValueRange saved = WorkingValue;
    WorkingValue = v;
    v = MoveValue(out);
    WorkingValue = saved;
  }
  static const Byte map[4] = {'~', '{', '}', '|'};
  for (uint32_t i = 0; i < len; ++i)
    if (v.start[i] < 4) v.start[i] = map[v.start[i]];
  return {out, out + len};
}

ValueRange EscapeListBytes(ValueRange v, Byte* out) {
  uint32_t len = v.length();
  uint32_t extra = 0;
  for (Byte* p = v.start; p < v.end; ++p)
    if (*p < 4 || *p == 0x1B) ++extra;
  ReserveDataStackBytes(out, len + extra);
  // The output would overwrite unread input: start the input one input length
  // behind the output position, where writing never catches up with reading.
  if (out < v.end && out + len + extra > v.start && v.start < out + len) {
    ReserveDataStackBytes(out + len, len);
    CopyValueBytes(out + len, v.start, len);
    v = {out + len, out + 2 * len};
  }
  static const Byte code[4] = {'~', '{', '}', '|'};
  Byte* o = out;
  for (Byte* p = v.start; p < v.end; ++p) {
    Byte b = *p;
    if (b < 4) {
      *o++ = 0x1B;
      *o++ = code[b];
    } else if (b == 0x1B) {
      *o++ = 0x1B;
      *o++ = 0x1B;
    } else {
      *o++ = b;
    }
  }
  return {out, o};
}

ValueRange UnescapeListBytes(ValueRange v, Byte* out) {
  uint32_t len = v.length();
  if (out > v.start && out < v.end) {  // forward decoding needs out <= input
    ValueRange saved = WorkingValue;
    WorkingValue = v;
    v = MoveValue(out);
    WorkingValue = saved;
  }
  ReserveDataStackBytes(out, len);
  Byte* o = out;
  for (Byte* p = v.start; p < v.end; ++p) {
    Byte b = *p;
    if (b != 0x1B) {
      *o++ = b;
      continue;
    }
    if (++p >= v.end) break;  // a trailing lone escape is dropped
    switch (*p) {
      case '|': *o++ = kListSeparator; break;
      case '{': *o++ = kListOpen; break;
      case '}': *o++ = kListClose; break;
      case '~': *o++ = kNilByte; break;
      case 0x1B: *o++ = 0x1B; break;
      default: break;  // escape and its byte are dropped
    }
  }
  return {out, o};
}

// ------------------------------------------------ working-value built-ins

void FunCV() {
  uint32_t n = CountListElements(WorkingValue);
  Byte* out = ResultPlace(WorkingValue);
  WorkingValue = {out, EmitDecimalOnDataStack(out, n)};
}
void FunFV() { WorkingValue = ReverseValue(WorkingValue, ResultPlace(WorkingValue)); }
void FunTV() { WorkingValue = TransposeList(WorkingValue, ResultPlace(WorkingValue)); }
void FunYV() { WorkingValue = ListPositionsOf(WorkingValue, ResultPlace(WorkingValue)); }
void FunBV() { WorkingValue = PutListElement(WorkingValue, ResultPlace(WorkingValue)); }
void FunLE() { WorkingValue = ListToDisplayText(WorkingValue, ResultPlace(WorkingValue)); }
void FunEE() { WorkingValue = EscapeListBytes(WorkingValue, ResultPlace(WorkingValue)); }
void FunEI() { WorkingValue = UnescapeListBytes(WorkingValue, ResultPlace(WorkingValue)); }

}  // namespace vorka
