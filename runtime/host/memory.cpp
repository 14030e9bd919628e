/*
 * Wraps the Windows allocators and critical sections, and keeps two private heaps as process-wide
 * handles that are null until created. Allocation requests pass through InjectedFailure first, so
 * a test hook can refuse them before the system is asked and callers take the same path as for a
 * real refusal. The low-level wrappers answer null or 0; the layers above turn that into a raised
 * error, for set storage after one try at reclaiming. A heap must exist before its allocators are
 * used, since a null handle counts as a failed allocation.
 */
#include "memory.h"

#include <windows.h>

#include "errors.h"
#include "../eval/raise.h"

namespace vorka {
namespace {

// Cs reinterprets Lock's raw bytes as a CRITICAL_SECTION, so a larger system structure would
// overwrite whatever follows the lock.
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(Lock), "Lock storage too small");

AllocationFailureHook g_failure_hook = nullptr;
HeapReclaimHook g_reclaim_hook = nullptr;
HANDLE g_runtime_heap = nullptr;
HANDLE g_context_heap = nullptr;

bool InjectedFailure(AllocationKind kind, uint32_t size) {
  AllocationFailureHook hook = g_failure_hook;
  if (hook && hook(kind, size)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return true;
  }
  return false;
}

CRITICAL_SECTION* Cs(Lock* lock) { return reinterpret_cast<CRITICAL_SECTION*>(lock->storage); }

}  // namespace

void SetAllocationFailureHook(AllocationFailureHook hook) { g_failure_hook = hook; }

// ---- Local blocks ----

void* AllocLocal(uint32_t size, uint32_t* real_size) {
  void* block = nullptr;
  if (!InjectedFailure(AllocationKind::Local, size)) block = LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, size);
  if (real_size) *real_size = block ? static_cast<uint32_t>(LocalSize(block)) : 0;
  return block;
}

void* ReAllocLocal(uint32_t size, void* block, uint32_t* real_size) {
  void* moved = nullptr;
  if (!InjectedFailure(AllocationKind::Local, size))
    moved = LocalReAlloc(block, size, LMEM_MOVEABLE | LMEM_ZEROINIT);
  if (real_size) *real_size = moved ? static_cast<uint32_t>(LocalSize(moved)) : 0;
  return moved;
}

void FreeLocal(void* block) {
  if (block) LocalFree(block);
}

uint32_t GetLocalSize(void* block) { return block ? static_cast<uint32_t>(LocalSize(block)) : 0; }

uint32_t ReserveBufferSpace(ReserveBuffer* buffer, uint32_t size, int quiet) {
  // Size 0 means release: the buffer returns to its empty state, and because FreeLocal ignores
  // null a second release does nothing.
  if (size == 0) {
    FreeLocal(buffer->block);
    buffer->block = nullptr;
    buffer->capacity = 0;
    buffer->used = 0;
    return 0;
  }
  // Capacity 0 marks a buffer without storage. The request is rounded up to 8, so 13 becomes 20 &
  // ~7 = 16, and the capacity is then what LocalSize reports.
  if (buffer->capacity == 0) {
    uint32_t real = 0;
    void* block = AllocLocal((size + 7) & ~7u, &real);
    buffer->block = block;
    buffer->capacity = block ? real : 0;
    return buffer->capacity;
  }
  if (buffer->block == nullptr) return buffer->capacity;
  if (size <= buffer->capacity) return buffer->capacity;
  // Adding 1024 rather than 1023 moves an exact multiple up too: 1500 gives 2048, and 2048 gives
  // 3072.
  uint32_t rounded = (size + 1024) & ~1023u;
  uint32_t real = 0;
  void* moved = ReAllocLocal(rounded, buffer->block, &real);
  // The fields are still untouched here, so the old block and its contents survive a failure. The
  // raise must not return, because the lines below would store the null pointer over a live block.
  if (!moved) {
    if (quiet == 1) return 0;
    RaiseErrorExtra(72, rounded);
  }
  buffer->block = moved;
  buffer->capacity = real;
  return real;
}

