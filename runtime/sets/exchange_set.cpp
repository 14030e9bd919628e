/*
 * Lets plug-ins read and extend set members through numbered services that HostSetService
 * dispatches. A service checks the calling thread, works under the evaluator lock and answers -1
 * on failure, without raising, apart from error 38 on the evaluator thread when the exchange set
 * is missing. The evaluator prepares a record member per slot in SharedExchangeSet; services 16
 * and 17 reach it as the caller's own member or name another by set and member number. Buffers
 * lent to plug-ins stay in g_buffers until freed, attached to a record member that then owns them,
 * or forgotten with their heap.
 */
#include "sets/exchange_set.h"

#include <windows.h>

#include <cstring>

#include "eval/raise.h"
#include "eval/value.h"
#include "host/memory.h"
#include "sets/member_storage.h"
#include "sets/set_registry.h"

namespace vorka {

// With all three null there is no lock to take, each thread passes for the evaluator's and no
// error counts as being raised.
ExchangeEnvironment ExchangeEnv = {nullptr, nullptr, nullptr};

namespace {

constexpr uint32_t kOwnMember = 0xFFFFFFFFu;
constexpr uint32_t kMaxRecordBuffer = 0x20000000u;  // 512 MB
constexpr uint32_t kBusyRounds = 10;
constexpr DWORD kBusyWaitMs = 50;
constexpr uint32_t kExchangeArrayBytes = 8;   // room for 2 records
constexpr uint32_t kAppendArrayBytes = 1024;  // room for 256 records

CRITICAL_SECTION* EvaluatorCs() { return static_cast<CRITICAL_SECTION*>(ExchangeEnv.lock); }

bool OnEvaluatorThread() {
  return !ExchangeEnv.evaluatorThreadId || GetCurrentThreadId() == ExchangeEnv.evaluatorThreadId();
}

bool ErrorBeingRaised() { return ExchangeEnv.errorBeingRaised && ExchangeEnv.errorBeingRaised(); }

// A plug-in's way into the lock: it never blocks an error being raised,
// which may need the lock to recover.
bool TakeLockForPlugin() {
  CRITICAL_SECTION* cs = EvaluatorCs();
  if (!cs) return true;
  while (!TryEnterCriticalSection(cs)) {
    if (ErrorBeingRaised()) return false;
    Sleep(0);
  }
  return true;
}

void LeaveLock() {
  if (CRITICAL_SECTION* cs = EvaluatorCs()) LeaveCriticalSection(cs);
}

// The thread rule: 16 only on the evaluator thread; 17, 26, 27 also for a
// caller that names the evaluator's thread.
bool MayServe(bool readService, int32_t threadId) {
  if (OnEvaluatorThread()) return true;
  if (readService || !ExchangeEnv.evaluatorThreadId) return false;
  return static_cast<uint32_t>(threadId) == ExchangeEnv.evaluatorThreadId();
}

template <typename T>
T* At(int32_t address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(static_cast<uint32_t>(address)));
}

void WritePair(int32_t pair, const void* address, uint32_t length) {
  uint32_t* w = At<uint32_t>(pair);
  w[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
  w[1] = length;
}

Set* ExistingSet(uint32_t set) {
  Set* s = FindSet(set);
  return s == kSetOutOfRange ? nullptr : s;
}

// ---- Record members without raising ----

RecordMember* NewRecordMemberQuiet(uint32_t arrayBytes) {
  uint32_t real = 0;
  auto* r = static_cast<RecordMember*>(RuntimeHeapAllocZero(kRecordMemberSize, &real));
  if (!r) return nullptr;
  r->records = static_cast<Byte**>(RuntimeHeapAllocZero(arrayBytes, &real));
  uint32_t cursorReal = 0;
  r->cursor = static_cast<SetMember*>(RuntimeHeapAllocZero(kFullMemberSize, &cursorReal));
  if (!r->records || !r->cursor) {
    if (r->records) RuntimeHeapFree(r->records);
    if (r->cursor) RuntimeHeapFree(r->cursor);
    RuntimeHeapFree(r);
    return nullptr;
  }
  r->kind = 'r';
  r->length = 1;
  r->arrayCapacity = real;
  r->cursor->kind = 'r';
  return r;
}

bool RoomForOneMore(RecordMember* r) {
  if ((r->recordCount + 1) * sizeof(Byte*) <= r->arrayCapacity) return true;
  uint32_t cap = r->arrayCapacity;
  // Capacity is in bytes: 8 holds two records, a third needs 12 and doubles it to 16. Above 64 KB
  // growth is by 4096 bytes. If the heap refuses, the old array and its capacity remain valid.
  uint32_t grown = cap == 0 ? 4 : cap <= 0x10000 ? cap * 2 : cap + 4096;
  uint32_t real = 0;
  void* moved = r->records ? RuntimeHeapReAlloc(grown, r->records, &real) : RuntimeHeapAlloc(grown, &real);
  if (!moved) return false;
  r->records = static_cast<Byte**>(moved);
  r->arrayCapacity = real;
  return true;
}

// Appends a record block (u32 length + bytes) that the member then owns.
void AppendBlock(RecordMember* r, Byte* block) {
  uint32_t n = RecordLength(block);
  r->records[r->recordCount++] = block;
  // length tracks the list form without building it: records of 3 and 4 bytes give 3 + 2 = 5, then
  // 5 + 4 + 1 = 10. The caller must have had RoomForOneMore succeed first.
  r->length = r->recordCount == 1 ? n + 2 : r->length + n + 1;
}

// Frees the blocks but keeps the pointer array and its capacity for the next records. Length 1
// stands for nil. Addresses handed out by ReadRecordMember become invalid here.
void EmptyRecords(RecordMember* r) {
  for (uint32_t i = 0; i < r->recordCount; ++i)
    if (r->records[i]) RuntimeHeapFree(r->records[i]);
  r->recordCount = 0;
  r->currentIndex = 0;
  r->length = 1;
}

// Cursors hold bare member pointers, so this has to run before the member is freed.
void ForgetCursorsOf(const SetMember* m) {
  if (UpperListsetStack.wildCursorMember == m || LowerListsetStack.wildCursorMember == m) ClearWildMemberCursors();
  if (CurrentListmember.member == m) CurrentListmember = {};
}

// The member a service appends to, prepared as HostAppendRecord says: an
// empty slot within the header's room becomes a record member, an empty or
// nil listmember is converted; null when there is none to use.
RecordMember* PrepareAppendTarget(Set* s, uint32_t member) {
  // The set header is not enlarged here. With 3 slots in use and room for 8, member 5 clears slots
  // 3 to 5 and makes slotCount 6; member 8 is refused.
  uint32_t room = (s->allocatedBytes - kSetFixedSize) / sizeof(SetMember*);
  if (member >= room) return nullptr;
  if (member >= s->slotCount) {
    for (uint32_t k = s->slotCount; k <= member; ++k) s->slots[k] = nullptr;
    s->slotCount = member + 1;
    s->usedBytes = kSetFixedSize + s->slotCount * sizeof(SetMember*);
  }
  SetMember* m = s->slots[member];
  if (!m) {
    RecordMember* r = NewRecordMemberQuiet(kAppendArrayBytes);
    if (!r) return nullptr;
    // The name index is built from the set's last member, which the new one may replace; null
    // makes the next lookup build it again. kNoMemberNames is a marker and not a heap block, so it
    // must not be freed.
    if (s->memberNameIndex && s->memberNameIndex != kNoMemberNames) RuntimeHeapFree(s->memberNameIndex);
    s->memberNameIndex = nullptr;
    s->slots[member] = reinterpret_cast<SetMember*>(r);
    return r;
  }
  if (m->flags & kMemberShared) return nullptr;  // the bytes belong to a file image
  if (m->kind == 'L') {
    bool empty = m->length == 0 || (m->length == 1 && m->data && m->data[0] == kNilByte);
    if (!empty) return nullptr;
    RecordMember* r = NewRecordMemberQuiet(kAppendArrayBytes);
    if (!r) return nullptr;
    ForgetCursorsOf(m);
    s->slots[member] = reinterpret_cast<SetMember*>(r);
    FreeMemberBlock(m);
    return r;
  }
  if (m->kind != 'r' || m->openDepth > 0) return nullptr;
  return reinterpret_cast<RecordMember*>(m);
}

// ---- The caller's own exchange member ----

// With the lock held when it answers a member; none (null) without it.
RecordMember* WaitSharedExchangeMember(uint32_t slot) {
  if (SharedExchangeSet == kNoSet || !ExistingSet(SharedExchangeSet)) {
    if (OnEvaluatorThread()) RaiseError(38);
    return nullptr;
  }
  if (!TakeLockForPlugin()) return nullptr;
  Set* s = ExistingSet(SharedExchangeSet);
  // A busy set is waited for up to 10 rounds of 50 ms, about half a second, and the eleventh check
  // gives up. The lock is released during each sleep so that the flag can be cleared, and the set
  // is looked up anew since it may have gone meanwhile.
  for (uint32_t round = 0; s && (s->flags & kSetBusy); ++round) {
    LeaveLock();
    if (round == kBusyRounds) return nullptr;
    Sleep(kBusyWaitMs);
    if (!TakeLockForPlugin()) return nullptr;
    s = ExistingSet(SharedExchangeSet);
  }
  SetMember* m = s && slot < s->slotCount ? s->slots[slot] : nullptr;
  if (!m || m->kind != 'r') {
    LeaveLock();
    return nullptr;
  }
  return reinterpret_cast<RecordMember*>(m);
}

// ---- Reading ----

bool IsMarker(Byte b) { return b == kListOpen || b == kListSeparator; }

// The end of the element that starts after the marker at p: the next marker
// or closing byte of the same level, or end.
const Byte* ElementEndAfter(const Byte* p, const Byte* end) {
  // depth counts nested lists. In {a|{b}}, at offsets 0 to 6, the element after offset 0 ends at
  // the separator at 2, and the one after 2 ends at 6, since the byte at 5 only closes the inner
  // list.
  uint32_t depth = 0;
  for (const Byte* q = p + 1; q < end; ++q) {
    if (*q == kListOpen) ++depth;
    else if (*q == kListClose) {
      if (depth == 0) return q;
      --depth;
    } else if (*q == kListSeparator && depth == 0) {
      return q;
    }
  }
  return end;
}

// True when the position names an element to read: it lies on the opening
// or a separator of the member's top level.
bool AtElement(const SetMember* m) {
  if (!m->data || !m->position || m->length < 2) return false;
  // The last byte is excluded: it is the list's closing byte, where position rests after the last
  // element was read.
  if (m->position < m->data || m->position >= m->data + m->length - 1) return false;
  return IsMarker(*m->position);
}

uint32_t ElementsFromPosition(const SetMember* m) {
  const Byte* end = m->data + m->length;
  uint32_t n = 0;
  for (const Byte* p = m->position; p < end && IsMarker(*p); p = ElementEndAfter(p, end)) ++n;
  return n;
}

// operation is a code or an address: 0 asks what remains, 1 the current index, -1 rewinds and
// answers the total, and other values are the address of a pair to fill. What remains is clamped,
// so index 5 of 3 records gives 0.
int32_t ReadRecordMember(RecordMember* r, int32_t operation) {
  if (operation == 0) return static_cast<int32_t>(r->recordCount - (r->currentIndex < r->recordCount ? r->currentIndex : r->recordCount));
  if (operation == 1) return static_cast<int32_t>(r->currentIndex);
  if (operation == -1) {
    r->currentIndex = 0;
    return static_cast<int32_t>(r->recordCount);
  }
  if (r->currentIndex >= r->recordCount) {
    WritePair(operation, nullptr, 0);
    return 0;
  }
  Byte* block = r->records[r->currentIndex];
  // The pair points into the block itself, past its length word; nothing is copied, so the address
  // holds only while the member keeps the record.
  WritePair(operation, block + 4, RecordLength(block));
  ++r->currentIndex;
  return 1;
}

int32_t ReadListmember(SetMember* m, int32_t operation) {
  if (m->flags & kMemberAtomic) return -1;
  if (operation == -1) {
    m->position = m->data;
    m->elementNumber = 0;
    m->currentElementExtent = 0;
    operation = 0;
  }
  if (operation == 0) return static_cast<int32_t>(AtElement(m) ? ElementsFromPosition(m) : 0);
  if (operation == 1) {
    // A negative number means unknown. With {a|{b}} and the position at offset 2, one element ends
    // there and the answer is 1; an element the position lies inside is not counted.
    if (m->elementNumber < 0) {
      // Counted from the start: the elements that end at or before the position.
      int32_t n = 0;
      const Byte* end = m->data + m->length;
      const Byte* p = m->data;
      if (m->data && m->position && m->length >= 2 && *p == kListOpen) {
        while (p < m->position && p < end && IsMarker(*p)) {
          p = ElementEndAfter(p, end);
          if (p <= m->position) ++n;
        }
      }
      m->elementNumber = n;
    }
    return m->elementNumber;
  }
  if (!AtElement(m)) {
    WritePair(operation, nullptr, 0);
    return 0;
  }
  const Byte* end = m->data + m->length;
  const Byte* e = ElementEndAfter(m->position, end);
  // Reading at offset 2 of {a|{b}} gives the 3 bytes {b} and moves the position to the closing
  // byte at 6, so the next call writes a null pair and answers 0.
  WritePair(operation, m->position + 1, static_cast<uint32_t>(e - m->position - 1));
  m->position = const_cast<Byte*>(e);
  m->currentElementExtent = 0;
  if (m->elementNumber >= 0) ++m->elementNumber;
  return 1;
}

// ---- Buffers handed to plug-ins ----

// Blocks that service 26 gave out and neither freed nor saw attached; only
// these are ever taken back. Kept per heap: a new heap forgets them all.
constexpr uint32_t kMaxBuffers = 1024;
void* g_buffers[kMaxBuffers];
uint32_t g_bufferCount = 0;
void* g_buffersHeap = nullptr;

void ForgetStaleBuffers() {
  void* heap = RuntimeHeapExists() ? RuntimeHeapHandle() : nullptr;
  // Blocks of a former heap went with it, so the entries are dropped without freeing.
  if (heap != g_buffersHeap) {
    g_bufferCount = 0;
    g_buffersHeap = heap;
  }
}

int32_t FindBuffer(const void* block) {
  for (uint32_t i = 0; i < g_bufferCount; ++i)
    if (g_buffers[i] == block) return static_cast<int32_t>(i);
  return -1;
}

void DropBuffer(int32_t index) {
  // The last entry fills the gap, so order is not kept and an index found earlier may name another
  // block afterwards.
  g_buffers[index] = g_buffers[--g_bufferCount];
}

// The registered block whose bytes start at `address`, or null.
Byte* BufferAt(uint32_t address, int32_t* index) {
  // Plug-ins see the address behind the length word, and stepping back 4 finds the block. Smaller
  // addresses would wrap.
  if (address < 4) return nullptr;
  Byte* block = reinterpret_cast<Byte*>(static_cast<uintptr_t>(address - 4));
  *index = FindBuffer(block);
  return *index < 0 ? nullptr : block;
}

}  // namespace

// ---- The exchange set on the evaluator's side ----

void PrepareExchangeMember(uint32_t slot) {
  if (SharedExchangeSet == kNoSet || !ExistingSet(SharedExchangeSet)) SharedExchangeSet = CreateSet('L');
  Set* s = EnsureSetSlot(SharedExchangeSet, slot);
  SetMember* old = s->slots[slot];
  if (old && old->kind == 'r' && !(old->flags & kMemberShared)) {
    EnterEvaluatorLockForSets();
    EmptyRecords(reinterpret_cast<RecordMember*>(old));
    LeaveEvaluatorLockForSets();
    return;
  }
  // Built outside the lock, then swapped in under it; the old member is freed last, when neither
  // its slot nor a cursor leads to it.
  RecordMember* r = CreateRecordMember(kExchangeArrayBytes);
  EnterEvaluatorLockForSets();
  s = ExistingSet(SharedExchangeSet);
  old = s->slots[slot];
  s->slots[slot] = reinterpret_cast<SetMember*>(r);
  if (old) ForgetCursorsOf(old);
  LeaveEvaluatorLockForSets();
  if (old) FreeMemberBlock(old);
}

void EmptyExchangeMember(uint32_t slot) {
  if (!OnEvaluatorThread() || SharedExchangeSet == kNoSet || !RuntimeHeapExists()) return;
  Set* s = ExistingSet(SharedExchangeSet);
  if (!s || slot >= s->slotCount || !s->slots[slot]) return;
  SetMember* m = s->slots[slot];
  if (m->kind != 'r' || (m->flags & kMemberShared)) return;
  if (!TakeLockForPlugin()) return;
  EmptyRecords(reinterpret_cast<RecordMember*>(m));
  LeaveLock();
}

void EnterEvaluatorLockForSets() {
  if (CRITICAL_SECTION* cs = EvaluatorCs()) EnterCriticalSection(cs);
}
void LeaveEvaluatorLockForSets() { LeaveLock(); }

void SetBusyFlag(bool on, uint32_t set) {
  if (!ExistingSet(set)) RaiseError(38);
  EnterEvaluatorLockForSets();
  Set* s = ExistingSet(set);
  bool refused = on && (s->flags & kSetBusy);
  if (!refused) {
    if (on) s->flags |= kSetBusy;
    else s->flags &= static_cast<uint8_t>(~kSetBusy);
  }
  LeaveLock();
  // Raised only after the lock is released, or the error would leave it held. Clearing a flag that
  // is not set is no error.
  if (refused) RaiseError(42);
}

// ---- Host services ----

int32_t HostReadSetMember(uint32_t slot, int32_t target, int32_t operation) {
  if (!MayServe(true, 0)) return -1;
  if (static_cast<uint32_t>(target) == kOwnMember) {
    RecordMember* r = WaitSharedExchangeMember(slot);
    if (!r) return -1;
    int32_t answer = ReadRecordMember(r, operation);
    LeaveLock();
    return answer;
  }
  // target packs both numbers: 0x00030005 is member 5 of set 3. With 0xFFFFFFFF, tested above,
  // slot chooses the member instead.
  uint32_t set = static_cast<uint32_t>(target) >> 16, member = static_cast<uint32_t>(target) & 0xFFFF;
  if (!TakeLockForPlugin()) return -1;
  int32_t answer = -1;
  Set* s = ExistingSet(set);
  SetMember* m = s && member < s->slotCount ? s->slots[member] : nullptr;
  if (m && m->openDepth == 0) {
    if (m->kind == 'r') answer = ReadRecordMember(reinterpret_cast<RecordMember*>(m), operation);
    else if (m->kind == 'L') answer = ReadListmember(m, operation);
  }
  LeaveLock();
  return answer;
}

int32_t HostAppendRecord(uint32_t slot, int32_t target, int32_t pair, int32_t threadId) {
  if (!MayServe(false, threadId)) return -1;
  RecordMember* r;
  if (static_cast<uint32_t>(target) == kOwnMember) {
    r = WaitSharedExchangeMember(slot);
    if (!r) return -1;
  } else {
    uint32_t set = static_cast<uint32_t>(target) >> 16, member = static_cast<uint32_t>(target) & 0xFFFF;
    if (!ExistingSet(set)) return pair == 0 ? 1 : -1;
    if (!TakeLockForPlugin()) return pair == 0 ? 1 : -1;
    Set* s = ExistingSet(set);
    r = s ? PrepareAppendTarget(s, member) : nullptr;
    if (!r) {
      LeaveLock();
      return pair == 0 ? 1 : -1;
    }
  }
  int32_t answer = 1;
  if (pair == 0) {
    EmptyRecords(r);
  } else {
    const uint32_t* w = At<const uint32_t>(pair);
    uint32_t n = w[1];
    uint32_t real = 0;
    // The size limit also keeps n + 4 from wrapping. A null source is accepted only for an empty
    // record. Room in the array is secured before the block is allocated, so a block that exists
    // can be appended without a further check.
    Byte* block = n <= kMaxRecordBuffer && (w[0] || n == 0) && RoomForOneMore(r)
                      ? static_cast<Byte*>(RuntimeHeapAlloc(n + 4, &real))
                      : nullptr;
    if (!block) {
      answer = -1;
    } else {
      std::memcpy(block, &n, 4);
      if (n) std::memcpy(block + 4, At<const Byte>(static_cast<int32_t>(w[0])), n);
      AppendBlock(r, block);
    }
  }
  LeaveLock();
  return answer;
}

// pair goes in with an earlier buffer's address or 0 and comes out with address and usable size.
// Size 0 frees the buffer, and a negative size fails as a huge unsigned one. A failure to grow
// frees the old buffer and clears the pair.
int32_t HostAllocRecordBuffer(int32_t size, int32_t pair, int32_t threadId) {
  if (!MayServe(false, threadId)) return -1;
  uint32_t want = static_cast<uint32_t>(size);
  if (want > kMaxRecordBuffer || pair == 0 || !RuntimeHeapExists()) return -1;
  if (!TakeLockForPlugin()) return -1;
  ForgetStaleBuffers();
  uint32_t* w = At<uint32_t>(pair);
  int32_t index = -1;
  Byte* current = w[0] ? BufferAt(w[0], &index) : nullptr;
  int32_t answer = -1;
  if (want == 0) {
    if (current) {
      DropBuffer(index);
      RuntimeHeapFree(current);
      w[0] = 0;
      answer = 1;
    }
    LeaveLock();
    return answer;
  }
  Byte* block = nullptr;
  uint32_t real = 0;
  if (w[0] && !current) {
    block = nullptr;  // not a buffer of ours: nothing is taken over
  } else if (current && *reinterpret_cast<int32_t*>(current) != -1) {
    block = nullptr;
  } else if (current && RuntimeHeapSize(current) >= want + 4) {
    block = current;
    real = RuntimeHeapSize(current);
  } else if (current) {
    block = static_cast<Byte*>(RuntimeHeapReAlloc(want + 4, current, &real));
    if (block) {
      g_buffers[index] = block;
    } else {
      DropBuffer(index);
      RuntimeHeapFree(current);
    }
  } else if (g_bufferCount < kMaxBuffers) {
    block = static_cast<Byte*>(RuntimeHeapAlloc(want + 4, &real));
    if (block) g_buffers[g_bufferCount++] = block;
  }
  if (!block) {
    w[0] = w[1] = 0;
  } else {
    *reinterpret_cast<int32_t*>(block) = -1;
    w[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block + 4));
    // The heap may give more than asked: for 100 bytes 104 are requested, and if real is 112 the
    // plug-in may use 108.
    w[1] = real - 4;
    answer = 1;
  }
  LeaveLock();
  return answer;
}

