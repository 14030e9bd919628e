// What the evaluator adds to the set registry: member data growth for
// variables, the list forms of built-in Iz, and the member kinds it runs.
#include <cstring>

#include "eval/datastack.h"
#include "eval/eval_buffer.h"
#include "eval/listvalue.h"
#include "eval/minimal_decimal.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/set_store.h"
#include "host/memory.h"
#include "sets/codeset_io.h"

namespace vorka {

void ResizeMemberData(SetMember* m, uint32_t size) {
  // Image data belongs to the cached file: the member takes a copy first.
  if (m->flags & kMemberShared) UnshareMemberData(m);
  if (size <= m->capacity && m->data) return;
  if (size < m->length) size = m->length;
  uint32_t offset = m->position && m->data ? static_cast<uint32_t>(m->position - m->data) : 0;
  uint32_t real = 0;
  Byte* data = m->data ? static_cast<Byte*>(RuntimeHeapReAllocOrReclaim(size ? size : 1, m->data, &real))
                       : static_cast<Byte*>(RuntimeHeapAllocOrReclaim(size ? size : 1, &real));
  m->data = data;
  m->position = data + offset;
  m->capacity = real;
}

namespace {

// Elements of a list that are exactly decimal digits; false when malformed.
bool ReadNumberElements(ValueRange v, uint32_t* numbers, uint32_t* count, uint32_t max) {
  Byte* c = v.start;
  *count = 0;
  while (*count < max) {
    Byte* e = ScanElementEndQuiet(c + 1, v.end);
    if (!e) return false;
    uint32_t digits;
    numbers[*count] = standin::LeadingNumber(c + 1, e, &digits);
    if (!digits || digits != static_cast<uint32_t>(e - (c + 1))) return false;
    ++*count;
    if (*e == kListClose) return true;
    c = e;
  }
  return false;
}

}  // namespace

void DataStackListForm(ValueRange v) {
  ValueRange none = {DataStackTop, DataStackTop};
  WorkingValue = none;
  if (v.length() < 3 || (v.start[1] != 'L' && v.start[1] != 'r') || v.start[2] != kListSeparator) return;
  bool listForm = v.start[1] == 'L';
  uint32_t numbers[4], count;
  if (!ReadNumberElements({v.start + 2, v.end}, numbers, &count, 4)) return;
  if (count != 3 && !(count == 4 && !listForm)) return;
  uint32_t size = numbers[0], set = numbers[1], member = numbers[2];
  if (size == 0) return;
  if (set == UpperVariableSet || set == LowerVariableSet || set == CurrentCodeset) RaiseError(42);
  if (!SetExists(set)) return;
  SetMember* m = GetSetMember(set, member);
  if (!listForm) return;  // record members come with the record store
  if (!m) {
    m = StoreSetMember(set, member, 'L', nullptr, 0);
    ResizeMemberData(m, size);
  } else {
    if (m->kind != 'L' || (m->flags & kMemberShared) || m->openDepth || m->length > size) return;
    ResizeMemberData(m, size);
    m->position = m->data;
  }
  Byte* end = standin::EmitDecimal(DataStackTop, m->capacity);
  WorkingValue = {DataStackTop, end};
}

void BuildRecordMemberList(SetMember*) {
  // Record members come with the record store.
  RaiseError(4);
}

bool ResolveProxyMember(SetMember* proxy, uint32_t* set, uint32_t* member) {
  if (!(proxy->flags & kMemberResolved)) return false;
  *set = proxy->proxySet;
  *member = proxy->proxyMember;
  return true;
}

}  // namespace vorka
