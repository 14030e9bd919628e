// The failing statement as text for error reports.
#include <cstring>

#include "eval/evaluator.h"
#include "eval/minimal_codetext.h"

namespace vorka {

void BuildErrorStatementText() {
  ErrorStatementText[0] = 0;
  Byte* p = EvaluatorPosition.code;
  const Byte* end = EvaluatorPosition.codeEnd;
  if (!p || !end) return;
  Byte scratch[128];
  uint32_t n = 0;
  while (p < end && n < 123) {
    Byte b = *p;
    uint32_t take = 1;
    if (b == kCodeSkipMarker) {
      if (end - p < 3) break;
      p += 3;
      continue;
    }
    if (b == kCodeMemberCall || b == kCodeOpcode) {
      take = 3;
      if (b == kCodeOpcode && end - p >= 3) {
        uint32_t op = p[1] | (p[2] << 8);
        if (op >= kOpcodeOneByteFirst && op <= kOpcodeOneByteLast) take = 4;
        else if (op >= kOpcodeTwoByteFirst && op <= kOpcodeTwoByteLast) take = 5;
      }
      if (static_cast<uint32_t>(end - p) < take) take = static_cast<uint32_t>(end - p);
    }
    std::memcpy(scratch + n, p, take);
    n += take;
    p += take;
    if (b == ';') break;
  }
  uint32_t len = standin::CodeToSourceText(scratch, n, ErrorStatementText, kErrorTextSize - 1);
  static const char display[4] = {'~', '{', '}', '|'};
  for (uint32_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(ErrorStatementText[i]);
    if (c < 4) ErrorStatementText[i] = display[c];
  }
  ErrorStatementText[len] = 0;
}

char* AppendErrorStatementText(char* report, char* reportEnd) {
  for (const char* s = ErrorStatementText; *s && report + 1 < reportEnd; ++s) *report++ = *s;
  if (report < reportEnd) *report = 0;
  return report;
}

}  // namespace vorka
