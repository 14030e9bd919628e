// Built-in RS: one set rebuilt compactly under the same number. Every member
// body goes out to a per-process spill file and comes back into new blocks
// of exactly its size. The old blocks are freed only once the new set is
// complete, so a failed write, read or allocation leaves the set as it was.
//
// The spill file is an encrypted temporary file (the "KxEF\" prefix): its key
// lives only in this process, and the file exists only during the call.
#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>

#include "eval/datastack.h"
#include "eval/raise.h"
#include "eval/value.h"
#include "host/files/path_join.h"
#include "host/io_failure.h"
#include "host/memory.h"
#include "sets/evaluator_links.h"
#include "sets/exchange_set.h"
#include "sets/member_storage.h"
#include "sets/path_names.h"
#include "sets/set_compaction.h"
#include "sets/set_registry.h"
#include "sets/ztool_calls.h"

namespace vorka {

namespace {

// ---- The spill file ----

// "<roaming application data>\TALVORIN\VORKAJX\jxtempfile<pid>" behind the
// encrypted-file prefix; the folders are made when missing.
bool SpillPath(wchar_t* out, uint32_t capacity) {
  char folder[MAX_PATH + 1] = {};
  if (SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, 0, folder) != S_OK) return false;
  char company[kSetPathBytes + 1], product[kSetPathBytes + 1], name[32], path[kSetPathBytes + 1];
  snprintf(name, sizeof name, "jxtempfile%lu", static_cast<unsigned long>(GetCurrentProcessId()));
  if (!AppendPathName(folder, "TALVORIN", company, sizeof company) ||
      !AppendPathName(company, "VORKAJX", product, sizeof product))
    return false;
  CreateDirectoryA(company, nullptr);
  if (!CreateDirectoryA(product, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  char prefix[16] = {};
  if (ZToolGetKxEFPrefix(prefix, sizeof prefix) <= 1) prefix[0] = 0;
  uint32_t p = static_cast<uint32_t>(std::strlen(prefix));
  std::memcpy(path, prefix, p);
  if (!AppendPathName(product, name, path + p, sizeof path - p)) return false;
  return MakeLongWidePath(path, out, capacity);
}

bool WriteAll(HANDLE h, const Byte* p, uint32_t n) {
  while (n) {
    DWORD done = 0;
    DWORD ask = n > 0x100000u ? 0x100000u : n;
    if (!ZToolWriteFile(h, p, ask, &done, nullptr) || done == 0) return false;
    p += done;
    n -= done;
  }
  return true;
}

bool ReadAll(HANDLE h, Byte* p, uint32_t n) {
  while (n) {
    DWORD got = 0;
    DWORD ask = n > 0x100000u ? 0x100000u : n;
    if (!ZToolReadFile(h, p, ask, &got, nullptr) || got == 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

// Member bodies are mostly small and a file call costs far more than a copy:
// both directions go through one 64 KB buffer; large bodies pass directly.
constexpr uint32_t kSpillBuffer = 65536;

struct SpillFile {
  HANDLE h;
  Byte* buf;
  uint32_t used;  // writing: bytes gathered; reading: bytes in the buffer
  uint32_t at;    // reading: bytes already taken

  bool Flush() {
    bool ok = !used || WriteAll(h, buf, used);
    used = 0;
    return ok;
  }
  bool Write(const Byte* p, uint32_t n) {
    if (used + n > kSpillBuffer && !Flush()) return false;
    if (n >= kSpillBuffer) return WriteAll(h, p, n);
    std::memcpy(buf + used, p, n);
    used += n;
    return true;
  }
  bool Read(Byte* p, uint32_t n) {
    uint32_t take = used - at < n ? used - at : n;
    std::memcpy(p, buf + at, take);
    at += take;
    p += take;
    n -= take;
    if (!n) return true;
    if (n >= kSpillBuffer) return ReadAll(h, p, n);
    // Refill: whatever the file still holds, up to the buffer's size.
    DWORD got = 0;
    used = at = 0;
    while (used < n) {
      if (!ZToolReadFile(h, buf + used, kSpillBuffer - used, &got, nullptr) || got == 0) return false;
      used += got;
    }
    std::memcpy(p, buf, n);
    at = n;
    return true;
  }
};

// The bytes a member sends to the file (none for data that lies in an image).
bool WriteMemberBody(SpillFile* h, const SetMember* m) {
  if (m->kind == 'r') {
    auto* r = reinterpret_cast<const RecordMember*>(m);
    if (r->flags & kMemberShared) return true;
    for (uint32_t i = 0; i < r->recordCount; ++i)
      if (!h->Write(r->records[i] + 4, RecordLength(r->records[i]))) return false;
    return true;
  }
  if (m->kind == 'a') {
    auto* a = reinterpret_cast<const AtomicMember*>(m);
    return !a->data || (a->flags & kMemberShared) || h->Write(a->data, a->length);
  }
  return !m->data || (m->flags & kMemberShared) || h->Write(m->data, m->length);
}

// ---- New blocks, freed again on any failure ----

void* Block(uint32_t size) {
  uint32_t real = 0;
  void* p = RuntimeHeapAllocZero(size ? size : 1, &real);
  return p;
}

uint32_t IndexBytes(const void* index) {
  return index ? static_cast<const ElementIndexSlot*>(index)[0].offset * sizeof(ElementIndexSlot) : 0;
}

// A copy of an element index, or null (also when there is none).
void* CopyIndex(const void* index, bool* failed) {
  uint32_t n = IndexBytes(index);
  if (!n) return nullptr;
  void* p = Block(n);
  if (!p) {
    *failed = true;
    return nullptr;
  }
  std::memcpy(p, index, n);
  return p;
}

// A full-layout member with its data read back from the file.
SetMember* RebuildListShaped(SpillFile* h, const SetMember* m, bool* failed, uint32_t* need) {
  uint32_t size = m->kind == 'X' ? kProxyMemberSize : kFullMemberSize;
  auto* c = static_cast<SetMember*>(Block(size));
  if (!c) return *need = size, *failed = true, nullptr;
  std::memcpy(c, m, size);
  c->data = nullptr;
  c->position = nullptr;
  c->elementIndex = nullptr;
  if (m->data && !(m->flags & kMemberShared)) {
    c->data = static_cast<Byte*>(Block(m->length));
    if (!c->data) return *need = m->length, *failed = true, c;
    if (!h->Read(c->data, m->length)) return *failed = true, c;
    c->capacity = m->length;
    c->position = m->position ? c->data + (m->position - m->data) : nullptr;
  } else {
    c->data = m->data;
    c->position = m->position;
  }
  c->elementIndex = CopyIndex(m->elementIndex, failed);
  return c;
}

SetMember* RebuildAtomic(SpillFile* h, const SetMember* m, bool* failed, uint32_t* need) {
  auto* a = reinterpret_cast<const AtomicMember*>(m);
  auto* c = static_cast<AtomicMember*>(Block(kAtomicMemberSize));
  if (!c) return *need = kAtomicMemberSize, *failed = true, nullptr;
  std::memcpy(c, a, kAtomicMemberSize);
  c->data = a->data;
  if (a->data && !(a->flags & kMemberShared)) {
    c->data = static_cast<Byte*>(Block(a->length));
    if (!c->data) return *need = a->length, *failed = true, reinterpret_cast<SetMember*>(c);
    if (!h->Read(c->data, a->length)) return *failed = true, reinterpret_cast<SetMember*>(c);
    c->capacity = a->length;
  }
  return reinterpret_cast<SetMember*>(c);
}

SetMember* RebuildRecords(SpillFile* h, const SetMember* m, bool* failed, uint32_t* need) {
  auto* r = reinterpret_cast<const RecordMember*>(m);
  auto* c = static_cast<RecordMember*>(Block(kRecordMemberSize));
  if (!c) return *need = kRecordMemberSize, *failed = true, nullptr;
  std::memcpy(c, r, kRecordMemberSize);
  c->records = nullptr;
  c->cursor = nullptr;
  c->recordCount = 0;
  if (r->flags & kMemberShared) {
    // Records in an image stay where they are; only the fixed blocks move.
    uint32_t bytes = r->arrayCapacity ? r->arrayCapacity : 4;
    c->records = static_cast<Byte**>(Block(bytes));
    if (!c->records) return *need = bytes, *failed = true, reinterpret_cast<SetMember*>(c);
    std::memcpy(c->records, r->records, r->recordCount * sizeof(Byte*));
    c->recordCount = r->recordCount;
  } else {
    uint32_t bytes = r->recordCount * 4 < 4 ? 4 : r->recordCount * 4;
    c->records = static_cast<Byte**>(Block(bytes));
    if (!c->records) return *need = bytes, *failed = true, reinterpret_cast<SetMember*>(c);
    c->arrayCapacity = bytes;
    for (uint32_t i = 0; i < r->recordCount; ++i) {
      uint32_t n = RecordLength(r->records[i]);
      Byte* block = static_cast<Byte*>(Block(n + 4));
      if (!block) return *need = n + 4, *failed = true, reinterpret_cast<SetMember*>(c);
      std::memcpy(block, &n, 4);
      c->records[i] = block;
      c->recordCount = i + 1;
      if (!h->Read(block + 4, n)) return *failed = true, reinterpret_cast<SetMember*>(c);
    }
  }
  const SetMember* oc = r->cursor;
  auto* cursor = static_cast<SetMember*>(Block(kFullMemberSize));
  if (!cursor) return *need = kFullMemberSize, *failed = true, reinterpret_cast<SetMember*>(c);
  c->cursor = cursor;
  if (r->openDepth == 0 || !oc) {
    cursor->kind = 'r';
    return reinterpret_cast<SetMember*>(c);
  }
  // The open cursor keeps its record and its position inside it.
  std::memcpy(cursor, oc, kFullMemberSize);
  cursor->elementIndex = CopyIndex(oc->elementIndex, failed);
  cursor->data = cursor->position = nullptr;
  for (uint32_t i = 0; i < r->recordCount && oc->data; ++i) {
    const Byte* body = r->records[i] + 4;
    if (oc->data >= body && oc->data <= body + RecordLength(r->records[i])) {
      cursor->data = c->records[i] + 4 + (oc->data - body);
      cursor->position = oc->position ? cursor->data + (oc->position - oc->data) : nullptr;
      break;
    }
  }
  if (!cursor->data) {
    cursor->data = oc->data;
    cursor->position = oc->position;
  }
  return reinterpret_cast<SetMember*>(c);
}

// Frees what a rebuild made: members, records, cursors, indexes (image data
// was never copied and is not freed).
void FreeRebuilt(Set* s) {
  for (uint32_t k = 0; k < s->slotCount; ++k)
    if (s->slots[k]) FreeMemberBlock(s->slots[k]);
  RuntimeHeapFree(s);
}

bool RunsCodeOf(uint32_t set) {
  const uint32_t* calls = static_cast<const uint32_t*>(CodeMemberCallStack.block);
  for (uint32_t i = 0; i + 1 < CodeMemberCallStack.used / 4; i += 2)
    if (calls[i] == set) return true;
  return false;
}

}  // namespace

int32_t CompactSet(uint32_t set) {
  Set* old = FindSet(set);
  if (set == CurrentCodeset || set == UpperVariableSet || set == LowerVariableSet || set == WindowWorkSet ||
      set == NamedMemberSet || !old || old == kSetOutOfRange || (old->flags & (kSetImageBacked | kSetProxyTarget)) ||
      RunsCodeOf(set))
    return -1;
  // The working value may lie in the set: it moves to the stack first.
  if (!WorkingValue.empty() && !OnDataStack(WorkingValue.start)) WorkingValue = MoveValue(DataStackTop);
  wchar_t path[kLongPathChars];
  HANDLE h = INVALID_HANDLE_VALUE;
  if (SpillPath(path, kLongPathChars))
    h = ZToolCreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    AddIoFailure(kIoNoTempFile, GetLastError());
    return -1;
  }
  SpillFile file = {h, static_cast<Byte*>(AllocLocal(kSpillBuffer, nullptr)), 0, 0};
  bool ok = file.buf != nullptr;
  for (uint32_t k = 0; ok && k < old->slotCount; ++k)
    if (old->slots[k]) ok = WriteMemberBody(&file, old->slots[k]);
  if (ok) ok = file.Flush();
  file.used = file.at = 0;
  LARGE_INTEGER zero = {};
  if (ok) ok = ZToolSetFilePointerEx(h, zero, nullptr, FILE_BEGIN) != FALSE;
  Set* fresh = nullptr;
  bool failed = !ok;
  uint32_t need = 0;
  if (ok) {
    uint32_t used = kSetFixedSize + old->slotCount * sizeof(SetMember*);
    fresh = static_cast<Set*>(Block(used));
    if (!fresh) {
      failed = true;
      need = used;
    } else {
      std::memcpy(fresh, old, kSetFixedSize);
      fresh->slotCount = 0;
      fresh->allocatedBytes = used;
      fresh->usedBytes = used;
      fresh->memberNameIndex = old->memberNameIndex == kNoMemberNames ? kNoMemberNames : nullptr;
      for (uint32_t k = 0; !failed && k < old->slotCount; ++k) {
        const SetMember* m = old->slots[k];
        fresh->slots[k] = nullptr;
        fresh->slotCount = k + 1;
        if (!m) continue;
        if (m->kind == 'r') fresh->slots[k] = RebuildRecords(&file, m, &failed, &need);
        else if (m->kind == 'a') fresh->slots[k] = RebuildAtomic(&file, m, &failed, &need);
        else fresh->slots[k] = RebuildListShaped(&file, m, &failed, &need);
      }
      fresh->slotCount = old->slotCount;
    }
  }
  ZToolCloseHandle(h);
  ZToolDeleteFileW(path);
  if (file.buf) FreeLocal(file.buf);
  if (failed) {
    if (fresh) FreeRebuilt(fresh);
    if (need) RaiseErrorExtra(71, need);
    AddIoFailure(kIoNoTempFile, GetLastError());
    return -1;
  }
  // The new set takes the number; cursors into the old blocks are dropped.
  EnterEvaluatorLockForSets();
  StoreSetPointer(set, fresh);
  ClearWildMemberCursors();
  if (CurrentListmember.slot >= old->slots && CurrentListmember.slot < old->slots + old->slotCount)
    CurrentListmember = {};
  LeaveEvaluatorLockForSets();
  if (old->memberNameIndex && old->memberNameIndex != kNoMemberNames) RuntimeHeapFree(old->memberNameIndex);
  for (uint32_t k = 0; k < old->slotCount; ++k)
    if (old->slots[k]) FreeMemberBlock(old->slots[k]);
  RuntimeHeapFree(old);
  return static_cast<int32_t>(set);
}

}  // namespace vorka