// ---- Virtual memory ----

void* ReserveMemory(uint32_t size) {
  if (InjectedFailure(AllocationKind::Virtual, size)) return nullptr;
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_TOP_DOWN, PAGE_READWRITE);
}

void* CommitMemory(uint32_t size) {
  if (InjectedFailure(AllocationKind::Virtual, size)) return nullptr;
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE);
}

uint32_t CommitMemoryAt(uint32_t size, void* address) {
  if (InjectedFailure(AllocationKind::Virtual, size)) return 0;
  void* at = VirtualAlloc(address, size, MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE);
  if (!at) return 0;
  // VirtualQuery counts from the start of the page. For address 0x10010, size 0x20 and a lone
  // 4096-byte page, the region runs from 0x10000 to 0x11000 and the answer is 0xFF0.
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(at, &info, sizeof info) == 0) return 0;
  // The committed run may start before `address` when it was not page aligned.
  uintptr_t end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
  return static_cast<uint32_t>(end - reinterpret_cast<uintptr_t>(address));
}

bool CommitGuardPage(uint32_t size, void* address) {
  if (InjectedFailure(AllocationKind::Virtual, size)) return false;
  if (!VirtualAlloc(address, size, MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE)) return false;
  // VirtualProtect fails without a place for the previous protection. PAGE_NOACCESS makes each
  // touch fault, whereas PAGE_GUARD would trip only once.
  DWORD old = 0;
  return VirtualProtect(address, size, PAGE_NOACCESS, &old) != 0;
}

// MEM_RELEASE demands size 0 and the base address of the original reservation; the whole range
// goes at once.
bool ReleaseMemory(void* address) { return address && VirtualFree(address, 0, MEM_RELEASE) != 0; }

bool DecommitMemory(uint32_t size, void* address) {
  return address && VirtualFree(address, size, MEM_DECOMMIT) != 0;
}

// The volatile writes keep the compiler from dropping the clearing of memory that is not read
// afterwards. Whole words go first: 10 bytes are two words and two single bytes.
void ZeroMemoryBlock(void* address, uint32_t size) {
  auto* words = static_cast<volatile uint32_t*>(address);
  uint32_t n = size / 4;
  for (uint32_t i = 0; i < n; ++i) words[i] = 0;
  auto* bytes = static_cast<volatile unsigned char*>(address) + n * 4;
  for (uint32_t i = 0; i < size % 4; ++i) bytes[i] = 0;
}

// ---- RuntimeHeap ----

void EnsureRuntimeHeap() {
  if (g_runtime_heap) return;
  HANDLE heap = nullptr;
  // Maximum size 0 makes the heap growable, and flags 0 keep its serialization, which HeapLock
  // depends on.
  if (!InjectedFailure(AllocationKind::HeapCreate, 0)) heap = HeapCreate(0, 0, 0);
  if (!heap) RaiseErrorExtra(70, static_cast<uint32_t>(-1));
  g_runtime_heap = heap;
}

// HeapDestroy takes every block with it, so pointers into the heap are dead afterwards. Clearing
// the handle lets EnsureRuntimeHeap start over.
void DestroyRuntimeHeap() {
  if (g_runtime_heap) HeapDestroy(g_runtime_heap);
  g_runtime_heap = nullptr;
}

bool RuntimeHeapExists() { return g_runtime_heap != nullptr; }
void* RuntimeHeapHandle() { return g_runtime_heap; }

// Serves both heaps and treats a missing heap like a refused request. The size is queried only
// when `real` is given.
static void* HeapAllocReal(HANDLE heap, AllocationKind kind, DWORD flags, uint32_t size, uint32_t* real) {
  void* block = nullptr;
  if (heap && !InjectedFailure(kind, size)) block = HeapAlloc(heap, flags, size);
  if (real) *real = block ? static_cast<uint32_t>(HeapSize(heap, 0, block)) : 0;
  return block;
}

