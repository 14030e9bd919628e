// Built-in Iz with a list: the storage of a listmember or of a record member
// sized ahead of use, so that a program that knows how much it will put
// saves the growth steps.
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/listvalue.h"
#include "eval/raise.h"
#include "eval/set_store.h"
#include "eval/values/decimal.h"

namespace vorka {

namespace {

// Elements of a list that are exactly decimal digits; false when malformed.
bool ReadNumberElements(ValueRange v, uint32_t* numbers, uint32_t* count, uint32_t max) {
  Byte* c = v.start;
  *count = 0;
  while (*count < max) {
    Byte* e = ScanElementEndQuiet(c + 1, v.end);
    if (!e) return false;
    const Byte* digitsEnd = c + 1;
    numbers[*count] = ParseDecimalAdvance(&digitsEnd, e);
    if (digitsEnd == c + 1 || digitsEnd != e) return false;
    ++*count;
    if (*e == kListClose) return e + 1 == v.end;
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
  // System sets (42) and sets on an opened-listset stack (43) are refused
  // by the registry's own rule.
  CheckSetNotInUse(set, 1);
  if (!SetExists(set)) return;
  SetMember* m = GetSetMember(set, member);
  uint32_t capacity;
  if (listForm) {
    if (!m) {
      m = StoreSetMember(set, member, 'L', nullptr, 0);
      ResizeMemberData(m, size);
    } else {
      if (m->kind != 'L' || (m->flags & kMemberShared) || m->openDepth || m->length > size) return;
      ResizeMemberData(m, size);
      m->position = m->data;
    }
    capacity = m->capacity;
  } else {
    if (!m || m->kind != 'r' || (m->flags & kMemberShared) || m->openDepth) return;
    RecordMember* r = reinterpret_cast<RecordMember*>(m);
    capacity = count == 3 ? PresizeRecordArray(r, size) : PresizeRecord(r, numbers[3], size);
    if (!capacity) return;
  }
  Byte* end = EmitDecimalOnDataStack(DataStackTop, capacity);
  WorkingValue = {DataStackTop, end};
}

}  // namespace vorka
