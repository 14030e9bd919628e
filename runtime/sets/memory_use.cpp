/*
 * Measures set storage by asking the runtime heap for real block sizes and comparing them with the
 * bytes in use. Record figures come from a member's own blocks, while the heap figures come from
 * walking the whole heap.
 */
#include "sets/memory_use.h"

#include <windows.h>

#include "host/memory.h"
#include "sets/member_storage.h"

namespace vorka {

uint32_t (*MemoryReserveBytesHook)() = nullptr;

namespace {
uint32_t BlockBytes(const void* p) { return p ? RuntimeHeapSize(const_cast<void*>(p)) : 0; }
}  // namespace

RecordMemberFigures RecordMemberMemoryUse(const RecordMember* r) {
  RecordMemberFigures f = {BlockBytes(r), 0};
  f.used += BlockBytes(r->records);
  uint64_t arrayUsed = static_cast<uint64_t>(r->recordCount) * sizeof(Byte*);
  uint64_t array = BlockBytes(r->records);
  if (array > arrayUsed) f.wasted += array - arrayUsed;
  if (r->cursor) {
    f.used += BlockBytes(r->cursor);
    if (r->cursor->elementIndex) f.used += BlockBytes(r->cursor->elementIndex);
  }
  // Shared records are not heap blocks of this member, so their sizes must not be asked of the
  // heap.
  if (r->flags & kMemberShared) return f;
  for (uint32_t i = 0; i < r->recordCount; ++i) {
    const Byte* rec = r->records[i];
    uint32_t size = BlockBytes(rec);
    f.used += size;
    uint32_t want = RecordLength(rec) + 4;
    if (size > want) f.wasted += size - want;
  }
  return f;
}

RecordFigures RecordMemoryUse(const RecordMember* r, uint32_t index) {
  RecordFigures f = {0, 0, 0};
  if (index >= r->recordCount) return f;
  const Byte* rec = r->records[index];
  f.length = RecordLength(rec);
  f.allocated = (r->flags & kMemberShared) ? f.length + 4 : BlockBytes(rec);
  // A record of 10 bytes in a 24-byte block has 24 - 10 - 4 = 10 bytes of slack.
  f.slack = f.allocated > f.length + 4 ? f.allocated - f.length - 4 : 0;
  return f;
}

bool RuntimeHeapFigures(HeapFigures* out) {
  *out = {};
  if (!RuntimeHeapExists()) return false;
  HANDLE heap = static_cast<HANDLE>(RuntimeHeapHandle());
  if (!HeapLock(heap)) return false;
  PROCESS_HEAP_ENTRY e = {};
  e.lpData = nullptr;
  while (HeapWalk(heap, &e)) {
    if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
      out->busy += e.cbData;
      out->overhead += e.cbOverhead;
      ++out->blocks;
    }
  }
  // HeapWalk also returns false at the normal end; only the error code tells the two apart, and it
  // must be read before another call can change it. After a failed walk the partial sums stay in
  // *out.
  bool ok = GetLastError() == ERROR_NO_MORE_ITEMS;
  HeapUnlock(heap);
  out->largest = HeapCompact(heap, 0);
  return ok;
}

}  // namespace vorka
