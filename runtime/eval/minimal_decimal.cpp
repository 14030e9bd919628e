#include "eval/minimal_decimal.h"

#include "eval/datastack.h"
#include "eval/values/decimal.h"

namespace vorka {
namespace standin {

// The evaluator core's two decimal needs, over the decimal routines; only the
// data-stack bound is added here.

uint32_t LeadingNumber(const Byte* p, const Byte* end, uint32_t* digits) {
  const Byte* q = p;
  uint32_t n = ParseDecimalAdvance(&q, end);
  if (digits) *digits = static_cast<uint32_t>(q - p);
  return n;
}

Byte* EmitDecimal(Byte* out, uint32_t n) {
  uint32_t len = 1;
  for (uint32_t v = n; v >= 10; v /= 10) ++len;
  ReserveDataStackBytes(out, len);
  return EmitDecimalDigits(n, out);
}

}  // namespace standin
}  // namespace vorka
