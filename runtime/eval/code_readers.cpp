// Readers that step over compiled code without evaluating it. Each carries the
// end of the code it reads and raises the caller's error number there.
#include <cstring>

#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/statement_loop.h"

namespace vorka {

namespace {

inline uint32_t ReadU16(const Byte* p) { return p[0] | (p[1] << 8); }

// Body up to the `close` that matches an already passed `open`. Nesting of
// the body's own kind is counted here, so that a deep run of one bracket kind
// costs no processor stack; only other bodies nested inside recurse, and
// those are bounded by the evaluator's stack floor (error 72).
Byte* SkipBody(Byte* p, const Byte* end, Byte open, Byte close, uint32_t err) {
  CheckEvaluatorStackDepth();
  uint32_t depth = 1;
  for (;;) {
    if (p >= end) RaiseError(err);
    Byte b = *p;
    if (b == close) {
      ++p;
      if (--depth == 0) return p;
      continue;
    }
    if (b == open) {
      ++depth;
      ++p;
      continue;
    }
    p = SkipCodeItem(p, end, err);
  }
}

bool OpensParenthesis(uint32_t op) {
  return op == opcodes::kAtPunctuation + opcodes::AtPunctuationIndex('(') ||
         (op >= opcodes::kMemberFunUpperArg && op < opcodes::kOpcodeSlots);
}

}  // namespace

Byte* SkipInlineList(Byte* p, const Byte* end, uint32_t err) {
  uint32_t depth = 1;
  for (;;) {
    if (p >= end) RaiseError(err);
    Byte b = *p++;
    if (b == '`') ++depth;
    else if (b == '\'' && --depth == 0) return p;
  }
}

Byte* SkipCodeItem(Byte* p, const Byte* end, uint32_t err) {
  if (p >= end) RaiseError(err);
  switch (*p) {
    case '"': {
      const void* q = std::memchr(p + 1, '"', end - (p + 1));
      if (!q) RaiseError(err);
      return static_cast<Byte*>(const_cast<void*>(q)) + 1;
    }
    case '`':
      return SkipInlineList(p + 1, end, err);
    case kCodeListOpen: {
      uint32_t depth = 1;
      ++p;
      while (depth) {
        if (p >= end) RaiseError(err);
        Byte c = *p++;
        if (c == kCodeListOpen) ++depth;
        else if (c == kCodeListClose) --depth;
      }
      return p;
    }
    case kCodeSkipMarker:
    case kCodeMemberCall:
      if (end - p < 3) RaiseError(err);
      return p + 3;
    case kCodeOpcode: {
      if (end - p < 3) RaiseError(err);
      uint32_t op = ReadU16(p + 1);
      if (static_cast<uint32_t>(end - p) < 3 + opcodes::OpcodeOperandBytes(op)) RaiseError(err);
      Byte* q = p + 3 + opcodes::OpcodeOperandBytes(op);
      if (op == kOpcodeBraceBody) return SkipBody(q, end, '{', '}', err);
      if (op == kOpcodeBracketBody) return SkipBody(q, end, '[', ']', err);
      return q;
    }
    case '{':
      return SkipBody(p + 1, end, '{', '}', err);
    default:
      return p + 1;
  }
}

Byte* SkipCodeClause(Byte* p, const Byte* end, uint32_t err, uint32_t* terminator) {
  for (;;) {
    if (p >= end) RaiseError(err);
    Byte b = *p;
    if (b == ';' || b == '}' || b == kCodeListClose) {
      *terminator = b;
      return p + 1;
    }
    if (b == kCodeSkipMarker) {
      if (end - p < 3) RaiseError(err);
      Byte* field = p + 1;
      uint32_t distance = ReadU16(field);
      // 2 (too far to store) and a placeholder left at 0 land on or just after
      // the length field: scan on from behind it.
      if (distance <= 2) {
        p = field + 2;
      } else {
        if (distance > static_cast<uint32_t>(end - field)) RaiseError(err);
        p = field + distance;
      }
      continue;
    }
    p = SkipCodeItem(p, end, err);
  }
}

Byte* SkipCodeExpression(Byte* p, const Byte* end, uint32_t err) {
  // Parentheses and brackets opened inside the skipped part; a ',' or a
  // closing one of the enclosing form ends the skip like ' ', ';' and '}'.
  uint32_t depth = 0;
  for (;;) {
    if (p >= end) RaiseError(err);
    Byte b = *p;
    if (b == ' ' || b == ';' || b == '}') return p;
    if (b == '(' || b == '[') {
      ++depth;
      ++p;
      continue;
    }
    if (b == ')' || b == ']') {
      if (depth == 0) return p;
      --depth;
      ++p;
      continue;
    }
    if (b == ',' && depth == 0) return p;
    // Compiled '@(' and '@X(' carry no '(' of their own: their text and ')'
    // follow the opcode.
    if (b == kCodeOpcode && end - p >= 3 && OpensParenthesis(p[1] | (p[2] << 8))) {
      ++depth;
      p += 3;
      continue;
    }
    p = SkipCodeItem(p, end, err);
  }
}

namespace {

// Walks an argument list from the byte behind its '(': stops on the ')' that
// closes it or on the stopAt-th comma of its own level (0: never on a comma).
// *commas gets how many commas of that level were passed or stopped on.
Byte* WalkArguments(Byte* p, const Byte* end, uint32_t stopAt, uint32_t err, uint32_t* commas) {
  uint32_t seen = 0, depth = 0;
  for (;;) {
    if (p >= end) RaiseError(err);
    Byte b = *p;
    if (b == ')') {
      if (depth == 0) break;
      --depth;
      ++p;
    } else if (b == '(') {
      ++depth;
      ++p;
    } else if (b == kCodeOpcode && end - p >= 3 && OpensParenthesis(p[1] | (p[2] << 8))) {
      ++depth;  // its ')' closes it, not the argument list
      p += 3;
    } else if (b == ',' && depth == 0) {
      if (++seen == stopAt) break;
      ++p;
    } else {
      p = SkipCodeItem(p, end, err);
    }
  }
  *commas = seen;
  return p;
}

}  // namespace

Byte* SkipArguments(Byte* p, const Byte* end, uint32_t count, uint32_t err) {
  if (count == 0) return p;
  uint32_t commas;
  return WalkArguments(p + 1, end, count, err, &commas);
}

uint32_t CountArguments(Byte* p, const Byte* end, uint32_t err) {
  if (end - p >= 2 && p[1] == ')') return 0;
  uint32_t commas;
  WalkArguments(p + 1, end, 0, err, &commas);
  return commas + 1;
}

}  // namespace vorka
