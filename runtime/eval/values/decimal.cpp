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

bool AllZero(const uint8_t* d, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k)
    if (d[k]) return false;
  return true;
}

// Multiplication and division work on limbs of four digits (base 10^4),
// least significant first, in the work space above the operands: products of
// two limbs and every intermediate of the long division stay below 2^32, so
// the inner loops are 32-bit multiply-adds, with no allocation and no
// division per digit.
const uint32_t kLimbBase = 10000;
typedef uint16_t Limb;

template <class T>
T* AlignedIn(uint8_t* p) {
  uintptr_t v = (reinterpret_cast<uintptr_t>(p) + alignof(T) - 1) & ~uintptr_t(alignof(T) - 1);
  return reinterpret_cast<T*>(v);
}

// Digit values (most significant first) to limbs; answers the limb count
// without high zero limbs.
uint32_t ToLimbs(const uint8_t* d, uint32_t n, Limb* out) {
  uint32_t count = 0;
  uint32_t k = n;
  while (k >= 4) {
    k -= 4;
    out[count++] = Limb(d[k] * 1000u + d[k + 1] * 100u + d[k + 2] * 10u + d[k + 3]);
  }
  if (k > 0) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < k; ++i) v = v * 10 + d[i];
    out[count++] = Limb(v);
  }
  while (count > 0 && out[count - 1] == 0) --count;
  return count;
}

// The value of `count` limbs as exactly n digit values, most significant
// first (zeros in front); the value must fit in n digits.
template <class T>
void FromLimbs(const T* limbs, uint32_t count, uint8_t* d, uint32_t n) {
  uint32_t pos = n;
  for (uint32_t k = 0; pos > 0; ++k) {
    uint32_t v = k < count ? uint32_t(limbs[k]) : 0;
    for (int i = 0; i < 4 && pos > 0; ++i) {
      uint32_t q = v / 10;
      d[--pos] = uint8_t(v - q * 10);
      v = q;
    }
  }
}

// Carries of the column sums, so that each is below the base again.
void NormalizeColumns(uint32_t* acc, uint32_t n) {
  uint32_t carry = 0;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t v = acc[k] + carry;
    carry = v / kLimbBase;
    acc[k] = v - carry * kLimbBase;
  }
}

// out gets na + nb digit values: the schoolbook product over limbs. Column
// sums are kept in 32 bits and carried every kRowsPerCarry rows (each row
// adds less than 10^8 to a column, so 40 rows stay below 2^32).
// work: about 1.5 (na + nb) + 16 bytes.
uint32_t MulD(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb, uint8_t* out,
              uint8_t* work) {
  const uint32_t kRowsPerCarry = 40;
  uint32_t n = na + nb;
  Limb* A = AlignedIn<Limb>(work);
  uint32_t la = ToLimbs(a, na, A);
  Limb* B = A + la;
  uint32_t lb = ToLimbs(b, nb, B);
  if (la == 0 || lb == 0) {
    std::memset(out, 0, n);
    return n;
  }
  // The longer operand runs in the inner loop.
  if (la > lb) {
    Limb* t = A;
    A = B;
    B = t;
    uint32_t tl = la;
    la = lb;
    lb = tl;
  }
  uint32_t columns = la + lb;
  uint32_t* acc = AlignedIn<uint32_t>(reinterpret_cast<uint8_t*>(A > B ? A + la : B + lb));
  std::memset(acc, 0, columns * sizeof(uint32_t));
  uint32_t rows = 0;
  for (uint32_t i = 0; i < la; ++i) {
    uint32_t ai = A[i];
    if (ai != 0) {
      uint32_t* column = acc + i;
      for (uint32_t j = 0; j < lb; ++j) column[j] += ai * B[j];
    }
    if (++rows == kRowsPerCarry) {
      NormalizeColumns(acc, columns);
      rows = 0;
    }
  }
  NormalizeColumns(acc, columns);
  FromLimbs(acc, columns, out, n);
  return n;
}

