// Built-in slot and opcode numbers. Compiled code and codeset files store
// these numbers, so they are defined here once and every reader, writer and
// dispatcher derives its values from these definitions.
#pragma once
#include <stdint.h>

#include "display_codes.h"

namespace vorka {
namespace opcodes {

constexpr uint32_t kBuiltinSlots = 1352;  // 52 rows of 26
constexpr uint32_t kMixedBase = 676;      // first '@Xy' slot
constexpr uint32_t kOpcodeSlots = 0x632;  // 1586

// '@XY' (both upper case): rows keyed by the second letter.
constexpr uint32_t UpperSlot(char x, char y) {
  return static_cast<uint32_t>(y - 'A') * 26 + static_cast<uint32_t>(x - 'A');
}
// '@Xy': rows keyed by the first letter.
constexpr uint32_t MixedSlot(char x, char y) {
  return kMixedBase + static_cast<uint32_t>(x - 'A') * 26 + static_cast<uint32_t>(y - 'a');
}

// Rows of 26 after the built-in slots.
constexpr uint32_t kPluginCommand = 0x548;       // + slot letter; 1 byte function code
constexpr uint32_t kToolsetMember = 0x562;       // + toolset letter; 1 byte member
constexpr uint32_t kMemberFunUpper = 0x57C;      // + letter; u16 listmember
constexpr uint32_t kMemberFunLower = 0x596;      // + letter; u16 listmember
constexpr uint32_t kAtPunctuation = 0x5B0;       // + punctuation index; no operand
constexpr uint32_t kMemberFunUpperWild = 0x5CA;  // '@X#'
constexpr uint32_t kMemberFunLowerWild = 0x5E4;  // '@x#'
constexpr uint32_t kMemberFunUpperArg = 0x5FE;   // '@X(' argument text and ')'
constexpr uint32_t kMemberFunLowerArg = 0x618;   // '@x('

// Opcodes the evaluator treats apart.
constexpr uint32_t kCompiledIf = UpperSlot('I', 'F');  // 138: the file built-in
constexpr uint32_t kCompiledDo = UpperSlot('D', 'O');  // 367: display token of DO
constexpr uint8_t kDisplayCodeDo = display::kCodeDO;

// Index into the punctuation row; -1 when the character has no '@' form.
constexpr int AtPunctuationIndex(char c) {
  switch (c) {
    case '!': return 0;
    case '#': return 2;
    case '$': return 3;
    case '%': return 4;
    case '&': return 5;
    case '(': return 6;
    case '*': return 7;
    case '+': return 8;
    case '-': return 9;
    case '.': return 10;
    case '/': return 11;
    case ':': return 12;
    case '<': return 13;
    case '=': return 14;
    case '>': return 15;
    case '?': return 16;
    case '[': return 18;
    case '\\': return 19;
    case '{': return 23;
    case '|': return 24;
    case '~': return 25;
    default: return -1;
  }
}
// The character of a punctuation index; 0 for the indices without a form.
constexpr char AtPunctuationChar(uint32_t k) {
  return k > 25 ? 0 : "!\0#$%&(*+-./:<=>?\0[\\\0\0\0{|~"[k];
}
constexpr uint32_t kAtBracketBody = kAtPunctuation + AtPunctuationIndex('[');  // 0x5C2
constexpr uint32_t kAtBraceBody = kAtPunctuation + AtPunctuationIndex('{');    // 0x5C7

// Operand bytes after the u16, for code readers.
constexpr uint32_t OpcodeOperandBytes(uint32_t op) {
  return (op >= kPluginCommand && op < kMemberFunUpper) ? 1
         : (op >= kMemberFunUpper && op < kAtPunctuation) ? 2
                                                          : 0;
}

// Non-zero when the member function takes the working value as its argument.
constexpr uint8_t kMemberFunctionArgFlags[26] = {0, 0, 1, 0, 2, 1, 2, 0, 2, 2, 0, 1, 0,
                                                 1, 1, 1, 0, 0, 2, 2, 2, 0, 2, 2, 2, 2};

}  // namespace opcodes
}  // namespace vorka
