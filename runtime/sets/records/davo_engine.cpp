// The DAVO 3 engine's storage, searches, snapshots and serialised sets.
#include "sets/records/davo_engine.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vorka/recordset_file.h"

namespace vorka {
namespace davo {
namespace {

// Stores records in tags, tags in numbered sets and sets in contexts, all addressed by number
// through FindContext, FindSet and FindTag. Each live record sits both in a key-ordered index and
// in a linked list that holds the set order. Operations split the caller's list into a stored key,
// then use Lookup for one record or Search for many. A change to a stored record calls
// BeforeChange first and, when its content changes, Private next, so that snapshots keep the old
// state. Callbacks are shared by all contexts, and a tag under a walk refuses most changes through
// its busy counter.
constexpr u8 kNil = 0x00, kOpen = 0x01, kClose = 0x02, kSep = 0x03;

Callbacks g_callbacks = {};
// Counts Record objects in existence, whoever holds them: both constructors raise it and the
// destructor lowers it. Records kept only by a snapshot are therefore included, and a record
// shared with snapshots counts once.
uint64_t g_allocated = 0;

// Owned by reference count: one reference for the live index and one for each saved snapshot that
// lists it. The links belong to the live set order alone, since snapshots keep their order in a
// vector. A copy starts unlinked with a count of one but keeps the stamp, so it still belongs to
// the latest search.
struct Record {
  Record* prev = nullptr;
  Record* next = nullptr;
  uint32_t flags = 0;
  uint32_t stamp = 0;
  uint32_t refs = 1;
  std::string key;   // 0x01 ... 0x02
  std::string data;  // 0x01 ... 0x02 (or nil)
  Record() { ++g_allocated; }
  Record(const Record& o) : flags(o.flags), stamp(o.stamp), key(o.key), data(o.data) { ++g_allocated; }
  ~Record() { --g_allocated; }
};

// Without a compare callback the order is bytewise, and where one key is a prefix of the other the
// shorter comes first. The indexes and the sort in SortSelection both rely on this being a strict
// ordering.
bool Less(const u8* a, uint32_t an, const u8* b, uint32_t bn) {
  if (g_callbacks.compare) return g_callbacks.compare(a, an, b, bn) != 0;
  int c = std::memcmp(a, b, std::min(an, bn));
  return c < 0 || (c == 0 && an < bn);
}
const u8* Bytes(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }

struct KeyView {
  const u8* p;
  uint32_t n;
};
// The transparent overloads let the index be searched with raw bytes, without building a Record.
// Finding by Record pointer also compares key contents and not addresses, so it can return a
// different record that has the same key.
struct KeyLess {
  using is_transparent = void;
  bool operator()(const Record* a, const Record* b) const {
    return Less(Bytes(a->key), uint32_t(a->key.size()), Bytes(b->key), uint32_t(b->key.size()));
  }
  bool operator()(const Record* a, const KeyView& b) const {
    return Less(Bytes(a->key), uint32_t(a->key.size()), b.p, b.n);
  }
  bool operator()(const KeyView& a, const Record* b) const {
    return Less(a.p, a.n, Bytes(b->key), uint32_t(b->key.size()));
  }
};
using KeyIndex = std::set<Record*, KeyLess>;

// Saving is deferred: a new snapshot is pending and costs nothing until the first change, when
// BeforeChange fills both members. Each record in order then carries one reference owned by the
// snapshot; the saved index adds none of its own.
struct Snapshot {
  std::unique_ptr<KeyIndex> saved;  // null while pending
  std::vector<Record*> order;
};

// Describes the latest search. Records stamped with this generation belong to it, and count tells
// a walk in set order when it has met them all. Operations that rearrange the list clear first and
// count.
struct SearchCache {
  uint32_t generation = 0;
  uint32_t count = 0;
  Record* first = nullptr;
};

struct Selection {
  std::vector<Record*> records;  // key order
  std::vector<std::string> values;  // sort values
};

// The index and the head-to-tail list hold the same records, so insertion and removal must touch
// both. The current pointer is a lookup shortcut that may be null; it must be moved or cleared
// whenever its record leaves the live set.
struct Tag {
  uint32_t keyCount = 1;
  uint32_t busy = 0;  // nesting depth of walks
  KeyIndex index;
  Record* head = nullptr;
  Record* tail = nullptr;
  Record* current = nullptr;
  SearchCache search;
  std::vector<Snapshot> stack;
  std::string name, meta;
  // The selections of walks under way: they belong to the tag, so a walk
  // whose callback never returns leaves nothing on an abandoned stack.
  std::vector<std::unique_ptr<Selection>> walks;
};

// Tag numbers are positions in tags. A deleted tag leaves a null entry, so the other numbers stay
// put, and tagCount counts the entries that are not null.
struct SetSlot {
  std::map<std::string, uint32_t> names;  // std::string compares as unsigned char
  std::vector<std::unique_ptr<Tag>> tags;
  uint32_t tagCount = 0;
};

struct Context {
  std::vector<std::unique_ptr<SetSlot>> sets;
};

std::map<uint32_t, std::unique_ptr<Context>> g_contexts;
uint32_t g_cachedId = 0;
Context* g_cached = nullptr;

Context* FindContext(uint32_t id) {
  // The last context found is remembered to spare the map search. Misses are not remembered, and
  // ContextRemove drops the pointer before it erases a context.
  if (g_cached && g_cachedId == id) return g_cached;
  auto it = g_contexts.find(id);
  if (it == g_contexts.end()) return nullptr;
  g_cachedId = id;
  g_cached = it->second.get();
  return g_cached;
}

SetSlot* FindSet(uint32_t ctx, uint32_t set) {
  Context* c = FindContext(ctx);
  if (!c || set >= c->sets.size()) return nullptr;
  return c->sets[set].get();
}

Tag* FindTag(uint32_t ctx, uint32_t set, uint32_t tag) {
  SetSlot* s = FindSet(ctx, set);
  if (!s || tag >= s->tags.size()) return nullptr;
  return s->tags[tag].get();
}

void Release(Record* r) {
  if (--r->refs == 0) delete r;
}

void Unlink(Tag* t, Record* r) {
  (r->prev ? r->prev->next : t->head) = r->next;
  (r->next ? r->next->prev : t->tail) = r->prev;
  r->prev = r->next = nullptr;
}
// A null neighbour means the front of the list. LinkBefore passes the predecessor, so placing a
// record before the head arrives here as null and makes it the new head.
void LinkAfter(Tag* t, Record* r, Record* after) {
  r->prev = after;
  r->next = after ? after->next : t->head;
  (r->next ? r->next->prev : t->tail) = r;
  (after ? after->next : t->head) = r;
}
void LinkBefore(Tag* t, Record* r, Record* before) { LinkAfter(t, r, before ? before->prev : t->tail); }
void Append(Tag* t, Record* r) { LinkAfter(t, r, t->tail); }

// Tags hold records by raw pointer, so this must run before a Tag is destroyed or its records
// would leak. Pending snapshots own no references and are skipped.
void DestroyTag(Tag* t) {
  for (Record* r : t->index) Release(r);
  t->index.clear();
  for (Snapshot& s : t->stack)
    if (s.saved)
      for (Record* r : s.order) Release(r);
  t->stack.clear();
  t->head = t->tail = t->current = nullptr;
}

// The first change after a pending save: the snapshot takes the index and
// the set order, sharing every record.
void BeforeChange(Tag* t) {
  // Only the top snapshot is looked at. If one below is also pending, nothing changed between the
  // two saves, and ZCstack hands the saved state down when the top one is dropped.
  if (t->stack.empty() || t->stack.back().saved) return;
  Snapshot& s = t->stack.back();
  std::unique_ptr<KeyIndex> copy(new KeyIndex(t->index));
  std::vector<Record*> order;
  order.reserve(t->index.size());
  for (Record* r = t->head; r; r = r->next) order.push_back(r);
  // References are raised only after the index copy and the order vector have been allocated, so
  // an allocation failure there leaves the counts as they were.
  for (Record* r : order) ++r->refs;
  s.order.swap(order);
  s.saved = std::move(copy);
}

// A record shared with a snapshot is replaced by a private copy before it
// changes.
Record* Private(Tag* t, Record* r) {
  // A count of one means that only the live index holds the record. Callers must run BeforeChange
  // first: it raises the count, and without it a pending snapshot would see the edit.
  if (r->refs < 2) return r;
  Record* c = new Record(*r);
  auto it = t->index.find(r);
  // The copy has the same key, so the old entry must leave the index before the copy can enter;
  // the iterator after it serves as the insertion hint. The copy also takes the old place in the
  // set order.
  auto hint = t->index.erase(it);
  t->index.insert(hint, c);
  LinkAfter(t, c, r);
  Unlink(t, r);
  // This cannot reach zero, as the count was at least two. The old record lives on in its
  // snapshot, and pointers to it held by a selection stay readable.
  --r->refs;
  if (t->current == r) t->current = c;
  if (t->search.first == r) t->search.first = c;
  return c;
}

void Remove(Tag* t, Record* r) {
  // The index entry goes first because finding it reads the record's key, and Release may delete
  // the record. The pointer passed in must be the live record, since its links are undone next.
  t->index.erase(r);
  Unlink(t, r);
  if (t->current == r) t->current = nullptr;
  if (t->search.first == r) t->search.first = nullptr;
  Release(r);
}

// ---- Key splitting ----

// The end (exclusive) of the element starting at i, or 0 for a malformed
// list; *last gets the ending byte.
uint32_t ElementEnd(const u8* p, uint32_t n, uint32_t i, u8* last) {
  // Separators and closing bytes count only at depth zero, so a nested list is passed over as one
  // element. An empty element returns i itself; this cannot be mistaken for the failure value 0,
  // because callers start at 1 or later.
  int depth = 0;
  for (; i < n; ++i) {
    u8 b = p[i];
    if (b == kOpen) ++depth;
    else if (b == kClose) {
      if (depth == 0) break;
      --depth;
    } else if (b == kSep && depth == 0) break;
  }
  if (i >= n) return 0;
  *last = p[i];
  return i;
}

// The stored key of the list at p: false when the list has fewer than k
// non-empty leading elements. *listLength gets the whole list's length.
bool SplitKey(const u8* p, uint32_t n, uint32_t k, std::string* key, uint32_t* listLength) {
  if (n < 2 || p[0] != kOpen) return false;
  uint32_t i = 1, keyEnd = 0;
  u8 last = 0;
  for (uint32_t f = 0;; ++f) {
    uint32_t e = ElementEnd(p, n, i, &last);
    if (e == 0) return false;
    if (f < k) {
      if (e == i) return false;
      // The key ends with element k, but the loop goes on to the closing byte to check and measure
      // the whole list. For {a|b|c} with k = 2, keyEnd is 4, the list length is 7 and the key
      // becomes the five bytes {a|b}.
      if (f == k - 1) keyEnd = e;
    }
    i = e + 1;
    if (last == kClose) {
      if (f + 1 < k) return false;
      break;
    }
  }
  if (listLength) *listLength = i;
  key->assign(reinterpret_cast<const char*>(p), keyEnd + 1);
  (*key)[keyEnd] = char(kClose);
  return true;
}

Record* Lookup(Tag* t, const std::string& key) {
  // A hit on the current record avoids the index search. A miss goes to the index and also resets
  // current, to null if the key is not there.
  if (t->current && t->current->key == key) return t->current;
  auto it = t->index.lower_bound(KeyView{Bytes(key), uint32_t(key.size())});
  Record* r = nullptr;
  // lower_bound gives the first key not below the wanted one; it is a match only if the wanted key
  // is not below it either. This keeps equality in step with the compare callback.
  if (it != t->index.end() && !Less(Bytes(key), uint32_t(key.size()), Bytes((*it)->key), uint32_t((*it)->key.size())))
    r = *it;
  t->current = r;
  return r;
}

// The record value {{key}|data...}; at out, answers its length.
uint32_t RecordValueSize(const Record* r) { return uint32_t(r->key.size() + r->data.size() + 1); }
uint32_t WriteRecordValue(const Record* r, u8* out) {
  out[0] = kOpen;
  std::memcpy(out + 1, r->key.data(), r->key.size());
  uint32_t n = uint32_t(1 + r->key.size());
  out[n++] = kSep;
  // The data's opening byte is dropped because the separator takes its place. Key {a} and data
  // {x}, three bytes each, give {{a}|x}, which is 3 + 3 + 1 = 7 bytes.
  std::memcpy(out + n, r->data.data() + 1, r->data.size() - 1);
  return RecordValueSize(r);
}

// ---- Searches ----

// The records a search key selects, in key order; n: the fields the search
// may use. The search stamps them with a new generation.
void Search(Tag* t, const u8* p, uint32_t len, uint32_t n, Selection* out) {
  out->records.clear();
  // The counters are reset before any early return, so an empty or malformed search leaves a new
  // generation with no records. Starting at the head lets a walk in set order meet the selected
  // records wherever they stand.
  ++t->search.generation;
  t->search.count = 0;
  t->search.first = t->head;
  if (len == 0) return;
  if (p[0] == kNil) {
    for (Record* r : t->index) out->records.push_back(r);
  } else if (p[0] == kOpen) {
    // Fields read: their starts and ends.
    std::vector<uint32_t> starts, ends;
    uint32_t i = 1;
    u8 last = 0;
    bool closed = false;
    // Fields beyond n are ignored. MC depends on this when it searches by only those fields that
    // come before the one it evaluates.
    while (starts.size() < n && !closed) {
      uint32_t e = ElementEnd(p, len, i, &last);
      if (e == 0) return;
      starts.push_back(i);
      ends.push_back(e);
      i = e + 1;
      closed = last == kClose;
    }
    // Trailing empty fields restrict nothing, so {a||} selects the same records as {a}. Empty
    // fields in front of a given one remain and act as wildcards.
    while (!ends.empty() && ends.back() == starts.back()) {
      ends.pop_back();
      starts.pop_back();
    }
    uint32_t firstEmpty = uint32_t(starts.size());
    for (uint32_t f = 0; f < starts.size(); ++f)
      if (starts[f] == ends[f]) {
        firstEmpty = f;
        break;
      }
    uint32_t given = uint32_t(starts.size());
    // With all key fields given, at most one record can match, so a lookup replaces the range
    // walk. The test against keyCount keeps a shortened search from MC out of this branch.
    if (given == n && firstEmpty == given && n == t->keyCount) {
      std::string key(reinterpret_cast<const char*>(p), ends[n - 1] + 1);
      key[ends[n - 1]] = char(kClose);
      Record* r = Lookup(t, key);
      if (r) out->records.push_back(r);
    } else {
      // For {a||c} with three key fields the first empty field is number 1, so the prefix is {a|
      // with prefixLen 3. The walk starts at the first key not below {a|0x00} and treats the rest
      // as a wildcard pattern.
      uint32_t prefix = firstEmpty;
      auto begin = t->index.begin();
      uint32_t prefixLen = 0;
      std::string low;
      if (prefix > 0) {
        // {p fields|0x00} bounds the range from below; the range ends where
        // the first p fields stop being equal.
        low.assign(reinterpret_cast<const char*>(p), ends[prefix - 1] + 1);
        low[ends[prefix - 1]] = char(kSep);
        prefixLen = uint32_t(low.size());
        low.push_back(char(kNil));
        low.push_back(char(kClose));
        begin = t->index.lower_bound(KeyView{Bytes(low), uint32_t(low.size())});
      }
      bool wildcard = firstEmpty < given;
      for (auto it = begin; it != t->index.end(); ++it) {
        Record* r = *it;
        // Stopping here, and not merely skipping, relies on keys with the same leading fields
        // being adjacent in the index.
        if (prefix > 0 && (r->key.size() < prefixLen || std::memcmp(r->key.data(), low.data(), prefixLen) != 0)) break;
        if (wildcard) {
          // The record key from the start of the field after the prefix.
          uint32_t pos = 1;
          u8 b = 0;
          // Moves to the field in the record key that lines up with the first empty search field,
          // so the match callback gets both texts from the same field on. Without that callback a
          // wildcard search selects nothing.
          for (uint32_t f = 0; f < firstEmpty; ++f) pos = ElementEnd(Bytes(r->key), uint32_t(r->key.size()), pos, &b) + 1;
          uint32_t from = starts[firstEmpty];
          if (!g_callbacks.match || !g_callbacks.match(Bytes(r->key) + pos, p + from, len - from)) continue;
        }
        out->records.push_back(r);
      }
    }
  }
  // The stamps let EC find these records again while it follows the set order, with no need to
  // sort the selection by position.
  for (Record* r : out->records) r->stamp = t->search.generation;
  t->search.count = uint32_t(out->records.size());
  if (!out->records.empty()) t->current = out->records.back();
}

// A walk holds the tag busy; the counter nests for searches run by code
// inside another walk, and the walk's selection lives on the tag.
struct Busy {
  // Selections are added and removed in stack order, so walks must end in the reverse of the order
  // they began. The selection is allocated separately, so its address holds when a nested walk
  // makes the vector grow.
  Tag* t;
  Selection* sel;
  explicit Busy(Tag* tag) : t(tag) {
    ++t->busy;
    t->walks.emplace_back(new Selection);
    sel = t->walks.back().get();
  }
  ~Busy() {
    t->walks.pop_back();
    --t->busy;
  }
};

// The two low bits are the same in memory and in the file; only 0x04 and 0x08 map to the file's
// own bits. FromFileFlags is the inverse, and other bits are dropped in both directions.
uint32_t ToFileFlags(uint32_t f) {
  return (f & 0x03) | ((f & 0x04) ? recordset_file::kFlagMarked : 0) | ((f & 0x08) ? recordset_file::kFlagHeld : 0);
}
uint32_t FromFileFlags(uint32_t f) {
  return (f & 0x03) | ((f & recordset_file::kFlagMarked) ? 0x04 : 0) | ((f & recordset_file::kFlagHeld) ? 0x08 : 0);
}

// Serialised numbers are written low byte first whatever the host's byte order, and only the low
// 16 bits are kept here.
void Put16(u8* p, uint32_t v) {
  p[0] = u8(v);
  p[1] = u8(v >> 8);
}
void Put32(u8* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = u8(v >> (8 * i));
}
uint32_t Get16(const u8* p) { return p[0] | (p[1] << 8); }
uint32_t Get32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

uint32_t WriteDecimal(uint32_t v, u8* out) {
  char b[12];
  int n = 0;
  // Testing after the digit is stored makes zero come out as one digit. Digits arrive lowest first
  // and are reversed into out, with no terminator; a 32-bit value takes at most ten bytes.
  do b[n++] = char('0' + v % 10);
  while (v /= 10);
  for (int i = 0; i < n; ++i) out[i] = u8(b[n - 1 - i]);
  return uint32_t(n);
}

// Field i of a data list: [*s, *e); false when missing.
bool Field(const std::string& data, uint32_t i, uint32_t* s, uint32_t* e) {
  if (data.size() < 2 || u8(data[0]) != kOpen) return false;
  uint32_t pos = 1;
  u8 last = 0;
  for (uint32_t f = 0;; ++f) {
    uint32_t end = ElementEnd(Bytes(data), uint32_t(data.size()), pos, &last);
    if (end == 0) return false;
    // The list {} counts as having no fields, while {|} has a field 0 that is present and empty,
    // because its first element ends at a separator.
    if (f == i) {
      // A list of one empty element holds no field 0.
      if (end == pos && last == kClose && f == 0 && data.size() == 2) return false;
      *s = pos;
      *e = end;
      return true;
    }
    if (last == kClose) return false;
    pos = end + 1;
  }
}

// Field i (or its sub-field j) of a record: false when missing.
bool ReadField(const Record* r, int32_t i, int32_t j, std::string* out) {
  uint32_t s, e;
  if (!Field(r->data, uint32_t(i), &s, &e)) return false;
  if (j < 0) {
    out->assign(r->data, s, e - s);
    return true;
  }
  // A sub-field can be read only when the field is itself a list; a plain value or nil answers as
  // missing.
  std::string sub(r->data, s, e - s);
  if (sub.empty() || u8(sub[0]) != kOpen || u8(sub.back()) != kClose) return false;
  if (!Field(sub, uint32_t(j), &s, &e)) return false;
  out->assign(sub, s, e - s);
  return true;
}

// Replaces element i of the list, appending empty elements up to it.
void PutElement(std::string* list, uint32_t i, const std::string& value) {
  uint32_t pos = 1;
  u8 last = 0;
  for (uint32_t f = 0;; ++f) {
    uint32_t e = ElementEnd(Bytes(*list), uint32_t(list->size()), pos, &last);
    if (f == i) {
      list->replace(pos, e - pos, value);
      return;
    }
    // The list ended before element i, so the missing separators are added along with the value.
    // Putting x at i = 2 in {a} stops at f = 0 and inserts two separators and x, giving {a||x}.
    // The list must be well formed, as the loop ends only at element i or at the closing byte.
    if (last == kClose) {
      std::string tail(i - f, char(kSep));
      tail += value;
      list->insert(e, tail);
      return;
    }
    pos = e + 1;
  }
}

// Writes the content into the data: whole (i = -1), field i or sub-field j.
bool WriteField(Record* r, int32_t i, int32_t j, const std::string& content) {
  if (i < 0) {
    // The content becomes the whole data, as its one field (the way CC
    // stores what follows the key).
    r->data.assign(1, char(kOpen));
    r->data += content;
    r->data.push_back(char(kClose));
    return true;
  }
  if (j < 0) {
    PutElement(&r->data, uint32_t(i), content);
    return true;
  }
  uint32_t s, e;
  if (!Field(r->data, uint32_t(i), &s, &e)) return false;
  std::string f(r->data, s, e - s);
  // A nil field turns into a list with room for sub-field j: writing x at j = 2 gives {||x}. A
  // field that is neither nil nor a list is refused, as is a field that does not exist.
  if (f.size() == 1 && u8(f[0]) == kNil) {
    f.assign(1, char(kOpen));
    f.append(uint32_t(j), char(kSep));
    f += content;
    f.push_back(char(kClose));
  } else if (f.size() >= 2 && u8(f[0]) == kOpen && u8(f.back()) == kClose) {
    PutElement(&f, uint32_t(j), content);
  } else {
    return false;
  }
  r->data.replace(s, e - s, f);
  return true;
}

// Stable merge sort of the selection by its sort values.
void SortSelection(Selection* sel, bool descending) {
  uint32_t n = uint32_t(sel->records.size());
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  // Positions are sorted, not records, because values and records are parallel arrays. Descending
  // order swaps the arguments of the comparison, so equal values keep their earlier order in both
  // directions. Afterwards only records is sorted; values no longer lines up with it.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const std::string& x = sel->values[a];
    const std::string& y = sel->values[b];
    return descending ? Less(Bytes(y), uint32_t(y.size()), Bytes(x), uint32_t(x.size()))
                      : Less(Bytes(x), uint32_t(x.size()), Bytes(y), uint32_t(y.size()));
  });
  std::vector<Record*> sorted(n);
  for (uint32_t i = 0; i < n; ++i) sorted[i] = sel->records[order[i]];
  sel->records.swap(sorted);
}

}  // namespace

