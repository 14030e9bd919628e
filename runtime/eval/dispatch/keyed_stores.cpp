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

// ---- Store indexes ----
//
// A store's records live in its record pointer array, sorted by key. A put of
// a new key into the middle of a large array would move every pointer behind
// it, so once a store holds kIndexFrom records the '_' forms keep its record
// pointers in an index of sorted runs of at most 2 * kRunSize pointers
// instead, and write them back into the record array (in the same order, with
// the array capacity the array's own growth rule would have reached) before
// anything else reads the store set: the registry runs NamedMemberSetHook
// before it answers for that set. While a store is indexed its record count
// and length stay right; only the array's contents and the record cursor wait
// for the write-back. Record blocks never move for the index, so a value read
// through '_' stays where it is.
constexpr uint32_t kIndexFrom = 2048;
constexpr uint32_t kRunSize = 1024;

struct StoreIndex {
  uint32_t member;
  RecordMember* store;
  std::vector<std::vector<Byte*>> runs;  // none empty, in key order
  size_t lastRun = 0;                    // the last keyed search's place
  uint32_t lastPos = 0;
};

std::vector<StoreIndex*> g_indexes;
uint32_t g_indexedSet = kNoSet;
// While set, the registry's hook leaves the indexes alone: the '_' forms read
// the store set through the registry themselves.
bool g_indexBusy = false;

void DropIndexes() {
  for (StoreIndex* x : g_indexes) delete x;
  g_indexes.clear();
}

// Record array capacity the array's growth steps reach for `need` bytes.
uint32_t GrownArrayCapacity(uint32_t capacity, uint64_t need) {
  uint64_t cap = capacity;
  while (cap < need) cap = cap == 0 ? 4 : cap <= 0x10000 ? cap * 2 : cap + 4096;
  if (cap > 0xFFFFFFFFu) RaiseErrorExtra(71, 0xFFFFFFFFu);
  return static_cast<uint32_t>(cap);
}

// Writes one index back into its store's record array. Error 71 when the
// array cannot grow; the index then stays as it was.
void WriteBackIndex(StoreIndex* x) {
  RecordMember* r = x->store;
  uint64_t need = static_cast<uint64_t>(r->recordCount) * sizeof(Byte*);
  if (need > r->arrayCapacity || !r->records) {
    uint32_t size = GrownArrayCapacity(r->arrayCapacity, need ? need : 4);
    uint32_t real = 0;
    // The reclaim reads the registry: the hook must not come back here.
    g_indexBusy = true;
    void* moved = r->records ? RuntimeHeapReAlloc(size, r->records, &real) : RuntimeHeapAlloc(size, &real);
    if (!moved) moved = ReclaimSetHeap(size, r->records, &real);
    g_indexBusy = false;
    if (!moved) RaiseErrorExtra(71, size);
    r->records = static_cast<Byte**>(moved);
    r->arrayCapacity = real;
  }
  uint32_t i = 0, current = 0;
  for (size_t k = 0; k < x->runs.size(); ++k) {
    if (k == x->lastRun) current = i + x->lastPos;
    std::memcpy(r->records + i, x->runs[k].data(), x->runs[k].size() * sizeof(Byte*));
    i += static_cast<uint32_t>(x->runs[k].size());
  }
  if (x->lastRun >= x->runs.size()) current = i;
  r->currentIndex = current;
}

void WriteBackIndexes() {
  while (!g_indexes.empty()) {
    StoreIndex* x = g_indexes.back();
    WriteBackIndex(x);
    g_indexes.pop_back();
    delete x;
  }
}

void NamedMemberSetChanged(bool discard) {
  if (discard) {
    // Set storage is going (also after an evaluator was ended in the middle
    // of a put): nothing is written back, and the hook works again.
    DropIndexes();
    g_indexedSet = kNoSet;
    g_indexBusy = false;
    return;
  }
  if (g_indexBusy) return;
  WriteBackIndexes();
}

StoreIndex* IndexOf(uint32_t member) {
  if (g_indexedSet != NamedMemberSet) {
    // The store set was replaced without the registry knowing (only tests
    // and benchmarks do that): the old indexes belong to a set nobody reaches.
    DropIndexes();
    g_indexedSet = NamedMemberSet;
  }
  for (StoreIndex* x : g_indexes)
    if (x->member == member) return x;
  return nullptr;
}

