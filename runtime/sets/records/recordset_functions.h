// The sixteen record-set built-ins BC CC EC FC GC KC MC OC PC QC RC SC TC VC
// WC ZC and the engine switch. Each built-in entry tests the switch once and
// calls the in-runtime body or the DAVO 3 body; both engines share the code
// stream reader, the argument readers, the parameter error, the error trap
// and the per-record member calls declared here.
#pragma once
#include <cstdint>

#include "eval/value.h"
#include "vorka/davo_exports.h"

namespace vorka {

struct XsetTag;
struct XsetRecord;

// 0: the in-runtime engine; 1: DAVO 3. Set once at start.
extern uint32_t RecordSetBackEndSwitch;

// The sixteen bodies of an engine, in the order BC CC EC FC GC KC MC OC PC QC
// RC SC TC VC WC ZC.
using RecordSetBody = void (*)();
constexpr uint32_t kRecordSetFunctionCount = 16;
extern const char kRecordSetCodes[kRecordSetFunctionCount + 1];  // "BCEFGKMOPQRSTVWZ"

// The DAVO 3 engine plugs in here: its init (non-zero: the engine serves)
// and its bodies.
extern int (*const DavoInitRoutine)(const DavoCallbacks* callbacks);
extern const RecordSetBody DavoBodies[kRecordSetFunctionCount];

// The engine switch: run once by start-up after the per-process names.
// folder: the runtime's folder without a trailing '\'; arguments: the
// command-line text after the program name. Answers the switch.
uint32_t SelectRecordSetEngine(const char* folder, const char* arguments);

// Registers the sixteen entries; at every evaluator start, after set storage
// was destroyed (record sets do not survive a restart).
void InstallRecordSetBuiltins();
// Lets the set storage's teardown remove the DAVO 3 context with it.
void InstallRecordSetStorageHook();

// ---- Shared by both engines ----

// The parsed call: trap name, arguments (text), the raising position.
struct RecordSetCall {
  uint32_t trap;  // four letters in byte order, 0 for none
  uint32_t count;
  const Byte* start[10];
  const Byte* end[10];
  const void* site;
};
extern RecordSetCall CurrentRecordSetCall;

// Reads '.NAME', '(' arguments ')' from the code stream (parameter error 0
// or -1); `site` is the caller's raising position.
void ReadRecordSetCall(const void* site);
[[noreturn]] void RecordSetParameterError(int32_t parameter);
// Argument i (from 0) as a number; `parameter` names it in the error.
bool HasArgument(uint32_t i);
uint32_t ArgumentNumber(uint32_t i, int32_t parameter);
// Designator {set|tag}; false for a malformed one (the caller raises 1).
void ArgumentDesignator(uint32_t i, int32_t parameter, uint32_t* set, uint32_t* tag);
struct MemberRef {
  uint32_t set;
  uint32_t member;
};
MemberRef ArgumentMember(uint32_t i, int32_t parameter);

// Error 4 through the call's trap: records the failing tag for ZC 6, runs the
// trap member on the working value, then raises.
[[noreturn]] void RecordSetTrapError(uint32_t number, uint32_t set, uint32_t tag);

// Per-record member calls.
struct PerRecordMember {
  MemberRef ref;
  uint8_t kind;
  uint32_t savedCodeset, savedMember, savedTool[2];
};
void BeginPerRecordMember(PerRecordMember* run, MemberRef ref);
// Runs the member with a copy of the item as its working value; the result
// lies at or above DataStackTop until the next write.
ValueRange RunPerRecordMember(PerRecordMember* run, XsetTag* tag, XsetRecord* record, const Byte* item,
                              uint32_t n);
void EndPerRecordMember(PerRecordMember* run);
// The member the DAVO 3 engine's emit callback runs: set by its bodies
// between BeginPerRecordMember and EndPerRecordMember.
extern PerRecordMember* DavoEmitMember;

// ---- In-runtime engine pieces outside the function bodies ----
void XsetSaveToFile();        // ZC 3
void XsetLoadFromFile();      // ZC 4
void XsetTextDump();          // ZC 101
void DavoSaveToFile();        // ZC 3 on the DAVO 3 engine
void DavoLoadFromFile();      // ZC 4 on the DAVO 3 engine
// The evaluator's context number in the DAVO 3 engine, taken from start-up
// at every evaluator start.
extern uint32_t DavoContextId;
// A serialised set of [p, end) read into the evaluator's DAVO 3 context
// (set -1: its stored number); the address past it, null when refused.
// Error 71 when memory runs out.
const Byte* DavoReadSet(int32_t set, const Byte* p, const Byte* end);
// Hand-over to a child runtime: the list value names the record sets; sets
// without tags are skipped. Answers the inheritable mapping (null and size 0
// for a list shorter than 3 bytes); error 80 (extra -1) when the mapping
// cannot be made or a set number does not fit the block's 16 bits.
void* HandOverRecordSets(const Byte* list, uint32_t n, void* securityAttributes, uint32_t* size);
// Child side: 1 done (a block without the signature is left alone), 0 the
// block cannot be mapped, -1 a malformed set (the sets read before it stay,
// the malformed one is not left behind); the caller raises 80 with -1 for
// 0 and -1 and closes the handle.
int ReceiveRecordSets(void* mapping);

// The set and tag arguments both engines' bodies read: a list's top-level
// elements (at most max; max + 1 when there are more; 0 for no list), and
// a decimal number of at most ten digits that fits 32 bits.
uint32_t RecordSetListElements(ValueRange v, const Byte** s, const Byte** e, uint32_t max);
bool RecordSetDecimal(const Byte* s, const Byte* e, uint32_t* out);

// TC's arguments, checked alike by both engines (error 4 otherwise):
// create {set|name|key count|metadata?} with 1..maxKeys keys and name and
// metadata of at most 65535 bytes; find {set|name}; delete {set|tag}.
struct TagCreateArguments {
  uint32_t set, keys;
  const Byte* name;
  uint32_t nameSize;
  const Byte* metadata;  // null without one
  uint32_t metadataSize;
};
TagCreateArguments ReadTagCreateArguments(ValueRange v, uint32_t maxKeys);
void ReadTagFindArguments(ValueRange v, uint32_t* set, const Byte** name, uint32_t* nameSize);
void ReadTagDeleteArguments(ValueRange v, uint32_t* set, uint32_t* tag);

}  // namespace vorka
