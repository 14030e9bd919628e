// Memory wrappers of the runtime: local blocks, growable reserve buffers,
// virtual memory and the runtime's private heaps. Every allocation wrapper
// answers the block and the size the allocator really gave, which callers use
// as the capacity.
#pragma once
#include <cstdint>

namespace vorka {

struct ReserveBuffer {
  void* block;
  uint32_t capacity;
  uint32_t used;
};

// Answers the capacity after the call (0 when freed or on a quiet failure).
// A first request allocates the size rounded up to 8 bytes (failure: block and
// capacity 0, no error); growth goes to the next multiple of 1024 above the
// size; a failed growth keeps the old block and answers 0 when `quiet` is 1,
// else raises error 72 with the rounded size.
uint32_t ReserveBufferSpace(ReserveBuffer* buffer, uint32_t size, int quiet);

// ---- Local blocks (LocalAlloc). Failures answer 0 and raise nothing. ----
// Zero-filled fixed block; *real_size (may be null) gets LocalSize.
void* AllocLocal(uint32_t size, uint32_t* real_size);
// Moveable reallocation, new bytes zero-filled; the old block stays valid on
// failure.
void* ReAllocLocal(uint32_t size, void* block, uint32_t* real_size);
void FreeLocal(void* block);
uint32_t GetLocalSize(void* block);

// ---- Virtual memory: read-write pages, allocated from the top down. ----
void* ReserveMemory(uint32_t size);
void* CommitMemory(uint32_t size);
// Commits pages inside a reservation; answers the size of the committed
// region that starts at `address` (0 on failure).
uint32_t CommitMemoryAt(uint32_t size, void* address);
// Commits the pages, then makes them no-access. Answers true when both worked.
bool CommitGuardPage(uint32_t size, void* address);
bool ReleaseMemory(void* address);
bool DecommitMemory(uint32_t size, void* address);
void ZeroMemoryBlock(void* address, uint32_t size);

// ---- RuntimeHeap: set storage; one per process. ----
// Creates the heap when none exists (first start, and again after set storage
// destroyed it); error 70 when it cannot be created.
void EnsureRuntimeHeap();
// Set storage destroys the heap at shut-down and on restart; the next
// EnsureRuntimeHeap makes a new one.
void DestroyRuntimeHeap();
bool RuntimeHeapExists();
void* RuntimeHeapHandle();

void* RuntimeHeapAlloc(uint32_t size, uint32_t* real_size);       // 0 on failure
void* RuntimeHeapAllocZero(uint32_t size, uint32_t* real_size);   // 0 on failure
void* RuntimeHeapReAlloc(uint32_t size, void* block, uint32_t* real_size);      // null block: 57
void* RuntimeHeapReAllocZero(uint32_t size, void* block, uint32_t* real_size);  // null block: 57
void RuntimeHeapFree(void* block);                                // null block: 57
uint32_t RuntimeHeapSize(void* block);                            // null block: 57
// Both do nothing once an error has been recorded, so that error handling
// never blocks on the heap lock.
void LockRuntimeHeap();
void UnlockRuntimeHeap();

// Set storage allocates through these: try, on failure run the reclaim hook
// once (it frees what it can and retries the request itself), then raise error
// 71 with the requested size. `keep` is the block being resized (or null).
using HeapReclaimHook = void* (*)(uint32_t size, void* keep, uint32_t* real_size);
void SetHeapReclaimHook(HeapReclaimHook hook);
void* RuntimeHeapAllocOrReclaim(uint32_t size, uint32_t* real_size);
void* RuntimeHeapReAllocOrReclaim(uint32_t size, void* block, uint32_t* real_size);

// ---- DavoContextHeap: the record-set context's heap. ----
// Error 70 (extra -1) when it cannot be created; does nothing when it exists.
void CreateContextHeap();
void DestroyContextHeap();
bool ContextHeapExists();
// Every failure raises error 71 with the requested size; they answer the
// block, and the requested size through *size_out when given.
void* ContextHeapAlloc(uint32_t size, uint32_t* size_out);
void* ContextHeapAllocZero(uint32_t size, uint32_t* size_out);
void* ContextHeapResize(uint32_t size, void* block, uint32_t* size_out);
void* ContextHeapResizeZero(uint32_t size, void* block, uint32_t* size_out);
// Null block raises 71; failing to grow in place answers 0 without an error.
void* ContextHeapReAllocInPlace(uint32_t size, void* block, uint32_t* size_out);
void ContextHeapFree(void* block);       // null ignored
uint32_t ContextHeapSize(void* block);   // null answers 0
// Compacts the context heap, then walks it: bytes and blocks in use, the
// heap's overhead, and the largest free block the compaction reported (0
// when it reports none). False without a heap.
struct ContextHeapStatistics {
  uint32_t bytesInUse;
  uint32_t overhead;
  uint32_t blocksInUse;
  uint32_t largestFree;
};
bool ReadContextHeapStatistics(ContextHeapStatistics* out);

// Asks the system to release cached heap memory of the process.
void OptimizeHeapResources();

// ---- Locks over critical sections (storage sized for i686 Win32). ----
struct Lock {
  alignas(4) unsigned char storage[24];
};
void InitializeLock(Lock* lock);
void DeleteLock(Lock* lock);
void EnterLock(Lock* lock);
bool TryEnterLock(Lock* lock);
void LeaveLock(Lock* lock);

// ---- The one seam through which tests make allocations fail. ----
enum class AllocationKind : uint32_t {
  Local = 1,
  Virtual = 2,
  RuntimeHeap = 3,
  ContextHeap = 4,
  HeapCreate = 5,
};
// Answers true to make that allocation fail as if the system refused it
// (last error ERROR_NOT_ENOUGH_MEMORY). Null removes the hook.
using AllocationFailureHook = bool (*)(AllocationKind kind, uint32_t size);
void SetAllocationFailureHook(AllocationFailureHook hook);

}  // namespace vorka