int Init(const Callbacks* callbacks) {
  if (!callbacks) return 0;
  // The callbacks are copied and serve all contexts. The compare callback must not change once
  // records are stored, since existing indexes are ordered by it.
  g_callbacks = *callbacks;
  return 1;
}

int ContextAdd(uint32_t ctx) {
  if (g_contexts.count(ctx)) return 0;
  g_contexts[ctx].reset(new Context);
  return 1;
}

int ContextRemove(uint32_t ctx) {
  auto it = g_contexts.find(ctx);
  // The remembered pointer would dangle once the context is erased, so it is cleared whichever
  // context is removed. An unknown id also answers 1, so repeated removal does no harm.
  g_cached = nullptr;
  g_cachedId = 0;
  if (it == g_contexts.end()) return 1;
  for (auto& s : it->second->sets)
    if (s)
      for (auto& t : s->tags)
        if (t) DestroyTag(t.get());
  g_contexts.erase(it);
  return 1;
}

int32_t TagCreate(uint32_t ctx, uint32_t set, const u8* name, uint32_t n, uint32_t keyCount, const u8* meta,
                  uint32_t m) {
  Context* c = FindContext(ctx);
  if (!c || keyCount < 1 || keyCount > recordset_file::kMaxKeyCount || set > 0xFFFF) return -1;
  std::string key(reinterpret_cast<const char*>(name), n);
  if (set < c->sets.size() && c->sets[set]) {
    auto it = c->sets[set]->names.find(key);
    // A name already in use answers the existing tag's number, and the keyCount and meta passed in
    // are ignored.
    if (it != c->sets[set]->names.end()) return int32_t(it->second);
  }
  if (set >= c->sets.size()) c->sets.resize(set + 1);
  if (!c->sets[set]) c->sets[set].reset(new SetSlot);
  SetSlot* s = c->sets[set].get();
  uint32_t number = 0;
  while (number < s->tags.size() && s->tags[number]) ++number;
  if (number == s->tags.size()) s->tags.emplace_back();
  std::unique_ptr<Tag> t(new Tag);
  t->keyCount = keyCount;
  t->name = key;
  t->meta.assign(reinterpret_cast<const char*>(meta ? meta : name), meta ? m : 0);
  s->names[key] = number;
  s->tags[number] = std::move(t);
  ++s->tagCount;
  return int32_t(number);
}