// The store set's header, read without writing the indexes back.
Set* StoreSetQuiet() {
  if (NamedMemberSet == kNoSet) return nullptr;
  g_indexBusy = true;
  Set* s = FindSet(NamedMemberSet);  // never raises
  g_indexBusy = false;
  return s == kSetOutOfRange ? nullptr : s;
}

SetMember* StoreSetMemberQuiet(uint32_t n) {
  Set* s = StoreSetQuiet();
  return s && n < s->slotCount ? s->slots[n] : nullptr;
}

struct Entry {
  std::string name;
  std::vector<uint32_t> numbers;  // current first
};

using Bytes = std::string;

const Byte* B(const Bytes& s) { return reinterpret_cast<const Byte*>(s.data()); }

bool StoreSetExists() { return StoreSetQuiet() != nullptr; }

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
  SetMember* m = StoreSetMemberQuiet(kDirectory);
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
    SetMember* m = StoreSetMemberQuiet(kDirectory);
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
  // These requests copy, free, exchange and take over whole stores.
  WriteBackIndexes();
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

// Where a keyed search ended: on the lowest record whose key field is not
// below the key (past the last record when none is), in the record array or
// in the store's index.
struct KeyedPlace {
  RecordMember* store;
  StoreIndex* index;  // null: the record array
  size_t run;
  uint32_t pos;  // array index, or place in the run
  bool found;
};

int CompareKey(const Byte* rec, const Byte* k, const Byte* kEnd) {
  if (!rec) RaiseError(41);
  return CollateCompareListsBounded(rec + 4, rec + 4 + RecordLength(rec), k, kEnd);
}

// The keyed search of a record member, by key field.
void SeekKeyedRecord(KeyedPlace* at, const Bytes& key) {
  Bytes keyList(1, static_cast<char>(kListOpen));
  keyList += key;
  keyList += static_cast<char>(kListClose);
  const Byte* k = B(keyList);
  const Byte* kEnd = k + keyList.size();
  at->found = false;
  if (StoreIndex* x = at->index) {
    auto& runs = x->runs;
    size_t lo = 0, hi = runs.size();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (CompareKey(runs[mid].back(), k, kEnd) == kCollateLess)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo == runs.size()) {
      at->run = runs.empty() ? 0 : runs.size() - 1;
      at->pos = runs.empty() ? 0 : static_cast<uint32_t>(runs.back().size());
    } else {
      const std::vector<Byte*>& run = runs[lo];
      uint32_t l = 0, h = static_cast<uint32_t>(run.size());
      while (l < h) {
        uint32_t mid = l + (h - l) / 2;
        if (CompareKey(run[mid], k, kEnd) == kCollateLess)
          l = mid + 1;
        else
          h = mid;
      }
      at->run = lo;
      at->pos = l;
      at->found = l < run.size() && CompareKey(run[l], k, kEnd) == kCollateEqual;
    }
    x->lastRun = at->run;
    x->lastPos = at->pos;
    return;
  }
  RecordMember* r = at->store;
  uint32_t lo = 0, hi = r->recordCount;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (CompareKey(r->records[mid], k, kEnd) == kCollateLess)
      lo = mid + 1;
    else
      hi = mid;
  }
  at->pos = lo;
  at->found = lo < r->recordCount && CompareKey(r->records[lo], k, kEnd) == kCollateEqual;
  r->currentIndex = lo;
}

Byte*& RecordAt(const KeyedPlace& at) {
  if (at.index) return at.index->runs[at.run][at.pos];
  return at.store->records[at.pos];
}

void InsertAt(const KeyedPlace& at, Byte* block) {
  StoreIndex* x = at.index;
  if (!x) {
    InsertRecordBlock(at.store, at.pos, block);
    return;
  }
  if (x->runs.empty()) x->runs.emplace_back();
  std::vector<Byte*>& run = x->runs[at.run];
  run.insert(run.begin() + at.pos, block);
  ++at.store->recordCount;
  if (run.size() >= 2 * kRunSize) {
    std::vector<Byte*> upper(run.begin() + kRunSize, run.end());
    run.resize(kRunSize);
    x->runs.insert(x->runs.begin() + static_cast<ptrdiff_t>(at.run) + 1, std::move(upper));
    if (x->lastRun == at.run && x->lastPos >= kRunSize) ++x->lastRun, x->lastPos -= kRunSize;
  }
}

