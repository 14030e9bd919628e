// The evaluator's data stack: one reserved region, committed on first touch,
// guarded by one inaccessible page at base + reserve size.
//
// DataStackTop discipline (every evaluator routine):
//  1. A new value is written at DataStackTop without moving the top.
//  2. To keep a value while evaluating something else: save the top, make the
//     value safe (ProtectValue), evaluate, restore the saved top.
//  3. A result built behind a value already on the stack at or above the top
//     is written directly behind it (ResultPlace).
//  4. Nothing is freed explicitly: restoring the top discards what is above.
// See restart.h for the rules on growth before platform calls and bulk writes.
#pragma once
#include <cstdint>

#include "eval/value.h"

namespace vorka {

struct DataStackRegion {
  Byte* base;              // the byte at base is always 0x00
  uint32_t committedSize;  // multiple of 4 KB
  Byte* committedEnd;
  uint32_t reserveSize;
  uint32_t shrinkEnabled;
};

constexpr uint32_t kDefaultDataStackReserve = 134217728;  // 128 MB
constexpr uint32_t kInitialDataStackCommit = 0x20000;     // 128 KB
constexpr uint32_t kDataStackGuardSize = 0x1000;
constexpr uint32_t kDataStackGrowthUnit = 0x10000;        // 64 KB

extern DataStackRegion DataStack;
extern Byte* DataStackTop;

// Reserve, commit the first 128 KB and the guard page; base byte 0, top at
// base + 1, empty working value there. False when the platform refuses.
bool CreateDataStack(uint32_t reserveSize = kDefaultDataStackReserve);
// CreateDataStack or the fatal end "System cannot create data stack".
void InitializeDataStack(uint32_t reserveSize = kDefaultDataStackReserve);
void DestroyDataStack();

// need: bytes from base. 1 when at least need bytes are committed afterwards.
int GrowDataStack(uint32_t need);
void ShrinkDataStack();
// Statement loops running on the evaluator thread, counted by the loop
// itself. A loop inside another one means that some form or operand up the
// processor stack holds positions in the region (its saved top, a value it
// keeps, code it runs), so the region may be replaced only while at most the
// outermost loop runs.
extern uint32_t OpenStatementLoops;
// Only when nothing is protected, no form or operand is open and the size
// differs. The new region is
// reserved before the old one is released: 1 replaced, 0 nothing to do,
// -1 the new region could not be made (the old one stays).
int RecreateDataStack(uint32_t newReserveSize);
// Called after a re-creation moved the region (those who keep its bounds).
extern void (*DataStackMovedHook)();

inline bool OnDataStack(const Byte* p) {
  return p >= DataStack.base && p < DataStack.committedEnd;
}
// Explicit end check for a bulk write of len bytes at dest: error 59 when it
// would pass base + reserve size; commits ahead so no fault is taken.
void ReserveDataStackBytes(Byte* dest, uint32_t len);

// n in decimal at out, the write checked like every bulk write; answers the end.
Byte* EmitDecimalOnDataStack(Byte* out, uint32_t n);
// Move the working value to start at dest; the result is the new working value.
ValueRange MoveValue(Byte* dest);
ValueRange MoveValueFast(Byte* dest);
void CopyValueBytes(Byte* dest, const Byte* source, uint32_t len);
void ShiftValueTo(Byte* base, uint32_t offset);

// Where a result built from `input` goes: directly behind it when it lies on
// the stack at or above the top, else at DataStackTop.
inline Byte* ResultPlace(ValueRange input) {
  if (input.start >= DataStackTop && input.start < DataStack.committedEnd &&
      input.end >= DataStackTop)
    return input.end;
  return DataStackTop;
}
// Makes v safe on the stack (moved to the top when outside the stack or not
// wholly above the top), raises the top to its end, answers the safe range.
ValueRange ProtectValue(ValueRange v);

// Built-in Iz on the working value.
void DataStackControl();

// Growth by fault: a vectored handler that commits pages for faults in
// [committed end, base + reserve size) on the installing thread and turns a
// touch of the guard page into error 59 on that thread. The host's fuller
// handler later takes this over.
void InstallDataStackFaultHandler();
void UninstallDataStackFaultHandler();

}  // namespace vorka