int32_t TagFind(uint32_t ctx, uint32_t set, const u8* name, uint32_t n, u8* out) {
  SetSlot* s = FindSet(ctx, set);
  if (!s) return 0;
  auto it = s->names.find(std::string(reinterpret_cast<const char*>(name), n));
  if (it == s->names.end()) return 0;
  const Tag* t = s->tags[it->second].get();
  uint32_t k = 0;
  // The answer is {set|tag|meta}, with both numbers in decimal. The caller's buffer must have room
  // for the meta text and these additions, as no size is passed.
  out[k++] = kOpen;
  k += WriteDecimal(set, out + k);
  out[k++] = kSep;
  k += WriteDecimal(it->second, out + k);
  out[k++] = kSep;
  std::memcpy(out + k, t->meta.data(), t->meta.size());
  k += uint32_t(t->meta.size());
  out[k++] = kClose;
  return int32_t(k);
}

int32_t TagDelete(uint32_t ctx, uint32_t set, uint32_t tag) {
  SetSlot* s = FindSet(ctx, set);
  Tag* t = FindTag(ctx, set, tag);
  // A walk holds pointers into the tag, and snapshots hold records of it, so deletion is refused
  // until both are finished.
  if (!t || t->busy || !t->stack.empty()) return 0;
  DestroyTag(t);
  // The name lives inside the tag and must be used for the erase before the tag is freed.
  s->names.erase(t->name);
  s->tags[tag].reset();
  --s->tagCount;
  return 1;
}

