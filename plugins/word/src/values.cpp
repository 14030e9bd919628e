#include "values.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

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

struct ListNode::Store {
  static constexpr size_t kNodesPerBlock = 256;
  std::vector<std::unique_ptr<ListNode[]>> nodeBlocks;
  size_t usedInLast = kNodesPerBlock;
  // Byte blocks never move once made: atoms point into them.
  std::vector<std::unique_ptr<char[]>> byteBlocks;

  ListNode* NewNode(Store* owner) {
    if (usedInLast == kNodesPerBlock) {
      nodeBlocks.emplace_back(new ListNode[kNodesPerBlock]);
      usedInLast = 0;
    }
    ListNode* n = &nodeBlocks.back()[usedInLast++];
    n->store_ = owner;
    return n;
  }
  char* Bytes(const char* from, size_t n) {
    byteBlocks.emplace_back(new char[n + 1]);
    char* b = byteBlocks.back().get();
    if (n) memcpy(b, from, n);
    b[n] = 0;
    return b;
  }
};

ListNode::ListNode() = default;

ListNode::~ListNode() { delete ownStore_; }

ListNode::Store& ListNode::store() {
  if (!store_) {
    ownStore_ = new Store;
    store_ = ownStore_;
  }
  return *store_;
}

ListNode* ListNode::NewChild() {
  Store& st = store();
  ListNode* c = st.NewNode(&st);
  if (children_.capacity() == 0) children_.reserve(10);
  children_.push_back(c);
  return c;
}

void ListNode::Clear() {
  children_.clear();
  isList_ = false;
  atom_ = "";
  atomLength_ = 0;
  if (ownStore_) {
    // The root frees the whole tree at once.
    delete ownStore_;
    ownStore_ = nullptr;
    store_ = nullptr;
  }
}

ListNode* ListNode::Parse(const char* bytes, size_t length) {
  ListNode* n = new ListNode;
  n->SetText(bytes, length);
  return n;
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
  Clear();
  atom_ = store().Bytes(bytes, length);
  atomLength_ = length;
}

int ListNode::SetText(const char* text) { return SetText(text, strlen(text)); }

int ListNode::SetText(const char* bytes, size_t length) {
  Clear();
  char* work = store().Bytes(bytes, length);
  ConvertBraces(work, length);
  if (length == 0 || uint8_t(work[0]) != kListOpen) {
    atom_ = work;
    atomLength_ = length;
    return 0;
  }
  isList_ = true;
  ParseItems(work, 1, length, 1);
  return 1;
}

void ListNode::SetNumber(long value) {
  char t[24];
  snprintf(t, sizeof t, "%ld", value);
  SetText(t);
}

// Over the bytes after an opening 0x01; answers the position after the list's
// closing 0x02 (or the end of a text that ends early).
size_t ListNode::ParseItems(const char* s, size_t pos, size_t end, int depth) {
  const size_t listStart = pos;
  size_t elemStart = pos;
  bool made = false;
  bool afterNested = false;  // the element so far is a nested list just closed
  while (pos < end) {
    uint8_t b = uint8_t(s[pos]);
    if (b == kListOpen && depth < kMaxListDepth &&
        (!made || (pos > listStart && uint8_t(s[pos - 1]) == kListSeparator))) {
      ListNode* child = NewChild();
      made = true;
      child->isList_ = true;
      pos = child->ParseItems(s, pos + 1, end, depth + 1);
      elemStart = pos;
      afterNested = true;
      continue;
    }
    if (b == kListSeparator) {
      if (pos > elemStart || !made || (pos > listStart && uint8_t(s[pos - 1]) == kListSeparator)) {
        if (!(afterNested && pos == elemStart)) {
          ListNode* child = NewChild();
          child->atom_ = s + elemStart;
          child->atomLength_ = pos - elemStart;
        }
        made = true;
      }
      afterNested = false;
      elemStart = ++pos;
      continue;
    }
    if (b == kListClose) {
      bool empty = !made && pos == listStart;
      if (!empty && !(afterNested && pos == elemStart)) {
        ListNode* child = NewChild();
        child->atom_ = s + elemStart;
        child->atomLength_ = pos - elemStart;
      }
      return pos + 1;
    }
    // Any other byte belongs to the current element.
    const void* next = nullptr;
    for (size_t i = pos + 1; i < end; ++i) {
      uint8_t c = uint8_t(s[i]);
      if (c <= kListSeparator && c >= kListOpen) {
        next = s + i;
        break;
      }
    }
    pos = next ? size_t(static_cast<const char*>(next) - s) : end;
  }
  return pos;
}

ListNode& ListNode::Append() {
  if (!isList_) {
    atom_ = "";
    atomLength_ = 0;
    isList_ = true;
  }
  return *NewChild();
}

ListNode& ListNode::At(size_t index) {
  if (!isList_) {
    atom_ = "";
    atomLength_ = 0;
    isList_ = true;
  }
  while (children_.size() <= index) NewChild();
  return *children_[index];
}

void ListNode::Serialize(ZString& out) const {
  ZString t = Text();
  out.Append(t);
}

// Writes the encoded form into room sized by EncodedLengthBound.
char* ListNode::WriteEncoded(char* out) const {
  if (!isList_) {
    memcpy(out, atom_, atomLength_);
    return out + atomLength_;
  }
  *out++ = char(kListOpen);
  for (size_t i = 0; i < children_.size(); ++i) {
    if (i) *out++ = char(kListSeparator);
    out = children_[i]->WriteEncoded(out);
  }
  *out++ = char(kListClose);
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
  size_t n = 2;
  for (const ListNode* c : children_) n += c->EncodedLengthBound() + 2;
  return n;
}

}  // namespace zauto