int32_t HostAttachRecordBuffer(int32_t target, int32_t pair, int32_t threadId) {
  if (!MayServe(false, threadId)) return -1;
  uint32_t set = static_cast<uint32_t>(target) >> 16, member = static_cast<uint32_t>(target) & 0xFFFF;
  if (!ExistingSet(set)) return pair == 0 ? 1 : -1;
  if (!TakeLockForPlugin()) return -1;
  ForgetStaleBuffers();
  int32_t answer = -1;
  Set* s = ExistingSet(set);
  RecordMember* r = s ? PrepareAppendTarget(s, member) : nullptr;
  if (r && pair == 0) {
    answer = static_cast<int32_t>(r->recordCount);
  } else if (r) {
    uint32_t* w = At<uint32_t>(pair);
    int32_t index = -1;
    Byte* block = BufferAt(w[0], &index);
    uint32_t n = w[1];
    // Attaching hands over the block without a copy. The -1 that service 26 put into the length
    // word must still be there, and the claimed n has to fit behind that word. A refusal leaves
    // the buffer registered, so it can be attached later or freed.
    if (block && *reinterpret_cast<int32_t*>(block) == -1 && n <= kMaxRecordBuffer &&
        RuntimeHeapSize(block) >= n + 4 && RoomForOneMore(r)) {
      std::memcpy(block, &n, 4);
      // Taken off the registry before the member owns it, so that service 26 can no longer free or
      // resize it.
      DropBuffer(index);
      AppendBlock(r, block);
      answer = 1;
    }
  }
  LeaveLock();
  return answer;
}

