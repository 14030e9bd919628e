#include "values.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <thread>
#include <vector>

// ---- ZString ---------------------------------------------------------------

void ZString::Allocate(int capacity) {
  char* fresh = static_cast<char*>(calloc(size_t(capacity) + kSlack, 1));
  if (!fresh) throw std::bad_alloc();
  free(buffer_);
  buffer_ = fresh;
  capacity_ = capacity;
}

void ZString::Set(const char* bytes, int length, int capacity) {
  char* fresh = static_cast<char*>(calloc(size_t(capacity) + kSlack, 1));
  if (!fresh) throw std::bad_alloc();
  if (length > 0) memcpy(fresh, bytes, size_t(length));
  free(buffer_);
  buffer_ = fresh;
  capacity_ = capacity;
  length_ = length;
}

ZString::ZString() { Allocate(192); }

ZString::ZString(const char* text) {
  int n = text ? int(strlen(text)) : 0;
  Set(text, n, n > 0 ? CapacityFor(n) : 256);
}

ZString::ZString(const char* bytes, int length) {
  if (length < 0) length = 0;
  Set(bytes, length, length > 0 ? CapacityFor(length) : 256);
}

ZString::ZString(const ZString& other) {
  Set(other.buffer_, other.length_, other.length_ > 0 ? CapacityFor(other.length_) : 256);
}

ZString::ZString(char byte) { Set(&byte, 1, CapacityFor(1)); }

ZString::ZString(int value) {
  Allocate(192);
  length_ = snprintf(buffer_, size_t(capacity_), "%d", value);
}

ZString::ZString(const wchar_t* wide) {
  int n = 0;
  if (wide)
    while (wide[n] != 0 && (wide[n] & 0x8000) == 0) ++n;
  Set(nullptr, 0, n > 0 ? CapacityFor(n) : 256);
  for (int i = 0; i < n; ++i) buffer_[i] = char(wide[i] & 0xFF);
  length_ = n;
}

ZString::~ZString() { free(buffer_); }

ZString& ZString::operator=(const char* text) {
  int n = text ? int(strlen(text)) : 0;
  // The source may lie inside this buffer: Set copies before it frees.
  Set(text, n, n > 0 ? CapacityFor(n) : 256);
  return *this;
}

ZString& ZString::operator=(const ZString& other) {
  if (this != &other) Set(other.buffer_, other.length_, other.length_ > 0 ? CapacityFor(other.length_) : 256);
  return *this;
}

ZString& ZString::AssignListOpen() {
  char b = char(zauto::kListOpen);
  Set(&b, 1, CapacityFor(1));
  return *this;
}

ZString ZString::Concat(const char* a, const char* b) {
  ZString r(a);
  r.Append(b, int(strlen(b)));
  return r;
}

ZString ZString::Concat(const char* a, const char* bytes, int length) {
  ZString r(a);
  r.Append(bytes, length);
  return r;
}

ZString ZString::Concat(char byte, const char* b) {
  ZString r(byte);
  r.Append(b, int(strlen(b)));
  return r;
}

void ZString::Reserve(int needed) {
  if (needed < capacity_) return;
  // At least doubling: appends one by one stay linear.
  int cap = CapacityFor(needed);
  if (capacity_ < (1 << 29) && cap < capacity_ * 2) cap = capacity_ * 2;
  char* fresh = static_cast<char*>(calloc(size_t(cap) + kSlack, 1));
  if (!fresh) throw std::bad_alloc();
  memcpy(fresh, buffer_, size_t(length_));
  free(buffer_);
  buffer_ = fresh;
  capacity_ = cap;
}

ZString& ZString::Append(const char* bytes, int length) {
  if (length <= 0) return *this;
  if (bytes >= buffer_ && bytes < buffer_ + bufferSize()) {
    ZString copy(bytes, length);  // appending a part of itself
    return Append(copy.buffer_, copy.length_);
  }
  Reserve(length_ + length);
  memcpy(buffer_ + length_, bytes, size_t(length));
  length_ += length;
  buffer_[length_] = 0;
  return *this;
}

