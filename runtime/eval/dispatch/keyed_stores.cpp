// Keyed record stores: named dictionaries of text keys kept as record
// members of the named-member set, each record {key|value} in key order.
// Member 0 of the set is the directory {{name|current|older...}|...} sorted
// by name; member 1 is the default store ".". Built-in NS manages them; the
// operand '_' reads a key and the put target '_' writes one.
#include <cstring>
#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "dispatch/member_functions.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/listvalue.h"
#include "eval/operators.h"
#include "eval/raise.h"
#include "eval/values/collation.h"
#include "eval/values/decimal.h"
#include "host/memory.h"
#include "sets/member_storage.h"

namespace vorka {

namespace {

constexpr uint32_t kDirectory = 0;
constexpr uint32_t kDefaultStore = 1;

uint32_t g_currentStore = kDefaultStore;
uint32_t g_storeSetSeen = kNoSet;

struct Entry {
  std::string name;
  std::vector<uint32_t> numbers;  // current first
};

using Bytes = std::string;

const Byte* B(const Bytes& s) { return reinterpret_cast<const Byte*>(s.data()); }

bool StoreSetExists() { return NamedMemberSet != kNoSet && SetExists(NamedMemberSet); }

RecordMember* NewStoreMember(uint32_t n) {
  Set* s = EnsureSetSlot(NamedMemberSet, n);
  if (s->slots[n]) FreeSetMember(NamedMemberSet, n);
  RecordMember* r = CreateRecordMember(1024);
  GetSet(NamedMemberSet)->slots[n] = reinterpret_cast<SetMember*>(r);
  return r;
}

void WriteDirectory(const std::vector<Entry>& entries) {
  Bytes out;
  if (entries.empty()) {
    out.push_back(static_cast<char>(kNilByte));
  } else {
    out.push_back(static_cast<char>(kListOpen));
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) out.push_back(static_cast<char>(kListSeparator));
      out.push_back(static_cast<char>(kListOpen));
      out += entries[i].name;
      for (uint32_t n : entries[i].numbers) {
        out.push_back(static_cast<char>(kListSeparator));
        out += std::to_string(n);
      }
      out.push_back(static_cast<char>(kListClose));
    }
    out.push_back(static_cast<char>(kListClose));
  }
  SetMember* m = StoreSetMember(NamedMemberSet, kDirectory, 'L', B(out), static_cast<uint32_t>(out.size()));
  if (m) m->flags = 0;
}

// Creates the set on first use: the directory {{.|1}} and the empty default
// store, which becomes current.
void EnsureStoreSet() {
  if (StoreSetExists() && g_storeSetSeen == NamedMemberSet) return;
  if (!StoreSetExists()) {
    NamedMemberSet = CreateSet('L');
    NewStoreMember(kDefaultStore);
    WriteDirectory({Entry{".", {kDefaultStore}}});
  }
  g_storeSetSeen = NamedMemberSet;
  g_currentStore = kDefaultStore;
}

std::vector<Entry> ReadDirectory() {
  std::vector<Entry> entries;
  SetMember* m = GetSetMember(NamedMemberSet, kDirectory);
  if (!m || !m->data || m->length < 2 || m->data[0] != kListOpen) return entries;
  Byte* p = m->data;
  const Byte* end = m->data + m->length;
  while (*p != kListClose) {
    ValueRange e = ElementEnd(p, end);
    Entry entry;
    if (e.length() >= 2 && e.start[0] == kListOpen) {
      Byte* q = e.start;
      ValueRange name = ElementEnd(q, e.end);
      entry.name.assign(reinterpret_cast<char*>(name.start), name.length());
      q = name.end;
      while (*q == kListSeparator) {
        ValueRange n = ElementEnd(q, e.end);
        entry.numbers.push_back(ParseDecimal(n.start, n.end));
        q = n.end;
      }
    }
    entries.push_back(entry);
    p = e.end;
  }
  return entries;
}

void CheckName(const Bytes& name) {
  if (name.empty()) RaiseError(4);
  for (unsigned char c : name)
    if (c < 0x20) RaiseError(4);
}

