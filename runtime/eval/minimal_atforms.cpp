// The '@' forms the spine needs until the '@'-form table lands: member calls
// by number, the subject forms '@IF{' and '@DO{', and '@DO' as its display
// token. Everything else goes to AtFormDispatch.
#include "eval/evaluator.h"
#include "eval/minimal_decimal.h"
#include "eval/raise.h"

namespace vorka {

constexpr Byte kDisplayCodeDO = 200;

uint32_t AtFormOperand(uint32_t byte) {
  if (CodePosition >= CodeEnd) RaiseError(1);
  Byte c = *CodePosition;
  if (c >= '0' && c <= '9') {
    uint32_t digits;
    uint32_t n = standin::LeadingNumber(CodePosition, CodeEnd, &digits);
    CodePosition += digits;
    CallCodeMember(n);
    return 0;
  }
  uint32_t left = static_cast<uint32_t>(CodeEnd - CodePosition);
  if (left >= 3 && c == 'I' && CodePosition[1] == 'F' && CodePosition[2] == '{') {
    CodePosition += 3;
    RunIfBlock();
    return 0;
  }
  if (left >= 2 && c == 'D' && CodePosition[1] == 'O') {
    CodePosition += 2;
    if (CodePosition < CodeEnd && *CodePosition == '{') {
      ++CodePosition;
      RunDoBlock();
    } else {
      PrefixDisplayToken(kDisplayCodeDO);
    }
    return 0;
  }
  return AtFormDispatch(byte);
}

}  // namespace vorka