int32_t TagList(uint32_t ctx, uint32_t set, u8* out) {
  SetSlot* s = FindSet(ctx, set);
  if (!s || s->names.empty()) {
    out[0] = kNil;
    return 1;
  }
  uint32_t k = 0;
  out[k++] = kOpen;
  bool first = true;
  // Pairs of name and number come out in the byte order of the names, not in the order of the
  // numbers.
  for (auto& e : s->names) {
    if (!first) out[k++] = kSep;
    first = false;
    out[k++] = kOpen;
    std::memcpy(out + k, e.first.data(), e.first.size());
    k += uint32_t(e.first.size());
    out[k++] = kSep;
    k += WriteDecimal(e.second, out + k);
    out[k++] = kClose;
  }
  out[k++] = kClose;
  return int32_t(k);
}

int32_t MemberInfo(uint32_t ctx, uint32_t set, uint32_t tag, uint32_t kind, u8* out) {
  Tag* t = FindTag(ctx, set, tag);
  if (!t || (kind != 1 && kind != 2)) return 0;
  const std::string& s = kind == 1 ? t->name : t->meta;
  std::memcpy(out, s.data(), s.size());
  return int32_t(s.size());
}

int32_t BC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* key, uint32_t n, u8* out) {
  Tag* t = FindTag(ctx, set, tag);
  std::string k;
  if (!t || !SplitKey(key, n, t->keyCount, &k, nullptr)) return 0;
  Record* r = Lookup(t, k);
  if (!r) return 0;
  out[0] = kOpen;
  // The seven-byte answer shows flag 0x08, flag 0x01 and then a digit where 0x04 takes precedence
  // over 0x02. Flags 0x03 give {0|1|1}.
  out[1] = (r->flags & 0x08) ? '1' : '0';
  out[2] = kSep;
  out[3] = (r->flags & 0x01) ? '1' : '0';
  out[4] = kSep;
  out[5] = (r->flags & 0x04) ? '2' : (r->flags & 0x02) ? '1' : '0';
  out[6] = kClose;
  return 7;
}