// Position of the name's entry, or where it would go (found false).
size_t FindEntry(const std::vector<Entry>& entries, const Bytes& name, bool* found) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const Bytes& n = entries[i].name;
    int c = CollateCompare(B(n), B(n) + n.size(), B(name), B(name) + name.size());
    if (c == kCollateEqual) {
      *found = true;
      return i;
    }
    if (c == kCollateGreater) {
      *found = false;
      return i;
    }
  }
  *found = false;
  return entries.size();
}

uint32_t LowestFreeMember() {
  Set* s = GetSet(NamedMemberSet);
  uint32_t n = 2;
  while (n < s->slotCount && s->slots[n]) ++n;
  return n;
}

uint32_t FindOrAddKeyedStore(const Bytes& name, std::vector<Entry>& entries) {
  CheckName(name);
  bool found;
  size_t i = FindEntry(entries, name, &found);
  if (found && !entries[i].numbers.empty()) return entries[i].numbers[0];
  uint32_t n = LowestFreeMember();
  NewStoreMember(n);
  if (found)
    entries[i].numbers.push_back(n);
  else
    entries.insert(entries.begin() + static_cast<ptrdiff_t>(i), Entry{name, {n}});
  WriteDirectory(entries);
  return n;
}

RecordMember* StoreMember(uint32_t n) {
  SetMember* m = GetSetMember(NamedMemberSet, n);
  if (!m || m->kind != 'r') return NewStoreMember(n);
  return reinterpret_cast<RecordMember*>(m);
}

void CopyRecords(RecordMember* from, RecordMember* to) {
  if (from == to) return;
  ClearRecordMember(to);
  for (uint32_t i = 0; i < from->recordCount; ++i) {
    Byte* rec = from->records[i];
    if (!rec) RaiseError(41);
    InsertRecordBlock(to, to->recordCount, NewRecordBlock(rec + 4, RecordLength(rec)));
    to->length += RecordLength(rec) + 1;
  }
}

// ---- Results ----

void ResultBytes(const Bytes& s) {
  CopyValueBytes(DataStackTop, B(s), static_cast<uint32_t>(s.size()));
  WorkingValue = {DataStackTop, DataStackTop + s.size()};
}
void ResultFalse() { WorkingValue = {DataStackTop, DataStackTop}; }
void ResultNumber(uint32_t n) { WorkingValue = {DataStackTop, EmitDecimalOnDataStack(DataStackTop, n)}; }

Bytes EntryBytes(const Entry& e) {
  Bytes out(1, static_cast<char>(kListOpen));
  out += e.name;
  for (uint32_t n : e.numbers) out += static_cast<char>(kListSeparator) + std::to_string(n);
  out += static_cast<char>(kListSeparator) + std::to_string(NamedMemberSet);
  out += static_cast<char>(kListClose);
  return out;
}

// Pops the newest version of entry i; answers whether the default store is
// current afterwards.
bool PopVersion(std::vector<Entry>& entries, size_t i) {
  Entry& e = entries[i];
  uint32_t n = e.numbers.front();
  e.numbers.erase(e.numbers.begin());
  FreeSetMember(NamedMemberSet, n);
  if (g_currentStore == n) g_currentStore = e.numbers.empty() ? kDefaultStore : e.numbers.front();
  if (e.numbers.empty()) entries.erase(entries.begin() + static_cast<ptrdiff_t>(i));
  WriteDirectory(entries);
  return g_currentStore == kDefaultStore;
}

bool IsDefault(const Bytes& name) { return name == "."; }

// {name|L|set|member}: a record member of another set becomes name's store.
void TakeOverMember(std::vector<Entry>& entries, const Bytes& name, uint32_t set, uint32_t member) {
  if (set == CurrentCodeset || set == UpperVariableSet || set == LowerVariableSet || set == WindowWorkSet ||
      set == NamedMemberSet || set == SharedExchangeSet)
    RaiseError(42);
  Set* s = GetSet(set);
  if (!s) RaiseError(38);
  SetMember* m = member < s->slotCount ? s->slots[member] : nullptr;
  if (!m || m->kind != 'r') RaiseError(20);
  if (m->openDepth) RaiseError(44);
  uint32_t n = FindOrAddKeyedStore(name, entries);
  s = GetSet(set);
  s->slots[member] = nullptr;
  ClearWildMemberCursors();
  if (CurrentListmember.member == m) CurrentListmember = {};
  EnsureSetSlot(NamedMemberSet, n);
  FreeSetMember(NamedMemberSet, n);
  GetSet(NamedMemberSet)->slots[n] = m;
}