// On failure the old block stays valid, so a caller must keep its old pointer until it has seen a
// non-null answer.
static void* HeapReAllocReal(HANDLE heap, AllocationKind kind, DWORD flags, uint32_t size, void* block,
                             uint32_t* real) {
  void* moved = nullptr;
  if (heap && !InjectedFailure(kind, size)) moved = HeapReAlloc(heap, flags, block, size);
  if (real) *real = moved ? static_cast<uint32_t>(HeapSize(heap, 0, moved)) : 0;
  return moved;
}

void* RuntimeHeapAlloc(uint32_t size, uint32_t* real_size) {
  return HeapAllocReal(g_runtime_heap, AllocationKind::RuntimeHeap, 0, size, real_size);
}

void* RuntimeHeapAllocZero(uint32_t size, uint32_t* real_size) {
  return HeapAllocReal(g_runtime_heap, AllocationKind::RuntimeHeap, HEAP_ZERO_MEMORY, size, real_size);
}

void* RuntimeHeapReAlloc(uint32_t size, void* block, uint32_t* real_size) {
  if (!block) RaiseErrorExtra(57, static_cast<uint32_t>(-1));
  return HeapReAllocReal(g_runtime_heap, AllocationKind::RuntimeHeap, 0, size, block, real_size);
}

void* RuntimeHeapReAllocZero(uint32_t size, void* block, uint32_t* real_size) {
  if (!block) RaiseErrorExtra(57, static_cast<uint32_t>(-1));
  return HeapReAllocReal(g_runtime_heap, AllocationKind::RuntimeHeap, HEAP_ZERO_MEMORY, size, block,
                         real_size);
}

void RuntimeHeapFree(void* block) {
  if (!block) RaiseErrorExtra(57, static_cast<uint32_t>(-1));
  HeapFree(g_runtime_heap, 0, block);
}

uint32_t RuntimeHeapSize(void* block) {
  if (!block) RaiseErrorExtra(57, static_cast<uint32_t>(-1));
  return static_cast<uint32_t>(HeapSize(g_runtime_heap, 0, block));
}

void LockRuntimeHeap() {
  if (ErrorCodeOffsetRecorded() || !g_runtime_heap) return;
  HeapLock(g_runtime_heap);
}

void UnlockRuntimeHeap() {
  if (ErrorCodeOffsetRecorded() || !g_runtime_heap) return;
  HeapUnlock(g_runtime_heap);
}

void SetHeapReclaimHook(HeapReclaimHook hook) { g_reclaim_hook = hook; }

void* RuntimeHeapAllocOrReclaim(uint32_t size, uint32_t* real_size) {
  void* block = RuntimeHeapAlloc(size, real_size);
  if (!block && g_reclaim_hook) block = g_reclaim_hook(size, nullptr, real_size);
  if (!block) RaiseErrorExtra(71, size);
  return block;
}

void* RuntimeHeapReAllocOrReclaim(uint32_t size, void* block, uint32_t* real_size) {
  // A null block raises 57 here, before the hook can run. After a failed resize the block is still
  // valid and goes to the hook as the one to keep.
  void* moved = RuntimeHeapReAlloc(size, block, real_size);
  if (!moved && g_reclaim_hook) moved = g_reclaim_hook(size, block, real_size);
  if (!moved) RaiseErrorExtra(71, size);
  return moved;
}

// ---- DavoContextHeap ----

void CreateContextHeap() {
  if (g_context_heap) return;
  HANDLE heap = nullptr;
  if (!InjectedFailure(AllocationKind::HeapCreate, 0)) heap = HeapCreate(0, 0, 0);
  if (!heap) RaiseErrorExtra(70, static_cast<uint32_t>(-1));
  g_context_heap = heap;
}

void DestroyContextHeap() {
  if (g_context_heap) HeapDestroy(g_context_heap);
  g_context_heap = nullptr;
}

bool ContextHeapExists() { return g_context_heap != nullptr; }