ZString& ZString::Append(const ZString& other) { return Append(other.buffer_, other.length_); }

ZString& ZString::AppendByte(char byte) {
  Reserve(length_ + 1);
  buffer_[length_++] = byte;
  buffer_[length_] = 0;
  return *this;
}

ZString ZString::WithSeparator() const {
  ZString r(*this);
  r.AppendByte(char(zauto::kListSeparator));
  return r;
}

ZString ZString::Left7() const { return length_ > 6 ? ZString(buffer_, 7) : ZString(*this); }

ZString ZString::Mid(int from) const {
  if (from < 0) from = 0;
  if (from >= length_) return ZString("");
  return ZString(buffer_ + from, length_ - from);
}

int ZString::ReverseFindBackslash() const {
  for (int i = length_ - 1; i >= 0; --i)
    if (buffer_[i] == '\\') return i;
  return -1;
}

bool ZString::operator==(const char* text) const {
  size_t n = text ? strlen(text) : 0;
  return size_t(length_) == n && memcmp(buffer_, text ? text : "", n) == 0;
}

void ZString::Empty() {
  memset(buffer_, 0, size_t(bufferSize()));
  length_ = 0;
}

char* ZString::TakeBuffer(int n) {
  if (n >= capacity_) Allocate(CapacityFor(n));  // fresh and zero-filled
  else Empty();
  length_ = 0;
  return buffer_;
}

void ZString::SetLength(int n) {
  if (n < 0) n = 0;
  if (n > capacity_) n = capacity_;
  length_ = n;
  buffer_[n] = 0;
}

// ---- ZTime ---------------------------------------------------------------

ZTime::~ZTime() = default;

ZTime ZTime::Now() { return ZTime(int64_t(time(nullptr))); }

void ZTime::Format(char out[128]) const {
  out[0] = 0;
  time_t t = time_t(seconds_);
  if (int64_t(t) != seconds_) return;
  struct tm* local = localtime(&t);
  if (!local) return;
  if (strftime(out, 128, "%H:%M:%S", local) == 0) out[0] = 0;
}

// ---- ListNode ------------------------------------------------------------