// The request's elements as byte strings.
std::vector<Bytes> Elements(ValueRange v) {
  std::vector<Bytes> out;
  if (v.length() < 2 || v.start[0] != kListOpen || v.end[-1] != kListClose) RaiseError(4);
  Byte* p = v.start;
  while (*p != kListClose) {
    ValueRange e = ElementEnd(p, v.end);
    out.emplace_back(reinterpret_cast<char*>(e.start), e.length());
    p = e.end;
  }
  if (p + 1 != v.end) RaiseError(4);
  return out;
}

void KeyedStoreOperation(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.length() == 1 && v.start[0] == kNilByte) {
    if (!StoreSetExists()) return ResultFalse();
    EnsureStoreSet();
    SetMember* m = GetSetMember(NamedMemberSet, kDirectory);
    if (!m) return ResultFalse();
    CopyValueBytes(DataStackTop, m->data, m->length);
    WorkingValue = {DataStackTop, DataStackTop + m->length};
    return;
  }
  std::vector<Bytes> req = Elements(v);
  if (req.size() < 2 || req[1].empty()) RaiseError(4);
  const Bytes& name = req[0];
  char op = req[1][0];
  if (op == 'Q') {
    if (!StoreSetExists()) return ResultFalse();
    EnsureStoreSet();
    std::vector<Entry> entries = ReadDirectory();
    for (const Entry& e : entries) {
      bool match = name.empty() ? (!e.numbers.empty() && e.numbers[0] == g_currentStore)
                                : CollateCompare(B(e.name), B(e.name) + e.name.size(), B(name),
                                                 B(name) + name.size()) == kCollateEqual;
      if (match) return ResultBytes(EntryBytes(e));
    }
    return ResultFalse();
  }
  if (!std::strchr("AIFCSUDRL", op)) RaiseError(4);
  EnsureStoreSet();
  std::vector<Entry> entries = ReadDirectory();
  switch (op) {
    case 'A':
      g_currentStore = FindOrAddKeyedStore(name, entries);
      return ResultNumber(g_currentStore);
    case 'I':
      return ResultNumber(FindOrAddKeyedStore(name, entries));
    case 'F': {
      if (IsDefault(name)) RaiseError(4);
      bool found;
      size_t i = FindEntry(entries, name, &found);
      if (!found) return ResultFalse();
      bool reset = false;
      for (uint32_t n : entries[i].numbers) {
        if (n == g_currentStore) reset = true;
        FreeSetMember(NamedMemberSet, n);
      }
      entries.erase(entries.begin() + static_cast<ptrdiff_t>(i));
      WriteDirectory(entries);
      if (reset) {
        g_currentStore = kDefaultStore;
        return ResultBytes(".");
      }
      return ResultFalse();
    }
    case 'C':
    case 'S': {
      if (IsDefault(name)) RaiseError(4);
      CheckName(name);
      bool found;
      size_t i = FindEntry(entries, name, &found);
      uint32_t n = LowestFreeMember();
      RecordMember* fresh = NewStoreMember(n);
      if (found && !entries[i].numbers.empty()) {
        uint32_t old = entries[i].numbers[0];
        if (op == 'C') CopyRecords(StoreMember(old), fresh);
        entries[i].numbers.insert(entries[i].numbers.begin(), n);
        if (g_currentStore == old) g_currentStore = n;
      } else if (found) {
        entries[i].numbers.push_back(n);
      } else {
        entries.insert(entries.begin() + static_cast<ptrdiff_t>(i), Entry{name, {n}});
      }
      WriteDirectory(entries);
      return ResultNumber(n);
    }
    case 'U': {
      if (IsDefault(name)) RaiseError(4);
      bool found;
      size_t i = FindEntry(entries, name, &found);
      if (!found || entries[i].numbers.empty()) return ResultFalse();
      if (PopVersion(entries, i)) return ResultBytes(".");
      return ResultFalse();
    }
    case 'D':
    case 'R': {
      if (req.size() < 3) RaiseError(4);
      if (op == 'R' && IsDefault(name)) RaiseError(4);
      uint32_t a = FindOrAddKeyedStore(name, entries);
      uint32_t b = FindOrAddKeyedStore(req[2], entries);
      if (op == 'D') {
        CopyRecords(StoreMember(a), StoreMember(b));
        return ResultNumber(b);
      }
      if (a != b) {
        Set* s = GetSet(NamedMemberSet);
        std::swap(s->slots[a], s->slots[b]);
        ClearWildMemberCursors();
        CurrentListmember = {};
      }
      bool found;
      size_t i = FindEntry(entries, name, &found);
      if (found) PopVersion(entries, i);
      return ResultNumber(b);
    }
    case 'L': {
      if (req.size() < 4) return ResultFalse();
      uint32_t set = ParseDecimal(B(req[2]), B(req[2]) + req[2].size());
      uint32_t member = ParseDecimal(B(req[3]), B(req[3]) + req[3].size());
      TakeOverMember(entries, name, set, member);
      entries = ReadDirectory();
      bool found;
      size_t i = FindEntry(entries, name, &found);
      return ResultNumber(found ? entries[i].numbers[0] : 0);
    }
  }
}