// The value is {{key}|data...}. Answers are 0 when the tag is missing or the key exists and option
// 0x10 is not set, -1 for a malformed value, -2 under a walk, -3 when stored with nothing written
// to out, and otherwise the length in out.
int32_t CC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* value, uint32_t n, uint32_t options, u8* out) {
  Tag* t = FindTag(ctx, set, tag);
  if (!t) return 0;
  if (t->busy) return -2;
  std::string key;
  uint32_t keyList = 0;
  if (n < 4 || value[0] != kOpen || value[n - 1] != kClose ||
      !SplitKey(value + 1, n - 1, t->keyCount, &key, &keyList))
    return -1;
  uint32_t after = 1 + keyList;
  if (after + 1 >= n || value[after] != kSep) return -1;
  // The first data element is a list or nil.
  if (value[after + 1] != kOpen && value[after + 1] != kNil) return -1;
  std::string data;
  data.push_back(char(kOpen));
  // Copies from behind the separator to the outer closing byte, so {{a}|{x}} yields the data
  // {{x}}.
  data.append(reinterpret_cast<const char*>(value + after + 1), n - after - 1);
  // Option bits 0x01 and 0x02 are inverted: options 0 gives flags 0x03, while 0x04 and 0x08 carry
  // over directly.
  uint32_t flags = ((options & 0x01) ? 0 : 0x01) | ((options & 0x02) ? 0 : 0x02) | ((options & 0x04) ? 0x04 : 0) |
                   ((options & 0x08) ? 0x08 : 0);
  Record* r = Lookup(t, key);
  if (r && !(options & 0x10)) return 0;
  BeforeChange(t);
  if (r) {
    r = Private(t, r);
    r->data.swap(data);
    // An overwrite adds flags to those already present and clears none. The record also keeps its
    // place in the set order, whereas a new one is appended at the end.
    r->flags |= flags;
  } else {
    r = new Record;
    r->key = key;
    r->data.swap(data);
    r->flags = flags;
    t->index.insert(r);
    Append(t, r);
  }
  t->current = r;
  // Equal lengths mean the key list had no elements beyond the key. Otherwise the extra ones were
  // cut off, and the caller gets the stored form with the shorter key.
  if (keyList == key.size()) return -3;
  return int32_t(WriteRecordValue(r, out));
}

int32_t QC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* key, uint32_t n, int32_t i, int32_t j, u8* out) {
  Tag* t = FindTag(ctx, set, tag);
  std::string k, f;
  if (!t || !SplitKey(key, n, t->keyCount, &k, nullptr)) return 0;
  Record* r = Lookup(t, k);
  if (!r) return 0;
  uint32_t len;
  // Answers the decimal text of a length: that of the whole record value, or of one field or
  // sub-field.
  if (i < 0) len = RecordValueSize(r);
  else if (!ReadField(r, i, j, &f)) return 0;
  else len = uint32_t(f.size());
  return int32_t(WriteDecimal(len, out));
}

int32_t RCGC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* key, uint32_t n, u8* out, u8* scratch, int32_t i,
             int32_t j, int code) {
  Tag* t = FindTag(ctx, set, tag);
  std::string k, f;
  if (!t) return 0;
  if (code && t->busy) return -2;
  if (!SplitKey(key, n, t->keyCount, &k, nullptr)) return 0;
  Record* r = Lookup(t, k);
  if (!r && code && g_callbacks.emit) {
    // Code run for a missing key may create the record, so its result is ignored and the key is
    // looked up again. The tag must be found afresh because it was not marked busy during the
    // call, and clearing current sends Lookup to the index.
    g_callbacks.emit(Bytes(k), uint32_t(k.size()), scratch);
    t = FindTag(ctx, set, tag);  // the code may have deleted the tag
    if (!t) return 0;
    t->current = nullptr;
    r = Lookup(t, k);
  }
  if (!r) return 0;
  if (i < 0) return int32_t(WriteRecordValue(r, out));
  if (!ReadField(r, i, j, &f)) return 0;
  std::memcpy(out, f.data(), f.size());
  return int32_t(f.size());
}

// Renames a record; the value holds the new key first and the old key second. A malformed new key
// or one already taken answers -1, an old key that is malformed or not found answers 0, and equal
// keys answer 1 with nothing touched.
int32_t KC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* value, uint32_t n) {
  Tag* t = FindTag(ctx, set, tag);
  if (!t) return 0;
  if (t->busy) return -2;
  std::string nk, ok;
  uint32_t newList = 0, oldList = 0;
  if (n < 4 || value[0] != kOpen || value[n - 1] != kClose) return -1;
  if (!SplitKey(value + 1, n - 1, t->keyCount, &nk, &newList)) return -1;
  uint32_t after = 1 + newList;
  if (after >= n || value[after] != kSep) return -1;
  if (!SplitKey(value + after + 1, n - after - 1, t->keyCount, &ok, &oldList)) return 0;
  Record* r = Lookup(t, ok);
  if (!r) return 0;
  if (nk == ok) return 1;
  if (t->index.find(KeyView{Bytes(nk), uint32_t(nk.size())}) != t->index.end()) return -1;
  BeforeChange(t);
  r = Private(t, r);
  // The record leaves the index before its key changes, since the index depends on keys that stay
  // fixed. Private comes first because a shared record's key also orders the snapshot's index. The
  // place in the set order does not change.
  t->index.erase(r);
  r->key = nk;
  t->index.insert(r);
  t->current = r;
  return 1;
}

int32_t VC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* search, uint32_t n, uint32_t mask) {
  Tag* t = FindTag(ctx, set, tag);
  if (!t || t->index.empty()) return 0;
  Busy busy(t);
  Selection& sel = *busy.sel;
  Search(t, search, n, t->keyCount, &sel);
  int32_t count = 0;
  // Bits set in mask survive: mask 0x05 clears only 0x02. Flag 0x08 is outside the cleared range
  // and stays as it is.
  uint32_t clear = ~mask & 0x07 & ~0x08u;
  for (Record* r : sel.records) {
    // Records without flag 0x01 are neither counted nor altered.
    if (!(r->flags & 0x01)) continue;
    ++count;
    // Testing first means that a call with nothing to clear does not make a pending snapshot copy
    // the index.
    if (r->flags & clear) {
      BeforeChange(t);
      r = Private(t, r);
      r->flags &= ~clear;
    }
  }
  return count;
}

int32_t FC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* search, uint32_t n, u8* scratch, int code) {
  Tag* t = FindTag(ctx, set, tag);
  if (!t) return 0;
  if (t->busy) return -2;
  Busy busy(t);
  Selection& sel = *busy.sel;
  Search(t, search, n, t->keyCount, &sel);
  if (code && g_callbacks.emit) {
    // The code decides per record; nothing is deleted until every call
    // came back, so a call that never returns leaves the tag as it was.
    std::vector<Record*> keep;
    for (Record* r : sel.records)
      if (g_callbacks.emit(Bytes(r->key), uint32_t(r->key.size()), scratch)) keep.push_back(r);
    sel.records.swap(keep);
  }
  if (!sel.records.empty()) BeforeChange(t);
  for (Record* r : sel.records) {
    // By key: code run above may have put a private copy in its place.
    auto it = t->index.find(r);
    if (it != t->index.end()) Remove(t, *it);
  }
  t->current = nullptr;
  return int32_t(sel.records.size());
}

