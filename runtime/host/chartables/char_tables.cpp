/*
 * Keeps three constant sets of table pointers and one active set that starts as the default.
 * Selecting a set copies eight pointers and no table bytes, so later lookups through CharTables
 * use the new set at once. The accessors expose the constant sets without touching the active one.
 */
#include "char_tables.h"

#include "char_tables_data.h"

namespace vorka {
namespace {

using namespace chartables_data;

// The initialisers follow the field order of CharTableSet; all fields share one type, so the
// compiler would not notice a swap.
constexpr CharTableSet kDefaultSet = {
    kDefaultClass,         kDefaultUpper,         kDefaultLower,
    kDefaultPlainFold,     kDefaultTwoLetterFold, kDefaultAccentFold,
    kDefaultCollationOrder, kDefaultSortWeights};

constexpr CharTableSet kAlt1Set = {
    kAlt1Class,         kAlt1Upper,         kAlt1Lower,
    kAlt1PlainFold,     kAlt1TwoLetterFold, kAlt1AccentFold,
    kAlt1CollationOrder, kAlt1SortWeights};

// The second alternative differs from the default only in classes and cases.
constexpr CharTableSet kAlt2Set = {
    kAlt2Class,         kAlt2Upper,            kAlt2Lower,
    kDefaultPlainFold,  kDefaultTwoLetterFold, kDefaultAccentFold,
    kDefaultCollationOrder, kDefaultSortWeights};

}  // namespace

CharTableSet CharTables = kDefaultSet;

void SelectCharTablesDefault() { CharTables = kDefaultSet; }
void SelectCharTablesAlt1() { CharTables = kAlt1Set; }
void SelectCharTablesAlt2() { CharTables = kAlt2Set; }

const CharTableSet& DefaultCharTableSet() { return kDefaultSet; }
const CharTableSet& Alt1CharTableSet() { return kAlt1Set; }
const CharTableSet& Alt2CharTableSet() { return kAlt2Set; }

}  // namespace vorka
