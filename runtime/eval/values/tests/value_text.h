// Test notation for values: '{' '|' '}' stand for the list bytes 0x01 0x03
// 0x02 and '^' for the nil byte 0x00; every other character is itself.
#pragma once
#include <cstdint>
#include <string>

namespace vorka {
namespace testing_values {

inline std::string V(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '{': out += '\x01'; break;
      case '|': out += '\x03'; break;
      case '}': out += '\x02'; break;
      case '^': out += '\x00'; break;
      default: out += c;
    }
  }
  return out;
}

inline std::string Show(const std::string& v) {
  std::string out;
  for (unsigned char c : v) {
    switch (c) {
      case 0x01: out += '{'; break;
      case 0x03: out += '|'; break;
      case 0x02: out += '}'; break;
      case 0x00: out += '^'; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char b[8];
          snprintf(b, sizeof b, "<%02X>", c);
          out += b;
        } else {
          out += char(c);
        }
    }
  }
  return out;
}

inline const uint8_t* B(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
inline const uint8_t* E(const std::string& s) { return B(s) + s.size(); }

struct Raised {
  uint32_t number;
};

}  // namespace testing_values
}  // namespace vorka
