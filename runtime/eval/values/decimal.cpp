#include "decimal.h"

#include <cstring>

namespace vorka {
namespace {

// Digit arrays below hold digit values 0-9, most significant first.
inline uint8_t DigitOf(uint8_t c) { return (c >= '0' && c <= '9') ? uint8_t(c - '0') : 0; }

void ToDigits(const uint8_t* text, uint32_t n, uint8_t* out) {
  for (uint32_t k = 0; k < n; ++k) out[k] = DigitOf(text[k]);
}

// out gets max(na, nb) + 1 digits.
uint32_t AddD(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb, uint8_t* out) {
  uint32_t n = (na > nb ? na : nb) + 1;
  uint32_t carry = 0;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t s = carry;
    if (k < na) s += a[na - 1 - k];
    if (k < nb) s += b[nb - 1 - k];
    carry = s >= 10;
    out[n - 1 - k] = uint8_t(carry ? s - 10 : s);
  }
  return n;
}

// out gets max(na, nb) digits of a - b; answers true on a final borrow.
bool SubD(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb, uint8_t* out,
          uint32_t* nOut) {
  uint32_t n = na > nb ? na : nb;
  int borrow = 0;
  for (uint32_t k = 0; k < n; ++k) {
    int s = -borrow;
    if (k < na) s += a[na - 1 - k];
    if (k < nb) s -= b[nb - 1 - k];
    borrow = s < 0;
    out[n - 1 - k] = uint8_t(borrow ? s + 10 : s);
  }
  *nOut = n;
  return borrow != 0;
}

// Magnitude order of two digit arrays (leading zeros allowed): -1, 0, 1.
int CmpD(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb) {
  while (na > 0 && *a == 0) ++a, --na;
  while (nb > 0 && *b == 0) ++b, --nb;
  if (na != nb) return na < nb ? -1 : 1;
  for (uint32_t k = 0; k < na; ++k)
    if (a[k] != b[k]) return a[k] < b[k] ? -1 : 1;
  return 0;
}

// out gets na + nb digits (schoolbook, every position kept below ten).
uint32_t MulD(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb, uint8_t* out) {
  uint32_t n = na + nb;
  std::memset(out, 0, n);
  for (uint32_t j = 0; j < nb; ++j) {
    uint32_t db = b[nb - 1 - j];
    if (db == 0) continue;
    uint32_t carry = 0;
    uint32_t pos = n - 1 - j;
    for (uint32_t i = 0; i < na; ++i, --pos) {
      uint32_t s = out[pos] + a[na - 1 - i] * db + carry;
      carry = s / 10;
      out[pos] = uint8_t(s - carry * 10);
    }
    while (carry) {
      uint32_t s = out[pos] + carry;
      carry = s / 10;
      out[pos] = uint8_t(s - carry * 10);
      --pos;
    }
  }
  return n;
}

bool AllZero(const uint8_t* d, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k)
    if (d[k]) return false;
  return true;
}

// Long division by repeated subtraction per position. b must have a non-zero
// leading digit. q gets na digits; rem gets nb + 1 digits. work: nb + 1 bytes.
void DivD(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb, uint8_t* q, uint8_t* rem,
          uint8_t* work) {
  const uint32_t m = nb + 1;
  std::memset(rem, 0, m);
  // b with a leading zero, so that it lines up with the (nb + 1)-digit window.
  work[0] = 0;
  std::memcpy(work + 1, b, nb);
  for (uint32_t k = 0; k < na; ++k) {
    std::memmove(rem, rem + 1, m - 1);
    rem[m - 1] = a[k];
    uint8_t count = 0;
    for (;;) {
      // rem >= work?
      int c = 0;
      for (uint32_t t = 0; t < m; ++t)
        if (rem[t] != work[t]) {
          c = rem[t] < work[t] ? -1 : 1;
          break;
        }
      if (c < 0) break;
      int borrow = 0;
      for (uint32_t t = m; t-- > 0;) {
        int s = int(rem[t]) - work[t] - borrow;
        borrow = s < 0;
        rem[t] = uint8_t(borrow ? s + 10 : s);
      }
      ++count;
    }
    q[k] = count;
  }
}

// Digit values as text without leading zeros ("0" for none or all zero), at out.
uint32_t EmitDigits(const uint8_t* d, uint32_t n, uint8_t* out) {
  while (n > 1 && *d == 0) ++d, --n;
  if (n == 0) {
    out[0] = '0';
    return 1;
  }
  for (uint32_t k = 0; k < n; ++k) out[k] = uint8_t('0' + d[k]);
  return n;
}

