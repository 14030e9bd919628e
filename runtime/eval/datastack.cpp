/*
 * Keeps the evaluator's values in one reserved address range, commits its pages in steps, and
 * moves the working value about inside it. CreateDataStack or InitializeDataStack has to run
 * before values are written. Growth comes from two sides, ReserveDataStackBytes ahead of bulk
 * writes and the fault handler when an uncommitted page is touched, and both end in GrowDataStack.
 * DataStack, DataStackTop and WorkingValue are shared global state, so replacing the region resets
 * all three together. DataStackControl is the built-in through which a program inspects and
 * adjusts the region.
 */
#include "eval/datastack.h"

#include <windows.h>
#include <cstring>

#include "eval/evaluator.h"
#include "eval/values/decimal.h"
#include "eval/raise.h"
#include "eval/restart.h"

namespace vorka {

DataStackRegion DataStack = {nullptr, 0, nullptr, 0, 0};
Byte* DataStackTop = nullptr;
ValueRange WorkingValue = {nullptr, nullptr};

namespace {

// The sum is made in 64 bits so that n near the 32-bit limit cannot wrap to a small size; a result
// that does not fit is clamped. RoundUp(163840, 65536) gives 196608.
uint32_t RoundUp(uint32_t n, uint32_t unit) {
  uint64_t r = (static_cast<uint64_t>(n) + unit - 1) / unit * unit;
  return r > 0xFFFFFFFFu ? 0xFFFFF000u : static_cast<uint32_t>(r);
}

// Reserve + first commit + guard page; null on any failure (nothing kept).
Byte* MakeRegion(uint32_t reserveSize) {
  Byte* base = static_cast<Byte*>(VirtualAlloc(nullptr, static_cast<SIZE_T>(reserveSize) + kDataStackGuardSize,
                                               MEM_RESERVE, PAGE_NOACCESS));
  if (!base) return nullptr;
  DWORD old;
  // VirtualProtect works only on committed pages, so the guard page is committed first and then
  // made inaccessible.
  if (!VirtualAlloc(base, kInitialDataStackCommit, MEM_COMMIT, PAGE_READWRITE) ||
      !VirtualAlloc(base + reserveSize, kDataStackGuardSize, MEM_COMMIT, PAGE_READWRITE) ||
      !VirtualProtect(base + reserveSize, kDataStackGuardSize, PAGE_NOACCESS, &old)) {
    VirtualFree(base, 0, MEM_RELEASE);
    return nullptr;
  }
  return base;
}

// Leaves shrinkEnabled alone: CreateDataStack clears it afterwards, while RecreateDataStack
// carries the setting over to the new region.
void Adopt(Byte* base, uint32_t reserveSize) {
  DataStack.base = base;
  DataStack.reserveSize = reserveSize;
  DataStack.committedSize = kInitialDataStackCommit;
  DataStack.committedEnd = base + kInitialDataStackCommit;
  base[0] = 0;
  // An empty stack therefore has its top one byte above base, which is the condition
  // RecreateDataStack tests.
  DataStackTop = base + 1;
  WorkingValue = {DataStackTop, DataStackTop};
}

// Copies forward in 16/4/1-byte steps (block move above 128 bytes).
void CopyForward(Byte* dest, const Byte* src, uint32_t len) {
  if (len > 128) {
    std::memmove(dest, src, len);
    return;
  }
  // Each block is read whole before it is stored, so a destination less than 16 bytes below the
  // source still copies correctly: the store only overwrites source bytes already read.
  Byte chunk[16];
  while (len >= 16) {
    std::memcpy(chunk, src, 16);
    std::memcpy(dest, chunk, 16);
    dest += 16, src += 16, len -= 16;
  }
  while (len >= 4) {
    std::memcpy(chunk, src, 4);
    std::memcpy(dest, chunk, 4);
    dest += 4, src += 4, len -= 4;
  }
  while (len--) *dest++ = *src++;
}

// Destination strictly inside the source: copy from the last byte backwards.
void CopyBackward(Byte* dest, const Byte* src, uint32_t len) {
  // With len 21 this copies bytes 5 to 20, then 1 to 4, then byte 0, so no source byte is
  // overwritten before it is read.
  Byte chunk[16];
  while (len >= 16) {
    len -= 16;
    std::memcpy(chunk, src + len, 16);
    std::memcpy(dest + len, chunk, 16);
  }
  while (len >= 4) {
    len -= 4;
    std::memcpy(chunk, src + len, 4);
    std::memcpy(dest + len, chunk, 4);
  }
  while (len--) dest[len] = src[len];
}

}  // namespace

bool CreateDataStack(uint32_t reserveSize) {
  Byte* base = MakeRegion(reserveSize);
  if (!base) return false;
  Adopt(base, reserveSize);
  DataStack.shrinkEnabled = 0;
  return true;
}

void InitializeDataStack(uint32_t reserveSize) {
  if (!CreateDataStack(reserveSize)) EvaluatorFatalError("System cannot create data stack");
}

void DestroyDataStack() {
  if (DataStack.base) VirtualFree(DataStack.base, 0, MEM_RELEASE);
  // The null base also makes DataStackFaultHandler decline later faults.
  DataStack = {nullptr, 0, nullptr, 0, 0};
  DataStackTop = nullptr;
  WorkingValue = {nullptr, nullptr};
}

int GrowDataStack(uint32_t need) {
  if (need <= DataStack.committedSize) return 1;
  if (need > DataStack.reserveSize) return 0;
  // A quarter is added so that steady growth does not commit page by page: need 200000 becomes
  // 250000 and is rounded to 262144.
  uint32_t size = RoundUp(need + need / 4, kDataStackGrowthUnit);
  if (size > DataStack.reserveSize) size = DataStack.reserveSize;
  // Committing again from base is harmless, since pages already committed keep their contents.
  if (!VirtualAlloc(DataStack.base, size, MEM_COMMIT, PAGE_READWRITE)) return 0;
  if (size <= DataStack.committedSize) return 0;
  DataStack.committedSize = size;
  DataStack.committedEnd = DataStack.base + size;
  return 1;
}

void ShrinkDataStack() {
  if (!DataStack.shrinkEnabled || DataStack.committedSize <= kDataStackGrowthUnit) return;
  // Only bytes below DataStackTop count as used; a value still lying above the top is not
  // considered.
  uint32_t used = static_cast<uint32_t>(DataStackTop - DataStack.base);
  // Half of the unused part is kept. With 100000 used of 1048576 committed, 574288 is rounded up
  // to 589824 and the rest is decommitted; the addresses stay reserved, so GrowDataStack can
  // commit them again.
  uint32_t target = RoundUp(used + (DataStack.committedSize - used) / 2, kDataStackGrowthUnit);
  if (target >= DataStack.committedSize) return;
  if (VirtualFree(DataStack.base + target, DataStack.committedSize - target, MEM_DECOMMIT)) {
    DataStack.committedSize = target;
    DataStack.committedEnd = DataStack.base + target;
  }
}

void (*DataStackMovedHook)() = nullptr;
uint32_t OpenStatementLoops = 0;

int RecreateDataStack(uint32_t newReserveSize) {
  if (OpenStatementLoops > 1 || DataStackTop - 1 != DataStack.base || newReserveSize == DataStack.reserveSize) return 0;
  // In a 32-bit process a large contiguous reservation may not exist: keep the
  // old region unless the new one is in hand.
  Byte* base = MakeRegion(newReserveSize);
  if (!base) return -1;
  // Nothing is copied across, because the test above has established that the stack is empty.
  // Pointers into the old region are dead from here on.
  VirtualFree(DataStack.base, 0, MEM_RELEASE);
  Adopt(base, newReserveSize);
  // Runs after Adopt so that the hook reads the new bounds.
  if (DataStackMovedHook) DataStackMovedHook();
  return 1;
}

void ReserveDataStackBytes(Byte* dest, uint32_t len) {
  uintptr_t b = reinterpret_cast<uintptr_t>(DataStack.base);
  uintptr_t d = reinterpret_cast<uintptr_t>(dest);
  // Destinations outside the region, such as heap blocks, pass unchecked. The guard page counts as
  // inside, so a write starting exactly at the reserve end still reaches error 59.
  if (d < b || d >= b + DataStack.reserveSize + kDataStackGuardSize) return;  // not ours
  uint64_t need = static_cast<uint64_t>(d - b) + len;
  if (need > DataStack.reserveSize) RaiseError(59);
  if (need > DataStack.committedSize) GrowDataStack(static_cast<uint32_t>(need));
}

void CopyValueBytes(Byte* dest, const Byte* source, uint32_t len) {
  if (!len || dest == source) return;
  ReserveDataStackBytes(dest, len);
  // Going forward here would overwrite source bytes not yet read. With source 100 to 109 and dest
  // 104, byte 104 would be lost before its turn.
  if (dest > source && dest < source + len)
    CopyBackward(dest, source, len);
  else
    CopyForward(dest, source, len);
}

ValueRange MoveValueFast(Byte* dest) {
  uint32_t len = WorkingValue.length();
  CopyValueBytes(dest, WorkingValue.start, len);
  WorkingValue = {dest, dest + len};
  return WorkingValue;
}

ValueRange MoveValue(Byte* dest) {
  if (WorkingValue.empty()) {
    WorkingValue = {dest, dest};
    return WorkingValue;
  }
  return MoveValueFast(dest);
}

// Leaves the value where it is when it is empty, starts at or below base, or already stands at the
// target.
void ShiftValueTo(Byte* base, uint32_t offset) {
  if (WorkingValue.start > base && !WorkingValue.empty() && WorkingValue.start != base + offset)
    MoveValueFast(base + offset);
}

ValueRange ProtectValue(ValueRange v) {
  // A non-empty value that already starts at or above the top stays put, and raising the top over
  // it is enough.
  if (!OnDataStack(v.start) || v.start < DataStackTop || v.empty()) {
    // MoveValue works on WorkingValue, so v is lent to it and the caller's range is put back
    // afterwards.
    ValueRange saved = WorkingValue;
    WorkingValue = v;
    v = MoveValue(DataStackTop);
    WorkingValue = saved;
  }
  DataStackTop = v.end;
  return v;
}

// ---------------------------------------------------------------- Iz

namespace {

void SetResultLetter(Byte letter) {
  ReserveDataStackBytes(DataStackTop, 1);
  *DataStackTop = letter;
  WorkingValue = {DataStackTop, DataStackTop + 1};
}

void SetResultNumber(uint32_t n) {
  Byte* end = EmitDecimalOnDataStack(DataStackTop, n);
  WorkingValue = {DataStackTop, end};
}

}  // namespace

Byte* EmitDecimalOnDataStack(Byte* out, uint32_t n) {
  // Digits are counted first so that exactly that many bytes are reserved; 1050 needs 4 and 0
  // needs 1.
  uint32_t len = 1;
  for (uint32_t v = n; v >= 10; v /= 10) ++len;
  ReserveDataStackBytes(out, len);
  return EmitDecimalDigits(n, out);
}

void DataStackControl() {
  ValueRange v = WorkingValue;
  if (v.empty()) RaiseError(4);
  Byte first = *v.start;
  // The nil byte alone asks for a report: reserve size, committed size and bytes in use. The last
  // figure includes the zero byte at base, so an empty stack reports 1.
  if (first == kNilByte && v.length() == 1) {
    Byte* out = ResultPlace(v);
    Byte* p = out;
    ReserveDataStackBytes(p, 1);
    *p++ = kListOpen;
    p = EmitDecimalOnDataStack(p, DataStack.reserveSize);
    *p++ = kListSeparator;
    p = EmitDecimalOnDataStack(p, DataStack.committedSize);
    *p++ = kListSeparator;
    p = EmitDecimalOnDataStack(p, static_cast<uint32_t>(DataStackTop - DataStack.base));
    *p++ = kListClose;
    WorkingValue = {out, p};
    return;
  }
  if (first >= '0' && first <= '9') {
    uint32_t n = ParseDecimal(v.start, v.end);
    // Zero or too large a number means the whole reserve. The answer is the size really committed,
    // so 200000 asked of a fresh stack gives 262144, and a number below the committed size changes
    // nothing.
    if (n == 0 || n > DataStack.reserveSize) n = DataStack.reserveSize;
    GrowDataStack(n);
    SetResultNumber(DataStack.committedSize);
    return;
  }
  if (first == kListOpen) {
    DataStackListForm(v);
    return;
  }
  if (v.length() != 1) RaiseError(4);
  uint32_t size = 0;
  switch (first) {
    case 'E':
      DataStack.shrinkEnabled = 1;
      // Shrinking comes before the result is written, as pages above the top may be given back.
      ShrinkDataStack();
      SetResultLetter('E');
      return;
    case 'D':
      DataStack.shrinkEnabled = 0;
      SetResultLetter('D');
      return;
    case 'G':
      TrimUpperVariables(nullptr);
      SetResultLetter('G');
      return;
    // The four sizes are 32, 64, 256 and 512 MB of address space.
    case 'P': size = 33554432; break;
    case 'S': size = 67108864; break;
    case 'L': size = 268435456; break;
    case 'X': size = 536870912; break;
    default: RaiseError(4);
  }
  if (RecreateDataStack(size) < 0) {
    WorkingValue = {DataStackTop, DataStackTop};  // no room for the new region
    return;
  }
  // The letter comes from the copy in first, because v may point into the released region by now.
  // It is also the answer when RecreateDataStack had nothing to do.
  SetResultLetter(first);
}

// ---------------------------------------------------------------- faults

namespace {

PVOID g_faultHandler = nullptr;
DWORD g_faultThread = 0;

// Entered through a rewritten instruction pointer rather than a call, so it takes no arguments and
// must not return.
__attribute__((noreturn, used)) void RaiseOverflowFromFault() { RaiseError(59); }

LONG CALLBACK DataStackFaultHandler(PEXCEPTION_POINTERS info) {
  EXCEPTION_RECORD* rec = info->ExceptionRecord;
  if (rec->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || rec->NumberParameters < 2 ||
      GetCurrentThreadId() != g_faultThread || !DataStack.base)
    return EXCEPTION_CONTINUE_SEARCH;
  // For an access violation the second parameter holds the address that was touched.
  uintptr_t addr = rec->ExceptionInformation[1];
  uintptr_t base = reinterpret_cast<uintptr_t>(DataStack.base);
  uintptr_t reserveEnd = base + DataStack.reserveSize;
  if (addr >= reinterpret_cast<uintptr_t>(DataStack.committedEnd) && addr < reserveEnd) {
    // Asks for just enough to cover the touched byte, then retries the instruction. A touch at
    // offset 131072 needs 131073 bytes, which GrowDataStack turns into 196608.
    if (GrowDataStack(static_cast<uint32_t>(addr - base + 1))) return EXCEPTION_CONTINUE_EXECUTION;
    return EXCEPTION_CONTINUE_SEARCH;
  }
  if (addr >= reserveEnd && addr < reserveEnd + kDataStackGuardSize) {
    // Resume the thread in a routine that raises the overflow; its frames are
    // abandoned by the jump to the restart point.
    CONTEXT* ctx = info->ContextRecord;
    // Imitates the stack just after a call: a return address slot with the 16-byte boundary
    // directly above it. Esp 0x19F7A8 becomes 0x19F69C.
    DWORD esp = ((ctx->Esp - 256) & ~15u) - 4;
    *reinterpret_cast<DWORD*>(esp) = ctx->Eip;
    ctx->Esp = esp;
    ctx->Eip = reinterpret_cast<DWORD>(&RaiseOverflowFromFault);
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void InstallDataStackFaultHandler() {
  g_faultThread = GetCurrentThreadId();
  // The handler is added once, ahead of the others; a repeated call only moves the watch to the
  // calling thread.
  if (!g_faultHandler) g_faultHandler = AddVectoredExceptionHandler(1, DataStackFaultHandler);
}

void UninstallDataStackFaultHandler() {
  if (g_faultHandler) RemoveVectoredExceptionHandler(g_faultHandler);
  g_faultHandler = nullptr;
  g_faultThread = 0;
}

}  // namespace vorka
