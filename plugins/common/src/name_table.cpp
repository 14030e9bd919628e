#include "name_table.h"

namespace common {

namespace {
// One prime for each power of two from 2^3 to 2^30.
const uint32_t kPrimes[28] = {11,       19,       37,        67,        131,       283,      521,
                              1033,     2053,     4099,      8219,      16427,     32771,    65581,
                              131101,   262147,   524309,    1048583,   2097169,   4194319,  8388617,
                              16777259, 33554467, 67108879,  134217757, 268435459, 536870923,
                              1073741909};
}  // namespace

uint32_t NameHash(const char* name) {
  int32_t h = 0;
  for (const char* p = name; *p; ++p) h = (int32_t)((uint32_t)h * 997u + (uint32_t)(int32_t)(int8_t)*p);
  return (uint32_t)h + (uint32_t)(h >> 5);
}

uint32_t NameTableBuckets(uint32_t size) {
  // The entry of the first power of two above size.
  uint32_t index = 0;
  uint64_t power = 8;
  while (power <= size && index < 27) {
    power <<= 1;
    ++index;
  }
  if (power <= size) return kPrimes[27];
  return kPrimes[index];
}

}  // namespace common
