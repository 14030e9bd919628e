// The active character tables. Every byte-wise decision about letters, case,
// folding and sort order reads these eight 256-byte tables, indexed by the
// unsigned byte value. Three sets are built in: the Western default (code page
// 1252) and two alternatives (1256 and 1255). A selection switches all eight
// pointers at once and lasts for the life of the process.
#pragma once
#include <cstdint>

namespace vorka {

// Class-flag bits (table 1).
enum : uint8_t {
  kCharLower = 0x01,
  kCharUpper = 0x02,        // both bits: a letter without case
  kCharDigitBit = 0x04,     // only '0'-'9', whose class is kCharDigit
  kCharNumberBit = 0x08,    // may stand in a number
  kCharDigit = 0x0C,
  kCharPunctuation = 0x10,  // every class value >= 0x10 is space/punctuation/symbol
  kCharVowelMark = 0xB0,    // combining vowel mark (alternative sets)
};

struct CharTableSet {
  const uint8_t* classFlags;      // 1
  const uint8_t* upperCase;       // 2
  const uint8_t* lowerCase;       // 3
  const uint8_t* plainFold;       // 4: plain ASCII stand-in (first letter of a pair)
  const uint8_t* twoLetterFold;   // 5: second letter of a pair, else 0
  const uint8_t* accentFold;      // 6
  const uint8_t* collationOrder;  // 7: the byte at sort position b
  const uint8_t* sortWeights;     // 8: the sort position of b
};

// The active set. Written only by the Select functions below (on the main
// thread before the evaluator starts, or on the evaluator thread), read by the
// evaluator thread; starts out as the default set.
extern CharTableSet CharTables;

void SelectCharTablesDefault();
void SelectCharTablesAlt1();
void SelectCharTablesAlt2();

// The built-in sets themselves, for code that must name one explicitly.
const CharTableSet& DefaultCharTableSet();
const CharTableSet& Alt1CharTableSet();
const CharTableSet& Alt2CharTableSet();

}  // namespace vorka
