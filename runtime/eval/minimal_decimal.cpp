#include "eval/minimal_decimal.h"

#include "eval/datastack.h"

namespace vorka {
namespace standin {

uint32_t LeadingNumber(const Byte* p, const Byte* end, uint32_t* digits) {
  uint32_t n = 0, count = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p, ++count) n = n * 10u + (*p - '0');
  if (digits) *digits = count;
  return n;
}

Byte* EmitDecimal(Byte* out, uint32_t n) {
  char tmp[10];
  int len = 0;
  do {
    tmp[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  ReserveDataStackBytes(out, len);
  while (len) *out++ = static_cast<Byte>(tmp[--len]);
  return out;
}

}  // namespace standin
}  // namespace vorka
