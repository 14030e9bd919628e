// The shared block a parent runtime hands to a child runtime, and that an
// outside program uses to drive a runtime in service mode; the command-line
// tail that names it; the names of the objects around it; the records of the
// debugger channel. Every number is a u32, little-endian, at an offset from
// the start of the block.
#pragma once
#include <cstdint>

namespace vorka {
namespace child_link {

// ---- Block header ----
constexpr uint32_t kParentSectionWord = 0;  // 20; then the child's main window (service: version words 0-3)
constexpr uint32_t kValueOffsetWord = 4;    // 56
constexpr uint32_t kInheritedOffsetWord = 8;
constexpr uint32_t kSetsOffsetWord = 12;
constexpr uint32_t kRecordSetWord = 16;     // mapping handle of a record set, 0 none
constexpr uint32_t kParentSection = 20;
constexpr uint32_t kParentSectionWords = 9;
constexpr uint32_t kGeometryWords = 6;      // words 0-5 of the parent section
constexpr uint32_t kParentPidWord = 6;      // index in the parent section
constexpr uint32_t kParentTidWord = 7;
constexpr uint32_t kParentWindowWord = 8;
constexpr uint32_t kValueSection = 56;
constexpr uint32_t kServiceModeLength = 0xFFFFFFFFu;  // value length that asks for service mode
// Room the size formula keeps after the inherited data (the sets header).
constexpr uint32_t kSetsReserve = 24;

// 20 + 36 + (4 + value) + (4 + inherited) + 24 + (4 + 12 * sets)
constexpr uint32_t BlockSize(uint32_t value, uint32_t inherited, uint32_t sets) {
  return 20 + 36 + (4 + value) + (4 + inherited) + kSetsReserve + (4 + 12 * sets);
}

// Low 24 bits of the first word of an inherited data block: its total length.
constexpr uint32_t kInheritedLengthMask = 0x00FFFFFFu;

// Command-line tail: 0x7F, the decimal mapping handle, 0x7F.
constexpr char kTailMark = 0x7F;

// ---- Object names ----
constexpr char kChildEventPrefix[] = "TALVORIN.VORKA.CHILD.";  // + decimal mapping handle
constexpr char kQuitEventPrefix[] = "TALVORIN.VORKA.QUIT.";    // + pid
constexpr char kDebugEventPrefix[] = "TALVORIN.VORKA.DEBUG.";  // + pid; "R" + it: reply event
constexpr char kPipePrefix[] = "\\\\.\\PIPE\\R";               // + request event name: reply pipe; + "x": command pipe

// ---- Debugger command stream: 8-byte headers {kind, length}, then the body ----
constexpr uint32_t kRecordStart = 100;    // length = number of records that follow
constexpr uint32_t kRecordSets = 101;     // set list to mark
constexpr uint32_t kRecordMinidump = 102; // 1 byte: minidump on faults
constexpr uint32_t kRecordThread = 103;   // u32 thread id
constexpr uint32_t kRecordService = 104;  // u32 service state 0/1/2
constexpr uint32_t kRecordBodyLimit = 1024;
constexpr uint32_t kStateRecordSize = 1024;  // reply: NUL-terminated text
constexpr uint32_t kPipeInstances = 20;
constexpr uint32_t kPipeBufferSize = 1024;

constexpr char kDebuggingNotEnabled[] = "Debugging not enabled";
constexpr char kRequestTimedOut[] = "Request timed out";

}  // namespace child_link
}  // namespace vorka
