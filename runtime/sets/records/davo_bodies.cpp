// The DAVO 3 bodies of the sixteen record-set built-ins: each reads its call
// like its in-runtime twin, hands the working value to the engine's export
// for the evaluator's context and turns the answer into the working value or
// an error (-1: error 4 through the trap, -2: error 97). Every output area
// lies on the data stack, checked for the largest answer the call can give
// before the engine writes into it.
#include <cstring>

#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/values/decimal.h"
#include "host/errors.h"
#include "sets/records/davo_engine.h"
#include "sets/records/recordset_functions.h"
#include "sets/set_registry.h"
#include "vorka/davo_exports.h"

namespace vorka {

extern bool RecordSetTrapSeen;
extern uint32_t RecordSetTrapSet, RecordSetTrapTag, RecordSetTrapNumber;
void RegisterRecordSetTrap(uint32_t name, MemberRef ref);

namespace {

// The designator of the call under way.
uint32_t g_set = 0, g_tag = 0;

uint32_t Ctx() { return DavoContextId; }

bool IsNil(ValueRange v) { return v.length() == 1 && v.start[0] == kNilByte; }
bool IsList(ValueRange v) { return v.length() >= 2 && v.start[0] == kListOpen && v.end[-1] == kListClose; }
// A list the engine may scan without a length (its exports take none for
// keys): well formed, so its closing byte is found inside.
bool IsWholeList(ValueRange v) { return IsList(v) && IsWellFormedList(v.start, v.length()); }

[[noreturn]] __attribute__((noinline)) void Trap4() {
  RecordErrorCodeAddress(__builtin_return_address(0));
  RecordSetTrapError(4, g_set, g_tag);
}

__attribute__((noinline)) void ReadCallWithDesignator() {
  ReadRecordSetCall(__builtin_return_address(0));
  ArgumentDesignator(0, 1, &g_set, &g_tag);
}

void AllowArguments(uint32_t max) {
  if (CurrentRecordSetCall.count > max) RecordSetParameterError(static_cast<int32_t>(max + 1));
}
uint32_t NumberOr(uint32_t i, int32_t parameter, uint32_t otherwise) {
  return HasArgument(i) ? ArgumentNumber(i, parameter) : otherwise;
}
int32_t FieldOr(uint32_t i, int32_t parameter) {
  return HasArgument(i) ? static_cast<int32_t>(ArgumentNumber(i, parameter)) : -1;
}

// An allocation the engine cannot make (the export answered 0 and noted it)
// is the runtime's heap failure.
template <typename F>
int32_t Engine(F f) {
  davo::MemoryFailed = false;
  int32_t answer = f();
  if (davo::MemoryFailed) {
    davo::MemoryFailed = false;
    RaiseErrorExtra(71, 0);
  }
  return answer;
}

// The common answers: -1 and -2 become errors, the rest is the caller's.
int32_t Checked(int32_t answer) {
  if (answer == -2) RaiseError(97);
  if (answer == -1) Trap4();
  return answer;
}

// An output area of `room` bytes where the result goes.
Byte* Area(uint32_t room) {
  Byte* out = ResultPlace(WorkingValue);
  ReserveDataStackBytes(out, room);
  return out;
}
void Answer(Byte* out, int32_t n) { WorkingValue = {out, out + (n > 0 ? n : 0)}; }
void AnswerEmpty() { WorkingValue = {DataStackTop, DataStackTop}; }
void AnswerNumber(uint32_t n) {
  Byte* out = ResultPlace(WorkingValue);
  WorkingValue = {out, EmitDecimalOnDataStack(out, n)};
}

// The largest answer a walk over a set can write: the set's serialised size
// holds every record's key and data and more than a separator per record.
uint32_t SetRoom() { return static_cast<uint32_t>(DavoSetsize(Ctx(), g_set)) + 32; }

// A call that runs code: the input is kept below the top, the area starts
// at the top (the member's own values go above it), and the emit callback
// runs the member.
struct CodeCall {
  Byte* top0;
  PerRecordMember run;
  PerRecordMember* outer;
  bool withMember;
};
void BeginCode(CodeCall* c, bool withMember, MemberRef member) {
  c->top0 = DataStackTop;
  WorkingValue = ProtectValue(WorkingValue);
  c->withMember = withMember;
  c->outer = DavoEmitMember;
  if (!withMember) return;
  BeginPerRecordMember(&c->run, member);
  DavoEmitMember = &c->run;
}
void EndCode(CodeCall* c) {
  if (c->withMember) {
    DavoEmitMember = c->outer;
    EndPerRecordMember(&c->run);
  }
  DataStackTop = c->top0;
}

// ---------------------------------------------------------------- BC

void CallBC() {
  ReadCallWithDesignator();
  AllowArguments(1);
  ValueRange v = WorkingValue;
  if (v.length() < 2 || v.end[-1] != kListClose) Trap4();
  if (!IsWholeList(v)) return AnswerEmpty();
  Byte* out = Area(8);
  Answer(out, Engine([&] { return DavoFunBC(Ctx(), g_set, g_tag, v.start, out); }));
}

// ---------------------------------------------------------------- CC

void CallCC() {
  ReadCallWithDesignator();
  AllowArguments(2);
  uint32_t options = NumberOr(1, 2, 0);
  if (options >= 32) RecordSetParameterError(2);
  ValueRange v = WorkingValue;
  if (v.length() < 2 || v.start[0] != kListOpen || v.start[1] != kListOpen || !IsWholeList(v)) Trap4();
  // The stored value is never longer than the value given.
  Byte* out = Area(v.length() + 8);
  int32_t n = Checked(Engine([&] { return DavoFunCC(Ctx(), g_set, g_tag, v.start, v.length(), options, out); }));
  if (n == -3) return;
  Answer(out, n);
}

// ---------------------------------------------------------------- EC

void CallEC() {
  ReadCallWithDesignator();
  AllowArguments(3);
  uint32_t options = NumberOr(1, 2, 0);
  if (options >= 256) RecordSetParameterError(2);
  bool withMember = HasArgument(2);
  MemberRef member = withMember ? ArgumentMember(2, 3) : MemberRef{0, 0};
  ValueRange v = WorkingValue;
  if (!IsList(v) && !IsNil(v)) Trap4();
  if (!withMember) {
    Byte* out = Area(SetRoom());
    Answer(out, Checked(Engine([&] {
             return DavoFunEC(Ctx(), g_set, g_tag, v.start, v.length(), out, 0, options);
           })));
    return;
  }
  CodeCall c;
  BeginCode(&c, true, member);
  v = WorkingValue;
  // With the record value the engine builds it at the area's start; the
  // member's result goes behind it.
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, SetRoom());
  int32_t n = Checked(Engine([&] { return DavoFunEC(Ctx(), g_set, g_tag, v.start, v.length(), out, 1, options); }));
  EndCode(&c);
  Answer(out, n);
}

// ---------------------------------------------------------------- FC

void CallFC() {
  ReadCallWithDesignator();
  AllowArguments(2);
  bool withMember = HasArgument(1);
  MemberRef member = withMember ? ArgumentMember(1, 3) : MemberRef{0, 0};
  ValueRange v = WorkingValue;
  if (!IsList(v) && !IsNil(v)) Trap4();
  CodeCall c;
  BeginCode(&c, withMember, member);
  v = WorkingValue;
  Byte* scratch = DataStackTop;
  int32_t n = Checked(Engine([&] {
    return DavoFunFC(Ctx(), g_set, g_tag, v.start, v.length(), scratch, scratch, withMember ? 1 : 0);
  }));
  EndCode(&c);
  AnswerNumber(static_cast<uint32_t>(n));
}

// ---------------------------------------------------------------- RC, GC, QC

// The length of the record value (i = -1), field or sub-field; -1 when the
// record, field or sub-field is missing. The key is a well-formed list.
int64_t FieldLength(const Byte* key, int32_t i, int32_t j) {
  Byte text[16];
  int32_t n = Engine([&] { return DavoFunQC(Ctx(), g_set, g_tag, key, text, i, j); });
  if (n <= 0) return -1;
  int64_t length = 0;
  for (int32_t k = 0; k < n; ++k) length = length * 10 + (text[k] - '0');
  return length;
}

void CopyField(const Byte* key, uint32_t keyLength, int32_t i, int32_t j) {
  int64_t length = FieldLength(key, i, j);
  if (length <= 0) return AnswerEmpty();
  Byte* out = Area(static_cast<uint32_t>(length) + 8);
  Answer(out, Engine([&] { return DavoFunRCGC(Ctx(), g_set, g_tag, key, keyLength, out, nullptr, i, j, 0); }));
}

void CallRC() {
  ReadCallWithDesignator();
  AllowArguments(3);
  int32_t i = FieldOr(1, 2), j = FieldOr(2, 3);
  ValueRange v = WorkingValue;
  if (v.empty() || IsNil(v)) return AnswerEmpty();
  if (!IsList(v)) Trap4();
  if (!IsWholeList(v)) return AnswerEmpty();
  CopyField(v.start, v.length(), i, j);
}

void CallGC() {
  ReadCallWithDesignator();
  AllowArguments(4);
  MemberRef member = ArgumentMember(1, 2);
  int32_t i = FieldOr(2, 3), j = FieldOr(3, 4);
  ValueRange v = WorkingValue;
  if (v.empty() || IsNil(v)) return AnswerEmpty();
  if (!IsList(v)) Trap4();
  if (!IsWholeList(v)) return AnswerEmpty();
  // The export runs the code once for a missing key (and answers busy for a
  // walked tag either way); the field is read afterwards with its length
  // known, so this call asks for a field no record has and copies nothing.
  CodeCall c;
  BeginCode(&c, true, member);
  v = WorkingValue;
  Byte* scratch = DataStackTop;
  int32_t n = Engine([&] {
    return DavoFunRCGC(Ctx(), g_set, g_tag, v.start, v.length(), scratch, scratch, 0x7FFFFFFF, -1, 1);
  });
  EndCode(&c);
  Checked(n);
  CopyField(v.start, v.length(), i, j);
}

void CallQC() {
  ReadCallWithDesignator();
  AllowArguments(3);
  int32_t i = FieldOr(1, 2), j = FieldOr(2, 3);
  ValueRange v = WorkingValue;
  if (v.empty() || (!IsList(v) && !IsNil(v))) Trap4();
  if (IsNil(v) || !IsWholeList(v)) return AnswerEmpty();
  Byte* out = Area(16);
  int32_t n = Engine([&] { return DavoFunQC(Ctx(), g_set, g_tag, v.start, out, i, j); });
  // A missing field of a record that exists has length 0.
  if (n == 0 && i >= 0 && FieldLength(v.start, -1, -1) >= 0) return AnswerNumber(0);
  Answer(out, n);
}

// ---------------------------------------------------------------- WC, PC

void WriteCall(bool code) {
  ReadCallWithDesignator();
  AllowArguments(code ? 4 : 3);
  MemberRef member = code ? ArgumentMember(1, 2) : MemberRef{0, 0};
  int32_t i = FieldOr(code ? 2 : 1, code ? 3 : 2), j = FieldOr(code ? 3 : 2, code ? 4 : 3);
  ValueRange v = WorkingValue;
  if (!IsList(v)) Trap4();
  if (v.start[1] == kNilByte) return AnswerEmpty();
  if (!IsWholeList(v)) Trap4();
  CodeCall c;
  BeginCode(&c, code, member);
  ValueRange kept = WorkingValue;
  Byte* scratch = DataStackTop;
  int32_t n = Engine([&] {
    return DavoFunWCPC(Ctx(), g_set, g_tag, kept.start, kept.length(), scratch, i, j, code ? 1 : 0);
  });
  EndCode(&c);
  WorkingValue = kept;
  if (n == -1 && i >= 0 && j >= 0 && FieldLength(kept.start + 1, i, -1) < 0 && FieldLength(kept.start + 1, -1, -1) >= 0)
    RaiseError(40);  // a sub-field of a field the record does not have
  if (Checked(n) == 0) AnswerEmpty();
}

void CallWC() { WriteCall(false); }
void CallPC() { WriteCall(true); }

// ---------------------------------------------------------------- KC

// The end of the list at p inside [p, end), or null.
const Byte* ListEnd(const Byte* p, const Byte* end) {
  uint32_t depth = 0;
  for (const Byte* q = p; q < end; ++q) {
    if (*q == kListOpen) ++depth;
    else if (*q == kListClose && --depth == 0) return q + 1;
  }
  return nullptr;
}

void CallKC() {
  ReadCallWithDesignator();
  AllowArguments(2);
  uint32_t spare = NumberOr(1, 2, 0);
  ValueRange v = WorkingValue;
  if (v.length() < 2 || v.start[0] != kListOpen || v.start[1] != kListOpen || !IsWholeList(v)) Trap4();
  const Byte* newEnd = ListEnd(v.start + 1, v.end);
  // Without an old key there is nothing to change; a new key that another
  // record holds changes nothing either.
  if (newEnd + 1 >= v.end || newEnd[0] != kListSeparator || newEnd[1] != kListOpen) return AnswerEmpty();
  Byte flags[8];
  if (Engine([&] { return DavoFunBC(Ctx(), g_set, g_tag, v.start + 1, flags); }) > 0 &&
      Engine([&] { return DavoFunBC(Ctx(), g_set, g_tag, newEnd + 1, flags); }) > 0) {
    ValueRange oldKey = {const_cast<Byte*>(newEnd + 1), const_cast<Byte*>(ListEnd(newEnd + 1, v.end))};
    ValueRange newKey = {v.start + 1, const_cast<Byte*>(newEnd)};
    if (oldKey.length() != newKey.length() || std::memcmp(oldKey.start, newKey.start, newKey.length()) != 0)
      return AnswerEmpty();
  }
  int32_t n = Checked(Engine([&] { return DavoFunKC(Ctx(), g_set, g_tag, v.start, v.length(), spare); }));
  if (n == 0) AnswerEmpty();
}

// ---------------------------------------------------------------- MC

void CallMC() {
  ReadCallWithDesignator();
  AllowArguments(2);
  uint32_t field = NumberOr(1, 2, 0);
  ValueRange v = WorkingValue;
  static const Byte kAll[1] = {kNilByte};
  // Anything but a list or nil selects nothing; the empty value all.
  const Byte* search = v.start;
  uint32_t length = v.length();
  bool none = false;
  if (v.empty() || IsNil(v) || !IsWholeList(v)) {
    none = !v.empty() && !IsNil(v);
    search = kAll;
    length = 1;
  }
  Byte* out = Area(SetRoom());
  int32_t n = Engine([&] { return DavoFunMC(Ctx(), g_set, g_tag, search, length, out, field); });
  if (n == -1) RecordSetParameterError(2);
  if (none) return AnswerEmpty();
  Answer(out, n);
}

// ---------------------------------------------------------------- OC

void CallOC() {
  ReadCallWithDesignator();
  AllowArguments(2);
  uint32_t before = NumberOr(1, 2, 0) & 1;
  ValueRange v = WorkingValue;
  if (!IsWholeList(v)) Trap4();
  // The moved keys are keys given.
  Byte* out = Area(v.length() + 8);
  Answer(out, Checked(Engine([&] { return DavoFunOC(Ctx(), g_set, g_tag, v.start, v.length(), out, before); })));
}

// ---------------------------------------------------------------- SC

void CallSC() {
  ReadCallWithDesignator();
  AllowArguments(3);
  if (CurrentRecordSetCall.count < 2) RecordSetParameterError(2);
  MemberRef member = ArgumentMember(1, 2);
  uint32_t direction = NumberOr(2, 3, 0);
  if (direction > 1) RecordSetParameterError(3);
  ValueRange v = WorkingValue;
  if (!IsList(v) && !IsNil(v)) Trap4();
  CodeCall c;
  BeginCode(&c, true, member);
  ValueRange kept = WorkingValue;
  Byte* scratch = DataStackTop;
  int32_t n = Checked(Engine([&] {
    return DavoFunSC(Ctx(), g_set, g_tag, kept.start, kept.length(), scratch, 1, direction);
  }));
  EndCode(&c);
  WorkingValue = kept;
  if (n == 0) AnswerEmpty();
}

// ---------------------------------------------------------------- VC

void CallVC() {
  ReadCallWithDesignator();
  AllowArguments(2);
  uint32_t mask = NumberOr(1, 2, 0);
  if (mask >= 8) RecordSetParameterError(2);
  ValueRange v = WorkingValue;
  if (!IsList(v)) Trap4();
  AnswerNumber(static_cast<uint32_t>(
      Checked(Engine([&] { return DavoFunVC(Ctx(), g_set, g_tag, v.start, v.length(), mask); }))));
}

// ---------------------------------------------------------------- TC

void AnswerPair(uint32_t a, uint32_t b) {
  Byte* o = ResultPlace(WorkingValue);
  Byte* start = o;
  ReserveDataStackBytes(o, 24);
  *o++ = kListOpen;
  o = EmitDecimalOnDataStack(o, a);
  *o++ = kListSeparator;
  o = EmitDecimalOnDataStack(o, b);
  *o++ = kListClose;
  WorkingValue = {start, o};
}

void CallTC() {
  ReadRecordSetCall(__builtin_return_address(0));
  AllowArguments(1);
  uint32_t op = ArgumentNumber(0, 1);
  if (op > 3) RecordSetParameterError(1);
  ValueRange v = WorkingValue;
  if (op == 0) {
    TagCreateArguments a = ReadTagCreateArguments(v, 255);
    int32_t tag = Engine([&] {
      return DavoFunTCcreate(Ctx(), a.set, a.keys, a.name, a.nameSize, a.metadata, a.metadataSize);
    });
    // The one refusal left: a set number the table cannot reach.
    if (tag < 0) RaiseErrorExtra(71, a.set);
    return AnswerPair(a.set, static_cast<uint32_t>(tag));
  }
  if (op == 1) {
    uint32_t set, nameSize;
    const Byte* name;
    ReadTagFindArguments(v, &set, &name, &nameSize);
    // {set|tag|metadata}: the metadata is at most as long as the set.
    Byte* out = ResultPlace(v);
    ReserveDataStackBytes(out, static_cast<uint32_t>(DavoSetsize(Ctx(), set)) + 32);
    return Answer(out, Engine([&] { return DavoFunTCfind(Ctx(), set, name, nameSize, out); }));
  }
  if (op == 2) {
    uint32_t set, tag;
    ReadTagDeleteArguments(v, &set, &tag);
    if (Engine([&] { return DavoFunTCdelete(Ctx(), set, tag); }) == 1) ReleaseProxyResolutions(set, tag);
    return;
  }
  // op 3: a set number; a list is not one here.
  uint32_t set;
  if (!RecordSetDecimal(v.start, v.end, &set)) RaiseError(4);
  // Per tag its name, its number and four bytes: within twice the set's
  // serialised size, which holds nine bytes and the name per tag.
  Byte* out = ResultPlace(v);
  ReserveDataStackBytes(out, 2 * static_cast<uint32_t>(DavoSetsize(Ctx(), set)) + 16);
  Answer(out, Engine([&] { return DavoFunTClist(Ctx(), set, out); }));
}

// ---------------------------------------------------------------- ZC

void Statistics(ValueRange v) {
  if (IsNil(v)) {
    Byte* out = Area(12 * static_cast<uint32_t>(DavoSetstats(Ctx(), 1)) + 8);
    int32_t n = Engine([&] { return DavoFunZCstats(Ctx(), -1, out); });
    if (n == 0) {
      out[0] = kListOpen;
      out[1] = kListClose;
      n = 2;
    }
    return Answer(out, n);
  }
  const Byte* s[3];
  const Byte* e[3];
  uint32_t count = RecordSetListElements(v, s, e, 2);
  uint32_t set, tag;
  if (count == 1 && s[0] == e[0]) {
    uint32_t total = static_cast<uint32_t>(DavoFunZCstats(Ctx(), -1, nullptr));
    Byte* o = ResultPlace(v);
    Byte* start = o;
    ReserveDataStackBytes(o, 16);
    *o++ = kListOpen;
    o = EmitDecimalOnDataStack(o, total);
    *o++ = kListClose;
    WorkingValue = {start, o};
    return;
  }
  if (count == 1 && RecordSetDecimal(s[0], e[0], &set)) {
    uint32_t bytes =
        set > 0x7FFFFFFF ? 0 : static_cast<uint32_t>(DavoFunZCstats(Ctx(), static_cast<int32_t>(set), nullptr));
    if (!bytes) return AnswerEmpty();
    return AnswerNumber(bytes);
  }
  // A tag's own figures are the in-runtime engine's storage; none here.
  if (count == 2 && RecordSetDecimal(s[0], e[0], &set) && RecordSetDecimal(s[1], e[1], &tag)) return AnswerEmpty();
  RaiseError(4);
}

void LastTrappedFailure() {
  if (!RecordSetTrapSeen) return AnswerEmpty();
  uint32_t set = RecordSetTrapSet, tag = RecordSetTrapTag;
  uint32_t nameRoom = static_cast<uint32_t>(DavoSetsize(Ctx(), set));
  Byte* o = ResultPlace(WorkingValue);
  Byte* start = o;
  ReserveDataStackBytes(o, 2 * nameRoom + 48);
  *o++ = kListOpen;
  o = EmitDecimalOnDataStack(o, set);
  *o++ = kListSeparator;
  o = EmitDecimalOnDataStack(o, tag);
  *o++ = kListSeparator;
  o += DavoFunZCmemberinfo(Ctx(), set, tag, 1, o);
  *o++ = kListSeparator;
  o += DavoFunZCmemberinfo(Ctx(), set, tag, 2, o);
  *o++ = kListSeparator;
  o = EmitDecimalOnDataStack(o, RecordSetTrapNumber);
  *o++ = kListClose;
  WorkingValue = {start, o};
}

void CallZC() {
  ReadRecordSetCall(__builtin_return_address(0));
  uint32_t n = ArgumentNumber(0, 1);
  if (n != 0 && n != 1) AllowArguments(1);
  else AllowArguments(2);
  ValueRange v = WorkingValue;
  switch (n) {
    case 0: {
      MemberRef member = ArgumentMember(1, 2);
      if (v.length() != 4) RaiseError(4);
      uint32_t name = 0;
      for (int k = 0; k < 4; ++k) {
        if (v.start[k] < 'A' || v.start[k] > 'Z') RaiseError(4);
        name |= static_cast<uint32_t>(v.start[k]) << (8 * k);
      }
      return RegisterRecordSetTrap(name, member);
    }
    case 1: {
      ArgumentDesignator(1, 2, &g_set, &g_tag);
      if (v.length() != 1) RaiseError(4);
      uint32_t operation = v.start[0] == 'S' ? 1 : v.start[0] == 'U' ? 2 : v.start[0] == 'R' ? 3 : 0;
      if (!operation) RaiseError(4);
      // An undo gives records back to the tag: the working value leaves
      // any storage first.
      if (!OnDataStack(WorkingValue.start)) WorkingValue = MoveValue(DataStackTop);
      if (Checked(Engine([&] { return DavoFunZCstack(Ctx(), g_set, g_tag, operation); })) == 0)
        RecordSetParameterError(2);
      return;
    }
    case 2:
      return Statistics(v);
    case 3:
      return DavoSaveToFile();
    case 4:
      return DavoLoadFromFile();
    case 5:
    case 7:
      return AnswerEmpty();
    case 6:
      return LastTrappedFailure();
    default:
      RaiseError(4);
  }
}

int StartEngine(const DavoCallbacks* callbacks) {
  if (!callbacks) return 0;
  return DavoInit(callbacks->compare, callbacks->emit, callbacks->match);
}

}  // namespace

int (*const DavoInitRoutine)(const DavoCallbacks* callbacks) = StartEngine;

// In the order of kRecordSetCodes.
extern const RecordSetBody DavoBodies[kRecordSetFunctionCount] = {
    CallBC, CallCC, CallEC, CallFC, CallGC, CallKC, CallMC, CallOC, CallPC, CallQC, CallRC, CallSC, CallTC, CallVC,
    CallWC, CallZC,
};

}  // namespace vorka