namespace zauto {

namespace {

// Short copies inline: most atoms are a few bytes, and a call into the C
// library per atom costs more than the copy. Neither side is read or written
// past n.
inline void CopyBytes(char* d, const char* s, size_t n) {
  if (n >= 16) {
    memcpy(d, s, n);
  } else if (n >= 8) {
    uint32_t a, b, c, e;
    memcpy(&a, s, 4);
    memcpy(&b, s + 4, 4);
    memcpy(&c, s + n - 8, 4);
    memcpy(&e, s + n - 4, 4);
    memcpy(d, &a, 4);
    memcpy(d + 4, &b, 4);
    memcpy(d + n - 8, &c, 4);
    memcpy(d + n - 4, &e, 4);
  } else if (n >= 4) {
    uint32_t a, b;
    memcpy(&a, s, 4);
    memcpy(&b, s + n - 4, 4);
    memcpy(d, &a, 4);
    memcpy(d + n - 4, &b, 4);
  } else if (n) {
    char a = s[0], b = s[n >> 1], c = s[n - 1];
    d[0] = a;
    d[n >> 1] = b;
    d[n - 1] = c;
  }
}

// The first of 0x01, 0x02, 0x03 at or after p, four bytes at a time (x86 is
// little-endian: the lowest set bit marks the first such byte). A list
// byte must follow somewhere (the parser puts one after the text), and the
// three bytes after it must be readable.
inline const char* NextListByte(const char* p) {
  for (;;) {
    uint32_t v;
    memcpy(&v, p, 4);
    // 0x80 in each byte that is zero, exactly (no borrow between bytes).
    uint32_t low = v & 0xFCFCFCFCu;  // zero where the byte is below 4
    uint32_t below4 = ~(((low & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) | low | 0x7F7F7F7Fu);
    uint32_t zero = ~(((v & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) | v | 0x7F7F7F7Fu);
    uint32_t hit = below4 & ~zero;
    if (hit) return p + (__builtin_ctz(hit) >> 3);
    p += 4;
  }
}

// Blocks of the largest size freed by one tree are kept for the next (a few,
// process-wide): the heap hands the pages of large freed areas back to the
// system, and every large list would otherwise fault its memory in again.
class BlockCache {
 public:
  static constexpr int kBlocks = 8;
  constexpr BlockCache() = default;
  ~BlockCache() {
    Lock();
    closed_ = true;
    for (int i = 0; i < count_; ++i) free(blocks_[i]);
    count_ = 0;
    Unlock();
  }
  void* Take() {
    Lock();
    void* b = count_ ? blocks_[--count_] : nullptr;
    Unlock();
    return b;
  }
  // Answers false when the cache is full (or gone at exit): the caller frees.
  bool Give(void* b) {
    Lock();
    bool kept = !closed_ && count_ < kBlocks;
    if (kept) blocks_[count_++] = b;
    Unlock();
    return kept;
  }

 private:
  void Lock() {
    while (busy_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  void Unlock() { busy_.store(false, std::memory_order_release); }
  std::atomic<bool> busy_{false};
  bool closed_ = false;
  int count_ = 0;
  void* blocks_[kBlocks] = {};
};

BlockCache g_blocks;

}  // namespace

// A bump allocator over blocks that double up to kMaxBlock; larger requests
// get a block of their own. Blocks stay below the size from which the heap
// maps fresh pages for every allocation.
struct ListNode::Store {
  static constexpr size_t kAlign = alignof(ListNode) > alignof(void*) ? alignof(ListNode) : alignof(void*);
  static constexpr size_t kFirstBlock = 1024;
  static constexpr size_t kMaxBlock = 60 * 1024;
  struct alignas(8) Block {
    Block* next;
    size_t size;
  };
  static_assert(sizeof(Block) % kAlign == 0, "block header keeps the alignment");

  Block* blocks = nullptr;
  char* cur = nullptr;
  char* limit = nullptr;
  size_t nextBlock = kFirstBlock;

  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() {
    while (blocks) {
      Block* b = blocks;
      blocks = b->next;
      if (b->size != kMaxBlock || !g_blocks.Give(b)) free(b);
    }
  }

  void* Take(size_t n) {
    n = (n + kAlign - 1) & ~(kAlign - 1);
    if (size_t(limit - cur) >= n) {
      void* p = cur;
      cur += n;
      return p;
    }
    return TakeNewBlock(n);
  }

  void* TakeNewBlock(size_t n) {
    if (n > kMaxBlock / 4) {
      // Its own block, behind the current one, which keeps its free room.
      if (n > SIZE_MAX - sizeof(Block)) throw std::bad_alloc();
      Block* b = static_cast<Block*>(malloc(sizeof(Block) + n));
      if (!b) throw std::bad_alloc();
      b->size = n;
      if (blocks) {
        b->next = blocks->next;
        blocks->next = b;
      } else {
        b->next = nullptr;
        blocks = b;
      }
      return b + 1;
    }
    while (nextBlock < n) nextBlock *= 2;  // n is at most a quarter of kMaxBlock
    size_t size = nextBlock;
    if (nextBlock < kMaxBlock) nextBlock = nextBlock * 2 < kMaxBlock ? nextBlock * 2 : kMaxBlock;
    Block* b = static_cast<Block*>(size == kMaxBlock ? g_blocks.Take() : nullptr);
    if (!b) b = static_cast<Block*>(malloc(sizeof(Block) + size));
    if (!b) throw std::bad_alloc();
    b->size = size;
    b->next = blocks;
    blocks = b;
    cur = reinterpret_cast<char*>(b + 1) + n;
    limit = reinterpret_cast<char*>(b + 1) + size;
    return b + 1;
  }

  // A copy with a terminator and four more readable bytes after it.
  char* Bytes(const char* from, size_t n) {
    if (n > SIZE_MAX - 8) throw std::bad_alloc();
    char* b = static_cast<char*>(Take(n + 8));
    if (n) memcpy(b, from, n);
    memset(b + n, 0, 8);
    return b;
  }

  ListNode* NewNode() {
    ListNode* node = new (Take(sizeof(ListNode))) ListNode;
    node->store_ = this;
    return node;
  }
};

ListNode::ListNode() : atom_(""), atomLength_(0) {}

// Nodes in the store own nothing and are freed with its blocks.
ListNode::~ListNode() {
  if (ownsStore_) delete store_;
}

ListNode::Store& ListNode::store() {
  if (!store_) {
    store_ = new Store;
    ownsStore_ = true;
  }
  return *store_;
}

void ListNode::GrowChildren() {
  // Capacity 10 at first, then doubling, so that appending stays linear.
  size_t cap = capacity_ ? capacity_ * 2 : 10;
  if (cap > SIZE_MAX / sizeof(ListNode*)) throw std::bad_alloc();
  ListNode** fresh = static_cast<ListNode**>(store().Take(cap * sizeof(ListNode*)));
  if (count_) memcpy(fresh, children_, count_ * sizeof(ListNode*));
  children_ = fresh;
  capacity_ = cap;
}

inline ListNode* ListNode::NewChild() {
  if (count_ == capacity_) GrowChildren();
  ListNode* c = store_->NewNode();
  children_[count_++] = c;
  return c;
}

void ListNode::Clear() {
  SetEmptyAtom();
  if (ownsStore_) {
    // The root frees the whole tree at once.
    delete store_;
    store_ = nullptr;
    ownsStore_ = false;
  }
}

ListNode* ListNode::Parse(const char* bytes, size_t length) {
  std::unique_ptr<ListNode> n(new ListNode);
  n->SetText(bytes, length);
  return n.release();
}

bool ListNode::ConvertBraces(char* s, size_t n) {
  if (n < 2 || s[0] != '{' || s[n - 1] != '}') return false;
  long depth = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '{') ++depth;
    else if (s[i] == '}') --depth;
    if (depth == 0 && i != n - 1) return false;
  }
  if (depth != 0) return false;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '{') s[i] = char(kListOpen);
    else if (s[i] == '|') s[i] = char(kListSeparator);
    else if (s[i] == '}') s[i] = char(kListClose);
  }
  return true;
}

void ListNode::SetAtom(const char* bytes, size_t length) {
  // Copied before the old tree goes: the bytes may lie in it.
  std::unique_ptr<Store> fresh(ownsStore_ || !store_ ? new Store : nullptr);
  char* copy = (fresh ? *fresh : *store_).Bytes(bytes, length);
  Clear();
  if (fresh) {
    store_ = fresh.release();
    ownsStore_ = true;
  }
  atom_ = copy;
  atomLength_ = length;
}

int ListNode::SetText(const char* text) { return SetText(text, strlen(text)); }

int ListNode::SetText(const char* bytes, size_t length) {
  SetAtom(bytes, length);
  char* work = const_cast<char*>(atom_);
  ConvertBraces(work, length);
  if (length == 0 || uint8_t(work[0]) != kListOpen) return 0;
  BecomeList();
  ParseItems(work, length);
  return 1;
}

void ListNode::SetNumber(long value) {
  char t[24];
  snprintf(t, sizeof t, "%ld", value);
  SetText(t);
}

// Over the bytes after the opening 0x01 at s[0], up to the root's closing
// 0x02 or the end; a list the text leaves open keeps the children so far.
// Iterative, one frame per open list, so that only the depth bound limits
// the nesting, never the stack.
void ListNode::ParseItems(char* s, size_t end) {
  struct Frame {
    ListNode* node;
    size_t listStart;
    size_t elemStart;
    bool made;         // a child has been made in this list
    bool afterNested;  // the element so far is a nested list just closed
  };
  std::vector<Frame> frames;
  frames.reserve(16);
  frames.push_back(Frame{this, 1, 1, false, false});
  Frame* f = &frames.back();
  // A list byte after the text ends every scan; the terminator comes back.
  s[end] = char(kListClose);
  size_t pos = 1;
  while (pos < end) {
    uint8_t b = uint8_t(s[pos]);
    if (b == kListOpen && frames.size() < size_t(kMaxListDepth) &&
        (!f->made || (pos > f->listStart && uint8_t(s[pos - 1]) == kListSeparator))) {
      ListNode* child = f->node->NewChild();
      child->BecomeList();
      f->made = true;
      ++pos;
      frames.push_back(Frame{child, pos, pos, false, false});
      f = &frames.back();
      continue;
    }
    if (b == kListSeparator) {
      if (pos > f->elemStart || !f->made || (pos > f->listStart && uint8_t(s[pos - 1]) == kListSeparator)) {
        if (!(f->afterNested && pos == f->elemStart)) {
          ListNode* child = f->node->NewChild();
          child->atom_ = s + f->elemStart;
          child->atomLength_ = pos - f->elemStart;
        }
        f->made = true;
      }
      f->afterNested = false;
      f->elemStart = ++pos;
      continue;
    }
    if (b == kListClose) {
      bool empty = !f->made && pos == f->listStart;
      if (!empty && !(f->afterNested && pos == f->elemStart)) {
        ListNode* child = f->node->NewChild();
        child->atom_ = s + f->elemStart;
        child->atomLength_ = pos - f->elemStart;
      }
      ++pos;
      frames.pop_back();
      if (frames.empty()) break;
      f = &frames.back();
      f->elemStart = pos;
      f->afterNested = true;
      continue;
    }
    // Any other byte belongs to the current element.
    pos = size_t(NextListByte(s + pos + 1) - s);
  }
  s[end] = 0;
}

ListNode& ListNode::Append() {
  BecomeList();
  store();
  return *NewChild();
}

ListNode& ListNode::At(size_t index) {
  BecomeList();
  store();
  while (count_ <= index) NewChild();
  return *children_[index];
}

void ListNode::Serialize(ZString& out) const {
  ZString t = Text();
  out.Append(t);
}

// Writes the encoded form into room sized by EncodedLengthBound: 0x01, each
// child followed by 0x03, the last 0x03 turned into 0x02.
char* ListNode::WriteEncoded(char* out) const {
  *out++ = char(kListOpen);
  for (size_t i = 0; i < count_; ++i) {
    const ListNode* c = children_[i];
    if (c->isList_) {
      out = c->WriteEncoded(out);
    } else {
      CopyBytes(out, c->atom_, c->atomLength_);
      out += c->atomLength_;
    }
    *out++ = char(kListSeparator);
  }
  if (count_) out[-1] = char(kListClose);
  else *out++ = char(kListClose);
  return out;
}

ZString ListNode::Text() const {
  if (!isList_) return ZString(atom_, int(atomLength_));
  ZString out;
  char* b = out.TakeBuffer(int(EncodedLengthBound()));
  out.SetLength(int(WriteEncoded(b) - b));
  return out;
}

size_t ListNode::EncodedLengthBound() const {
  if (!isList_) return atomLength_;
  size_t n = 2 + 2 * count_;
  for (size_t i = 0; i < count_; ++i) {
    const ListNode* c = children_[i];
    n += c->isList_ ? c->EncodedLengthBound() : c->atomLength_;
  }
  return n;
}

}  // namespace zauto
