// Least set store the evaluator needs until the set layer lands: numbered sets
// of member slots with the member layout, lookups, and plain data members.
// Record members and proxy resolution are not part of it.
#include <cstdlib>
#include <cstring>

#include "eval/datastack.h"
#include "eval/eval_buffer.h"
#include "eval/listvalue.h"
#include "eval/minimal_decimal.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/set_store.h"

namespace vorka {

uint32_t UpperVariableSet = kNoSet;
uint32_t LowerVariableSet = kNoSet;

namespace {

struct MinimalSet {
  uint8_t kind;
  uint32_t slotCount;
  SetMember** slots;
};

MinimalSet** g_sets = nullptr;
uint32_t g_setCount = 0;

MinimalSet* FindSetPtr(uint32_t set) {
  return set < g_setCount ? g_sets[set] : nullptr;
}

void FreeMember(SetMember* m) {
  if (!m) return;
  if (!(m->flags & kMemberShared)) std::free(m->data);
  std::free(m);
}

}  // namespace

uint32_t CreateSet(uint8_t kind) {
  uint32_t n = 0;
  while (n < g_setCount && g_sets[n]) ++n;
  if (n == g_setCount) {
    auto grown = static_cast<MinimalSet**>(std::realloc(g_sets, (g_setCount + 1) * sizeof(MinimalSet*)));
    if (!grown) RaiseError(72);
    g_sets = grown;
    g_sets[g_setCount++] = nullptr;
  }
  auto s = static_cast<MinimalSet*>(std::calloc(1, sizeof(MinimalSet)));
  if (!s) RaiseErrorExtra(71, sizeof(MinimalSet));
  s->kind = kind;
  g_sets[n] = s;
  return n;
}

bool SetExists(uint32_t set) { return FindSetPtr(set) != nullptr; }

void DeleteSet(uint32_t set) {
  MinimalSet* s = FindSetPtr(set);
  if (!s) RaiseError(38);
  g_sets[set] = nullptr;
  for (uint32_t i = 0; i < s->slotCount; ++i) FreeMember(s->slots[i]);
  std::free(s->slots);
  std::free(s);
}

SetMember* GetSetMember(uint32_t set, uint32_t member) {
  MinimalSet* s = FindSetPtr(set);
  if (!s || member >= s->slotCount) return nullptr;
  return s->slots[member];
}

bool FindCodeMember(uint32_t set, uint32_t member, CodeMemberRef* out) {
  SetMember* m = GetSetMember(set, member);
  if (!m) return false;
  out->kind = m->kind;
  out->length = m->length;
  out->data = m->data;
  return true;
}

void ResizeMemberData(SetMember* m, uint32_t size) {
  if (size <= m->capacity && m->data) return;
  Byte* data = static_cast<Byte*>(std::realloc(m->data, size ? size : 1));
  if (!data) RaiseErrorExtra(71, size);
  m->position = data + (m->position && m->data ? m->position - m->data : 0);
  m->data = data;
  m->capacity = size;
}

SetMember* StoreSetMember(uint32_t set, uint32_t member, uint8_t kind, const Byte* data, uint32_t length) {
  MinimalSet* s = FindSetPtr(set);
  if (!s) RaiseError(38);
  if (member >= s->slotCount) {
    uint32_t count = member + 1;
    auto slots = static_cast<SetMember**>(std::realloc(s->slots, count * sizeof(SetMember*)));
    if (!slots) RaiseError(72);
    std::memset(slots + s->slotCount, 0, (count - s->slotCount) * sizeof(SetMember*));
    s->slots = slots;
    s->slotCount = count;
  }
  auto m = static_cast<SetMember*>(std::calloc(1, sizeof(SetMember)));
  if (!m) RaiseErrorExtra(71, sizeof(SetMember));
  m->kind = kind;
  m->elementNumber = -1;
  if (length) {
    m->data = static_cast<Byte*>(std::malloc(length));
    if (!m->data) {
      std::free(m);
      RaiseErrorExtra(71, length);
    }
    std::memcpy(m->data, data, length);
    m->capacity = length;
  }
  m->length = length;
  m->position = m->data;
  if (length && *data != kListOpen && !(length == 1 && *data == 0)) m->flags |= kMemberAtomic;
  FreeMember(s->slots[member]);
  s->slots[member] = m;
  return m;
}

void DeleteSetMember(uint32_t set, uint32_t member) {
  MinimalSet* s = FindSetPtr(set);
  if (!s || member >= s->slotCount) return;
  FreeMember(s->slots[member]);
  s->slots[member] = nullptr;
}

void DestroySetStorage() {
  for (uint32_t i = 0; i < g_setCount; ++i)
    if (g_sets[i]) DeleteSet(i);
  std::free(g_sets);
  g_sets = nullptr;
  g_setCount = 0;
  UpperVariableSet = LowerVariableSet = kNoSet;
}

void CreateVariableSets() {
  UpperVariableSet = CreateSet('L');
  LowerVariableSet = CreateSet('L');
  if (!GrowEvaluatorBuffer(&UpperFrameStack, 4096)) RaiseErrorExtra(71, 4096);
  if (!GrowEvaluatorBuffer(&CodeMemberCallStack, 1024)) RaiseErrorExtra(71, 1024);
  if (!ArgumentStack.block && !GrowEvaluatorBuffer(&ArgumentStack, 1024)) RaiseErrorExtra(71, 1024);
  LowerVariableBase = 0;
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
