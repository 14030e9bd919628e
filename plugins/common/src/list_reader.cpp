#include "list_reader.h"

#include <cstring>

namespace common {

namespace {
// A nested list runs from its 0x01 to the matching 0x02; a malformed one that
// never closes runs to the limit.
const uint8_t* ListEnd(const uint8_t* p, const uint8_t* limit) {
  uint32_t depth = 0;
  for (; p < limit; ++p) {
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
    uint8_t b = *p;
    if (b == 0x01) {
      ++depth;
    } else if (b == 0x02) {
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
  count = 0;
  isList = valueLength > 0 && value[0] == 0x01;
  if (!isList) {
    cursor = value;
    return;
  }
  const uint8_t* limit = end();
  // The list's own closing byte, when it has one, bounds its elements.
  const uint8_t* close = ListEnd(value, limit);
  if (close > value && close[-1] == 0x02 && close - value >= 2) limit = close - 1;
  length = (uint32_t)(close - value);
  cursor = value + 1;
  if (cursor >= limit) return;  // {} has no element
  count = 1;
  for (const uint8_t* p = cursor; p < limit;) {
    const uint8_t* e = ElementEnd(p, limit);
    if (e < limit && *e == 0x03) {
      ++count;
      p = e + 1;
    } else {
      break;
    }
  }
}

int ListReader::Element(ListReader* out) const {
  if (!isList) {
    out->data = data;
    out->length = length;
    out->isList = false;
    out->count = 0;
    out->cursor = data;
    return kReadOk;
  }
  const uint8_t* limit = end();
  if (cursor >= limit) return kReadEndOfInput;
  uint8_t b = *cursor;
  if (b == 0x02) return kReadListEnd;
  if (b == 0x1A) return kReadEndOfInput;
  if (b == 0x01) {
    const uint8_t* e = ListEnd(cursor, limit);
    out->Begin(cursor, (uint32_t)(e - cursor));
    return kReadOk;
  }
  const uint8_t* e = ElementEnd(cursor, limit);
  out->data = cursor;
  out->length = (uint32_t)(e - cursor);
  out->isList = false;
  out->count = 0;
  out->cursor = cursor;
  return kReadOk;
}

int ListReader::Next() {
  if (!isList) return kReadAtom;
  const uint8_t* limit = end();
  if (cursor >= limit) return kReadEndOfInput;
  if (*cursor == 0x02) return kReadListEnd;
  const uint8_t* e = ElementEnd(cursor, limit);
  if (e < limit && *e == 0x03) {
    cursor = e + 1;
    return kReadOk;
  }
  cursor = e;
  return e < limit ? kReadListEnd : kReadEndOfInput;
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
  for (uint32_t i = 0; i < e.length && e.data[i] >= '0' && e.data[i] <= '9'; ++i)
    v = v * 10 + (uint32_t)(e.data[i] - '0');
  return v;
}

}  // namespace common