int32_t HostSetService(uint32_t service, uint32_t slot, int32_t a, int32_t b, int32_t c) {
  switch (service) {
    case 16: return HostReadSetMember(slot, a, b);
    case 17: return HostAppendRecord(slot, a, b, c);
    case 26: return HostAllocRecordBuffer(a, b, c);
    case 27: return HostAttachRecordBuffer(a, b, c);
    default: return -1;
  }
}

int64_t LastExchangeRecord(uint32_t slot, uint8_t* out, uint32_t capacity) {
  if (SharedExchangeSet == kNoSet) return -1;
  EnterEvaluatorLockForSets();
  int64_t answer = -1;
  Set* s = ExistingSet(SharedExchangeSet);
  SetMember* m = s && slot < s->slotCount ? s->slots[slot] : nullptr;
  if (m && m->kind == 'r') {
    auto* r = reinterpret_cast<RecordMember*>(m);
    if (r->recordCount) {
      const Byte* block = r->records[r->recordCount - 1];
      uint32_t n = RecordLength(block);
      // The length is answered even when the record does not fit and nothing is copied, so a
      // caller can ask first with a null buffer. The signed 64-bit type keeps -1 apart from each
      // 32-bit length, 0 included.
      answer = n;
      if (out && n <= capacity) std::memcpy(out, block + 4, n);
    }
  }
  LeaveLock();
  return answer;
}

int64_t LastExchangeRecordLength(uint32_t slot) { return LastExchangeRecord(slot, nullptr, 0); }

}  // namespace vorka
