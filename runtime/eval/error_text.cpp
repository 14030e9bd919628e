// The failing statement as text for error reports.
#include <cstring>

#include "eval/evaluator.h"
#include "eval/values/text.h"

namespace vorka {

namespace {

// Copied code is cut here, so that the rendered text stays well inside
// ErrorStatementText whatever the copy holds.
constexpr uint32_t kStatementCopyBytes = 123;

}  // namespace

void BuildErrorStatementText() {
  ErrorStatementText[0] = 0;
  Byte* p = EvaluatorPosition.code;
  const Byte* end = EvaluatorPosition.codeEnd;
  if (!p || !end) return;
  Byte scratch[128];
  uint32_t n = 0;
  while (p < end && n < kStatementCopyBytes) {
    Byte b = *p;
    uint32_t take = 1;
    if (b == kCodeSkipMarker) {
      if (end - p < 3) break;
      p += 3;
      continue;
    }
    if (b == kCodeMemberCall || b == kCodeOpcode) {
      take = 3;
      if (b == kCodeOpcode && end - p >= 3) take += opcodes::OpcodeOperandBytes(p[1] | (p[2] << 8));
      if (static_cast<uint32_t>(end - p) < take) take = static_cast<uint32_t>(end - p);
      if (n + take > kStatementCopyBytes) break;
    }
    std::memcpy(scratch + n, p, take);
    n += take;
    p += take;
    if (b == ';') break;
  }
  // At most 7 bytes of text per 3 bytes of code: far inside the buffer.
  static_assert(kStatementCopyBytes * 3 < kErrorTextSize, "statement text fits its buffer");
  Byte* out = reinterpret_cast<Byte*>(ErrorStatementText);
  uint32_t len = static_cast<uint32_t>(CodeToSourceText(scratch, scratch + n, out) - out);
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