// Visits records in set order, or in key order with 0x01. Option 0x02 takes only records with flag
// 0x01, 0x08 leaves out those with flag 0x08, 0x40 gives whole record values in place of keys, and
// 0x80 stops after the first record visited. With code, the callback runs for each visited record
// and the answer is a decimal count.
int32_t EC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* search, uint32_t n, uint32_t options, u8* out,
           int code) {
  Tag* t = FindTag(ctx, set, tag);
  if (t && t->busy) return -2;
  if (t && (options & 0x01) && !(options & 0x20) && n >= 3 && search[0] == kOpen) {
    // Adjacent separators (a wildcard) in the key-order walk need 0x20.
    int depth = 0;
    for (uint32_t i = 1; i + 1 < n; ++i) {
      if (search[i] == kOpen) ++depth;
      else if (search[i] == kClose) --depth;
      else if (depth == 0 && search[i] == kSep && (search[i + 1] == kSep || search[i - 1] == kOpen)) return -2;
    }
  }
  if (!t || t->index.empty()) {
    if (code) {
      out[0] = '0';
      return 1;
    }
    out[0] = kNil;
    return 1;
  }
  Busy busy(t);
  Selection& sel = *busy.sel;
  Search(t, search, n, t->keyCount, &sel);
  if (!(options & 0x01)) {
    // Set order: from the first record of the search, the records carrying
    // its generation, as many as it matched.
    uint32_t left = t->search.count;
    // The selection in key order is thrown away and rebuilt from the list. Counting down from the
    // number matched ends the walk at the last selected record instead of at the tail.
    sel.records.clear();
    for (Record* r = t->search.first; r && left; r = r->next)
      if (r->stamp == t->search.generation) {
        sel.records.push_back(r);
        --left;
      }
  }
  std::vector<Record*>& visit = sel.records;
  uint32_t k = 0, visited = 0;
  if (!code) out[k++] = kOpen;
  for (Record* r : visit) {
    if ((options & 0x02) && !(r->flags & 0x01)) continue;
    if ((options & 0x08) && (r->flags & 0x08)) continue;
    ++visited;
    if (!code) {
      if (visited > 1) out[k++] = kSep;
      if (options & 0x40) k += WriteRecordValue(r, out + k);
      else {
        std::memcpy(out + k, r->key.data(), r->key.size());
        k += uint32_t(r->key.size());
      }
    } else if (g_callbacks.emit) {
      // Makes a keyed access to this same record from within the callback hit Lookup's shortcut.
      t->current = r;
      uint32_t got;
      if (options & 0x40) {
        uint32_t len = WriteRecordValue(r, out);
        // The record value occupies the start of out, so the callback's scratch area begins ten
        // bytes beyond it. In the key case the key is read from the record and all of out is
        // scratch.
        got = g_callbacks.emit(out, len, out + len + 10);
      } else {
        got = g_callbacks.emit(Bytes(r->key), uint32_t(r->key.size()), out);
      }
      // A zero result ends the walk, but the record just visited has already been counted.
      if (got == 0) break;
    }
    if (options & 0x80) break;
  }
  if (code) return int32_t(WriteDecimal(visited, out));
  // Overwrites the opening byte already placed in out, so an empty result is nil and not an empty
  // list.
  if (visited == 0) {
    out[0] = kNil;
    return 1;
  }
  out[k++] = kClose;
  return int32_t(k);
}

int32_t MC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* search, uint32_t n, uint32_t field, u8* out) {
  Tag* t = FindTag(ctx, set, tag);
  if (t && field >= t->keyCount) return -1;
  if (!t || t->index.empty()) return 0;
  Busy busy(t);
  Selection& sel = *busy.sel;
  // Passing field as the limit means that only the fields in front of the wanted one select
  // records. With field = 0 the whole tag is considered.
  Search(t, search, n, field, &sel);
  const Record* best = nullptr;
  uint32_t bs = 0, be = 0;
  for (Record* r : sel.records) {
    uint32_t pos = 1, e = 0;
    u8 last = 0;
    for (uint32_t f = 0; f <= field; ++f) {
      e = ElementEnd(Bytes(r->key), uint32_t(r->key.size()), pos, &last);
      if (f < field) pos = e + 1;
    }
    // The field itself is compared because a wildcard in an earlier field leaves the selection
    // unsorted by this one. The strict comparison keeps the first of equal values, and the answer
    // is the bare element.
    if (!best || Less(Bytes(best->key) + bs, be - bs, Bytes(r->key) + pos, e - pos)) {
      best = r;
      bs = pos;
      be = e;
    }
  }
  if (!best) return 0;
  std::memcpy(out, best->key.data() + bs, be - bs);
  return int32_t(be - bs);
}

int32_t WCPC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* value, uint32_t n, u8* scratch, int32_t i,
             int32_t j, int code) {
  Tag* t = FindTag(ctx, set, tag);
  if (!t) return 0;
  if (code && t->busy) return -2;
  if (n < 4 || value[0] != kOpen || value[n - 1] != kClose || value[1] != kOpen) return -1;
  std::string key;
  uint32_t keyList = 0;
  if (!SplitKey(value + 1, n - 1, t->keyCount, &key, &keyList)) {
    // A key list that does not split: not found, when it is a list at all.
    int depth = 0;
    uint32_t q = 1;
    for (; q < n; ++q) {
      if (value[q] == kOpen) ++depth;
      else if (value[q] == kClose && --depth == 0) break;
    }
    // A balanced key list followed by a separator and some content is a valid value whose key
    // cannot exist, hence 0; anything else is malformed.
    return q + 1 < n - 1 && value[q + 1] == kSep ? 0 : -1;
  }
  uint32_t after = 1 + keyList;
  if (after >= n - 1 || value[after] != kSep) return -1;
  std::string content(reinterpret_cast<const char*>(value + after + 1), n - after - 2);
  bool listOrNil = (content.size() == 1 && u8(content[0]) == kNil) ||
                   (content.size() >= 2 && u8(content[0]) == kOpen && u8(content.back()) == kClose);
  // The whole data and its field 0 accept only a list or nil, which keeps the rule that CC applies
  // to the first data element.
  if ((i < 0 || (i == 0 && j < 0)) && !listOrNil) return -1;
  Record* r = Lookup(t, key);
  if (!r && code && g_callbacks.emit) {
    g_callbacks.emit(Bytes(key), uint32_t(key.size()), scratch);
    t = FindTag(ctx, set, tag);
    if (!t) return 0;
    t->current = nullptr;
    r = Lookup(t, key);
  }
  if (!r) return 0;
  // Tried on a copy first: a refused write changes nothing.
  Record probe(*r);
  if (!WriteField(&probe, i, j, content)) return -1;
  // Nothing has been altered up to this point, so a refused write does not make a pending snapshot
  // copy the index either. The finished data is then swapped in, and flag 0x01 marks the record.
  BeforeChange(t);
  r = Private(t, r);
  r->data.swap(probe.data);
  r->flags |= 0x01;
  t->current = r;
  return 1;
}

int32_t OC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* keys, uint32_t n, uint32_t options, u8* out) {
  Tag* t = FindTag(ctx, set, tag);
  if (!t) return 0;
  if (t->busy) return -2;
  if (n < 2 || keys[0] != kOpen) return -1;
  // The keys' records, in the order given; null for keys not found.
  std::vector<Record*> recs;
  uint32_t pos = 1;
  u8 last = 0;
  for (;;) {
    uint32_t e = ElementEnd(keys, n, pos, &last);
    if (e == 0) return -1;
    std::string k;
    if (!SplitKey(keys + pos, e - pos, t->keyCount, &k, nullptr)) return -1;
    recs.push_back(t->index.count(KeyView{Bytes(k), uint32_t(k.size())})
                       ? *t->index.find(KeyView{Bytes(k), uint32_t(k.size())})
                       : nullptr);
    if (last == kClose) break;
    pos = e + 1;
  }
  bool before = (options & 1) != 0;
  // Reversing makes the last key the anchor. For A, B, C, first B goes before C and then A before
  // B, so the keys still end up in the order given.
  if (before) std::reverse(recs.begin(), recs.end());
  Record* anchor = recs[0];
  if (!anchor) return 0;
  uint32_t k = 0;
  bool moved = false;
  out[k++] = kOpen;
  for (size_t x = 1; x < recs.size(); ++x) {
    Record* r = recs[x];
    if (!r) continue;
    // A record already in place becomes the next anchor without counting as moved; the test for r
    // == anchor covers a key given twice in a row.
    if (r == anchor || (!before && anchor->next == r) || (before && anchor->prev == r)) {
      anchor = r;
      continue;
    }
    // BeforeChange is enough here, without Private: only links change, and the snapshot has its
    // own order vector.
    BeforeChange(t);
    if (moved) out[k++] = kSep;
    moved = true;
    std::memcpy(out + k, r->key.data(), r->key.size());
    k += uint32_t(r->key.size());
    Unlink(t, r);
    if (before) LinkBefore(t, r, anchor);
    else LinkAfter(t, r, anchor);
    anchor = r;
  }
  // A set-order walk resumed from the old first record could miss records that moved ahead of it,
  // so the search result is dropped.
  t->search.first = nullptr;
  t->search.count = 0;
  if (!moved) {
    out[0] = kNil;
    return 1;
  }
  out[k++] = kClose;
  return int32_t(k);
}

