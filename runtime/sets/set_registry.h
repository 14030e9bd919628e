// Numbered sets of member slots, the members themselves, the registry that
// numbers the sets and the lock that guards it.
//
// Every routine here may raise (RaiseError never returns). Nothing here holds
// a resource across a raising call except SetLock, whose nesting counter lets
// the evaluator's restart path release it (RecoverSetLock).
#pragma once
#include <cstddef>
#include <cstdint>

namespace vorka {

using Byte = uint8_t;

// ---- Members ----

// Full layout: list, code and every other kind; 'X' adds the proxy words.
struct SetMember {
  uint32_t length;
  uint8_t kind;
  uint8_t flags;       // kMemberShared, kMemberAtomic, kMemberResolved
  uint8_t openDepth;
  uint8_t growthStep;  // 0..12
  int32_t elementNumber;
  uint32_t capacity;
  Byte* data;
  Byte* position;
  void* elementIndex;
  uint32_t currentElementExtent;
  uint32_t proxySet;     // kind 'X' only
  uint32_t proxyMember;  // kind 'X' only
};

// Kind 'a': a byte buffer with a byte position.
struct AtomicMember {
  uint32_t length;
  uint8_t kind;
  uint8_t flags;
  uint8_t openDepth;
  uint8_t growthStep;
  uint32_t position;  // byte offset
  uint32_t capacity;
  Byte* data;
};

// Kind 'r': separately allocated records. A record block is a u32 length
// followed by the record's bytes (one element of a list value).
struct RecordMember {
  uint32_t length;  // length of the list the records form (1 for none)
  uint8_t kind;
  uint8_t flags;
  uint8_t openDepth;
  uint8_t growthStep;
  Byte** records;
  SetMember* cursor;        // listmember-shaped, kind 'r'
  uint32_t arrayCapacity;   // bytes
  uint32_t currentIndex;
  uint32_t recordCount;
  uint32_t reserved;
};

constexpr uint32_t kFullMemberSize = offsetof(SetMember, proxySet);
constexpr uint32_t kProxyMemberSize = sizeof(SetMember);
constexpr uint32_t kAtomicMemberSize = sizeof(AtomicMember);
constexpr uint32_t kRecordMemberSize = sizeof(RecordMember);

constexpr uint8_t kMemberShared = 0x80;
constexpr uint8_t kMemberAtomic = 0x01;
constexpr uint8_t kMemberResolved = 0x02;

// ---- Sets ----

struct Set {
  uint8_t kind;   // 'C', 'L', 'W'
  uint8_t flags;  // kSetProxyTarget ... kSetImageBacked
  uint32_t slotCount;
  uint32_t allocatedBytes;
  uint32_t usedBytes;
  uint32_t imageIndex;
  void* memberNameIndex;  // 0 until needed, kNoMemberNames when none
  SetMember* slots[1];    // slotCount entries
};

constexpr uint32_t kSetFixedSize = offsetof(Set, slots);
constexpr uint32_t kInitialSetSlots = 32;
inline void* const kNoMemberNames = reinterpret_cast<void*>(-1);

constexpr uint8_t kSetProxyTarget = 0x01;
constexpr uint8_t kSetHoldsProxies = 0x02;
constexpr uint8_t kSetProgramMark = 0x04;
constexpr uint8_t kSetBusy = 0x10;
constexpr uint8_t kSetImageBacked = 0x80;

constexpr uint32_t kNoSet = 0xFFFFFFFFu;
inline Set* const kSetOutOfRange = reinterpret_cast<Set*>(-1);

// System sets (kNoSet while absent).
extern uint32_t CurrentCodeset;
extern uint32_t UpperVariableSet;
extern uint32_t LowerVariableSet;
extern uint32_t WindowWorkSet;
extern uint32_t NamedMemberSet;
extern uint32_t SharedExchangeSet;

// ---- Opened-listset stacks: the state the registry checks and clears ----
struct OpenedListsetStack {
  uint32_t currentListset;  // kNoSet when none
  uint32_t saved[20];
  uint32_t savedCount;
  uint32_t currentWildMember;
  uint32_t wildMembers[30];
  uint32_t wildCount;
  SetMember* wildCursorMember;  // may point into a set header
  SetMember** wildCursorSlot;
};
extern OpenedListsetStack UpperListsetStack;
extern OpenedListsetStack LowerListsetStack;
void ResetOpenedListsetStacks();
void ClearWildMemberCursors();

// The evaluator's current listmember.
struct ListmemberCursor {
  SetMember** slot;
  SetMember* member;
  Byte* position;
};
extern ListmemberCursor CurrentListmember;

// ---- SetLock ----
void EnterSetLock();
void LeaveSetLock();
// Restart and shut-down paths: frees the lock that an error left held.
void RecoverSetLock();
// After the thread that held it was terminated: a fresh lock, counter 0.
void RecreateSetLock();
uint32_t SetLockDepth();

// ---- Registry ----
uint32_t SetRegistryCount();
Set* GetSet(uint32_t set);    // 38 beyond the range; null for a free number
Set* FindSet(uint32_t set);   // kSetOutOfRange beyond the range, null when free
void StoreSetPointer(uint32_t set, Set* header);
uint32_t CreateSet(uint8_t kind);
Set* CreateSetHeader(uint8_t kind, uint32_t* number);
uint32_t RegisterSet(Set* header);
void DeleteSet(uint32_t set);
void DeleteSetChecked(uint32_t set);
void CheckSetNotInUse(uint32_t set, int mode);
constexpr uint32_t kNoMemberNumber = 0xFFFFFFFFu;
// Clears the resolution of every resolved proxy, in sets that hold proxies,
// whose target is `set` and, unless kNoMemberNumber, `member`. DeleteSet runs
// it for a set that proxies resolve into.
void ReleaseProxyResolutions(uint32_t set, uint32_t member);
void DeleteLoadedSet(uint32_t set, bool convert);
bool SetExists(uint32_t set);

struct CodeMemberRef {
  uint8_t kind;
  uint32_t length;
  Byte* data;
};
// False when the set is free, the number is beyond the slot count or the slot
// is empty; otherwise the member becomes the current listmember.
bool FindCodeMember(uint32_t set, uint32_t member, CodeMemberRef* out);
SetMember* GetSetMember(uint32_t set, uint32_t member);

void CreateVariableSets();
void CreateWindowWorkSet();
void DeleteWindowWorkSet();
void DestroySetStorage();
// The keyed stores may keep a store's records in an index of their own
// while a program writes many keys; the registry runs this before anything
// reads the named-member set through it (GetSet, FindSet, DeleteSet), so
// every other reader finds the record array complete. DestroySetStorage runs
// it with discard true: the storage is going, nothing is written back.
extern void (*NamedMemberSetHook)(bool discard);
// Run by DestroySetStorage after the sets are gone: the toolset layer empties
// its tables (null while it is not installed).
extern void (*ClearToolsetsHook)();
// Run by DestroySetStorage just before the context heap goes: the record-set
// engine in use lets go of the evaluator's record sets (null while the
// record-set built-ins are not installed).
extern void (*RecordSetStorageHook)();

// ---- Member storage used by the registry and the loaders ----
// member -1 appends after the last slot; kind -1 makes a nil listmember.
// Answers the member number; *out (may be null) gets the new member or null.
uint32_t AddSetMember(uint32_t set, int32_t member, int32_t kind, uint32_t dataSize, SetMember** out);
// Makes room for slot `index` (the header may move); answers the header.
Set* EnsureSetSlot(uint32_t set, uint32_t index);
// Frees whatever the member holds and the block (image data stays).
void FreeMemberBlock(SetMember* member);
void FreeSetMember(uint32_t set, uint32_t member);
// Replaces a member with one holding a copy of the bytes (evaluator use).
SetMember* StoreSetMember(uint32_t set, uint32_t member, uint8_t kind, const Byte* data, uint32_t length);
void DeleteSetMember(uint32_t set, uint32_t member);

// True when [p, p+n) is a well-formed list value: balanced and bounded.
bool IsWellFormedList(const Byte* p, uint32_t n);
// The atomic flag rule: neither a list (first 0x01, last 0x02) nor nil.
inline bool IsAtomicValue(const Byte* p, uint32_t n) {
  if (n == 1 && p[0] == 0x00) return false;
  if (n >= 2 && p[0] == 0x01 && p[n - 1] == 0x02) return false;
  return true;
}

// Record members.
RecordMember* CreateRecordMember(uint32_t arrayCapacity);
// Replaces the listmember in the slot with a record member holding one
// record per element. False (nothing changed) when the value is neither nil
// nor a well-formed list.
bool ConvertToRecordMember(SetMember** slot);
// Bytes of the records' list form (nil when none); writes them when out is
// not null. While RecordListDumpMode is non-zero (dumps are being written) a
// missing record pointer is shown as kImproperRecordText in its place: a
// dump must get past a damaged member.
uint32_t RecordListForm(const RecordMember* member, Byte* out);
extern volatile long RecordListDumpMode;
constexpr char kImproperRecordText[] = "***Element pointer improper***";

// Storage asked for ahead of use (built-in Iz). Grows the member's data block
// to at least size bytes (error 71 on failure); shared image data is copied
// into a block of the member's own first.
void ResizeMemberData(SetMember* m, uint32_t size);
// The record array grown to at least `bytes`; answers its capacity, 0 when the
// heap refuses.
uint32_t PresizeRecordArray(RecordMember* member, uint32_t bytes);
// Record `index` given room for at least `bytes` (index = count appends an
// empty record with that room); answers the room, 0 when the index is beyond
// the count or the heap refuses.
uint32_t PresizeRecord(RecordMember* member, uint32_t index, uint32_t bytes);

}  // namespace vorka
