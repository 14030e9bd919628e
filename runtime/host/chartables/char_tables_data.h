// The built-in table data; read only through char_tables.h.
#pragma once
#include <cstdint>

namespace vorka {
namespace chartables_data {

// Each table has 256 entries, one for every unsigned byte value, so lookups need no range check.
extern const uint8_t kDefaultClass[256];
extern const uint8_t kDefaultUpper[256];
extern const uint8_t kDefaultLower[256];
extern const uint8_t kDefaultPlainFold[256];
extern const uint8_t kDefaultTwoLetterFold[256];
extern const uint8_t kDefaultAccentFold[256];
// Order and weights of a set are inverse permutations and must be changed together.
extern const uint8_t kDefaultCollationOrder[256];
extern const uint8_t kDefaultSortWeights[256];
extern const uint8_t kAlt1Class[256];
extern const uint8_t kAlt1Upper[256];
extern const uint8_t kAlt1Lower[256];
extern const uint8_t kAlt1PlainFold[256];
extern const uint8_t kAlt1TwoLetterFold[256];
extern const uint8_t kAlt1AccentFold[256];
extern const uint8_t kAlt1CollationOrder[256];
extern const uint8_t kAlt1SortWeights[256];
// The second alternative has only three tables of its own; changes to the default folds or order
// affect it too.
extern const uint8_t kAlt2Class[256];
extern const uint8_t kAlt2Upper[256];
extern const uint8_t kAlt2Lower[256];

}  // namespace chartables_data
}  // namespace vorka