bool ReadContextHeapStatistics(ContextHeapStatistics* out) {
  *out = {0, 0, 0, 0};
  if (!g_context_heap) return false;
  out->largestFree = static_cast<uint32_t>(HeapCompact(g_context_heap, 0));
  PROCESS_HEAP_ENTRY entry;
  // A null lpData starts the walk at the first entry. The lock is held throughout so that other
  // threads cannot change the heap between two steps.
  entry.lpData = nullptr;
  if (!HeapLock(g_context_heap)) return false;
  while (HeapWalk(g_context_heap, &entry)) {
    out->overhead += entry.cbOverhead;
    if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
      out->bytesInUse += entry.cbData;
      ++out->blocksInUse;
    }
  }
  HeapUnlock(g_context_heap);
  return true;
}

// Only a success gets past the raise, so *size_out stays untouched on failure. It receives the
// requested size, which is why callers pass null for the real one.
static void* ContextResult(void* block, uint32_t size, uint32_t* size_out) {
  if (!block) RaiseErrorExtra(71, size);
  if (size_out) *size_out = size;
  return block;
}

void* ContextHeapAlloc(uint32_t size, uint32_t* size_out) {
  return ContextResult(HeapAllocReal(g_context_heap, AllocationKind::ContextHeap, 0, size, nullptr), size,
                       size_out);
}

void* ContextHeapAllocZero(uint32_t size, uint32_t* size_out) {
  return ContextResult(
      HeapAllocReal(g_context_heap, AllocationKind::ContextHeap, HEAP_ZERO_MEMORY, size, nullptr), size,
      size_out);
}

void* ContextHeapResize(uint32_t size, void* block, uint32_t* size_out) {
  if (!block) return ContextHeapAlloc(size, size_out);
  return ContextResult(HeapReAllocReal(g_context_heap, AllocationKind::ContextHeap, 0, size, block, nullptr),
                       size, size_out);
}

void* ContextHeapResizeZero(uint32_t size, void* block, uint32_t* size_out) {
  if (!block) return ContextHeapAllocZero(size, size_out);
  return ContextResult(
      HeapReAllocReal(g_context_heap, AllocationKind::ContextHeap, HEAP_ZERO_MEMORY, size, block, nullptr),
      size, size_out);
}

// The in-place flag means a success answers the same pointer, so other references to the block
// stay good. On failure the block keeps its old size and *size_out gets 0.
void* ContextHeapReAllocInPlace(uint32_t size, void* block, uint32_t* size_out) {
  if (!block) RaiseErrorExtra(71, size);
  void* same = HeapReAllocReal(g_context_heap, AllocationKind::ContextHeap, HEAP_REALLOC_IN_PLACE_ONLY, size,
                               block, nullptr);
  if (size_out) *size_out = same ? size : 0;
  return same;
}

// The heap check lets a free that arrives after DestroyContextHeap pass quietly, its block being
// gone already.
void ContextHeapFree(void* block) {
  if (block && g_context_heap) HeapFree(g_context_heap, 0, block);
}

uint32_t ContextHeapSize(void* block) {
  if (!block || !g_context_heap) return 0;
  return static_cast<uint32_t>(HeapSize(g_context_heap, 0, block));
}

void OptimizeHeapResources() {
  // HeapOptimizeResources (class 3) with version 1; older headers lack both.
  struct {
    DWORD Version;
  } info = {1};
  HeapSetInformation(nullptr, static_cast<HEAP_INFORMATION_CLASS>(3), &info, sizeof info);
}

// ---- Locks ----

void InitializeLock(Lock* lock) { InitializeCriticalSection(Cs(lock)); }
void DeleteLock(Lock* lock) { DeleteCriticalSection(Cs(lock)); }
// Critical sections are recursive: a thread may enter again, but must leave once per entry before
// another thread gets in.
void EnterLock(Lock* lock) { EnterCriticalSection(Cs(lock)); }
bool TryEnterLock(Lock* lock) { return TryEnterCriticalSection(Cs(lock)) != 0; }
void LeaveLock(Lock* lock) { LeaveCriticalSection(Cs(lock)); }

}  // namespace vorka
