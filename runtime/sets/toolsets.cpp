// The toolset table, the lettered toolsets and the delay list of bindings
// {key|file|set}. The key of a lettered toolset is its letter in upper case,
// so that it can never equal a toolset name (names begin in lower case).
//
// Everything here runs on the evaluator thread and may be abandoned at any
// raising call: the table and the list are consistent before each one.
#include "sets/toolsets.h"

#include <cstring>

#include "eval/datastack.h"
#include "eval/dispatch/dispatch.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/value.h"
#include "host/io_failure.h"
#include "host/memory.h"
#include "sets/codeset_io.h"
#include "sets/set_registry.h"
#include "eval/values/atforms.h"
#include "eval/values/decimal.h"

namespace vorka {

uint32_t LetteredToolsetTable[26] = {
    kNoToolsetSet, kNoToolsetSet, kNoToolsetSet, kNoToolsetSet, kNoToolsetSet, kNoToolsetSet, kNoToolsetSet,
    kNoToolsetSet, kNoToolsetSet, kNoToolsetSet, kNoToolsetSet, kNoToolsetSet, kNoToolsetSet, kNoToolsetSet,
    kNoToolsetSet, kNoToolsetSet, kNoToolsetSet, kNoToolsetSet, kNoToolsetSet, kNoToolsetSet, kNoToolsetSet,
    kNoToolsetSet, kNoToolsetSet, kNoToolsetSet, kNoToolsetSet, kNoToolsetSet};

namespace {

struct ToolsetDefinitionEntry {
  uint32_t nameLength;
  char name[kToolsetNameMax];
  uint32_t member;
};

struct ToolsetEntry {
  uint32_t nameLength;
  char name[kToolsetNameMax];
  uint16_t set;
  uint16_t definitionCount;
  ToolsetDefinitionEntry* definition;  // a local block owned by the entry
};

ToolsetEntry g_table[kMaxToolsets];
uint32_t g_count = 0;
constexpr uint32_t kNone = 0xFFFFFFFFu;
uint32_t g_current = kNone;        // index into g_table
uint32_t g_currentMember = kNone;  // index into the current entry's definition
char g_keptCallName[kToolsetCallNameMax] = {0};

// The delay list; used 0 while there is none.
ReserveBuffer g_delays = {nullptr, 0, 0};

bool IsNameByte(Byte c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void CheckToolsetName(const Byte* p, uint32_t n) {
  if (n == 0 || p[0] < 'a' || p[0] > 'z') RaiseError(26);
  if (n > kToolsetNameMax) RaiseError(25);
  for (uint32_t i = 1; i < n; ++i)
    if (!IsNameByte(p[i])) RaiseError(84);
}

bool AllNameBytes(const Byte* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (!IsNameByte(p[i])) return false;
  return true;
}

void CheckMemberName(const Byte* p, uint32_t n) {
  if (n > kToolsetNameMax) RaiseError(25);
  for (uint32_t i = 0; i < n; ++i)
    if (!IsNameByte(p[i])) RaiseError(84);
}

// ---- The delay list ----

Byte* Delays() { return static_cast<Byte*>(g_delays.block); }

// One binding: offsets into the list of the element (open to close
// inclusive) and of its three fields.
struct Binding {
  uint32_t start, end;  // [start, end)
  uint32_t key[2], file[2], set[2];
};

// The end of the field that starts at p inside an element (depth counted, so
// a list value given as a file stays one field).
uint32_t FieldEnd(const Byte* d, uint32_t p, uint32_t end) {
  uint32_t depth = 0;
  for (; p < end; ++p) {
    Byte b = d[p];
    if (b == kListOpen) ++depth;
    else if (b == kListClose) {
      if (depth == 0) return p;
      --depth;
    } else if (b == kListSeparator && depth == 0) return p;
  }
  RaiseError(27);
}

// Splits the element at `start`; error 27 when it is not {key|file|set}.
Binding ParseBinding(uint32_t start, uint32_t listEnd) {
  const Byte* d = Delays();
  if (d[start] != kListOpen) RaiseError(27);
  Binding b;
  b.start = start;
  uint32_t* fields[3] = {b.key, b.file, b.set};
  uint32_t p = start + 1;
  for (int i = 0; i < 3; ++i) {
    uint32_t e = FieldEnd(d, p, listEnd);
    fields[i][0] = p;
    fields[i][1] = e;
    if (i < 2 && d[e] != kListSeparator) RaiseError(27);
    if (i == 2 && d[e] != kListClose) RaiseError(27);
    p = e + 1;
  }
  b.end = p;
  return b;
}

// letter: 0..25, or kNone for a name.
bool FindToolsetBinding(uint32_t letter, const Byte* name, uint32_t nameLength, Binding* out) {
  if (g_delays.used < 2) return false;
  const Byte* d = Delays();
  uint32_t listEnd = g_delays.used - 1;  // the closing byte
  if (d[0] != kListOpen || d[listEnd] != kListClose) RaiseError(27);
  uint32_t p = 1;
  if (p == listEnd) return false;
  for (;;) {
    Binding b = ParseBinding(p, listEnd);
    uint32_t keyLength = b.key[1] - b.key[0];
    const Byte* key = d + b.key[0];
    bool match = letter != kNone ? (keyLength >= 1 && key[0] == 'A' + letter)
                                 : (keyLength == nameLength && std::memcmp(key, name, nameLength) == 0);
    if (match) {
      *out = b;
      return true;
    }
    if (b.end == listEnd) return false;
    if (d[b.end] != kListSeparator) RaiseError(27);
    p = b.end + 1;
  }
}

void EnsureDelayRoom(uint32_t extra) {
  uint32_t need = g_delays.used + extra;
  if (need <= g_delays.capacity) return;
  uint32_t size = g_delays.capacity == 0 ? 1024 : need;
  if (size < need) size = need;
  ReserveBufferSpace(&g_delays, size, 0);
}

void InsertDelayBytes(uint32_t at, const Byte* bytes, uint32_t n) {
  Byte* d = Delays();
  std::memmove(d + at + n, d + at, g_delays.used - at);
  std::memcpy(d + at, bytes, n);
  g_delays.used += n;
}

void CutDelayBytes(uint32_t at, uint32_t n) {
  Byte* d = Delays();
  std::memmove(d + at, d + at + n, g_delays.used - at - n);
  g_delays.used -= n;
}

// Appends {key|file|set}; the fields are checked by the caller.
void AppendBinding(const Byte* key, uint32_t keyLength, const Byte* file, uint32_t fileLength, const Byte* set,
                   uint32_t setLength) {
  uint32_t n = keyLength + fileLength + setLength + 4;
  // Growth to the current length plus the new value and some room, a name
  // key a little more.
  EnsureDelayRoom(n + 28 + (keyLength > 1 ? 16 : 0) + 2);
  if (g_delays.used < 2) {
    Delays()[0] = kListOpen;
    Delays()[1] = kListClose;
    g_delays.used = 2;
  }
  uint32_t at = g_delays.used - 1;
  if (at > 1) {
    Byte sep = kListSeparator;
    InsertDelayBytes(at, &sep, 1);
    ++at;
  }
  Byte* d = Delays();
  std::memmove(d + at + n, d + at, g_delays.used - at);
  Byte* o = d + at;
  *o++ = kListOpen;
  std::memcpy(o, key, keyLength);
  o += keyLength;
  *o++ = kListSeparator;
  if (fileLength) std::memcpy(o, file, fileLength);
  o += fileLength;
  *o++ = kListSeparator;
  if (setLength) std::memcpy(o, set, setLength);
  o += setLength;
  *o++ = kListClose;
  g_delays.used += n;
}

// Cuts the element out with one of its separators.
void CutBinding(const Binding& b) {
  const Byte* d = Delays();
  uint32_t start = b.start, end = b.end;
  if (start > 1 && d[start - 1] == kListSeparator) --start;
  else if (end < g_delays.used - 1 && d[end] == kListSeparator) ++end;
  CutDelayBytes(start, end - start);
}

uint32_t FieldNumber(const uint32_t field[2]) {
  const Byte* d = Delays();
  uint32_t n = 0;
  for (uint32_t i = field[0]; i < field[1]; ++i) n = n * 10 + (d[i] - '0');
  return n;
}

void WriteBindingSet(const Binding& b, uint32_t set) {
  Byte digits[12];
  Byte* e = EmitDecimal(set, digits);
  uint32_t n = static_cast<uint32_t>(e - digits);
  uint32_t old = b.set[1] - b.set[0];
  if (n > old) EnsureDelayRoom(n - old);
  CutDelayBytes(b.set[0], old);
  InsertDelayBytes(b.set[0], digits, n);
}

bool AllDigits(const Byte* p, uint32_t n) {
  if (n == 0) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// Adds a binding for the working value; answers whether it was a set number.
bool BindToolset(uint32_t letter, const Byte* name, uint32_t nameLength) {
  ValueRange v = WorkingValue;
  bool number = AllDigits(v.start, v.length());
  Binding found;
  if (FindToolsetBinding(letter, name, nameLength, &found)) RaiseError(28);
  Byte letterKey;
  const Byte* key = name;
  uint32_t keyLength = nameLength;
  if (letter != kNone) {
    letterKey = static_cast<Byte>('A' + letter);
    key = &letterKey;
    keyLength = 1;
  } else {
    CheckToolsetName(name, nameLength);
  }
  if (number) {
    AppendBinding(key, keyLength, nullptr, 0, v.start, v.length());
  } else {
    for (uint32_t i = 0; i < v.length(); ++i)
      if (v.start[i] >= 3 && v.start[i] <= 31) RaiseError(27);
    AppendBinding(key, keyLength, v.start, v.length(), nullptr, 0);
  }
  return number;
}

// ---- The table ----

int32_t FindTableEntry(const Byte* name, uint32_t n) {
  for (uint32_t i = 0; i < g_count; ++i)
    if (g_table[i].nameLength == n && std::memcmp(g_table[i].name, name, n) == 0) return static_cast<int32_t>(i);
  return -1;
}

void RemoveTableEntry(uint32_t index) {
  if (g_table[index].definition) FreeLocal(g_table[index].definition);
  for (uint32_t i = index + 1; i < g_count; ++i) g_table[i - 1] = g_table[i];
  --g_count;
  g_table[g_count] = ToolsetEntry{};
  g_current = g_currentMember = kNone;
}

// A set whose code is running (anywhere on the code-member call stack, a
// toolset call included) must not be freed under the evaluator.
void CheckSetNotRunning(uint32_t set) {
  const uint32_t* calls = static_cast<const uint32_t*>(CodeMemberCallStack.block);
  for (uint32_t i = 0; i + 1 < CodeMemberCallStack.used / 4; i += 2)
    if (calls[i] == set) RaiseError(42);
  if (CurrentToolsetMember[0] == set) RaiseError(42);
}

// The working value may lie in the set about to go: it moves to the
// data-stack top first.
void DeleteToolsetSet(uint32_t set) {
  Set* s = FindSet(set);
  if (!s || s == kSetOutOfRange) return;
  CheckSetNotInUse(set, 1);
  CheckSetNotRunning(set);
  if (!WorkingValue.empty() && !OnDataStack(WorkingValue.start)) WorkingValue = MoveValue(DataStackTop);
  DeleteSetChecked(set);
}

// Answers whether a set was bound.
bool UnbindToolset(uint32_t letter, const Byte* name, uint32_t nameLength) {
  Binding b;
  if (!FindToolsetBinding(letter, name, nameLength, &b)) return false;
  bool hasFile = b.file[1] > b.file[0];
  bool hasSet = b.set[1] > b.set[0];
  if (hasFile && hasSet) DeleteToolsetSet(FieldNumber(b.set));
  CutBinding(b);
  return hasSet;
}

// {file|set} of the binding as the working value, empty when none.
void GetToolsetBinding(uint32_t letter, const Byte* name, uint32_t nameLength) {
  Binding b;
  Byte* out = DataStackTop;
  if (!FindToolsetBinding(letter, name, nameLength, &b)) {
    WorkingValue = {out, out};
    return;
  }
  uint32_t n = b.end - b.file[0] + 1;
  ReserveDataStackBytes(out, n);
  out[0] = kListOpen;
  std::memcpy(out + 1, Delays() + b.file[0], n - 1);
  WorkingValue = {out, out + n};
}

void EnterToolset(uint32_t set, const Byte* name, uint32_t nameLength) {
  if (g_count >= kMaxToolsets) RaiseError(24);
  Set* s = FindSet(set);
  if (!s || s == kSetOutOfRange || s->slotCount == 0) RaiseError(23);
  SetMember* def = nullptr;
  for (uint32_t i = s->slotCount; i-- > 0;) {
    if (s->slots[i] && s->slots[i]->kind == 'P') {
      def = s->slots[i];
      break;
    }
  }
  if (!def) RaiseError(23);
  const Byte* d = def->data;
  uint32_t n = def->length;
  if (n < 2 || d[0] != kListOpen || d[n - 1] != kListClose) RaiseError(23);
  // The entries are counted on a first walk and copied on the second, so the
  // block has its exact size.
  uint32_t count = 0;
  for (int pass = 0; pass < 2; ++pass) {
    ToolsetDefinitionEntry* copy = nullptr;
    if (pass == 1) {
      uint32_t size = count * sizeof(ToolsetDefinitionEntry);
      copy = static_cast<ToolsetDefinitionEntry*>(AllocLocal(size, nullptr));
      if (!copy) RaiseErrorExtra(72, size);
    }
    uint32_t k = 0;
    uint32_t p = 1;
    while (p < n - 1) {
      // Element {name|number}.
      if (d[p] != kListOpen) {
        if (copy) FreeLocal(copy);
        RaiseError(23);
      }
      uint32_t nameStart = p + 1, q = nameStart;
      while (q < n && d[q] != kListSeparator && d[q] != kListOpen && d[q] != kListClose) ++q;
      uint32_t numberStart = q + 1, r = numberStart;
      while (r < n && d[r] >= '0' && d[r] <= '9') ++r;
      bool shaped = q < n && d[q] == kListSeparator && r < n && d[r] == kListClose && r > numberStart &&
                    q > nameStart && r - numberStart <= 9;
      if (!shaped) {
        if (copy) FreeLocal(copy);
        RaiseError(23);
      }
      uint32_t nameLength2 = q - nameStart;
      if (nameLength2 > kToolsetNameMax || !AllNameBytes(d + nameStart, nameLength2)) {
        if (copy) FreeLocal(copy);
        CheckMemberName(d + nameStart, nameLength2);
      }
      uint32_t member = 0;
      for (uint32_t i = numberStart; i < r; ++i) member = member * 10 + (d[i] - '0');
      if (member >= s->slotCount) {
        if (copy) FreeLocal(copy);
        RaiseError(23);
      }
      if (copy) {
        ToolsetDefinitionEntry& e = copy[k];
        e.nameLength = nameLength2;
        std::memset(e.name, 0, sizeof e.name);
        std::memcpy(e.name, d + nameStart, nameLength2);
        e.member = member;
      }
      ++k;
      p = r + 1;
      if (p < n - 1) {
        if (d[p] != kListSeparator) {
          if (copy) FreeLocal(copy);
          RaiseError(23);
        }
        ++p;
      }
    }
    if (pass == 0) {
      if (k == 0) RaiseError(23);
      count = k;
    } else {
      ToolsetEntry& t = g_table[g_count];
      t.nameLength = nameLength;
      std::memset(t.name, 0, sizeof t.name);
      std::memcpy(t.name, name, nameLength);
      t.set = static_cast<uint16_t>(set);
      t.definitionCount = static_cast<uint16_t>(count);
      t.definition = copy;
      ++g_count;
      g_keptCallName[0] = 0;
    }
  }
}

// Loads the file a binding names when it has not been loaded; answers the
// set, kNoToolsetSet when nothing is bound.
uint32_t LoadDeferredToolset(uint32_t letter, const Byte* name, uint32_t nameLength) {
  Binding b;
  if (!FindToolsetBinding(letter, name, nameLength, &b)) return kNoToolsetSet;
  uint32_t set;
  if (b.set[1] > b.set[0]) {
    // Bound to a set, or loaded before and left out of the table by a
    // failed entry: that set serves.
    set = FieldNumber(b.set);
  } else {
    if (letter == kNone && g_count >= kMaxToolsets) RaiseError(24);
    // The file name is copied out of the list: loading runs code of the set
    // layer that may reach the toolsets again.
    uint32_t fileLength = b.file[1] - b.file[0];
    Byte* file = DataStackTop;
    ReserveDataStackBytes(file, fileLength);
    std::memcpy(file, Delays() + b.file[0], fileLength);
    const char code[2] = {'Y', letter == kNone ? '.' : static_cast<char>('a' + letter)};
    BeginIoBuiltin(code);
    Byte* top0 = DataStackTop;
    DataStackTop = file + fileLength;
    int32_t loaded = LoadCodeset(file, fileLength);
    DataStackTop = top0;
    if (loaded < 0) RaiseError(17);
    set = static_cast<uint32_t>(loaded);
    if (!FindToolsetBinding(letter, name, nameLength, &b)) RaiseError(27);
    WriteBindingSet(b, set);
  }
  if (letter != kNone) {
    LetteredToolsetTable[letter] = set;
  } else {
    EnterToolset(set, name, nameLength);
    g_current = g_count - 1;
  }
  return set;
}

// ---- Calls ----

void RunToolsetMember(uint32_t set, uint32_t member) { CallMemberAsToolset(set, member); }

// '@xy': member y - 'a' of toolset x.
void CallLetteredToolset(uint32_t toolset, uint32_t member) {
  g_current = g_currentMember = kNone;
  uint32_t set = LetteredToolsetTable[toolset];
  if (set == kNoToolsetSet) set = LoadDeferredToolset(toolset, nullptr, 0);
  if (set == kNoToolsetSet) RaiseError(22);
  RunToolsetMember(set, member);
}

// The member name after '[': literal up to ']', or '.' and a variable.
void ParseToolsetMemberName(Byte* member, uint32_t* length) {
  if (CodePosition < CodeEnd && *CodePosition == '.') {
    ++CodePosition;
    if (CodePosition >= CodeEnd) RaiseError(23);
    Byte c = *CodePosition++;
    ValueRange v;
    if (c >= 'A' && c <= 'Z') v = FetchUpperVariable(c);
    else if (c >= 'a' && c <= 'z') v = FetchLowerVariable(c);
    else if (c == '_') {
      if (CodePosition >= CodeEnd || *CodePosition < '0' || *CodePosition > '9') RaiseError(23);
      ValueRange kept = WorkingValue;
      Byte* top0 = DataStackTop;
      if (!kept.empty()) kept = ProtectValue(kept);
      ReadArgument(*CodePosition++ - '0');
      v = WorkingValue;
      if (v.length() <= kToolsetNameMax) std::memcpy(member, v.start, v.length());
      DataStackTop = top0;
      WorkingValue = kept;
      if (CodePosition >= CodeEnd || *CodePosition != ']') RaiseError(23);
      if (v.length() > kToolsetNameMax) RaiseError(25);
      *length = v.length();
      ++CodePosition;
      return;
    } else {
      RaiseError(23);
    }
    if (CodePosition >= CodeEnd || *CodePosition != ']') RaiseError(23);
    if (v.length() > kToolsetNameMax) RaiseError(25);
    std::memcpy(member, v.start, v.length());
    *length = v.length();
    ++CodePosition;
    return;
  }
  Byte* p = CodePosition;
  while (p < CodeEnd && *p != ']') ++p;
  if (p >= CodeEnd) RaiseError(23);
  uint32_t n = static_cast<uint32_t>(p - CodePosition);
  if (n > kToolsetNameMax) RaiseError(25);
  std::memcpy(member, CodePosition, n);
  *length = n;
  CodePosition = p + 1;
}

// '@.name[member]' with CodePosition on the name.
uint32_t CallToolsetByName(uint32_t) {
  Byte* name = CodePosition;
  Byte* p = name;
  while (p < CodeEnd && *p != '[' && p - name <= static_cast<ptrdiff_t>(kToolsetNameMax)) ++p;
  if (p >= CodeEnd || *p != '[') {
    if (p - name > static_cast<ptrdiff_t>(kToolsetNameMax)) RaiseError(25);
    RaiseError(22);
  }
  uint32_t nameLength = static_cast<uint32_t>(p - name);
  CodePosition = p + 1;
  int32_t index = FindTableEntry(name, nameLength);
  g_current = index < 0 ? kNone : static_cast<uint32_t>(index);
  g_currentMember = kNone;
  if (index < 0) {
    if (LoadDeferredToolset(kNone, name, nameLength) == kNoToolsetSet) RaiseError(22);
    index = static_cast<int32_t>(g_current);
  }
  Byte member[kToolsetNameMax];
  uint32_t memberLength = 0;
  ParseToolsetMemberName(member, &memberLength);
  const ToolsetEntry& t = g_table[index];
  for (uint32_t i = 0; i < t.definitionCount; ++i) {
    const ToolsetDefinitionEntry& e = t.definition[i];
    if (e.nameLength == memberLength && std::memcmp(e.name, member, memberLength) == 0) {
      g_currentMember = i;
      RunToolsetMember(t.set, e.member);
      return 0;
    }
  }
  RaiseError(23);
}

// '@Y.[name]' with CodePosition after the '.'.
uint32_t ResolveToolsetCall(uint32_t) {
  if (CodePosition >= CodeEnd || *CodePosition != '[') RaiseError(1);
  Byte* name = CodePosition + 1;
  Byte* close = name;
  while (close < CodeEnd && *close != ']') ++close;
  if (close >= CodeEnd) RaiseError(1);
  uint32_t nameLength = static_cast<uint32_t>(close - name);
  ValueRange v = WorkingValue;
  if (v.empty()) {
    if (UnbindToolset(kNone, name, nameLength)) {
      int32_t index = FindTableEntry(name, nameLength);
      if (index < 0) RaiseError(27);
      RemoveTableEntry(static_cast<uint32_t>(index));
    }
    WorkingValue = {DataStackTop, DataStackTop};
  } else if (v.length() == 1 && v.start[0] == kNilByte) {
    GetToolsetBinding(kNone, name, nameLength);
  } else {
    if (g_count >= kMaxToolsets) RaiseError(24);
    // Checked before binding, so that a refused entry leaves no binding.
    bool number = AllDigits(v.start, v.length());
    if (number && FindTableEntry(name, nameLength) >= 0) RaiseError(27);
    BindToolset(kNone, name, nameLength);
    if (number) {
      uint32_t set = 0;
      for (uint32_t i = 0; i < v.length() && set < 100000000u; ++i) set = set * 10 + (v.start[i] - '0');
      EnterToolset(set, name, nameLength);
    }
  }
  CodePosition = close + 1;
  return 0;
}

// ---- Built-ins ----

// Ya..Yz: bind, unbind or query the lettered toolset x.
void BuiltinYx(uint32_t slot) {
  char letters[2];
  BuiltinLetters(slot, letters);
  uint32_t letter = static_cast<uint32_t>(letters[1] - 'a');
  ValueRange v = WorkingValue;
  if (v.empty()) {
    UnbindToolset(letter, nullptr, 0);
    LetteredToolsetTable[letter] = kNoToolsetSet;
    WorkingValue = {DataStackTop, DataStackTop};
    return;
  }
  if (v.length() == 1 && v.start[0] == kNilByte) {
    GetToolsetBinding(letter, nullptr, 0);
    return;
  }
  if (LetteredToolsetTable[letter] != kNoToolsetSet) RaiseError(28);
  if (BindToolset(letter, nullptr, 0)) {
    uint32_t set = 0;
    for (uint32_t i = 0; i < v.length() && set < 100000000u; ++i) set = set * 10 + (v.start[i] - '0');
    LetteredToolsetTable[letter] = set;
  }
}

// Qy: the delay list with the letter keys in lower case; nil when empty.
void BuiltinQy(uint32_t) {
  Byte* out = DataStackTop;
  if (g_delays.used <= 2) {
    ReserveDataStackBytes(out, 1);
    *out = kNilByte;
    WorkingValue = {out, out + 1};
    return;
  }
  uint32_t n = g_delays.used;
  ReserveDataStackBytes(out, n);
  std::memcpy(out, Delays(), n);
  // Letter keys are the one-byte upper-case keys; names never are.
  uint32_t listEnd = n - 1;
  for (uint32_t p = 1; p < listEnd;) {
    Binding b = ParseBinding(p, listEnd);
    if (b.key[1] - b.key[0] == 1 && out[b.key[0]] >= 'A' && out[b.key[0]] <= 'Z')
      out[b.key[0]] = static_cast<Byte>(out[b.key[0]] - 'A' + 'a');
    p = b.end + 1;
  }
  WorkingValue = {out, out + n};
}

// Zt: the current toolset call.
void BuiltinZt(uint32_t) {
  char text[kToolsetCallNameMax];
  uint32_t n = WriteToolsetCallName(false, text);
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, n);
  std::memcpy(out, text, n);
  WorkingValue = {out, out + n};
}

}  // namespace

uint32_t ToolsetCount() { return g_count; }

uint32_t WriteToolsetCallName(bool keep, char out[kToolsetCallNameMax]) {
  uint32_t n = 0;
  if (g_current != kNone && g_current < g_count) {
    const ToolsetEntry& t = g_table[g_current];
    std::memcpy(out, t.name, t.nameLength);
    n = t.nameLength;
    if (g_currentMember != kNone && g_currentMember < t.definitionCount) {
      const ToolsetDefinitionEntry& e = t.definition[g_currentMember];
      out[n++] = '[';
      std::memcpy(out + n, e.name, e.nameLength);
      n += e.nameLength;
      out[n++] = ']';
    }
  } else if (g_keptCallName[0]) {
    n = static_cast<uint32_t>(strnlen(g_keptCallName, kToolsetCallNameMax - 1));
    std::memcpy(out, g_keptCallName, n);
  } else if (LastToolsetCall != kNone) {
    uint32_t t = LastToolsetCall >> 8, m = LastToolsetCall & 0xFF;
    if (t < 26 && m < 26) {
      out[0] = static_cast<char>('a' + t);
      out[1] = static_cast<char>('a' + m);
      n = 2;
    }
  }
  out[n] = 0;
  if (keep) {
    std::memcpy(g_keptCallName, out, n + 1);
    g_current = g_currentMember = kNone;
  }
  return n;
}

void ClearToolsets() {
  char text[kToolsetCallNameMax];
  WriteToolsetCallName(true, text);
  for (uint32_t i = 0; i < g_count; ++i) {
    if (g_table[i].definition) FreeLocal(g_table[i].definition);
    g_table[i] = ToolsetEntry{};
  }
  g_count = 0;
  g_current = g_currentMember = kNone;
  if (g_delays.block) ReserveBufferSpace(&g_delays, 0, 1);
  g_delays = {nullptr, 0, 0};
  for (uint32_t& s : LetteredToolsetTable) s = kNoToolsetSet;
  LastToolsetCall = kNone;
}

void InstallToolsets() {
  ToolsetCallHook = CallLetteredToolset;
  ToolsetByNameHook = ResolveToolsetCall;
  ToolsetCallByNameDispatch = CallToolsetByName;
  ClearToolsetsHook = ClearToolsets;
  LastToolsetCall = kNone;
  for (char c = 'a'; c <= 'z'; ++c) RegisterBuiltin('Y', c, BuiltinYx);
  RegisterBuiltin('Q', 'y', BuiltinQy);
  RegisterBuiltin('Z', 't', BuiltinZt);
}

}  // namespace vorka
