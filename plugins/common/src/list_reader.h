// Reader of the runtime's list values as commands arrive in the plug-in's
// buffer. Every read stays inside the value's known length: commands come
// from programs, and a malformed one must not lead the reader past its end.
#pragma once
#include <cstdint>
#include <string>

namespace common {

enum : int {
  kReadOk = 0,
  kReadAtom = 1,      // Next on a reader begun on an atom
  kReadEndOfInput = 2,
  kReadListEnd = 3
};

struct ListReader {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  bool isList = false;
  const uint8_t* cursor = nullptr;
  // Elements of a list (separators at its own level + 1; none for {}),
  // counted when first asked for: most readers never need it.
  uint32_t count() const;

  void Begin(const uint8_t* value, uint32_t valueLength);
  // The element at the cursor: a nested list comes back as a reader begun on
  // it, an atom as a reader standing on the atom.
  int Element(ListReader* out) const;
  int Next();

  // Derived reads of the element at the cursor.
  bool Text(std::string* out) const;  // NUL-terminated copy (cut at a NUL)
  uint32_t Decimal() const;           // leading digits, wrapping at 2^32

  const uint8_t* end() const { return data + length; }
  // The end of the list's elements: its closing byte, or the value's end.
  const uint8_t* limit() const;
  // The end of the element that starts at p (exclusive), not past limit.
  static const uint8_t* ElementEnd(const uint8_t* p, const uint8_t* limit);

 private:
  // The element at the cursor, as last measured.
  mutable const uint8_t* measuredAt_ = nullptr;
  mutable const uint8_t* measuredEnd_ = nullptr;
  const uint8_t* CurrentEnd() const;
};

}  // namespace common
