// Two-letter built-ins, opcodes, member functions, plug-in commands and
// toolset members: the tables that name them and how the evaluator reaches
// them. Slot and opcode numbers come from vorka/opcodes.h.
//
// Built-in entry conventions: an entry runs with CodePosition just after its
// two letters (source form) or after its opcode's u16 (compiled form), takes
// its argument from WorkingValue, writes a new result at DataStackTop without
// raising it (or answers a range of its input or of a member), consumes code
// only when its family says so, never ends a statement, and fails through
// RaiseError.
#pragma once
#include <cstdint>

#include "eval/operators.h"
#include "eval/set_store.h"
#include "eval/value.h"
#include "vorka/opcodes.h"

namespace vorka {

// ---- Built-ins ----
// The slot number lets codes that share one entry (Xa..Xz, Ya..Yz) tell
// their second letter.
using BuiltinRoutine = void (*)(uint32_t slot);

// Fills the slot of an indexed code; false (nothing changed) for a code that
// has no built-in, so the index stays the one list of defined codes.
bool RegisterBuiltin(char first, char second, BuiltinRoutine routine);
// Slot of a two-letter code; kNoMember when the letters are not 'XY' or 'Xy'.
uint32_t BuiltinSlotOf(char first, char second);
// Family of an indexed slot; null for an undefined slot.
const char* BuiltinFamily(uint32_t slot);
// Letters of a slot (two characters written to out).
void BuiltinLetters(uint32_t slot, char out[2]);
uint32_t IndexedBuiltinCount();
// True when a family has given the slot its body.
bool BuiltinHasBody(uint32_t slot);
// Runs a slot; an undefined slot, or one whose family has not registered,
// raises error 1.
void CallBuiltinSlot(uint32_t slot);
// Restores every slot to its start state (tests).
void ResetBuiltinTable();

// ---- Opcodes (byte 0x07 + u16) ----
void DispatchOpcode(uint32_t opcode);

// ---- '@' + letter (CodePosition on the letter) ----
// The '@'-form table hands its letters here (AtLetterFormDispatch); every
// other character after '@' is the table's own.
uint32_t AtFormRoutine(uint32_t byte);
// '@' + punctuation, source and compiled form; CodePosition after the
// punctuation (or after the opcode), on the body that follows as text.
using AtPunctuationRoutine = void (*)(uint32_t index);
bool RegisterAtPunctuation(char punctuation, AtPunctuationRoutine routine);

// ---- Member functions ----
enum MemberFunctionRow { kListMemberRow = 0, kRecordMemberRow = 1, kAtomicMemberRow = 2 };
// slot: the listmember's slot in the opened listset (*slot null when empty).
using MemberFunctionRoutine = void (*)(uint32_t letter, SetMember** slot, ValueRange argument);
void RegisterMemberFunction(int row, char letter, MemberFunctionRoutine routine);
// The checks every row shares (unshare for the changing letters, error 95 on
// a member with the atomic flag), then the row by the member's kind.
void ApplyMemberFunction(uint32_t letter, SetMember** slot, ValueRange argument);

// What member-function dispatch needs of the opened-listset stacks.
// lower: 0 the upper stack, 1 the lower stack.
struct ListsetAccess {
  // Makes listmember n of the opened listset current; answers its slot.
  SetMember** (*selectListmember)(int lower, uint32_t n);
  // The stack's current wild member; kNoMember when none.
  uint32_t (*currentWildMember)(int lower);
  // When the stack's wild-member cursor holds member n, restores the current
  // listmember from it and answers the slot; null otherwise.
  SetMember** (*restoreFromWildCursor)(int lower, uint32_t n);
  // The wild-member cursor keeps the current listmember.
  void (*keepInWildCursor)(int lower, SetMember** slot);
  // Gives a shared member data of its own.
  void (*unshareMemberData)(SetMember* member);
};
// Installed by the set layer; while null, every listmember is undefined (21).
extern const ListsetAccess* ListsetHooks;

// lower: which stack; member: the listmember number (already bounds-checked
// against 65535 by the callers below).
void RunMemberFunction(uint32_t letter, int lower, uint32_t member);
void RunMemberFunctionOnWildMember(uint32_t letter, int lower);
// CodePosition on the argument text after '('; consumes it and the ')'.
void RunMemberFunctionByArgument(uint32_t letter, int lower);

// ---- Plug-in commands ----
using PluginEntry = uint32_t(__stdcall*)(uint8_t* buffer, uint32_t length);
struct PluginCallAccess {
  bool (*slotLoaded)(uint32_t slot);
  uint32_t (*threadFlags)(uint32_t slot);
  // Entry by ordinal function + 1, resolved once per slot; null when absent.
  PluginEntry (*entry)(uint32_t slot, uint32_t function);
  // Hands the call to the GUI thread (request 5) and waits for it.
  void (*requestGuiCall)(uint32_t argument);
  void (*resetInterrupt)();
  void (*clearQueuedValues)();
};
// Installed by the plug-in layer; while null every slot is empty (76).
extern const PluginCallAccess* PluginHooks;
// The last plug-in call (slot * 256 + command index), shown by Zj.
constexpr uint32_t kNoDllCall = 0xFFFFFFFFu;
extern uint32_t LastDllCall;
void CallDllFunction(uint32_t slot, uint32_t function);
// Sets WorkingValue from a plug-in's answer of `length` bytes at `start`
// (error 78 when it would reach past the data stack's reserve).
void AcceptPluginResult(Byte* start, uint32_t length);

// ---- Toolset members by letter ----
extern uint32_t LastToolsetCall;
// Installed by the toolset layer; while null every toolset is undefined (22).
using ToolsetCallRoutine = void (*)(uint32_t toolset, uint32_t member);
extern ToolsetCallRoutine ToolsetCallHook;
// '@Y.': CodePosition after the '.'.
extern OperandRoutine ToolsetByNameHook;
void CallToolsetMember(uint32_t toolset, uint32_t member);

// Puts the dispatch into the evaluator's hooks (opcodes and '@' forms).
void InstallBuiltinDispatch();
// Registers DO, EV and the list-value built-ins (CV, FV, TV, YV, BV, LE, EE,
// EI).
void InstallEvaluatorBuiltins();

}  // namespace vorka
