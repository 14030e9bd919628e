/*
 * Builds the list that describes a code position: set, member and, if there is one, the member's
 * name. CodePositionOf takes the numbers from a value, or from the top of the call stack when the
 * value is empty, and AppendCodePosition writes them out. Names are found through an index of list
 * spans that NameIndexOf builds on first use and keeps in the set. A kept index is compared with
 * its source at each lookup and rebuilt if they differ.
 */
#include "sets/code_position.h"

#include <cstddef>
#include <cstring>

#include "eval/raise.h"
#include "eval/values/decimal.h"
#include "host/memory.h"
#include "sets/evaluator_links.h"
#include "sets/set_registry.h"

namespace vorka {

namespace {

// The member-name index of a set: where each element of its name list lies.
// It remembers the member and bytes it was built from, so a name list that
// was changed or replaced since is indexed again instead of being read
// through stale offsets.
struct NameSpan {
  // Offsets from the start of the list data; end is exclusive, so equal values mean an empty
  // element.
  uint32_t start, end;
};
struct MemberNameIndex {
  const SetMember* member;
  const Byte* data;
  uint32_t length;
  uint32_t count;
  // Trailing array: the block is allocated with room for count spans.
  NameSpan spans[1];
};

SetMember* LastMember(const Set* s) {
  for (uint32_t k = s->slotCount; k-- > 0;)
    if (s->slots[k]) return s->slots[k];
  return nullptr;
}

bool Current(const MemberNameIndex* x, const SetMember* m) {
  return m && x->member == m && x->data == m->data && x->length == m->length;
}

// Counts the top-level elements of a well-formed list (and records their
// spans when spans is not null).
uint32_t Elements(const Byte* p, uint32_t n, NameSpan* spans) {
  // Starts at 1 to skip the opening byte. For {a|{b|c}|} the spans are 1-2, 3-8 and 9-9: the inner
  // separator is ignored at depth 1, and the final close ends an empty third element.
  uint32_t count = 0, depth = 0, start = 1;
  for (uint32_t i = 1; i < n; ++i) {
    Byte b = p[i];
    if (b == kListOpen) {
      ++depth;
    } else if (b == kListClose && depth > 0) {
      --depth;
    } else if (depth == 0 && (b == kListSeparator || b == kListClose)) {
      if (spans) spans[count] = {start, i};
      ++count;
      start = i + 1;
    }
  }
  return count;
}

const MemberNameIndex* NameIndexOf(Set* s) {
  SetMember* m = LastMember(s);
  void* kept = s->memberNameIndex;
  // The marker is answered at once, so a set found to have no names is not scanned again.
  if (kept == kNoMemberNames) return nullptr;
  if (kept && Current(static_cast<MemberNameIndex*>(kept), m)) return static_cast<MemberNameIndex*>(kept);
  if (kept) {
    RuntimeHeapFree(kept);
    // Cleared before the allocation below, which may raise and would otherwise leave a freed
    // pointer in the set.
    s->memberNameIndex = nullptr;
  }
  if (!m || m->kind != 'M' || !m->data || !IsWellFormedList(m->data, m->length)) {
    s->memberNameIndex = kNoMemberNames;
    return nullptr;
  }
  uint32_t count = Elements(m->data, m->length, nullptr);
  uint64_t size = offsetof(MemberNameIndex, spans) + static_cast<uint64_t>(count) * sizeof(NameSpan);
  if (size > 0x7FFFFFFFu) RaiseErrorExtra(71, 0x7FFFFFFFu);
  uint32_t real = 0;
  auto* x = static_cast<MemberNameIndex*>(RuntimeHeapAllocOrReclaim(static_cast<uint32_t>(size), &real));
  x->member = m;
  x->data = m->data;
  x->length = m->length;
  x->count = Elements(m->data, m->length, x->spans);
  s->memberNameIndex = x;
  return x;
}

void AppendNumber(std::string* out, uint32_t n) {
  // Ten digits are enough for 4294967295. They are produced last digit first and then appended in
  // reverse.
  char digits[12];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  while (len) out->push_back(digits[--len]);
}

bool IsDigit(Byte b) { return b >= '0' && b <= '9'; }

// One decimal element [p, end): digits only, below 2^32.
bool DecimalElement(const Byte* p, const Byte* end, uint32_t* n) {
  if (p == end) return false;
  uint64_t v = 0;
  for (; p < end; ++p) {
    if (!IsDigit(*p)) return false;
    v = v * 10 + (*p - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the input is:
    // 4294967295 passes, 4294967296 does not.
    if (v > 0xFFFFFFFFu) return false;
  }
  *n = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

bool FindMemberName(uint32_t set, uint32_t member, const Byte** name, uint32_t* length) {
  Set* s = FindSet(set);
  if (!s || s == kSetOutOfRange) return false;
  const MemberNameIndex* x = NameIndexOf(s);
  // Element 0 is not a member's name, so member 0 uses element 1, and 3 elements serve members 0
  // and 1. The 64-bit sum keeps member 0xFFFFFFFF from wrapping to 0.
  if (!x || static_cast<uint64_t>(member) + 1 >= x->count) return false;
  NameSpan span = x->spans[member + 1];
  if (span.end == span.start) return false;
  *name = x->data + span.start;
  *length = span.end - span.start;
  return true;
}

void AppendCodePosition(std::string* out, uint32_t set, uint32_t member) {
  out->push_back(static_cast<char>(kListOpen));
  AppendNumber(out, set);
  out->push_back(static_cast<char>(kListSeparator));
  AppendNumber(out, member);
  const Byte* name;
  uint32_t length;
  if (FindMemberName(set, member, &name, &length)) {
    out->push_back(static_cast<char>(kListSeparator));
    out->append(reinterpret_cast<const char*>(name), length);
  }
  out->push_back(static_cast<char>(kListClose));
}

void CodePositionOf(ValueRange v, std::string* out) {
  if (v.empty()) {
    if (CodeMemberCallStack.used < 8 || !CodeMemberCallStack.block) {
      out->push_back(static_cast<char>(kNilByte));
      return;
    }
    const uint32_t* calls = static_cast<const uint32_t*>(CodeMemberCallStack.block);
    // The stack holds pairs of 32-bit numbers and counts bytes: 24 used bytes give index 4, the
    // third pair.
    uint32_t top = CodeMemberCallStack.used / 4 - 2;
    AppendCodePosition(out, calls[top], calls[top + 1]);
    return;
  }
  // {set|member}: exactly two decimal elements.
  const Byte* p = v.start;
  const Byte* end = v.end;
  if (v.length() < 4 || p[0] != kListOpen || end[-1] != kListClose) RaiseError(4);
  const Byte* sep = static_cast<const Byte*>(std::memchr(p + 1, kListSeparator, v.length() - 2));
  uint32_t set, member;
  // A third element fails too, because its separator is not a digit: {1|2|3} raises error 4.
  if (!sep || !DecimalElement(p + 1, sep, &set) || !DecimalElement(sep + 1, end - 1, &member)) RaiseError(4);
  AppendCodePosition(out, set, member);
}

}  // namespace vorka