int32_t SC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* search, uint32_t n, uint32_t descending,
           u8* scratch) {
  Tag* t = FindTag(ctx, set, tag);
  if (!t || t->index.empty()) return 0;
  if (t->busy) return -2;
  Busy busy(t);
  Selection& sel = *busy.sel;
  Search(t, search, n, t->keyCount, &sel);
  // Every sort value first: the set order changes only once every call
  // came back.
  for (Record* r : sel.records) {
    uint32_t got = g_callbacks.emit ? g_callbacks.emit(Bytes(r->key), uint32_t(r->key.size()), scratch) : 0;
    // The callback leaves the sort value in scratch and returns its length. Without a callback all
    // values are empty, and the stable sort then leaves key order.
    sel.values.emplace_back(reinterpret_cast<const char*>(scratch), got);
  }
  SortSelection(&sel, descending != 0);
  if (!sel.records.empty()) BeforeChange(t);
  for (Record* r : sel.records) {
    auto it = t->index.find(r);
    if (it == t->index.end()) continue;
    Record* live = *it;
    // Each selected record is moved to the tail in sorted order, which leaves the others in front
    // with their order unchanged. Sorting A and B out of A, B, C, D with B first gives C, D, B, A.
    Unlink(t, live);
    Append(t, live);
  }
  t->search.first = nullptr;
  t->search.count = 0;
  return 1;
}

// Operation 1 pushes a pending snapshot, 2 goes back to the latest one, and 3 drops it while
// keeping the changes. With an empty stack, 2 and 3 still answer 1 and only reset current.
int32_t ZCstack(uint32_t ctx, uint32_t set, uint32_t tag, uint32_t operation) {
  Tag* t = FindTag(ctx, set, tag);
  if (!t) return 0;
  if (t->busy) return -2;
  t->current = nullptr;
  if (operation == 1) {
    t->stack.emplace_back();
  } else if (operation == 2 && !t->stack.empty()) {
    Snapshot& s = t->stack.back();
    // A snapshot still pending means that nothing changed since it was made, so going back is just
    // the pop below.
    if (s.saved) {
      KeyIndex old;
      old.swap(t->index);
      t->index.swap(*s.saved);
      t->head = t->tail = nullptr;
      // The saved order's counts pass to the live set.
      for (Record* r : s.order) {
        r->prev = r->next = nullptr;
        Append(t, r);
      }
      // Releases the live references of the replaced set. Records found in both states drop to the
      // reference taken over from the snapshot; those found only in the replaced state are
      // deleted.
      for (Record* r : old) Release(r);
    }
    t->stack.pop_back();
    t->search.first = nullptr;
    t->search.count = 0;
  } else if (operation == 3 && !t->stack.empty()) {
    Snapshot& s = t->stack.back();
    if (s.saved && t->stack.size() >= 2) {
      Snapshot& lower = t->stack[t->stack.size() - 2];
      // If the lower snapshot has its own saved state, that is the older one and the top state is
      // no longer needed. If it is pending, the top state is exactly what it would have saved, so
      // index, order and references all pass down.
      if (lower.saved) {
        for (Record* r : s.order) Release(r);
      } else {
        lower.saved = std::move(s.saved);
        lower.order.swap(s.order);
      }
    } else if (s.saved) {
      for (Record* r : s.order) Release(r);
    }
    t->stack.pop_back();
  }
  return 1;
}

uint32_t SetSize(uint32_t ctx, uint32_t set) {
  SetSlot* s = FindSet(ctx, set);
  if (!s || s->tagCount == 0) return 0;
  // Must agree byte for byte with SetToBuf: 4 for the set header, 5 + 4 for each tag's header and
  // end mark, and 12 + 1 for each record's header and the extra byte in its value.
  uint32_t total = 4;
  for (auto& t : s->tags) {
    if (!t) continue;
    total += 9 + uint32_t(t->name.size() + t->meta.size());
    for (Record* r = t->head; r; r = r->next) total += 13 + uint32_t(r->key.size() + r->data.size());
  }
  return total;
}

u8* SetToBuf(uint32_t ctx, uint32_t set, uint16_t number, u8* out) {
  SetSlot* s = FindSet(ctx, set);
  if (!s || s->tagCount == 0) return nullptr;
  Put16(out, number);
  Put16(out + 2, s->tagCount);
  u8* p = out + 4;
  for (auto& t : s->tags) {
    if (!t) continue;
    p[0] = u8(t->keyCount);
    Put16(p + 1, uint32_t(t->name.size()));
    Put16(p + 3, uint32_t(t->meta.size()));
    p += 5;
    std::memcpy(p, t->name.data(), t->name.size());
    p += t->name.size();
    std::memcpy(p, t->meta.data(), t->meta.size());
    p += t->meta.size();
    // Records are written in set order, so appending them on reading restores that order as well.
    for (Record* r = t->head; r; r = r->next) {
      Put32(p, RecordValueSize(r));
      Put32(p + 4, uint32_t(r->key.size()));
      Put32(p + 8, ToFileFlags(r->flags));
      p += 12 + WriteRecordValue(r, p + 12);
    }
    Put32(p, recordset_file::kEndOfRecords);
    p += 4;
  }
  return p;
}