// Writes text built in the work area back at `left`.
uint32_t Place(uint8_t* left, const uint8_t* text, uint32_t n) {
  std::memmove(left, text, n);
  return n;
}

struct Signed {
  bool negative;
  uint32_t fraction;  // digits after the point
  uint8_t* digits;    // digit values in the work area
  uint32_t count;
};

// Takes the sign and the point off an operand; its digits go to *work.
Signed ParseSigned(const uint8_t* text, uint32_t n, uint8_t** work) {
  Signed s{false, 0, *work, 0};
  uint32_t k = 0;
  if (n > 0 && text[0] == '-') {
    s.negative = true;
    k = 1;
  }
  bool point = false;
  for (; k < n; ++k) {
    if (text[k] == '.' && !point) {
      point = true;
      continue;
    }
    s.digits[s.count++] = DigitOf(text[k]);
    if (point) ++s.fraction;
  }
  *work += s.count;
  return s;
}

// The digits of s with zeros appended up to `fraction` fraction digits.
uint8_t* Padded(const Signed& s, uint32_t fraction, uint8_t** work, uint32_t* n) {
  uint8_t* d = *work;
  std::memcpy(d, s.digits, s.count);
  uint32_t extra = fraction - s.fraction;
  std::memset(d + s.count, 0, extra);
  *n = s.count + extra;
  *work += *n;
  return d;
}

// Result text: point before the last F digits, integer leading zeros dropped,
// all-zero as "0" without sign or point.
uint32_t EmitSigned(bool negative, const uint8_t* d, uint32_t n, uint32_t fraction, uint8_t* out) {
  if (AllZero(d, n)) {
    out[0] = '0';
    return 1;
  }
  uint8_t* p = out;
  if (negative) *p++ = '-';
  if (n <= fraction) {
    *p++ = '0';
  } else {
    p += EmitDigits(d, n - fraction, p);
  }
  if (fraction > 0) {
    *p++ = '.';
    for (uint32_t k = n; k < fraction; ++k) *p++ = '0';
    uint32_t from = n > fraction ? n - fraction : 0;
    for (uint32_t k = from; k < n; ++k) *p++ = uint8_t('0' + d[k]);
  }
  return uint32_t(p - out);
}

uint32_t SignedAddImpl(uint8_t* left, uint32_t leftLen, uint32_t rightLen, bool flipRight) {
  uint8_t* work = left + leftLen + rightLen;
  Signed l = ParseSigned(left, leftLen, &work);
  Signed r = ParseSigned(left + leftLen, rightLen, &work);
  if (flipRight) r.negative = !r.negative;
  uint32_t f = l.fraction > r.fraction ? l.fraction : r.fraction;
  uint32_t na, nb;
  uint8_t* a = Padded(l, f, &work, &na);
  uint8_t* b = Padded(r, f, &work, &nb);
  uint8_t* res = work;
  uint32_t n;
  bool negative = l.negative;
  if (l.negative == r.negative) {
    n = AddD(a, na, b, nb, res);
  } else if (CmpD(a, na, b, nb) >= 0) {
    SubD(a, na, b, nb, res, &n);
  } else {
    SubD(b, nb, a, na, res, &n);
    negative = !negative;
  }
  uint8_t* text = res + n;
  return Place(left, text, EmitSigned(negative, res, n, f, text));
}

}  // namespace

uint32_t AddDecimalDigits(uint8_t* left, uint32_t leftLen, uint32_t rightLen) {
  uint8_t* a = left + leftLen + rightLen;
  uint8_t* b = a + leftLen;
  uint8_t* res = b + rightLen;
  ToDigits(left, leftLen, a);
  ToDigits(left + leftLen, rightLen, b);
  uint32_t n = AddD(a, leftLen, b, rightLen, res);
  return Place(left, res + n, EmitDigits(res, n, res + n));
}

uint32_t SubtractDecimalDigits(uint8_t* left, uint32_t leftLen, uint32_t rightLen, bool* borrow) {
  uint8_t* a = left + leftLen + rightLen;
  uint8_t* b = a + leftLen;
  uint8_t* res = b + rightLen;
  ToDigits(left, leftLen, a);
  ToDigits(left + leftLen, rightLen, b);
  uint32_t n;
  bool negative = SubD(a, leftLen, b, rightLen, res, &n);
  if (borrow) *borrow = negative;
  if (negative) return 0;
  return Place(left, res + n, EmitDigits(res, n, res + n));
}