// ---- Keys and records ----

struct KeyRef {
  uint32_t store;
  Bytes key;
};

void CheckKey(const Bytes& key) {
  for (unsigned char c : key)
    if (c < 0x20) RaiseError(4);
}

// The lowest record whose key field is not below the key; *found when it is
// equal (the keyed search of a record member, by key field).
uint32_t SeekKeyedRecord(RecordMember* r, const Bytes& key, bool* found) {
  Bytes keyList(1, static_cast<char>(kListOpen));
  keyList += key;
  keyList += static_cast<char>(kListClose);
  const Byte* k = B(keyList);
  const Byte* kEnd = k + keyList.size();
  uint32_t lo = 0, hi = r->recordCount;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    Byte* rec = r->records[mid];
    if (!rec) RaiseError(41);
    if (CollateCompareListsBounded(rec + 4, rec + 4 + RecordLength(rec), k, kEnd) == kCollateLess)
      lo = mid + 1;
    else
      hi = mid;
  }
  *found = false;
  if (lo < r->recordCount) {
    Byte* rec = r->records[lo];
    *found = CollateCompareListsBounded(rec + 4, rec + 4 + RecordLength(rec), k, kEnd) == kCollateEqual;
  }
  r->currentIndex = lo;
  return lo;
}

// The value bytes of a record {key|value}: after the first separator, up to
// the closing.
ValueRange RecordValue(Byte* rec) {
  uint32_t n = RecordLength(rec);
  Byte* p = rec + 4;
  Byte* end = p + n;
  if (n < 2 || p[0] != kListOpen || end[-1] != kListClose) return {end, end};
  Byte* sep = static_cast<Byte*>(std::memchr(p + 1, kListSeparator, n - 1));
  if (!sep) return {end - 1, end - 1};
  return {sep + 1, end - 1};
}

Bytes ValueText(ValueRange v) { return Bytes(reinterpret_cast<char*>(v.start), v.length()); }

