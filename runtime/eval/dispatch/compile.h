// Code text to compiled code: '@' forms to member-call and opcode bytes,
// skip lengths for IF and DO blocks, and the 'c' kind for code members that
// need no frame of their own.
#pragma once
#include <cstdint>

#include "eval/value.h"

namespace vorka {

constexpr uint32_t kCompileKeepKind = 1;   // never relabel 'C' as 'c'
constexpr uint32_t kCompileTextForms = 2;  // leave '@' forms as text
extern uint32_t CompileOptions;            // 0 at evaluator start

// True when the source needs a frame of upper-case variables.
bool SourceUsesFrameVariable(const Byte* source, uint32_t length);

// Compiled code is at most four bytes per source byte (' ' and ';' in a
// block gain a skip marker) and three more.
constexpr uint32_t CompiledCodeBound(uint32_t length) { return 4 * length + 3; }
// What TranslateCodeText needs at out: the output and, behind it, its
// nesting table (two bytes per level, at most length + 1 levels).
constexpr uint32_t TranslationRoom(uint32_t length) { return CompiledCodeBound(length) + 2 * (length + 1); }

// Translates the source at out (TranslationRoom(length) bytes); answers the
// compiled length. Raises 68 for a member number above 65535.
uint32_t TranslateCodeText(const Byte* source, uint32_t length, Byte* out);
// Fills the skip lengths of the IF and DO blocks; false when a byte above
// 0x7F outside literals stopped the walk.
bool FillSkipLengths(Byte* code, uint32_t length);

// Compiles the text into the member's value (kind 'C' may become 'c'). The
// working value afterwards is the compiled code, or empty when the walk
// stopped early.
void CompileCodeMember(uint32_t set, uint32_t member, const Byte* source, uint32_t length, uint8_t kind);

}  // namespace vorka
