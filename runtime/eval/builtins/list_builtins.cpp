// List and value built-ins: counting, sorting, grouping, pairing, flattening
// and testing the working value, and the apply-to-all controls. Each walks
// its operand only up to the operand's end; outputs that grow past the input
// (XV, GV, LV, RV, MV) are written through the checked writer.
#include <cstring>

#include "builtins.h"
#include "char_tables.h"
#include "dispatch/dispatch.h"
#include "eval/listvalue.h"
#include "eval/raise.h"
#include "output.h"
#include "values/atforms.h"
#include "values/decimal.h"
#include "values/sort.h"

namespace vorka {

namespace {

uint32_t SpanLength(const ElementSpan& e) { return static_cast<uint32_t>(e.end - e.start); }
bool SpanEmpty(const ElementSpan& e) { return e.start == e.end; }
// Looks at the first byte only. An empty span is neither nil nor a list, so callers that treat it
// specially test SpanEmpty as well.
bool SpanNil(const ElementSpan& e) { return e.start < e.end && *e.start == kNilByte; }
bool SpanList(const ElementSpan& e) { return e.start < e.end && *e.start == kListOpen; }

// The elements of the list at v (v.start on its opening) one by one; false
// at the end. Error 11 when the list runs past its end.
struct ElementWalk {
  // Rests on the marker before the next element, either the opening or a separator. That is why a
  // walk can also start in the middle of a list, as RunJV does.
  Byte* cursor;
  const Byte* end;
  bool done;
  explicit ElementWalk(ValueRange v) : cursor(v.start), end(v.end), done(false) {}
  bool next(ElementSpan* e) {
    // The closing is looked for only after an element has been read, so a walk yields at least one
    // element or raises error 11.
    if (done) return false;
    if (!NextElementSpan(cursor, end, e)) RaiseError(11);
    cursor = e->end;
    // NextElementSpan leaves e->end on the marker that follows the element. In a list of a and b,
    // the cursor stops on the separator after a, then on the closing after b, and the next call
    // answers false.
    done = *cursor == kListClose;
    return true;
  }
};

// Writes the marker before an element: the opening first, then separators.
struct ListOut {
  // Held by reference, so a routine may write through the same writer between calls. RunGV and
  // Pair do so: they write their own markers and clear first by hand.
  OutputWriter& w;
  bool first = true;
  explicit ListOut(OutputWriter& writer) : w(writer) {}
  void element(const Byte* s, uint32_t n) {
    // One marker and the n bytes; the closing is written later by close().
    w.need(n + 1);
    *w.p++ = first ? kListOpen : kListSeparator;
    first = false;
    std::memcpy(w.p, s, n);
    w.p += n;
  }
  void element(const ElementSpan& e) { element(e.start, SpanLength(e)); }
  // Ends the list; answers false when nothing was written.
  bool close() {
    if (first) return false;
    w.byte(kListClose);
    return true;
  }
};

// For routines that may drop all elements: with nothing written there is not even an opening, and
// the answer is nil.
void FinishListOrNil(ValueRange in, OutputWriter& w, ListOut& out) {
  if (!out.close()) return SetResultNil();
  FinishResult(in, w);
}

// ---- AV: words and single bytes ----
void RunAV(uint32_t) {
  ValueRange in = WorkingValue;
  ValueRange v = in;
  while (v.start < v.end && *v.start == ' ') ++v.start;
  while (v.start < v.end && v.end[-1] == ' ') --v.end;
  if (v.empty()) return SetResultNil();
  const uint8_t* cls = CharTables.classFlags;
  // A byte belongs to a word when it has a letter or digit flag and its flags as a whole stay
  // below kCharPunctuation.
  auto word = [cls](Byte b) { return (cls[b] & (kCharLower | kCharUpper | kCharDigitBit)) != 0 && cls[b] < kCharPunctuation; };
  OutputWriter w = ResultWriter(in);
  // The worst case is one element per byte: a marker and the byte each, plus the closing.
  w.need(2 * v.length() + 1);
  ListOut out(w);
  // A run of word bytes makes one element and any other byte one of its own, inner spaces
  // included: "ab, c" gives the four elements "ab", ",", " " and "c".
  for (const Byte* p = v.start; p < v.end;) {
    const Byte* s = p;
    if (word(*p))
      while (p < v.end && word(*p)) ++p;
    else
      ++p;
    out.element(s, static_cast<uint32_t>(p - s));
  }
  FinishListOrNil(in, w, out);
}

// ---- DV / UV: the list sort ----
void SortWith(uint8_t mode) {
  ValueRange v = WorkingValue;
  // A value that isn't a list is left unchanged.
  if (!IsListStart(v)) return;
  uint32_t count = 1;
  // Counts the separators of inner lists too, so this is an upper bound on the elements, good
  // enough for sizing.
  for (const Byte* p = v.start; p < v.end; ++p) count += *p == kListSeparator;
  Byte* scratch = ResultPlace(v);
  // Added up in 64 bits so that a huge list can't wrap to a small number; what doesn't fit 32 bits
  // raises error 59. A five-byte list of two elements asks for 2 * 16 + 5 + 3 = 40.
  uint64_t room = uint64_t(count) * 16 + v.length() + 3;
  if (room > 0xFFFFFFFFu) RaiseError(59);
  ReserveDataStackBytes(scratch, static_cast<uint32_t>(room));
  SortedValue s = SortList(mode, scratch, 0, false, v.start, v.end);
  // The sort may hand back the input itself; the working value then already is the result.
  if (s.start == v.start) return;
  uint32_t n = static_cast<uint32_t>(s.end - s.start);
  // With the scratch area directly behind the operand, the result moves down over the operand;
  // otherwise it goes to the start of the scratch area. Source and target can overlap, hence
  // memmove.
  Byte* dest = scratch == v.end ? v.start : scratch;
  std::memmove(dest, s.start, n);
  WorkingValue = {dest, dest + n};
}
void RunDV(uint32_t) { SortWith('D'); }
void RunUV(uint32_t) { SortWith('U'); }

// ---- GV: groups of N ----
void RunGV(uint32_t) {
  // Takes a list of N and an inner list and cuts the inner one into lists of N: 2 with a, b, c
  // gives a list holding (a, b) and (c). Operands of another shape answer false instead of raising
  // an error.
  ValueRange v = WorkingValue;
  if (!IsListStart(v)) return SetResultFalse();
  ElementSpan ne, le;
  if (!NextElementSpan(v.start, v.end, &ne) || *ne.end != kListSeparator) return SetResultFalse();
  if (!NextElementSpan(ne.end, v.end, &le)) return SetResultFalse();
  for (const Byte* p = ne.start; p < ne.end; ++p)
    if (*p < '0' || *p > '9') return SetResultFalse();
  uint32_t n = ParseDecimal(ne.start, ne.end);
  // The digit loop passes an empty N, since it has nothing to look at, so emptiness is tested
  // here. Zero is refused because no group could ever fill.
  if (SpanEmpty(ne) || n == 0) return SetResultFalse();
  if (SpanNil(le)) return SetResultNil();
  if (!SpanList(le)) return SetResultFalse();
  OutputWriter w = ResultWriter(v);
  ListOut groups(w);
  ElementWalk walk({le.start, le.end});
  ElementSpan e;
  uint32_t k = 0;
  while (walk.next(&e)) {
    // Covers the outer marker, the inner marker and the closing of the group, the most one element
    // can need.
    w.need(SpanLength(e) + 3);
    // k counts the elements in the open group; 0 means that the next element starts a new one.
    if (k == 0) {
      *w.p++ = groups.first ? kListOpen : kListSeparator;
      groups.first = false;
    }
    *w.p++ = k == 0 ? kListOpen : kListSeparator;
    std::memcpy(w.p, e.start, SpanLength(e));
    w.p += SpanLength(e);
    if (++k == n) {
      *w.p++ = kListClose;
      k = 0;
    }
  }
  // A leftover k means that the last group is shorter than N and still open.
  if (k) w.byte(kListClose);
  groups.close();
  FinishResult(v, w);
}

// ---- HV / ZV: the innermost apply-to-all ----
void RunHV(uint32_t) {
  // Outside an apply-to-all there is no index, and the answer is false.
  if (ApplyIndex == kNoApplyIndex) return SetResultFalse();
  SetResultNumber(WorkingValue, ApplyIndex);
}
// Only sets the flag; the working value stays as it is.
void RunZV(uint32_t) { ApplyStopFlag = 1; }

// ---- IV: {head|list} ----
void RunIV(uint32_t) {
  ValueRange v = WorkingValue;
  if (!IsListStart(v)) RaiseError(3);
  ElementSpan head, list;
  if (!NextElementSpan(v.start, v.end, &head) || *head.end != kListSeparator) RaiseError(3);
  if (!NextElementSpan(head.end, v.end, &list)) RaiseError(11);
  // The second element must be a list or stand for none. Empty and nil both give a list of the
  // head alone; other data raises error 3.
  if (!SpanEmpty(list) && !SpanNil(list) && !SpanList(list)) RaiseError(3);
  OutputWriter w = ResultWriter(v);
  w.need(SpanLength(head) + SpanLength(list) + 2);
  *w.p++ = kListOpen;
  std::memcpy(w.p, head.start, SpanLength(head));
  w.p += SpanLength(head);
  if (SpanList(list)) {
    // The list's elements follow the head; its opening becomes a separator.
    *w.p++ = kListSeparator;
    // Skips the inner opening but copies the inner closing, which then ends the result: a with the
    // list (b, c) gives (a, b, c).
    std::memcpy(w.p, list.start + 1, SpanLength(list) - 1);
    w.p += SpanLength(list) - 1;
  } else {
    *w.p++ = kListClose;
  }
  FinishResult(v, w);
}

// ---- JV: the first element unwrapped ----
void RunJV(uint32_t) {
  // Puts the elements of the first, inner list in front of the remaining ones: ((a, b), c) gives
  // (a, b, c). An empty or nil first element simply disappears, and if nothing else follows the
  // answer is nil.
  ValueRange v = WorkingValue;
  if (!IsListStart(v)) RaiseError(3);
  ElementSpan first;
  if (!NextElementSpan(v.start, v.end, &first)) RaiseError(11);
  if (!SpanEmpty(first) && !SpanNil(first) && !SpanList(first)) RaiseError(3);
  OutputWriter w = ResultWriter(v);
  ListOut out(w);
  if (SpanList(first)) {
    ElementWalk inner({first.start, first.end});
    ElementSpan e;
    while (inner.next(&e)) out.element(e);
  }
  if (*first.end == kListSeparator) {
    // Starts on the separator after the first element, which the walk accepts like an opening.
    ElementWalk rest({first.end, v.end});
    ElementSpan e;
    while (rest.next(&e)) out.element(e);
  }
  FinishListOrNil(v, w, out);
}

// ---- KV: runs of equal neighbours collapsed ----
void RunKV(uint32_t) {
  ValueRange v = WorkingValue;
  if (!IsListStart(v)) return;
  OutputWriter w = ResultWriter(v);
  ListOut out(w);
  ElementWalk walk(v);
  ElementSpan e, prev = {nullptr, nullptr};
  bool any = false;
  while (walk.next(&e)) {
    // Compares exact bytes with the last element kept, so only neighbours collapse: a, a, b, a
    // gives a, b, a. prev points into the operand, whose bytes must still be intact at this point.
    if (any && SpanLength(e) == SpanLength(prev) && std::memcmp(e.start, prev.start, SpanLength(e)) == 0) continue;
    out.element(e);
    prev = e;
    any = true;
  }
  // Can't come out empty, because the first element is always kept.
  out.close();
  FinishResult(v, w);
}

// ---- LV / RV: pairs ----
void Pair(bool xFirst) {
  ValueRange v = WorkingValue;
  if (!IsListStart(v)) RaiseError(3);
  ElementSpan a, b;
  if (!NextElementSpan(v.start, v.end, &a) || *a.end != kListSeparator) RaiseError(3);
  if (!NextElementSpan(a.end, v.end, &b)) RaiseError(11);
  // LV expects the fixed value before the list and RV after it. The fixed value keeps its side in
  // each pair: LV on k and (a, b) gives (k, a) and (k, b), RV on (a, b) and k gives (a, k) and (b,
  // k).
  ElementSpan x = xFirst ? a : b, list = xFirst ? b : a;
  if (SpanNil(list)) return SetResultNil();
  if (!SpanList(list)) RaiseError(11);
  OutputWriter w = ResultWriter(v);
  ListOut out(w);
  ElementWalk walk({list.start, list.end});
  ElementSpan e;
  uint32_t xn = SpanLength(x);
  while (walk.next(&e)) {
    uint32_t en = SpanLength(e);
    // The four extra bytes are the outer marker and the pair's own opening, separator and closing.
    w.need(xn + en + 4);
    *w.p++ = out.first ? kListOpen : kListSeparator;
    out.first = false;
    *w.p++ = kListOpen;
    std::memcpy(w.p, xFirst ? x.start : e.start, xFirst ? xn : en);
    w.p += xFirst ? xn : en;
    *w.p++ = kListSeparator;
    std::memcpy(w.p, xFirst ? e.start : x.start, xFirst ? en : xn);
    w.p += xFirst ? en : xn;
    *w.p++ = kListClose;
  }
  FinishListOrNil(v, w, out);
}
void RunLV(uint32_t) { Pair(true); }
void RunRV(uint32_t) { Pair(false); }

// ---- MV: inner lists merged ----
void RunMV(uint32_t) {
  ValueRange v = WorkingValue;
  if (IsNil(v)) return;
  if (!IsListStart(v)) RaiseError(3);
  OutputWriter w = ResultWriter(v);
  ListOut out(w);
  ElementWalk walk(v);
  ElementSpan e;
  while (walk.next(&e)) {
    // Empty and nil elements add nothing; other data that isn't a list raises error 3. Only one
    // level is merged, and deeper lists are copied whole.
    if (SpanEmpty(e) || SpanNil(e)) continue;
    if (!SpanList(e)) RaiseError(3);
    ElementWalk inner({e.start, e.end});
    ElementSpan x;
    while (inner.next(&x)) out.element(x);
  }
  FinishListOrNil(v, w, out);
}

// ---- NV, QV, SV: tests ----
void RunNV(uint32_t) {
  if (!WorkingValue.empty()) return SetResultFalse();
  const Byte t = kTrueByte;
  SetResultBytes(WorkingValue, &t, 1);
}
void RunQV(uint32_t) {
  // A list or nil passes the test by staying the working value; only a failure replaces it.
  if (!IsListStart(WorkingValue) && !IsNil(WorkingValue)) SetResultFalse();
}
// The length is in bytes, so the markers of a list count too.
void RunSV(uint32_t) { SetResultNumber(WorkingValue, WorkingValue.length()); }

// ---- OV / PV: empty (and nil) elements removed ----
void RemoveElements(bool nilToo) {
  ValueRange v = WorkingValue;
  // Anything but a list stays unchanged. If no element is left, the answer is nil, not an empty
  // list.
  if (!IsListStart(v)) return;
  OutputWriter w = ResultWriter(v);
  ListOut out(w);
  ElementWalk walk(v);
  ElementSpan e;
  while (walk.next(&e))
    if (!SpanEmpty(e) && !(nilToo && SpanNil(e))) out.element(e);
  FinishListOrNil(v, w, out);
}
void RunOV(uint32_t) { RemoveElements(false); }
void RunPV(uint32_t) { RemoveElements(true); }

// ---- VV: well-formed list values ----
bool IsWellFormedListValue(const Byte* p, const Byte* end) {
  if (p == end || *p != kListOpen) return false;
  uint32_t depth = 0;
  Byte prev = kListSeparator;  // the outer opening follows nothing
  for (; p < end; ++p) {
    Byte b = *p;
    if (b == kListOpen) {
      // A list may only begin where an element begins, so an opening straight after data or after
      // a closing is refused. The starting value of prev lets the outermost opening pass.
      if (prev != kListOpen && prev != kListSeparator) return false;
      ++depth;
    } else if (b == kListClose) {
      if (depth == 0) return false;
      // The closing that brings the depth back to zero must be the last byte; anything behind it
      // fails the value.
      if (--depth == 0) return p + 1 == end;
    } else if (b == kListSeparator) {
      if (depth == 0) return false;
    } else if (prev == kListClose) {
      return false;  // data after a closing
    }
    prev = b;
  }
  // The bytes ran out with a list still open.
  return false;
}

void RunVV(uint32_t) {
  ValueRange v = WorkingValue;
  // Nil and well-formed lists stay the working value; everything else becomes false.
  if (IsNil(v)) return;
  if (!IsWellFormedListValue(v.start, v.end)) SetResultFalse();
}

// ---- WV: all elements equal, A-Z folded ----
Byte FoldAZ(Byte b) { return (b >= 'A' && b <= 'Z') ? static_cast<Byte>(b + 32) : b; }

void RunWV(uint32_t) {
  ValueRange v = WorkingValue;
  // Empty and nil values count as passing and stay as they are, just like a list whose elements
  // are all equal.
  if (v.empty() || IsNil(v)) return;
  if (!IsListStart(v)) RaiseError(3);
  ElementWalk walk(v);
  ElementSpan e, prev;
  bool any = false;
  while (walk.next(&e)) {
    if (any) {
      uint32_t n = SpanLength(e);
      // With equal lengths settled first, one index can run over both elements. Comparing
      // neighbours is enough, since equality carries along the list.
      if (n != SpanLength(prev)) return SetResultFalse();
      for (uint32_t i = 0; i < n; ++i)
        if (FoldAZ(e.start[i]) != FoldAZ(prev.start[i])) return SetResultFalse();
    }
    prev = e;
    any = true;
  }
}

// ---- XV: number lists ----
void RunXV(uint32_t) {
  // A bare N gives the numbers 0 to N-1. A list of N and S starts at S, so 3 and 5 give 5, 6, 7. A
  // list of N alone gives N empty elements.
  ValueRange v = WorkingValue;
  if (v.empty()) return SetResultNil();
  uint32_t n, start = 0;
  bool numbers = true;
  if (IsListStart(v)) {
    ElementSpan ne, se;
    if (!NextElementSpan(v.start, v.end, &ne)) RaiseError(11);
    n = ParseDecimal(ne.start, ne.end);
    if (*ne.end == kListSeparator) {
      if (!NextElementSpan(ne.end, v.end, &se)) RaiseError(11);
      // A third element raises error 4.
      if (*se.end != kListClose) RaiseError(4);
      start = ParseDecimal(se.start, se.end);
    } else {
      numbers = false;
    }
  } else {
    n = ParseDecimal(v.start, v.end);
  }
  if (n == 0) return SetResultNil();
  OutputWriter w = ResultWriter(v);
  for (uint32_t i = 0; i < n; ++i) {
    // A marker and at most ten digits of a 32-bit number, with a byte to spare.
    w.need(12);
    *w.p++ = i == 0 ? kListOpen : kListSeparator;
    if (numbers) w.p = EmitDecimal(start + i, w.p);
  }
  w.byte(kListClose);
  FinishResult(v, w);
}

struct Row {
  char first, second;
  BuiltinRoutine routine;
};

// BV, CV, EV, FV, TV and YV are the evaluator's own built-ins.
const Row kListBuiltins[] = {
    {'A', 'V', RunAV}, {'D', 'V', RunDV}, {'G', 'V', RunGV}, {'H', 'V', RunHV}, {'I', 'V', RunIV},
    {'J', 'V', RunJV}, {'K', 'V', RunKV}, {'L', 'V', RunLV}, {'M', 'V', RunMV}, {'N', 'V', RunNV},
    {'O', 'V', RunOV}, {'P', 'V', RunPV}, {'Q', 'V', RunQV}, {'R', 'V', RunRV}, {'S', 'V', RunSV},
    {'U', 'V', RunUV}, {'V', 'V', RunVV}, {'W', 'V', RunWV}, {'X', 'V', RunXV}, {'Z', 'V', RunZV},
};

}  // namespace

// The table is the only link between the routines above and their names, so a routine without a
// row can't be reached by name.
void InstallListBuiltins() {
  for (const Row& row : kListBuiltins) RegisterBuiltin(row.first, row.second, row.routine);
}

}  // namespace vorka
