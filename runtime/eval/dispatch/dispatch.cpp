/*
 * Routes two-letter built-ins, opcodes, '@' forms, member functions, plug-in commands and toolset
 * members to the routines that run them. Source text enters through AtFormRoutine and compiled
 * code through DispatchOpcode; both end in the same calls, so the two forms share one behaviour
 * past the decoding. Routines are found in tables that start filled with error entries and are
 * replaced as families register, or through hooks that other layers install. Arguments and results
 * travel in WorkingValue, while operands are read at CodePosition, which the decoders advance as
 * they go. ResetBuiltinTable has to run before a registration, because RegisterBuiltin refuses a
 * code the index has not loaded.
 */
#include "dispatch/dispatch.h"

#include <cstring>

#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "vorka/display_codes.h"

namespace vorka {

using namespace opcodes;

const ListsetAccess* ListsetHooks = nullptr;
const PluginCallAccess* PluginHooks = nullptr;
uint32_t LastDllCall = kNoDllCall;
uint32_t LastToolsetCall = 0;
ToolsetCallRoutine ToolsetCallHook = nullptr;
OperandRoutine ToolsetByNameHook = nullptr;

namespace {

struct FamilyRow {
  const char* family;
  const char* codes;
};

#define VORKA_BUILTIN_FAMILY(family, codes) {family, codes},
const FamilyRow kBuiltinIndex[] = {
#include "dispatch/builtin_index.inc"
};
#undef VORKA_BUILTIN_FAMILY

// Null marks a code outside the index, which is what makes RegisterBuiltin refuse it.
const char* g_family[kBuiltinSlots];
BuiltinRoutine BuiltinTable[kBuiltinSlots];
AtPunctuationRoutine g_atPunctuation[26];
MemberFunctionRoutine MemberFunctionTable[3][26];
uint32_t g_indexedCount = 0;

[[noreturn]] void BuiltinUndefined(uint32_t) { RaiseError(1); }
[[noreturn]] void MemberFunInvalid(uint32_t, SetMember**, ValueRange) { RaiseError(20); }

// Splits each codes string into pairs that may adjoin or be parted by one space: "CVFV" and "CV
// FV" both give CV and FV. The first row to name a code keeps it, so a repeated code neither
// changes family nor counts twice.
void LoadIndex() {
  g_indexedCount = 0;
  for (auto& f : g_family) f = nullptr;
  for (const FamilyRow& row : kBuiltinIndex) {
    for (const char* p = row.codes; p[0] && p[1]; p += (p[2] == ' ') ? 3 : 2) {
      uint32_t slot = BuiltinSlotOf(p[0], p[1]);
      if (slot != kNoMember && !g_family[slot]) {
        g_family[slot] = row.family;
        ++g_indexedCount;
      }
      if (!p[2]) break;
    }
  }
}

struct IndexAtStart {
  IndexAtStart() { ResetBuiltinTable(); }
} g_indexAtStart;

bool IsUpper(Byte c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(Byte c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(Byte c) { return c >= '0' && c <= '9'; }

Byte NextCodeByte() {
  if (CodePosition >= CodeEnd) RaiseError(2);
  return *CodePosition++;
}

// Decimal digits at CodePosition, consumed; values above 65535 are error 68.
uint32_t ReadListmemberNumber() {
  uint32_t n = 0;
  bool big = false;
  while (CodePosition < CodeEnd && IsDigit(*CodePosition)) {
    n = n * 10 + (*CodePosition++ - '0');
    // Clamping keeps n from wrapping on long digit strings while the loop still consumes them:
    // 70000 becomes 65536, and one more digit gives at most 655369, which fits and is clamped
    // again.
    if (n > 65535) big = true, n = 65536;
  }
  if (big) RaiseError(68);
  return n;
}

// A value that names a listmember: non-empty, digits only (21), at most
// 65535 (68).
uint32_t ListmemberFromValue(ValueRange v) {
  if (v.empty()) RaiseError(21);
  uint32_t n = 0;
  for (Byte* p = v.start; p < v.end; ++p) {
    if (!IsDigit(*p)) RaiseError(21);
    n = n * 10 + (*p - '0');
    // Clamped instead of raised at once, so a later non-digit still wins: "99999x" is error 21,
    // "99999" is error 68.
    if (n > 65535) n = 65536;
  }
  if (n > 65535) RaiseError(68);
  return n;
}

// Letters for which ApplyMemberFunction unshares the member's data before the routine runs.
bool ChangesData(uint32_t letter) { return std::strchr("DIJSTUW", static_cast<int>(letter)) != nullptr; }
bool AllowedOnAtomic(uint32_t letter) { return letter == 'M' || letter == 'U' || letter == 'V'; }

const ListsetAccess* Listsets() {
  if (!ListsetHooks) RaiseError(21);
  return ListsetHooks;
}

void MemberFunctionOpcode(uint32_t letter, int lower) {
  if (CodeEnd - CodePosition < 2) RaiseError(2);
  // The listmember number is stored low byte first: bytes 0x34 0x12 give 0x1234, member 4660.
  uint32_t n = CodePosition[0] | (CodePosition[1] << 8);
  CodePosition += 2;
  RunMemberFunction(letter, lower, n);
}

void AtPunctuation(uint32_t k) {
  // The range test must come first, since k indexes the table; a null entry is punctuation without
  // a registered routine.
  if (k > 25 || !AtPunctuationChar(k) || !g_atPunctuation[k]) RaiseError(1);
  g_atPunctuation[k](k);
}

void OpcodeDispatchHook(uint32_t opcode) { DispatchOpcode(opcode); }

// '@XY' in source text. IF followed by '{' is the subject form '@IF{'; its
// slot belongs to the file built-in, which the compiled IF always calls
// (compiled code keeps '@IF{' as text). DO is its own built-in (the
// evaluator's), '@DO{' included.
void CallUpperBuiltinFromSource(uint32_t slot) {
  if (slot == kCompiledIf && CodePosition < CodeEnd && *CodePosition == '{') {
    ++CodePosition;
    RunIfBlock();
    return;
  }
  CallBuiltinSlot(slot);
}

}  // namespace

// The letter must be 'A' to 'Z': it becomes a column index without a check here. Callers pass the
// upper-case letter even for the lower stack.
void ApplyMemberFunction(uint32_t letter, SetMember** slot, ValueRange argument) {
  uint32_t k = letter - 'A';
  SetMember* m = *slot;
  // An empty listmember has no flags or kind to test; the list row gets it with *slot null and
  // decides what that means.
  if (!m) {
    MemberFunctionTable[kListMemberRow][k](letter, slot, argument);
    return;
  }
  if ((m->flags & kMemberShared) && ChangesData(letter)) {
    // Shared data lies in a read-only image: a change needs a copy first.
    ListsetHooks->unshareMemberData(m);
    // Read again through the slot, so that the flag and kind tests below see what it holds after
    // the unshare.
    m = *slot;
  }
  // The copy keeps the atomic flag: bytes that are not a list never reach
  // the list routines.
  if ((m->flags & kMemberAtomic) && !AllowedOnAtomic(letter)) RaiseError(95);
  int row = m->kind == 'r' ? kRecordMemberRow : m->kind == 'a' ? kAtomicMemberRow : kListMemberRow;
  MemberFunctionTable[row][k](letter, slot, argument);
}

// ---- Built-in table ----

uint32_t BuiltinSlotOf(char first, char second) {
  Byte x = static_cast<Byte>(first), y = static_cast<Byte>(second);
  if (!IsUpper(x)) return kNoMember;
  if (IsUpper(y)) return UpperSlot(first, second);
  if (IsLower(y)) return MixedSlot(first, second);
  return kNoMember;
}

// The two ranges are laid out differently: upper-case pairs count the first letter fastest, mixed
// pairs the second. Slot 1 is "BA" and slot 26 "AB", while kMixedBase + 1 is "Ab". The slot is not
// range-checked, and out gets no terminating zero.
void BuiltinLetters(uint32_t slot, char out[2]) {
  if (slot < kMixedBase) {
    out[0] = static_cast<char>('A' + slot % 26);
    out[1] = static_cast<char>('A' + slot / 26);
  } else {
    out[0] = static_cast<char>('A' + (slot - kMixedBase) / 26);
    out[1] = static_cast<char>('a' + (slot - kMixedBase) % 26);
  }
}

bool RegisterBuiltin(char first, char second, BuiltinRoutine routine) {
  uint32_t slot = BuiltinSlotOf(first, second);
  if (slot == kNoMember || !g_family[slot]) return false;
  // A null routine puts the undefined entry back, so the table never holds null and
  // CallBuiltinSlot can call without a test.
  BuiltinTable[slot] = routine ? routine : BuiltinUndefined;
  return true;
}

const char* BuiltinFamily(uint32_t slot) { return slot < kBuiltinSlots ? g_family[slot] : nullptr; }
uint32_t IndexedBuiltinCount() { return g_indexedCount; }
bool BuiltinHasBody(uint32_t slot) { return slot < kBuiltinSlots && BuiltinTable[slot] != BuiltinUndefined; }

void CallBuiltinSlot(uint32_t slot) {
  if (slot >= kBuiltinSlots) RaiseError(1);
  BuiltinTable[slot](slot);
}

// Clears the punctuation and member-function tables as well, so the families have to register
// again afterwards. The installed hooks stay as they are.
void ResetBuiltinTable() {
  LoadIndex();
  for (auto& r : BuiltinTable) r = BuiltinUndefined;
  for (auto& r : g_atPunctuation) r = nullptr;
  for (auto& row : MemberFunctionTable)
    for (auto& r : row) r = MemberFunInvalid;
}

bool RegisterAtPunctuation(char punctuation, AtPunctuationRoutine routine) {
  int k = AtPunctuationIndex(punctuation);
  if (k < 0) return false;
  g_atPunctuation[k] = routine;
  return true;
}

void RegisterMemberFunction(int row, char letter, MemberFunctionRoutine routine) {
  // A bad row or letter is ignored without an error; a null routine restores the entry that raises
  // error 20.
  if (row < 0 || row > 2 || !IsUpper(static_cast<Byte>(letter))) return;
  MemberFunctionTable[row][letter - 'A'] = routine ? routine : MemberFunInvalid;
}

// ---- Opcodes ----

void DispatchOpcode(uint32_t op) {
  // Compiled code comes from files as well: the number is checked before it
  // selects anything.
  if (op >= kOpcodeSlots) RaiseError(1);
  // The ranges are tested in ascending order and each branch takes its lower bound from the test
  // before it. A new opcode range must keep that order, or the subtractions below give wrong
  // indexes.
  if (op < kBuiltinSlots) {
    // Compiled DO bypasses the table, because the registered DO routine would take a following '{'
    // as the start of a block.
    if (op == kCompiledDo) {
      PrefixDisplayToken(kDisplayCodeDo);
      return;
    }
    CallBuiltinSlot(op);
    return;
  }
  if (op < kToolsetMember) {
    uint32_t f = NextCodeByte();
    // The operand byte comes from the code too, so it is checked like the opcode before it is used
    // as a function index.
    if (f > 25) RaiseError(1);
    CallDllFunction(op - kPluginCommand, f);
  } else if (op < kMemberFunUpper) {
    uint32_t m = NextCodeByte();
    if (m > 25) RaiseError(1);
    CallToolsetMember(op - kToolsetMember, m);
  } else if (op < kMemberFunLower) {
    MemberFunctionOpcode('A' + op - kMemberFunUpper, 0);
  } else if (op < kAtPunctuation) {
    MemberFunctionOpcode('A' + op - kMemberFunLower, 1);
  } else if (op < kMemberFunUpperWild) {
    AtPunctuation(op - kAtPunctuation);
  } else if (op < kMemberFunLowerWild) {
    RunMemberFunctionOnWildMember('A' + op - kMemberFunUpperWild, 0);
  } else if (op < kMemberFunUpperArg) {
    RunMemberFunctionOnWildMember('A' + op - kMemberFunLowerWild, 1);
  } else if (op < kMemberFunLowerArg) {
    RunMemberFunctionByArgument('A' + op - kMemberFunUpperArg, 0);
  } else {
    RunMemberFunctionByArgument('A' + op - kMemberFunLowerArg, 1);
  }
}

// ---- '@' forms ----

uint32_t AtFormRoutine(uint32_t) {
  if (CodePosition >= CodeEnd) RaiseError(1);
  Byte c = *CodePosition;
  bool upper = IsUpper(c);
  if (!upper && !IsLower(c)) RaiseError(1);
  if (CodeEnd - CodePosition < 2) RaiseError(1);
  Byte next = CodePosition[1];
  if (next < '#' || next > 'z') RaiseError(1);
  // Case selects the stack, not the function: 'd' becomes letter 'D' with lower set to 1.
  uint32_t letter = upper ? c : c - 'a' + 'A';
  int lower = upper ? 0 : 1;
  CodePosition += 2;
  if (next == '#') {
    RunMemberFunctionOnWildMember(letter, lower);
  } else if (next == '(') {
    RunMemberFunctionByArgument(letter, lower);
  } else if (IsDigit(next)) {
    // Both characters were consumed above, but the second is the number's first digit: for "@D12"
    // this steps back to '1', so that 12 is read and not 2.
    --CodePosition;
    RunMemberFunction(letter, lower, ReadListmemberNumber());
  } else if (IsUpper(next)) {
    // The case of the two letters picks the target: "CV" is a built-in, "bC" plug-in slot 1
    // function 2, "Xa" a mixed built-in, "bc" toolset 1 member 2.
    if (upper)
      CallUpperBuiltinFromSource(UpperSlot(static_cast<char>(c), static_cast<char>(next)));
    else
      CallDllFunction(c - 'a', next - 'A');
  } else if (IsLower(next)) {
    if (upper)
      CallBuiltinSlot(MixedSlot(static_cast<char>(c), static_cast<char>(next)));
    else
      CallToolsetMember(c - 'a', next - 'a');
  } else if (next == '.' && c == 'Y') {
    if (!ToolsetByNameHook) RaiseError(22);
    ToolsetByNameHook(next);
  } else {
    RaiseError(1);
  }
  return 0;
}

// ---- Member functions ----

void RunMemberFunction(uint32_t letter, int lower, uint32_t member) {
  if (member > 65535) RaiseError(68);
  SetMember** slot = Listsets()->selectListmember(lower, member);
  ApplyMemberFunction(letter, slot, WorkingValue);
}

void RunMemberFunctionOnWildMember(uint32_t letter, int lower) {
  const ListsetAccess* hooks = Listsets();
  uint32_t n = hooks->currentWildMember(lower);
  if (n == kNoMember) RaiseError(21);
  // The cursor is tried first; only when it does not hold member n is the listmember selected the
  // ordinary way.
  SetMember** slot = hooks->restoreFromWildCursor(lower, n);
  if (!slot) slot = hooks->selectListmember(lower, n);
  ApplyMemberFunction(letter, slot, WorkingValue);
  // The routine may have emptied or replaced the member, so the slot is read again. A record
  // member that is still open is not put in the cursor.
  SetMember* m = *slot;
  if (!m || m->kind != 'r' || m->openDepth == 0) hooks->keepInWildCursor(lower, slot);
}

void RunMemberFunctionByArgument(uint32_t letter, int lower) {
  uint32_t n;
  // Short form for a single character before ')', such as "5)" or "A)", which needs no expression
  // evaluation. An opcode byte is excluded because the ')' after it could be part of its number.
  if (CodeEnd - CodePosition >= 2 && CodePosition[1] == ')' && CodePosition[0] != kCodeOpcode) {
    Byte c = CodePosition[0];
    if (IsDigit(c))
      n = c - '0';
    else if (IsLower(c))
      n = ListmemberFromValue(FetchLowerVariable(c));
    else if (IsUpper(c))
      n = ListmemberFromValue(FetchUpperVariable(c));
    else
      RaiseError(2);
    CodePosition += 2;
  } else {
    ValueRange kept = WorkingValue;
    Byte* top0 = DataStackTop;
    EvaluatorPositionRecord position0 = EvaluatorPosition;
    // The argument is evaluated at the stack top: a working value that the
    // member function will read must not lie where that evaluation writes.
    if (opcodes::kMemberFunctionArgFlags[letter - 'A'] && !kept.empty()) kept = ProtectValue(kept);
    WorkingValue = {DataStackTop, DataStackTop};
    OperandTable['(']('(');
    // The number is taken out before the stack top is lowered, since the evaluated value may lie
    // above the old top.
    n = ListmemberFromValue(WorkingValue);
    EvaluatorPosition = position0;
    DataStackTop = top0;
    WorkingValue = kept;
  }
  RunMemberFunction(letter, lower, n);
}

// ---- Plug-in commands ----

void AcceptPluginResult(Byte* start, uint32_t length) {
  // The length comes from outside code: the result must stay inside the
  // data stack's region, whatever the plug-in answered.
  Byte* limit = DataStack.base + DataStack.reserveSize;
  // The second test guards the third: with start beyond limit the difference would be negative and
  // turn into a huge unsigned number.
  if (length > DataStack.reserveSize || start > limit || length > static_cast<uint32_t>(limit - start))
    RaiseError(78);
  WorkingValue = {start, start + length};
}

void CallDllFunction(uint32_t slot, uint32_t function) {
  // Recorded before the checks, so a call that fails with error 76 is still the last one: slot 1,
  // function 2 gives 258.
  LastDllCall = slot * 256 + function;
  // The value goes to the stack top because the plug-in uses one buffer for both argument and
  // answer.
  WorkingValue = MoveValue(DataStackTop);
  if (!PluginHooks || !PluginHooks->slotLoaded(slot)) RaiseErrorExtra(76, 0xFFFFFFFFu);
  // One bit per function: function 3 tests mask 8. A flagged call is handed over whole, and no
  // result is accepted on this path.
  if (PluginHooks->threadFlags(slot) & (1u << function)) {
    PluginHooks->requestGuiCall(slot * 256 + function);
    return;
  }
  PluginHooks->resetInterrupt();
  PluginEntry entry = PluginHooks->entry(slot, function);
  if (!entry) RaiseErrorExtra(76, 0xFFFFFFFFu);
  ValueRange v = WorkingValue;
  // Room for a zero behind the argument; the length passed to the plug-in does not count it.
  ReserveDataStackBytes(v.end, 1);
  *v.end = 0;
  PluginHooks->clearQueuedValues();
  uint32_t length = entry(v.start, v.length());
  AcceptPluginResult(v.start, length);
}

// ---- Toolset members ----

void CallToolsetMember(uint32_t toolset, uint32_t member) {
  LastToolsetCall = toolset * 256 + member;
  if (!ToolsetCallHook) RaiseError(22);
  ToolsetCallHook(toolset, member);
}

// Connects only the two evaluator entry points; the tables behind them keep raising errors until
// the families register.
void InstallBuiltinDispatch() {
  OpcodeDispatch = OpcodeDispatchHook;
  AtFormDispatch = AtFormRoutine;
}

}  // namespace vorka