const u8* SetFromBuf(uint32_t ctx, int32_t set, const u8* p, const u8* end) {
  Context* c = FindContext(ctx);
  if (!c || end - p < 4) return nullptr;
  // A negative set takes the number stored in the buffer; otherwise the caller's number replaces
  // it.
  uint32_t number = set < 0 ? Get16(p) : uint32_t(set);
  uint32_t tags = Get16(p + 2);
  SetSlot* existing = FindSet(ctx, number);
  if (existing && existing->tagCount) return nullptr;
  p += 4;
  std::vector<uint32_t> created;
  bool ok = true;
  for (uint32_t i = 0; i < tags && ok; ++i) {
    if (end - p < 5) {
      ok = false;
      break;
    }
    uint32_t keyCount = p[0], nameLen = Get16(p + 1), metaLen = Get16(p + 3);
    p += 5;
    if (keyCount < 1 || uint32_t(end - p) < nameLen + metaLen) {
      ok = false;
      break;
    }
    int32_t number2 = TagCreate(ctx, number, p, nameLen, keyCount, p + nameLen, metaLen);
    p += nameLen + metaLen;
    if (number2 < 0) {
      ok = false;
      break;
    }
    Tag* t = FindTag(ctx, number, uint32_t(number2));
    // A name repeated in the buffer makes TagCreate answer the earlier tag, so its number is noted
    // only once and its records go into that tag.
    if (std::find(created.begin(), created.end(), uint32_t(number2)) == created.end()) created.push_back(number2);
    for (;;) {
      if (end - p < 4) {
        ok = false;
        break;
      }
      uint32_t len = Get32(p);
      if (len == recordset_file::kEndOfRecords) {
        p += 4;
        break;
      }
      if (uint32_t(end - p) < 12 || uint32_t(end - p - 12) < len) {
        ok = false;
        break;
      }
      uint32_t keyLen = Get32(p + 4), flags = Get32(p + 8);
      const u8* v = p + 12;
      std::string key;
      uint32_t keyList = 0;
      if (len < 4 || keyLen + 2 > len || v[0] != kOpen || v[len - 1] != kClose ||
          !SplitKey(v + 1, keyLen, t->keyCount, &key, &keyList) || keyList != keyLen || key.size() != keyLen ||
          v[1 + keyLen] != kSep) {
        ok = false;
        break;
      }
      if (t->index.find(KeyView{Bytes(key), uint32_t(key.size())}) != t->index.end()) {
        ok = false;
        break;
      }
      Record* r = new Record;
      r->key.swap(key);
      r->data.push_back(char(kOpen));
      // The data gets a fresh opening byte and all that follows the separator. For {{a}|x}, len is
      // 7 and keyLen is 3, so the two bytes from v + 5 are taken and the data is {x}.
      r->data.append(reinterpret_cast<const char*>(v + 2 + keyLen), len - 2 - keyLen);
      r->flags = FromFileFlags(flags);
      t->index.insert(r);
      Append(t, r);
      p += 12 + len;
    }
  }
  if (!ok) {
    // A half-read set is not left behind.
    for (uint32_t n : created) TagDelete(ctx, number, n);
    return nullptr;
  }
  return p;
}

int32_t SetDump(uint32_t ctx, uint32_t set, u8* buffer, uint32_t size, FlushCallback flush, void* argument) {
  SetSlot* s = FindSet(ctx, set);
  if (!s || !flush) return 0;
  // The buffer must hold every tag header and every key with room to spare.
  for (auto& t : s->tags) {
    if (!t) continue;
    if (size < t->name.size() + t->meta.size() + 16 + 3) return 0;
    for (Record* r = t->head; r; r = r->next)
      if (size < r->key.size() + 16) return 0;
  }
  uint32_t used = 0;
  auto room = [&](uint32_t need) {
    // The flush callback consumes the buffer and returns how many bytes count as used afterwards.
    if (size - used < need) used = flush(argument, buffer, used);
  };
  auto put = [&](const void* p, uint32_t n) {
    std::memcpy(buffer + used, p, n);
    used += n;
  };
  auto put1 = [&](u8 b) { buffer[used++] = b; };
  for (auto& t : s->tags) {
    if (!t) {
      room(5);
      // An unused tag position is written as five zero bytes, so a tag's number still follows from
      // its position in the dump.
      u8 empty[5] = {0, 0, 0, 0, 0};
      put(empty, 5);
      continue;
    }
    u8 digits[12];
    uint32_t nd = WriteDecimal(t->keyCount, digits);
    // The length goes out before the body, so it must be exact. The eight fixed bytes cover a tag
    // without records; with records there is one more closing byte, offset by the separator the
    // first record does not have. It excludes the four length bytes and the type byte.
    uint32_t body = nd + uint32_t(t->name.size() + t->meta.size()) + 8;
    for (Record* r = t->head; r; r = r->next) body += uint32_t(r->key.size() + r->data.size()) + 12;
    room(uint32_t(t->name.size() + t->meta.size()) + 16 + nd);
    u8 head[5];
    Put32(head, body);
    head[4] = 'L';
    put(head, 5);
    put1(kOpen);
    put1(kOpen);
    put(digits, nd);
    put1(kSep);
    put(t->name.data(), uint32_t(t->name.size()));
    put1(kSep);
    put(t->meta.data(), uint32_t(t->meta.size()));
    put1(kClose);
    put1(kSep);
    if (!t->head) put1(kNil);
    else put1(kOpen);
    for (Record* r = t->head; r; r = r->next) {
      room(uint32_t(r->key.size()) + 16);
      if (r != t->head) put1(kSep);
      put1(kOpen);
      put1(kOpen);
      put(r->key.data(), uint32_t(r->key.size()));
      put1(kSep);
      // The data after its first byte, in pieces that fit.
      const u8* d = Bytes(r->data) + 1;
      uint32_t left = uint32_t(r->data.size() - 1);
      // Data may be larger than the whole buffer, unlike headers and keys, so it is copied piece
      // by piece with a flush whenever the buffer is full.
      while (left) {
        if (used == size) used = flush(argument, buffer, used);
        uint32_t piece = std::min(left, size - used);
        put(d, piece);
        d += piece;
        left -= piece;
      }
      // Covers the separator, seven flag bytes and closing byte here, plus the two closing bytes
      // that may end the tag: 11 in all.
      room(16);
      put1(kSep);
      u8 f[7] = {kOpen, u8((r->flags & 0x08) ? '1' : '0'), kSep, u8((r->flags & 0x01) ? '1' : '0'), kSep,
                 u8((r->flags & 0x04) ? '2' : (r->flags & 0x02) ? '1' : '0'), kClose};
      put(f, 7);
      put1(kClose);
    }
    if (t->head) put1(kClose);
    put1(kClose);
  }
  if (used) flush(argument, buffer, used);
  return 1;
}

uint32_t ZCstats(uint32_t ctx, int32_t set, u8* out) {
  Context* c = FindContext(ctx);
  if (!c) return 0;
  // With out given, set is ignored and the answer lists the numbers of sets that have tags, such
  // as {1|4}, or is 0 when there are none. Without it, the answer is the bytes in names, metas,
  // keys and data of one set, or of all sets when set is negative; snapshots are left out.
  if (out) {
    uint32_t k = 0;
    out[k++] = kOpen;
    bool any = false;
    for (uint32_t i = 0; i < c->sets.size(); ++i) {
      if (!c->sets[i] || !c->sets[i]->tagCount) continue;
      if (any) out[k++] = kSep;
      any = true;
      k += WriteDecimal(i, out + k);
    }
    if (!any) return 0;
    out[k++] = kClose;
    return k;
  }
  uint32_t total = 0;
  for (uint32_t i = 0; i < c->sets.size(); ++i) {
    if (!c->sets[i] || (set >= 0 && uint32_t(set) != i)) continue;
    for (auto& t : c->sets[i]->tags) {
      if (!t) continue;
      total += uint32_t(t->name.size() + t->meta.size());
      for (Record* r : t->index) total += uint32_t(r->key.size() + r->data.size());
    }
  }
  return total;
}

uint32_t SetSlotCount(uint32_t ctx) {
  Context* c = FindContext(ctx);
  // This is one more than the highest set number ever used, so slots that hold no set are
  // included.
  return c ? uint32_t(c->sets.size()) : 0;
}

uint32_t LiveRecordCount(uint32_t ctx, uint32_t set, uint32_t tag) {
  Tag* t = FindTag(ctx, set, tag);
  return t ? uint32_t(t->index.size()) : 0;
}

uint64_t AllocatedRecords() { return g_allocated; }

}  // namespace davo
}  // namespace vorka
