// Value comparison: byte equality, byte order, the language's collation (which
// reads numbers as numbers where they start a value or a list element), its
// list/key forms and the element-match rule of searches. Every routine reads
// only inside the two ranges it is given and copies nothing.
#pragma once
#include <cstdint>

namespace vorka {

// Three-way results.
enum : int { kCollateLess = 0, kCollateEqual = 1, kCollateGreater = 2 };

// 1 when both ranges hold the same bytes, else -1.
int ValuesEqual(const uint8_t* a, const uint8_t* aEnd, const uint8_t* b, const uint8_t* bEnd);

// Plain byte order; a proper prefix is less.
int CompareBytes(const uint8_t* a, const uint8_t* aEnd, const uint8_t* b, const uint8_t* bEnd);

// Collation order.
int CollateCompare(const uint8_t* a, const uint8_t* aEnd, const uint8_t* b, const uint8_t* bEnd);

// A (a list or record) against the key B: an empty key element matches any
// element, and a key list that ends early matches the longer list of A.
int CollateCompareListsBounded(const uint8_t* a, const uint8_t* aEnd, const uint8_t* b,
                               const uint8_t* bEnd);

// A and B both at a list opening; the comparison ends at the first closing
// byte of either value (nested lists are not treated apart). The ends bound
// the reads in case a closing byte is missing.
int CollateCompareLists(const uint8_t* a, const uint8_t* aEnd, const uint8_t* b,
                        const uint8_t* bEnd);

// B against the element of a list that follows the marker at `cursor`
// (0x01 or 0x03). 1 on a match, -1 otherwise.
int MatchElement(const uint8_t* cursor, const uint8_t* listEnd, const uint8_t* b,
                 const uint8_t* bEnd);

// Decides a difference at a[ia] / b[ib] between number parts; answers a
// three-way result (used inside the collation routines).
int CompareNumberParts(const uint8_t* a, const uint8_t* aEnd, uint32_t ia, const uint8_t* b,
                       const uint8_t* bEnd, uint32_t ib);

}  // namespace vorka