// The key form at CodePosition (after '_'): a string, an inline list
// {store|key} or a brace with the key or store and key. False for any other
// form.
bool ReadKeyForm(KeyRef* out) {
  if (CodePosition >= CodeEnd) return false;
  Byte c = *CodePosition;
  if (c == '"') {
    const void* q = std::memchr(CodePosition + 1, '"', CodeEnd - CodePosition - 1);
    if (!q) RaiseError(2);
    Byte* close = static_cast<Byte*>(const_cast<void*>(q));
    out->key.assign(reinterpret_cast<char*>(CodePosition + 1), close - CodePosition - 1);
    CodePosition = close + 1;
    CheckKey(out->key);
    EnsureStoreSet();
    out->store = g_currentStore;
    return true;
  }
  if (c == '`') {
    ValueRange list;
    Byte* top0 = DataStackTop;
    CodePosition = ReadInlineList(CodePosition + 1, CodeEnd, DataStackTop, &list);
    std::vector<Bytes> parts = Elements(list);
    DataStackTop = top0;
    if (parts.size() != 2) RaiseError(2);
    CheckKey(parts[1]);
    EnsureStoreSet();
    std::vector<Entry> entries = ReadDirectory();
    out->store = FindOrAddKeyedStore(parts[0], entries);
    out->key = parts[1];
    return true;
  }
  if (c == '{') {
    ++CodePosition;
    Byte* top0 = DataStackTop;
    EvaluatorPositionRecord position0 = EvaluatorPosition;
    Bytes values[2];
    uint32_t count = 0;
    for (;;) {
      WorkingValue = {DataStackTop, DataStackTop};
      uint32_t t = EvaluateExpression();
      if (count == 2) RaiseError(2);
      values[count++] = ValueText(WorkingValue);
      DataStackTop = top0;
      if (t == '}') break;
      if (t != ',') RaiseError(2);
    }
    EvaluatorPosition = position0;
    EnsureStoreSet();
    if (count == 1) {
      out->store = g_currentStore;
      out->key = values[0];
    } else {
      std::vector<Entry> entries = ReadDirectory();
      out->store = FindOrAddKeyedStore(values[0], entries);
      out->key = values[1];
    }
    CheckKey(out->key);
    return true;
  }
  return false;
}

uint32_t UnderscoreForm(uint32_t) {
  KeyRef ref;
  if (!ReadKeyForm(&ref)) RaiseError(2);
  if (ref.key.empty()) {
    ResultFalse();
    return 0;
  }
  RecordMember* r = StoreMember(ref.store);
  bool found;
  uint32_t i = SeekKeyedRecord(r, ref.key, &found);
  if (!found) {
    ResultFalse();
    return 0;
  }
  WorkingValue = RecordValue(r->records[i]);
  return 0;
}

uint32_t PutUnderscoreForm(uint32_t) {
  // The value put stays the working value; the key form is evaluated above it.
  Byte* top0 = DataStackTop;
  ValueRange value = ProtectValue(WorkingValue);
  KeyRef ref;
  if (!ReadKeyForm(&ref)) RaiseError(14);
  WorkingValue = value;
  if (ref.key.empty()) {
    DataStackTop = top0;
    return 0;
  }
  RecordMember* r = StoreMember(ref.store);
  bool found;
  uint32_t i = SeekKeyedRecord(r, ref.key, &found);
  uint32_t n = value.length();
  if (found && n == 0) {
    Byte* rec = r->records[i];
    uint32_t len = RecordLength(rec);
    std::memmove(r->records + i, r->records + i + 1, (r->recordCount - i - 1) * sizeof(Byte*));
    --r->recordCount;
    r->length -= len + 1;
    RuntimeHeapFree(rec);
  } else if (n) {
    uint32_t k = static_cast<uint32_t>(ref.key.size());
    uint64_t total = 3ull + k + n;
    if (total > kMaxMemberData) RaiseErrorExtra(71, static_cast<uint32_t>(total));
    uint32_t length = static_cast<uint32_t>(total);
    Byte* rec = found ? r->records[i] : nullptr;
    if (!rec || RuntimeHeapSize(rec) < length + 4) {
      uint32_t real = 0;
      Byte* fresh = static_cast<Byte*>(RuntimeHeapAllocOrReclaim(length + 4, &real));
      if (rec) {
        r->length -= RecordLength(rec) + 1;
        r->records[i] = fresh;
        RuntimeHeapFree(rec);
      } else {
        InsertRecordBlock(r, i, fresh);
      }
      rec = fresh;
    } else {
      r->length -= RecordLength(rec) + 1;
    }
    std::memcpy(rec, &length, 4);
    Byte* p = rec + 4;
    p[0] = kListOpen;
    std::memcpy(p + 1, ref.key.data(), k);
    p[1 + k] = kListSeparator;
    std::memmove(p + 2 + k, value.start, n);
    p[2 + k + n] = kListClose;
    r->length += length + 1;
  }
  DataStackTop = top0;
  WorkingValue = value;
  return 0;
}

}  // namespace

void InstallKeyedStores() {
  RegisterBuiltin('N', 'S', KeyedStoreOperation);
  UnderscoreFormDispatch = UnderscoreForm;
  UnderscorePutDispatch = PutUnderscoreForm;
}

}  // namespace vorka