uint32_t MultiplyDecimalDigits(uint8_t* left, uint32_t leftLen, uint32_t rightLen) {
  if (leftLen == 0 || rightLen == 0) {
    left[0] = '0';
    return 1;
  }
  uint8_t* a = left + leftLen + rightLen;
  uint8_t* b = a + leftLen;
  uint8_t* res = b + rightLen;
  ToDigits(left, leftLen, a);
  ToDigits(left + leftLen, rightLen, b);
  uint32_t n = MulD(a, leftLen, b, rightLen, res);
  return Place(left, res + n, EmitDigits(res, n, res + n));
}

uint32_t DivideDecimalDigits(uint8_t* left, uint32_t leftLen, uint32_t rightLen, bool remainder) {
  uint8_t* a = left + leftLen + rightLen;
  uint8_t* b = a + leftLen;
  ToDigits(left, leftLen, a);
  ToDigits(left + leftLen, rightLen, b);
  uint32_t nb = rightLen;
  while (nb > 0 && *b == 0) ++b, --nb;
  if (leftLen == 0 || nb == 0) return 0;
  uint8_t* q = a + leftLen + rightLen;
  uint8_t* rem = q + leftLen;
  uint8_t* work = rem + nb + 1;
  DivD(a, leftLen, b, nb, q, rem, work);
  uint8_t* text = work + nb + 1;
  uint32_t n = remainder ? EmitDigits(rem, nb + 1, text) : EmitDigits(q, leftLen, text);
  return Place(left, text, n);
}

uint32_t SignedAdd(uint8_t* left, uint32_t leftLen, uint32_t rightLen) {
  return SignedAddImpl(left, leftLen, rightLen, false);
}

uint32_t SignedSubtract(uint8_t* left, uint32_t leftLen, uint32_t rightLen) {
  return SignedAddImpl(left, leftLen, rightLen, true);
}

uint32_t SignedMultiply(uint8_t* left, uint32_t leftLen, uint32_t rightLen) {
  uint8_t* work = left + leftLen + rightLen;
  Signed l = ParseSigned(left, leftLen, &work);
  Signed r = ParseSigned(left + leftLen, rightLen, &work);
  uint8_t* res = work;
  uint32_t n = MulD(l.digits, l.count, r.digits, r.count, res);
  uint8_t* text = res + n;
  return Place(left, text,
               EmitSigned(l.negative != r.negative, res, n, l.fraction + r.fraction, text));
}

uint32_t SignedDivide(uint8_t* left, uint32_t leftLen, uint32_t rightLen) {
  uint8_t* work = left + leftLen + rightLen;
  Signed l = ParseSigned(left, leftLen, &work);
  Signed r = ParseSigned(left + leftLen, rightLen, &work);
  const uint8_t* b = r.digits;
  uint32_t nb = r.count;
  while (nb > 0 && *b == 0) ++b, --nb;
  if (nb == 0) return 0;
  // LEFT gets RIGHT's fraction digits as zeros; the quotient keeps LEFT's.
  uint32_t na;
  uint8_t* a = Padded(l, l.fraction + r.fraction, &work, &na);
  uint8_t* q = work;
  uint8_t* rem = q + na;
  uint8_t* tmp = rem + nb + 1;
  DivD(a, na, b, nb, q, rem, tmp);
  uint8_t* text = tmp + nb + 1;
  return Place(left, text, EmitSigned(l.negative != r.negative, q, na, l.fraction, text));
}

uint32_t SignedRemainder(uint8_t* left, uint32_t leftLen, uint32_t rightLen) {
  // LEFT - trunc(LEFT / RIGHT) x RIGHT on magnitudes, with the full quotient:
  // at F = max(fL, fR) fraction digits this is LEFT mod RIGHT.
  uint8_t* work = left + leftLen + rightLen;
  Signed l = ParseSigned(left, leftLen, &work);
  Signed r = ParseSigned(left + leftLen, rightLen, &work);
  uint32_t f = l.fraction > r.fraction ? l.fraction : r.fraction;
  uint32_t na, nb;
  uint8_t* a = Padded(l, f, &work, &na);
  const uint8_t* b = Padded(r, f, &work, &nb);
  while (nb > 0 && *b == 0) ++b, --nb;
  if (nb == 0) return 0;
  uint8_t* q = work;
  uint8_t* rem = q + na;
  uint8_t* tmp = rem + nb + 1;
  DivD(a, na, b, nb, q, rem, tmp);
  uint8_t* text = tmp + nb + 1;
  return Place(left, text, EmitSigned(l.negative != r.negative, rem, nb + 1, f, text));
}

