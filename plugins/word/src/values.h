// The bridge's own value classes: a growable byte string, a time stamp and a
// tree over the runtime's list encoding (0x01 opens, 0x03 separates, 0x02
// closes). Plain C++, no Win32.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zauto {

constexpr uint8_t kListOpen = 0x01;
constexpr uint8_t kListClose = 0x02;
constexpr uint8_t kListSeparator = 0x03;
// Lists nested deeper than this stay text: the parser recurses over outside
// input (macros and programs), and the stack is finite.
constexpr int kMaxListDepth = 1000;

}  // namespace zauto

// The buffer always holds capacity + 128 zero-initialised bytes and the text
// is always terminated.
class ZString {
 public:
  ZString();
  explicit ZString(const char* text);
  ZString(const char* bytes, int length);
  ZString(const ZString& other);
  explicit ZString(char byte);
  explicit ZString(int value);
  explicit ZString(const wchar_t* wide);
  virtual ~ZString();

  ZString& operator=(const char* text);
  ZString& operator=(const ZString& other);
  // The one-byte text 0x01.
  ZString& AssignListOpen();

  static ZString Concat(const char* a, const char* b);
  static ZString Concat(const char* a, const char* bytes, int length);
  static ZString Concat(char byte, const char* b);
  ZString& Append(const ZString& other);
  ZString& Append(const char* bytes, int length);
  ZString& AppendByte(char byte);
  ZString WithSeparator() const;

  ZString Left7() const;
  ZString Mid(int from) const;
  int ReverseFindBackslash() const;
  bool operator==(const char* text) const;
  bool operator!=(const char* text) const { return !(*this == text); }

  void Empty();
  void Reserve(int needed);
  // Empties the text and hands out the buffer, which holds at least n bytes.
  char* TakeBuffer(int n);
  // After writing into a taken buffer: the text is its first n bytes.
  void SetLength(int n);

  const char* c_str() const { return buffer_; }
  int length() const { return length_; }
  int capacity() const { return capacity_; }
  int bufferSize() const { return capacity_ + kSlack; }

 private:
  static constexpr int kSlack = 128;
  static int CapacityFor(int n) { return (n / 64 + 3) * 64; }
  void Allocate(int capacity);
  void Set(const char* bytes, int length, int capacity);

  char* buffer_ = nullptr;
  int length_ = 0;
  int capacity_ = 0;
};

class ZTime {
 public:
  ZTime() = default;
  explicit ZTime(int64_t seconds) : seconds_(seconds) {}
  virtual ~ZTime();
  static ZTime Now();
  // "%H:%M:%S" in local time into 128 bytes; empty when it cannot be converted.
  void Format(char out[128]) const;
  int64_t seconds() const { return seconds_; }

 private:
  int64_t seconds_ = 0;
};

namespace zauto {

// A tree over a list value. The nodes of one tree, their child arrays and
// the bytes their atoms point into live in a store owned by the root: parsing
// takes memory in growing blocks, not per element, and freeing the tree frees
// the blocks. Nodes are never copied or moved, so references stay valid.
class ListNode {
 public:
  ListNode();
  ~ListNode();
  ListNode(const ListNode&) = delete;
  ListNode& operator=(const ListNode&) = delete;

  static ListNode* Parse(const char* bytes, size_t length);
  // Empties the node and takes the text: the brace form is converted first,
  // a text that then opens a list becomes children. Answers 1 for a list.
  // The bytes may lie inside this tree.
  int SetText(const char* bytes, size_t length);
  int SetText(const char* text);
  void SetNumber(long value);
  // An atom with exactly these bytes (no conversion, no parsing).
  void SetAtom(const char* bytes, size_t length);
  // The child at the index; missing children up to it are appended as empty atoms.
  ListNode& At(size_t index);
  ListNode& Append();
  // The encoded list for a list, the text for an atom.
  ZString Text() const;
  void Serialize(ZString& out) const;
  size_t EncodedLengthBound() const;
  // Frees the children (recursively) and empties the text.
  void Clear();

  bool isList() const { return isList_; }
  size_t count() const { return count_; }
  const ListNode& child(size_t i) const { return *children_[i]; }
  // An atom's bytes (empty for a list).
  const char* atomData() const { return isList_ ? "" : atom_; }
  size_t atomLength() const { return isList_ ? 0 : atomLength_; }
  ZString text() const { return ZString(atomData(), int(atomLength())); }

  // Converts the brace form in place (every '{', '|', '}'), when the whole
  // text is one: the first '{' closes exactly at the last byte.
  static bool ConvertBraces(char* bytes, size_t length);

  struct Store;

 private:
  void ParseItems(char* s, size_t end);
  char* WriteEncoded(char* out) const;
  ListNode* NewChild();
  void GrowChildren();
  Store& store();

  // A tree holds many nodes: an atom's bytes and a list's children share
  // the room, told apart by isList_ (count_ is 0 for an atom).
  Store* store_ = nullptr;  // the tree's; the root made it when ownsStore_
  union {
    const char* atom_;
    ListNode** children_;  // in the store
  };
  union {
    size_t atomLength_;
    size_t capacity_;
  };
  size_t count_ = 0;
  bool isList_ = false;
  bool ownsStore_ = false;
  void SetEmptyAtom() {
    atom_ = "";
    atomLength_ = 0;
    count_ = 0;
    isList_ = false;
  }
  void BecomeList() {
    if (isList_) return;
    children_ = nullptr;
    capacity_ = 0;
    count_ = 0;
    isList_ = true;
  }
};

}  // namespace zauto
