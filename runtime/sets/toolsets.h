// Toolsets: codesets used as libraries, called by name ('@.name[member]') or,
// for the 26 lettered toolsets, by two letters ('@xy'). A name or letter is
// bound to a set number or to a codeset file; a file is loaded only when the
// toolset is first called.
#pragma once
#include <cstdint>

namespace vorka {

constexpr uint32_t kMaxToolsets = 64;
constexpr uint32_t kToolsetNameMax = 16;
constexpr uint32_t kToolsetCallNameMax = 48;  // with its terminating zero

// Set numbers of toolsets a..z; kNoToolsetSet when the letter has none.
constexpr uint32_t kNoToolsetSet = 0xFFFFFFFFu;
extern uint32_t LetteredToolsetTable[26];

uint32_t ToolsetCount();
// Empties the table, the lettered table and the delay list; keeps the name of
// the call that was running so an error report can still name it.
void ClearToolsets();
// The name of the current toolset call (name[member], the letters of a
// lettered call, or the kept text) into out; answers its length. With keep,
// the text is also kept and the current toolset becomes none.
uint32_t WriteToolsetCallName(bool keep, char out[kToolsetCallNameMax]);

// Installs the call hooks of the dispatch and registers Ya..Yz, Qy and Zt.
void InstallToolsets();

}  // namespace vorka