void RemoveAt(const KeyedPlace& at) {
  RecordMember* r = at.store;
  if (StoreIndex* x = at.index) {
    std::vector<Byte*>& run = x->runs[at.run];
    run.erase(run.begin() + at.pos);
    // An emptied run goes; the place is then the start of the next one.
    if (run.empty()) x->runs.erase(x->runs.begin() + static_cast<ptrdiff_t>(at.run)), x->lastPos = 0;
  } else {
    std::memmove(r->records + at.pos, r->records + at.pos + 1, (r->recordCount - at.pos - 1) * sizeof(Byte*));
  }
  --r->recordCount;
}

// A store large enough for its puts to need the index gets one.
StoreIndex* IndexStore(uint32_t member, RecordMember* r) {
  for (uint32_t i = 0; i < r->recordCount; ++i)
    if (!r->records[i]) return nullptr;  // the keyed search reports the broken record
  auto* x = new StoreIndex{member, r, {}, 0, 0};
  for (uint32_t i = 0; i < r->recordCount; i += kRunSize) {
    uint32_t n = r->recordCount - i < kRunSize ? r->recordCount - i : kRunSize;
    x->runs.emplace_back(r->records + i, r->records + i + n);
  }
  g_indexes.push_back(x);
  return x;
}

// The store's record member and its index, without writing any index back.
KeyedPlace KeyedStore(uint32_t n) {
  KeyedPlace at{};
  if (StoreIndex* x = IndexOf(n)) {
    at.store = x->store;
    at.index = x;
    return at;
  }
  SetMember* m = StoreSetMemberQuiet(n);
  at.store = m && m->kind == 'r' ? reinterpret_cast<RecordMember*>(m) : StoreMember(n);
  return at;
}

// A record block of `size` bytes; the registry's hook stays off while a
// reclaim walks the sets, so the index being changed stays where it is.
Byte* NewKeyedBlock(uint32_t size) {
  uint32_t real = 0;
  g_indexBusy = true;
  void* block = RuntimeHeapAlloc(size, &real);
  if (!block) block = ReclaimSetHeap(size, nullptr, &real);
  g_indexBusy = false;
  if (!block) RaiseErrorExtra(71, size);
  return static_cast<Byte*>(block);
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
  KeyedPlace at = KeyedStore(ref.store);
  SeekKeyedRecord(&at, ref.key);
  if (!at.found) {
    ResultFalse();
    return 0;
  }
  WorkingValue = RecordValue(RecordAt(at));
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
  uint32_t n = value.length();
  uint32_t k = static_cast<uint32_t>(ref.key.size());
  uint64_t total = 3ull + k + n;
  if (n && total > kMaxMemberData) RaiseErrorExtra(71, static_cast<uint32_t>(total));
  KeyedPlace at = KeyedStore(ref.store);
  if (!at.index && at.store->recordCount >= kIndexFrom) at.index = IndexStore(ref.store, at.store);
  SeekKeyedRecord(&at, ref.key);
  RecordMember* r = at.store;
  if (at.found && n == 0) {
    Byte* rec = RecordAt(at);
    r->length -= RecordLength(rec) + 1;
    RemoveAt(at);
    RuntimeHeapFree(rec);
  } else if (n) {
    uint32_t length = static_cast<uint32_t>(total);
    Byte* rec = at.found ? RecordAt(at) : nullptr;
    if (!rec || RuntimeHeapSize(rec) < length + 4) {
      Byte* fresh = NewKeyedBlock(length + 4);
      if (rec) {
        r->length -= RecordLength(rec) + 1;
        RecordAt(at) = fresh;
        RuntimeHeapFree(rec);
      } else {
        InsertAt(at, fresh);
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

void ClearKeyedStore(uint32_t member) {
  if (!StoreSetExists()) return;
  WriteBackIndexes();
  NewStoreMember(member);
  ClearWildMemberCursors();
}

void InstallKeyedStores() {
  RegisterBuiltin('N', 'S', KeyedStoreOperation);
  UnderscoreFormDispatch = UnderscoreForm;
  UnderscorePutDispatch = PutUnderscoreForm;
  NamedMemberSetHook = NamedMemberSetChanged;
}

}  // namespace vorka
