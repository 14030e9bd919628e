/*
 * Walks a serialized list held in a byte buffer, where 0x01 opens a list, 0x03 separates elements
 * and 0x02 closes it. Begin puts the cursor on the first element, Element reads there without
 * moving, and Next steps past the separator; Text and Decimal go through Element. Element and Next
 * share the cursor and the last measured element end, so reading an element and then moving on
 * scans it once. A value that does not start with 0x01 is an atom, which Element returns whole and
 * Next refuses to step over.
 */
#include "list_reader.h"

#include <cstring>

namespace common {

namespace {
// A nested list runs from its 0x01 to the matching 0x02; a malformed one that
// never closes runs to the limit.
const uint8_t* ListEnd(const uint8_t* p, const uint8_t* limit) {
  // p must stand on 0x01, which raises depth to 1 first; a 0x02 met at depth 0 would wrap the
  // count.
  uint32_t depth = 0;
  for (; p < limit; ++p) {
    while (p < limit && *p > 0x03) ++p;  // content bytes: the common case
    if (p >= limit) break;
    if (*p == 0x01) {
      ++depth;
    } else if (*p == 0x02) {
      if (--depth == 0) return p + 1;
    }
  }
  return limit;
}
}  // namespace

const uint8_t* ListReader::ElementEnd(const uint8_t* p, const uint8_t* limit) {
  if (p >= limit) return limit;
  if (*p == 0x01) return ListEnd(p, limit);
  uint32_t depth = 0;
  for (; p < limit; ++p) {
    while (p < limit && *p > 0x03) ++p;
    if (p >= limit) break;
    uint8_t b = *p;
    if (b == 0x01) {
      ++depth;
    } else if (b == 0x02) {
      // The result stands on the separator or closing byte that ends an atom, not past it.
      if (depth == 0) return p;
      --depth;
    } else if (b == 0x03 && depth == 0) {
      return p;
    }
  }
  return limit;
}

void ListReader::Begin(const uint8_t* value, uint32_t valueLength) {
  data = value;
  length = valueLength;
  isList = valueLength > 0 && value[0] == 0x01;
  cursor = isList ? value + 1 : value;
  // Forgets the old measurement, which would be wrong if new bytes lay at the same address.
  measuredAt_ = measuredEnd_ = nullptr;
}

const uint8_t* ListReader::limit() const {
  // A well-formed list ends with its closing byte; elements stop before it.
  if (isList && length >= 2 && data[length - 1] == 0x02) return data + length - 1;
  return end();
}

uint32_t ListReader::count() const {
  if (!isList) return 0;
  const uint8_t* lim = limit();
  const uint8_t* p = data + 1;
  if (p >= lim) return 0;  // {} has no element
  uint32_t n = 1;
  for (;;) {
    const uint8_t* e = ElementEnd(p, lim);
    if (e < lim && *e == 0x03) {
      ++n;
      p = e + 1;
    } else {
      return n;
    }
  }
}

const uint8_t* ListReader::CurrentEnd() const {
  if (measuredAt_ != cursor) {
    measuredAt_ = cursor;
    measuredEnd_ = ElementEnd(cursor, limit());
  }
  return measuredEnd_;
}

int ListReader::Element(ListReader* out) const {
  if (!isList) {
    out->data = data;
    out->length = length;
    out->isList = false;
    out->cursor = data;
    out->measuredAt_ = out->measuredEnd_ = nullptr;
    return kReadOk;
  }
  const uint8_t* lim = limit();
  // At the limit, a closing 0x02 under the cursor means the list ended; without one the input ran
  // out.
  if (cursor >= lim) return cursor < end() && *cursor == 0x02 ? kReadListEnd : kReadEndOfInput;
  uint8_t b = *cursor;
  if (b == 0x02) return kReadListEnd;
  if (b == 0x1A) return kReadEndOfInput;
  const uint8_t* e = CurrentEnd();
  if (b == 0x01) {
    // The nested length includes both its 0x01 and 0x02, so Begin sees a list again.
    out->Begin(cursor, (uint32_t)(e - cursor));
    return kReadOk;
  }
  out->data = cursor;
  out->length = (uint32_t)(e - cursor);
  out->isList = false;
  out->cursor = cursor;
  out->measuredAt_ = out->measuredEnd_ = nullptr;
  return kReadOk;
}

int ListReader::Next() {
  if (!isList) return kReadAtom;
  const uint8_t* lim = limit();
  if (cursor >= lim) return cursor < end() && *cursor == 0x02 ? kReadListEnd : kReadEndOfInput;
  if (*cursor == 0x02) return kReadListEnd;
  const uint8_t* e = CurrentEnd();
  if (e < lim && *e == 0x03) {
    cursor = e + 1;
    return kReadOk;
  }
  cursor = e;
  return e < end() ? kReadListEnd : kReadEndOfInput;
}

bool ListReader::Text(std::string* out) const {
  ListReader e;
  if (Element(&e) != kReadOk) return false;
  const void* nul = memchr(e.data, 0, e.length);
  size_t n = nul ? (size_t)((const uint8_t*)nul - e.data) : e.length;
  out->assign((const char*)e.data, n);
  return true;
}

uint32_t ListReader::Decimal() const {
  ListReader e;
  if (Element(&e) != kReadOk) return 0;
  uint32_t v = 0;
  // "12ab" gives 12; an atom without a leading digit, or a nested list, gives 0.
  for (uint32_t i = 0; i < e.length && e.data[i] >= '0' && e.data[i] <= '9'; ++i)
    v = v * 10 + (uint32_t)(e.data[i] - '0');
  return v;
}

}  // namespace common