uint32_t NormalizeDecimalDigits(uint8_t* start, uint32_t len) {
  uint32_t k = 0;
  while (k + 1 < len && start[k] == '0') ++k;
  if (len == 0) {
    start[0] = '0';
    return 1;
  }
  std::memmove(start, start + k, len - k);
  return len - k;
}

const uint8_t* SkipLeadingZeros(const uint8_t* start, const uint8_t* end) {
  while (start < end && *start == '0') ++start;
  return start;
}

uint32_t ParseDecimal(const uint8_t* start, const uint8_t* end) {
  return ParseDecimalAdvance(&start, end);
}

uint32_t ParseDecimalAdvance(const uint8_t** start, const uint8_t* end) {
  uint32_t n = 0;
  const uint8_t* p = *start;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) n = n * 10 + uint32_t(*p - '0');
  *start = p;
  return n;
}

uint8_t ParseDecimalByte(const uint8_t** start, const uint8_t* end) {
  return uint8_t(ParseDecimalAdvance(start, end));
}

uint8_t* EmitDecimal(uint32_t value, uint8_t* out) { return EmitDecimal64(value, out); }

uint8_t* EmitDecimalDigits(uint32_t value, uint8_t* out) { return EmitDecimal64(value, out); }

uint64_t ParseDecimal64(const uint8_t* start, const uint8_t* end) {
  // Streamed modulo 2^64: nothing is copied, so any input length is safe.
  uint64_t n = 0;
  for (; start < end && *start >= '0' && *start <= '9'; ++start) n = n * 10 + uint64_t(*start - '0');
  return n;
}

uint8_t* EmitDecimal64(uint64_t value, uint8_t* out) {
  uint8_t tmp[20];
  int n = 0;
  do {
    tmp[n++] = uint8_t('0' + value % 10);
    value /= 10;
  } while (value);
  while (n > 0) *out++ = tmp[--n];
  return out;
}

void Add64(Accumulator64* acc, uint32_t value) {
  uint64_t v = (uint64_t(acc->high) << 32 | acc->low) + value;
  acc->low = uint32_t(v);
  acc->high = uint32_t(v >> 32);
}

void Multiply64By32(Accumulator64* acc, uint32_t value) {
  uint64_t v = (uint64_t(acc->high) << 32 | acc->low) * value;
  acc->low = uint32_t(v);
  acc->high = uint32_t(v >> 32);
}

void Divide64By32(Accumulator64* acc, uint32_t value) {
  if (value == 0) return;
  uint64_t v = (uint64_t(acc->high) << 32 | acc->low) / value;
  acc->low = uint32_t(v);
  acc->high = uint32_t(v >> 32);
}

uint32_t HashTextValue(const uint8_t* p, const uint8_t* end) {
  uint32_t len = uint32_t(end - p);
  uint32_t h = len;
  auto word = [](const uint8_t* q) { return uint32_t(q[0]) | uint32_t(q[1]) << 8; };
  for (uint32_t blocks = len >> 2; blocks > 0; --blocks, p += 4) {
    h += word(p);
    uint32_t t = (word(p + 2) << 11) ^ h;
    h = (h << 16) ^ t;
    h += h >> 11;
  }
  switch (len & 3) {
    case 3:
      h += word(p);
      h ^= h << 16;
      h ^= uint32_t(p[2]) << 18;
      h += h >> 11;
      break;
    case 2:
      h += word(p);
      h ^= h << 11;
      h += h >> 17;
      break;
    case 1:
      h += p[0];
      h ^= h << 10;
      h += h >> 1;
      break;
  }
  h ^= h << 3;
  h += h >> 5;
  h ^= h << 4;
  h += h >> 17;
  h ^= h << 25;
  h += h >> 6;
  return h;
}

uint8_t* HashText(const uint8_t* start, const uint8_t* end, bool hasMask, uint32_t mask,
                  uint8_t* out) {
  if (start == end) return out;
  uint32_t h = HashTextValue(start, end);
  if (hasMask) return EmitDecimal(h & mask, out);
  for (int k = 0; k < 4; ++k) *out++ = uint8_t(h >> (8 * k));
  return out;
}

}  // namespace vorka
