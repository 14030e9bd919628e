/*
 * Translates program text into a compact byte form and stores it as a set member.
 * CompileCodeMember drives the work: it settles the member kind, has TranslateCodeText write the
 * compiled bytes to the data stack, has FillSkipLengths patch them, and then stores the result.
 * Two passes are needed because the length of a clause is unknown while its start is being
 * written, so the first pass leaves zero placeholders behind the separators in blocks. Both passes
 * step over string literals and inline lists, whose bytes are kept as written.
 */
#include "dispatch/compile.h"

#include "eval/datastack.h"
#include "eval/raise.h"
#include "eval/set_store.h"
#include "vorka/opcodes.h"

namespace vorka {

using namespace opcodes;

uint32_t CompileOptions = 0;

namespace {

// Control bytes in compiled code. The first two are followed by a 16-bit number, low byte first;
// kOpcode is followed by a 16-bit opcode and the operand bytes that opcode calls for.
constexpr Byte kSkipMarker = 0x04;
constexpr Byte kMemberCall = 0x06;
constexpr Byte kOpcode = 0x07;

bool IsUpper(Byte c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(Byte c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(Byte c) { return c >= '0' && c <= '9'; }

// Index after a string literal whose opening quote is at i.
uint32_t SkipLiteral(const Byte* s, uint32_t n, uint32_t i) {
  for (++i; i < n; ++i)
    if (s[i] == '"') return i + 1;
  // An unclosed literal runs to the end of the text; SkipInline treats an unclosed list the same
  // way.
  return n;
}

// Index after an inline list whose backquote is at i (nested ones included).
uint32_t SkipInline(const Byte* s, uint32_t n, uint32_t i) {
  uint32_t depth = 0;
  for (; i < n; ++i) {
    if (s[i] == '`') ++depth;
    else if (s[i] == '\'' && --depth == 0) return i + 1;
  }
  return n;
}

// Checks the end for each character, so text cut off at the end is a mismatch and not a read past
// it.
bool At(const Byte* s, uint32_t n, uint32_t i, const char* text) {
  for (uint32_t k = 0; text[k]; ++k)
    if (i + k >= n || s[i + k] != static_cast<Byte>(text[k])) return false;
  return true;
}

bool IsBlockOpen(const Byte* s, uint32_t n, uint32_t i) { return At(s, n, i, "IF{") || At(s, n, i, "DO{"); }

// The kind of the innermost open bracket decides whether a comma is kept.
enum LevelKind : uint8_t { kTop, kParen, kPlainBrace, kBracket, kBlock, kAtBody };

struct Level {
  LevelKind kind;
  bool inBlock;  // ' ' and ';' get placeholders
};
static_assert(sizeof(Level) == 2, "TranslationRoom counts two bytes per level");

struct Emitter {
  Byte* out;
  uint32_t cap;
  uint32_t n = 0;
  void Put(Byte b) {
    // Every source byte gives at most four compiled bytes; a longer output
    // would be a fault of this translator, not of the program.
    if (n == cap) RaiseError(2);
    out[n++] = b;
  }
  void U16(uint32_t v) {
    // Low byte first: 300 is stored as 2C 01.
    Put(static_cast<Byte>(v & 0xFF));
    Put(static_cast<Byte>(v >> 8));
  }
  void Op(uint32_t op) {
    Put(kOpcode);
    U16(op);
  }
};

// Digits at i; answers the index after them (68 above 65535).
uint32_t ReadNumber(const Byte* s, uint32_t n, uint32_t i, uint32_t* value) {
  uint32_t v = 0;
  while (i < n && IsDigit(s[i])) {
    v = v * 10 + (s[i++] - '0');
    // Tested after each digit, so v never gets large enough to wrap, however many digits follow.
    if (v > 65535) RaiseError(68);
  }
  *value = v;
  return i;
}

}  // namespace

// Answers true at the first upper-case letter that stands on its own, or at "@EV". Letters in
// literals, inline lists, numbers, other '@' forms and the block openers do not count, so "IF{a
// b}" is false but "IFa" is true.
bool SourceUsesFrameVariable(const Byte* s, uint32_t n) {
  uint32_t i = 0;
  while (i < n) {
    Byte c = s[i];
    if (c == '"') {
      i = SkipLiteral(s, n, i);
    } else if (c == '`') {
      i = SkipInline(s, n, i);
    } else if (IsDigit(c)) {
      while (i < n && (IsDigit(s[i]) || s[i] == '.' || IsUpper(s[i]))) ++i;
    } else if (c == '@') {
      if (At(s, n, i + 1, "EV")) return true;
      ++i;
      if (i < n && s[i] == '.') {
        while (i < n && s[i] != ']') ++i;
      } else {
        for (int k = 0; k < 2 && i < n && (IsUpper(s[i]) || IsLower(s[i])); ++k) ++i;
      }
    } else if (IsBlockOpen(s, n, i)) {
      i += 3;
    } else if (IsUpper(c)) {
      return true;
    } else {
      ++i;
    }
  }
  return false;
}

uint32_t TranslateCodeText(const Byte* s, uint32_t n, Byte* out) {
  Emitter e{out, CompiledCodeBound(n)};
  // Every level opens at a source byte, so the table behind the output never
  // holds more than n + 1 levels, however deep the text nests.
  Level* levels = reinterpret_cast<Level*>(out + CompiledCodeBound(n));
  uint32_t depth = 0;
  levels[0] = {kTop, false};
  const bool textForms = (CompileOptions & kCompileTextForms) != 0;
  // A brace body ('{' or '@{') is not part of the enclosing block's clauses.
  auto push = [&](LevelKind kind, bool brace = false) {
    // Parentheses and square brackets inherit the setting, so a space inside them within a block
    // still gets a placeholder; a brace body switches it off until it closes.
    bool inBlock = kind == kBlock ? true : (kind == kPlainBrace || brace) ? false : levels[depth].inBlock;
    levels[++depth] = {kind, inBlock};
  };
  // One leading comma is dropped.
  uint32_t i = (n > 0 && s[0] == ',') ? 1 : 0;
  while (i < n) {
    Byte c = s[i];
    const Level& level = levels[depth];
    if (c == '"' || c == '`') {
      uint32_t j = c == '"' ? SkipLiteral(s, n, i) : SkipInline(s, n, i);
      while (i < j) e.Put(s[i++]);
      continue;
    }
    if (IsBlockOpen(s, n, i)) {
      e.Put(s[i]);
      // Block openers remain plain text, because FillSkipLengths finds the blocks again by the
      // same three characters.
      e.Put(s[i + 1]);
      e.Put('{');
      i += 3;
      push(kBlock);
      continue;
    }
    if (c == ',') {
      bool keep = level.kind == kParen || level.kind == kPlainBrace || level.kind == kAtBody;
      // Here the comma separates two tokens: without it "1,2" would become the number 12.
      if (!keep && i > 0 && IsDigit(s[i - 1]) && i + 1 < n && (IsDigit(s[i + 1]) || IsUpper(s[i + 1]))) keep = true;
      // Dropping the comma in "IF,{" would create a block opener that the source does not contain.
      if (!keep && i >= 2 && (At(s, n, i - 2, "IF") || At(s, n, i - 2, "DO"))) keep = true;
      if (keep) e.Put(c);
      ++i;
      continue;
    }
    if (c == ' ' || c == ';') {
      e.Put(c);
      if (level.inBlock) {
        // Reserves the length field that FillBlock patches later. One source byte becomes four
        // here.
        e.Put(kSkipMarker);
        e.U16(0);
      }
      ++i;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      e.Put(c);
      ++i;
      push(c == '(' ? kParen : c == '[' ? kBracket : kPlainBrace);
      continue;
    }
    if (c == ')' || c == ']' || c == '}') {
      e.Put(c);
      ++i;
      // A surplus closing bracket is copied but cannot take depth below the top level.
      if (depth > 0) --depth;
      continue;
    }
    if (c != '@') {
      e.Put(c);
      ++i;
      continue;
    }
    // '@' forms.
    Byte a = i + 1 < n ? s[i + 1] : 0;
    Byte b = i + 2 < n ? s[i + 2] : 0;
    if (textForms) {
      e.Put(c);
      ++i;
      // Only the contents of '@X[...]' and '@.[...]' are compiled.
      if ((IsUpper(a) || IsLower(a) || a == '.') && b == '[') {
        e.Put(a);
        e.Put(b);
        i += 2;
        push(kAtBody);
      }
      continue;
    }
    // '@' and digits become a member call: "@12" is stored as 06 0C 00.
    if (IsDigit(a)) {
      uint32_t v;
      i = ReadNumber(s, n, i + 1, &v);
      e.Put(kMemberCall);
      e.U16(v);
      continue;
    }
    int k = AtPunctuationIndex(static_cast<char>(a));
    if (k >= 0) {
      e.Op(kAtPunctuation + static_cast<uint32_t>(k));
      i += 2;
      // The opening bracket is absorbed into the opcode while its closing one is emitted as text.
      // The level must still be pushed here, and the later scans must count the brace opcode as an
      // opening brace.
      if (a == '(' || a == '[' || a == '{') {
        push(kAtBody, a == '{');
      } else if (i < n && (s[i] == '(' || s[i] == '[' || s[i] == '{')) {
        push(kAtBody, s[i] == '{');
        e.Put(s[i++]);
      } else if (At(s, n, i, ".[")) {
        e.Put('.');
        e.Put('[');
        i += 2;
        push(kAtBody);
      }
      continue;
    }
    bool upper = IsUpper(a);
    if (!upper && !IsLower(a)) {
      e.Put(c);
      ++i;
      continue;
    }
    uint32_t L = upper ? a - 'A' : a - 'a';
    if (IsDigit(b)) {
      uint32_t v;
      uint32_t j = ReadNumber(s, n, i + 2, &v);
      // The opcode base selects the form and the case, L adds the letter, and the number follows
      // as a 16-bit operand.
      e.Op((upper ? kMemberFunUpper : kMemberFunLower) + L);
      e.U16(v);
      i = j;
    } else if (b == '#') {
      e.Op((upper ? kMemberFunUpperWild : kMemberFunLowerWild) + L);
      i += 3;
    } else if (b == '(') {
      e.Op((upper ? kMemberFunUpperArg : kMemberFunLowerArg) + L);
      i += 3;
      // The '(' is part of the opcode, but its level is needed so that commas inside are kept and
      // the ')' has something to close.
      push(kParen);
    } else if (upper && IsUpper(b)) {
      if (IsBlockOpen(s, n, i + 1)) {
        e.Put(c);  // the subject forms stay text
        ++i;
        continue;
      }
      e.Op(UpperSlot(static_cast<char>(a), static_cast<char>(b)));
      i += 3;
    } else if (upper && IsLower(b)) {
      e.Op(MixedSlot(static_cast<char>(a), static_cast<char>(b)));
      i += 3;
    } else if (!upper && IsUpper(b)) {
      e.Op(kPluginCommand + L);
      // The second letter is stored as 0 to 25, so "@cD" carries operand 3. Such a byte can equal
      // a control byte, so scans have to step over operands.
      e.Put(static_cast<Byte>(b - 'A'));
      i += 3;
    } else if (!upper && IsLower(b)) {
      e.Op(kToolsetMember + L);
      e.Put(static_cast<Byte>(b - 'a'));
      i += 3;
    } else {
      // Only the '@' is copied; the letter after it is handled as ordinary text on the next round.
      e.Put(c);
      ++i;
    }
  }
  return e.n;
}

namespace {

// Index after the item at i of compiled code that is not plain text: a
// literal, an inline list, or a control byte with its operand.
uint32_t SkipCompiledItem(const Byte* p, uint32_t n, uint32_t i) {
  Byte c = p[i];
  if (c == '"') return SkipLiteral(p, n, i);
  if (c == '`') return SkipInline(p, n, i);
  // Results are held at n, so an item cut off at the end cannot carry a scan past the code.
  if (c == kSkipMarker || c == kMemberCall) return i + 3 > n ? n : i + 3;
  if (c == kOpcode) {
    if (i + 3 > n) return n;
    uint32_t op = p[i + 1] | (p[i + 2] << 8);
    uint32_t j = i + 3 + OpcodeOperandBytes(op);
    return j > n ? n : j;
  }
  return i + 1;
}

bool IsCompiledItem(Byte c) { return c == '"' || c == '`' || c == kSkipMarker || c == kMemberCall || c == kOpcode; }

bool IsBraceBodyOpcode(const Byte* p, uint32_t n, uint32_t i) {
  return p[i] == kOpcode && i + 3 <= n && (p[i + 1] | (p[i + 2] << 8)) == kAtBraceBody;
}

// The matching '}' of a block whose body starts at i; n when missing.
uint32_t FindBlockEnd(const Byte* p, uint32_t n, uint32_t i) {
  uint32_t depth = 0;
  while (i < n) {
    Byte c = p[i];
    // Must be tested before IsCompiledItem, which would also match this opcode and skip it without
    // counting the brace.
    if (IsBraceBodyOpcode(p, n, i)) {
      ++depth;
      i += 3;
    } else if (IsCompiledItem(c)) {
      i = SkipCompiledItem(p, n, i);
    } else if (c == '{') {
      ++depth;
      ++i;
    } else if (c == '}') {
      if (depth == 0) return i;
      --depth;
      ++i;
    } else {
      ++i;
    }
  }
  return n;
}

// The distance is measured from the length field itself: field 10 and target 40 store 30. A
// distance too large for 16 bits is stored as 2, the position just behind the field.
void PutSkip(Byte* code, uint32_t field, uint32_t target) {
  uint32_t d = target - field;
  if (d > 65535) d = 2;  // the evaluator then scans for the clause's end
  code[field] = static_cast<Byte>(d & 0xFF);
  code[field + 1] = static_cast<Byte>(d >> 8);
}

// Fills the placeholders at the block's own level in [start, end).
void FillBlock(Byte* p, uint32_t start, uint32_t end) {
  uint32_t depth = 0;
  uint32_t pendingSpace = 0;  // length field of the last ' ' placeholder, 0 none
  uint32_t i = start;
  while (i < end) {
    Byte c = p[i];
    if (depth == 0 && (c == ' ' || c == ';') && i + 4 <= end && p[i + 1] == kSkipMarker) {
      uint32_t field = i + 2;
      if (c == ' ') {
        // A later space replaces an earlier one, so only the last space before a ';' or the end is
        // filled; the others keep 0.
        pendingSpace = field;
      } else {
        if (pendingSpace) PutSkip(p, pendingSpace, i);
        pendingSpace = 0;
        PutSkip(p, field, end);
      }
      i += 4;
    } else if (IsBraceBodyOpcode(p, end, i)) {
      ++depth;
      i += 3;
    } else if (IsCompiledItem(c)) {
      i = SkipCompiledItem(p, end, i);
    } else if (c == '{') {
      ++depth;
      ++i;
    } else if (c == '}') {
      if (depth) --depth;
      ++i;
    } else {
      ++i;
    }
  }
  if (pendingSpace) PutSkip(p, pendingSpace, end);
}

}  // namespace

bool FillSkipLengths(Byte* p, uint32_t n) {
  uint32_t i = 0;
  while (i < n) {
    Byte c = p[i];
    if (c == '"' || c == '`' || c == kSkipMarker || c == kMemberCall || c == kOpcode) {
      i = SkipCompiledItem(p, n, i);
    } else if (c > 0x7F) {
      // A byte above 0x7F outside literals and operands stops the pass; blocks opened before it
      // are already filled, later ones are not.
      return false;
    } else if (IsBlockOpen(p, n, i)) {
      uint32_t body = i + 3;
      FillBlock(p, body, FindBlockEnd(p, n, body));
      // Continues inside the body rather than behind it, so nested blocks, which FillBlock passes
      // over, get their own turn.
      i = body;
    } else {
      ++i;
    }
  }
  return true;
}

void CompileCodeMember(uint32_t set, uint32_t member, const Byte* source, uint32_t length, uint8_t kind) {
  // Code that uses no frame variable is stored as kind 'c' unless the option keeps the kind.
  if (kind == 'C' && !(CompileOptions & kCompileKeepKind) && !SourceUsesFrameVariable(source, length)) kind = 'c';
  // The text is often the working value at the stack top: compile behind it.
  uint32_t room = TranslationRoom(length);
  Byte* out = DataStackTop;
  // Writing over the source while it is still being read would corrupt it, so on overlap the
  // output starts behind its last byte.
  if (source + length > out && source < out + room) out = const_cast<Byte*>(source) + length;
  // The room covers the compiled bytes and the level table behind them, as TranslateCodeText
  // writes both without reserving.
  ReserveDataStackBytes(out, room);
  uint32_t n = TranslateCodeText(source, length, out);
  bool complete = FillSkipLengths(out, n);
  SetMember* m = StoreSetMember(set, member, kind, out, n);
  // The member is stored in either case; an incomplete pass shows only in the empty working value.
  WorkingValue = complete ? ValueRange{m->data, m->data + m->length} : ValueRange{DataStackTop, DataStackTop};
}

}  // namespace vorka
