// What a program printed, as the display tests compare it.
#pragma once
#include <string>

#include "vorka_program.h"

namespace vtest {

// Px writes a line end for an empty value: the outputs compared here hold
// none of their own, so they are dropped before the notation.
inline std::string Shown(const std::string& out) {
  std::string s;
  for (size_t k = 0; k < out.size(); ++k) {
    if (out.compare(k, 2, "\r\n") == 0) {
      ++k;
      continue;
    }
    s += out[k];
  }
  return Notation(s);
}

}  // namespace vtest
