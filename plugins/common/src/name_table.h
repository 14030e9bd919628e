// Chained hash table keyed by NUL-terminated names (case-sensitive), with
// bucket counts from a table of primes, one per power of two.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace common {

// Bytes count as signed, and the result adds h >> 5: "a" gives 97 + 3 = 100, which is bucket 5 of
// 19.
uint32_t NameHash(const char* name);
// Bucket count for a table that must hold about `size` entries.
uint32_t NameTableBuckets(uint32_t size);

template <typename V>
class NameTable {
 public:
  explicit NameTable(uint32_t requested) : buckets_(NameTableBuckets(requested), nullptr) {}
  ~NameTable() { Clear(); }
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;

  // The pointer stays good until its entry is removed or the table is cleared; Grow relinks
  // entries without moving them.
  V* Find(const char* name) {
    for (Entry* e = buckets_[NameHash(name) % buckets_.size()]; e; e = e->next)
      if (e->name == name) return &e->value;
    return nullptr;
  }
  // Inserts or replaces; answers the stored value.
  V& Put(const char* name, V value) {
    if (V* v = Find(name)) {
      *v = std::move(value);
      return *v;
    }
    // Whole division: 19 buckets grow when 114 entries are in place and another name comes. The
    // bucket index is computed afterwards because it depends on the bucket count.
    if (entries_ / buckets_.size() > 5) Grow();
    uint32_t b = NameHash(name) % buckets_.size();
    buckets_[b] = new Entry{name, std::move(value), buckets_[b]};
    ++entries_;
    return buckets_[b]->value;
  }
  bool Remove(const char* name) {
    for (Entry** link = &buckets_[NameHash(name) % buckets_.size()]; *link; link = &(*link)->next) {
      if ((*link)->name == name) {
        Entry* e = *link;
        *link = e->next;
        delete e;
        --entries_;
        return true;
      }
    }
    return false;
  }
  // f must not remove the entry it is given, since e->next is read after the call.
  template <typename F>
  void ForEach(F f) {
    for (Entry* e : buckets_)
      for (; e; e = e->next) f(e->name, e->value);
  }
  void Clear() {
    for (Entry*& head : buckets_) {
      while (head) {
        Entry* e = head;
        head = e->next;
        delete e;
      }
    }
    entries_ = 0;
  }
  uint32_t bucketCount() const { return (uint32_t)buckets_.size(); }
  uint32_t size() const { return entries_; }

 private:
  struct Entry {
    std::string name;
    V value;
    Entry* next;
  };
  void Grow() {
    // Asking for one more than the present count selects the next prime: 19 + 1 = 20 gives 37.
    std::vector<Entry*> next(NameTableBuckets((uint32_t)buckets_.size() + 1), nullptr);
    // At the largest prime the size no longer changes, and chains just get longer.
    if (next.size() == buckets_.size()) return;
    for (Entry* e : buckets_) {
      while (e) {
        Entry* after = e->next;
        uint32_t b = NameHash(e->name.c_str()) % next.size();
        e->next = next[b];
        next[b] = e;
        e = after;
      }
    }
    buckets_.swap(next);
  }
  std::vector<Entry*> buckets_;
  uint32_t entries_ = 0;
};

}  // namespace common
