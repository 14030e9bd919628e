/*
 * Swaps four control bytes for printable marks and back, one byte for one, so lengths are kept.
 * Other bytes pass through, so only data free of the four marks survives a round trip.
 */
#include "notation.h"

namespace vtest {

std::string Notation(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    switch (c) {
      case '\x01': out += '{'; break;
      case '\x02': out += '}'; break;
      case '\x03': out += '|'; break;
      case '\x00': out += '~'; break;
      default: out += c;
    }
  }
  return out;
}

std::string FromNotation(const std::string& notation) {
  std::string out;
  for (char c : notation) {
    switch (c) {
      case '{': out += '\x01'; break;
      case '}': out += '\x02'; break;
      case '|': out += '\x03'; break;
      case '~': out += '\x00'; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace vtest