// Long division over limbs (the classic normalised schoolbook form: each
// quotient limb is estimated from the top two limbs, corrected at most twice,
// then one multiply-subtract). b must have a non-zero leading digit. q gets
// na digit values; rem gets nb + 1. work: about na + nb / 2 + 16 bytes.
void DivD(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb, uint8_t* q, uint8_t* rem,
          uint8_t* work) {
  Limb* U = AlignedIn<Limb>(work);
  uint32_t lu = ToLimbs(a, na, U);
  Limb* V = U + lu + 1;  // one limb of room for U's normalisation
  uint32_t lv = ToLimbs(b, nb, V);
  Limb* Q = V + lv;
  uint32_t lq = 0;
  if (lu >= lv && lv == 1) {
    // One-limb divisor: a single pass from the top.
    uint32_t v = V[0], r = 0;
    for (uint32_t k = lu; k-- > 0;) {
      uint32_t cur = r * kLimbBase + U[k];
      uint32_t d = cur / v;
      Q[k] = Limb(d);
      r = cur - d * v;
    }
    lq = lu;
    U[0] = Limb(r);
    lu = r ? 1 : 0;
  } else if (lu >= lv) {
    // Scale both so that the divisor's top limb is at least half the base:
    // the estimate from the top limbs is then at most two too large.
    uint32_t scale = kLimbBase / (uint32_t(V[lv - 1]) + 1);
    uint32_t carry = 0;
    for (uint32_t k = 0; k < lu; ++k) {
      uint32_t t = U[k] * scale + carry;
      carry = t / kLimbBase;
      U[k] = Limb(t - carry * kLimbBase);
    }
    U[lu] = Limb(carry);
    carry = 0;
    for (uint32_t k = 0; k < lv; ++k) {
      uint32_t t = V[k] * scale + carry;
      carry = t / kLimbBase;
      V[k] = Limb(t - carry * kLimbBase);
    }
    const uint32_t top = V[lv - 1], next = V[lv - 2];
    for (uint32_t j = lu - lv + 1; j-- > 0;) {
      Limb* w = U + j;  // the window w[0..lv] is divided by V
      uint32_t num = uint32_t(w[lv]) * kLimbBase + w[lv - 1];
      uint32_t qhat = num / top;
      uint32_t rhat = num - qhat * top;
      while (qhat >= kLimbBase || qhat * next > rhat * kLimbBase + w[lv - 2]) {
        --qhat;
        rhat += top;
        if (rhat >= kLimbBase) break;
      }
      // w -= qhat * V
      uint32_t mulCarry = 0;
      int32_t borrow = 0;
      for (uint32_t i = 0; i < lv; ++i) {
        uint32_t p = qhat * V[i] + mulCarry;
        mulCarry = p / kLimbBase;
        int32_t t = int32_t(w[i]) - int32_t(p - mulCarry * kLimbBase) - borrow;
        borrow = t < 0;
        w[i] = Limb(borrow ? t + int32_t(kLimbBase) : t);
      }
      int32_t t = int32_t(w[lv]) - int32_t(mulCarry) - borrow;
      if (t < 0) {
        // The estimate was one too large: add the divisor back.
        --qhat;
        uint32_t c = 0;
        for (uint32_t i = 0; i < lv; ++i) {
          uint32_t s = uint32_t(w[i]) + V[i] + c;
          c = s >= kLimbBase;
          w[i] = Limb(c ? s - kLimbBase : s);
        }
        t += int32_t(c);  // the carry out of the addition cancels the borrow
      }
      w[lv] = Limb(t);
      Q[j] = Limb(qhat);
    }
    lq = lu - lv + 1;
    // The remainder is U[0..lv) scaled: divide the scale back out.
    uint32_t r = 0;
    for (uint32_t k = lv; k-- > 0;) {
      uint32_t cur = r * kLimbBase + U[k];
      uint32_t d = cur / scale;
      U[k] = Limb(d);
      r = cur - d * scale;
    }
    lu = lv;
  }
  // lu < lv: quotient 0, the dividend is the remainder (lq stays 0).
  FromLimbs(Q, lq, q, na);
  FromLimbs(U, lu, rem, nb + 1);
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
  uint32_t n = MulD(a, leftLen, b, rightLen, res, res + leftLen + rightLen);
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
  // The text goes where the limbs were.
  uint32_t n = remainder ? EmitDigits(rem, nb + 1, work) : EmitDigits(q, leftLen, work);
  return Place(left, work, n);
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
  uint32_t n = MulD(l.digits, l.count, r.digits, r.count, res, res + l.count + r.count);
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
  uint8_t* text = tmp;  // the limbs are no longer needed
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
  uint8_t* text = tmp;  // the limbs are no longer needed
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
