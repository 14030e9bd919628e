// Dumps: the files an error or a debugger request leaves in the dump folder
// (error.cdb, debug.cdb, stack.dmp, the set files), the call-stack file of
// every raised error and fault, the minidump of a fault, and built-in Zf
// that chooses the folder and the options.
#pragma once
#include <cstdint>

namespace vorka {

constexpr uint32_t kDumpFolderCapacity = 520;
extern char DumpFolder[kDumpFolderCapacity];  // empty: no dumps
extern char DebuggerFolder[kDumpFolderCapacity];
extern bool PlainDumps;          // Zf option C: no encrypted-file prefix
// Bytes the disk of the dump folder must have free (0 no check); -1 switches
// the call-stack file off for the rest of the process.
extern uint32_t DumpFreeSpaceLimit;
extern volatile long DumpingFlag;        // 1 while WriteDumps runs
extern volatile long FaultMinidumpFlag;  // the debugger asked for minidumps of faults
// A debug request that marked sets: only marked sets are dumped.
extern bool DumpMarkedSetsOnly;
constexpr uint8_t kSetDumpMark = 0x08;  // set flag of a set marked by the debugger

// The free bytes of a folder's disk; replaceable so that a test can give a
// small disk.
using FreeSpaceQuery = bool (*)(const char* folder, uint64_t* freeBytes);
extern FreeSpaceQuery DumpFreeSpace;

// The result of the last WriteDumps (0 before the first).
extern int32_t LastDumpResult;
// 1 when the dumps were written, -1 when none could be (no folder, no work
// buffer, too little space, the folder is a file).
int32_t WriteDumps();
// True once a dump allocated its work buffer (it is kept for the process).
bool DumpWorkBufferExists();
void WriteCallStackFiles(uintptr_t codeAddress, uintptr_t stackPosition);
void WriteMiniDump(void* exceptionPointers);
// "KXDEBUG.VKS" in the dump folder given to the debugger program: 1 ended
// within 10 s, 0 otherwise.
int32_t StartDebugger();

// Zf's answer as the error report and the handler child show it.
uint32_t DumpFolderAnswer(uint8_t* out, uint32_t capacity);

// Zf into the built-in tables.
void RegisterDumpBuiltins();

}  // namespace vorka
