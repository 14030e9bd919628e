// The DAVO 3 record-set engine: keyed record sets in plain process memory,
// one directory of evaluator contexts, each context a table of set slots,
// each set a table of tags. The engine knows nothing of the language: it
// handles list-encoded byte strings and leaves collation, matching and the
// running of code to the three callbacks given at init.
//
// Every routine answers a number and never raises: 0 not found or nothing
// done, -1 malformed, -2 busy (or a refused key-order wildcard), -3 CC
// stored the value as given. The callbacks may re-enter the engine (busy
// answers protect a walk) and may never return: the structures are
// consistent at every callback point.
#pragma once
#include <cstdint>

namespace vorka {
namespace davo {

using u8 = uint8_t;

struct Callbacks {
  // 1 when a sorts before b.
  int (*compare)(const u8* a, uint32_t an, const u8* b, uint32_t bn);
  // Runs the call's code on the bytes, writes the result at output and
  // answers its length.
  uint32_t (*emit)(const u8* value, uint32_t n, u8* output);
  // 1 when the pattern matches the record key from position on.
  int (*match)(const u8* position, const u8* pattern, uint32_t n);
};

int Init(const Callbacks* callbacks);
int ContextAdd(uint32_t ctx);
int ContextRemove(uint32_t ctx);

// Tags. Create answers the tag number, -1 for a missing context or a key
// count outside 1..255.
int32_t TagCreate(uint32_t ctx, uint32_t set, const u8* name, uint32_t n, uint32_t keyCount, const u8* meta,
                  uint32_t m);
// 0, or {set|tag|metadata} written and its length.
int32_t TagFind(uint32_t ctx, uint32_t set, const u8* name, uint32_t n, u8* out);
int32_t TagDelete(uint32_t ctx, uint32_t set, uint32_t tag);
// {{name|tag}|...} in name order, or nil and 1.
int32_t TagList(uint32_t ctx, uint32_t set, u8* out);
// kind 1: name, 2: metadata; the length written, else 0.
int32_t MemberInfo(uint32_t ctx, uint32_t set, uint32_t tag, uint32_t kind, u8* out);

// Records.
int32_t BC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* key, uint32_t n, u8* out);
int32_t CC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* value, uint32_t n, uint32_t options, u8* out);
int32_t QC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* key, uint32_t n, int32_t i, int32_t j, u8* out);
// The value (i = -1), field i or its sub-field j copied out; with the code
// flag a missing key runs emit once (scratch as its output) and looks again.
int32_t RCGC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* key, uint32_t n, u8* out, u8* scratch, int32_t i,
             int32_t j, int code);
// {{key}|content}: writes the whole data (i = -1), field i or its sub-field
// j; sets flag bit 0. With the code flag a missing key runs emit first.
int32_t WCPC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* value, uint32_t n, u8* scratch, int32_t i,
             int32_t j, int code);
// {k1|k2|...}: the found records follow the anchor k1 (or, option 1,
// precede the last key's record); answers the moved keys.
int32_t OC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* keys, uint32_t n, uint32_t options, u8* out);
// The selection sorted by emit's value of each key, appended at the end of
// the set order; scratch is emit's output.
int32_t SC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* search, uint32_t n, uint32_t descending,
           u8* scratch);
// {{new}|{old}}.
int32_t KC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* value, uint32_t n);
int32_t VC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* search, uint32_t n, uint32_t mask);
int32_t FC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* search, uint32_t n, u8* scratch, int code);
int32_t EC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* search, uint32_t n, uint32_t options, u8* out,
           int code);
int32_t MC(uint32_t ctx, uint32_t set, uint32_t tag, const u8* search, uint32_t n, uint32_t field, u8* out);
// 1 save, 2 undo, 3 release.
int32_t ZCstack(uint32_t ctx, uint32_t set, uint32_t tag, uint32_t operation);

// Serialised sets.
uint32_t SetSize(uint32_t ctx, uint32_t set);
// Answers the address past the written bytes, null for a missing set.
u8* SetToBuf(uint32_t ctx, uint32_t set, uint16_t number, u8* out);
// Reads [p, end) into set (-1: the stored number); null on failure, when
// nothing read is left behind.
const u8* SetFromBuf(uint32_t ctx, int32_t set, const u8* p, const u8* end);

// The list dump: one codeset-file record per tag-table entry (u32 0 and
// kind 0 for an empty one; u32 body length, 'L', {{key count|name|metadata}|
// {{record value|{b3|b0|s}}|...}} or nil for no records), built in the
// buffer and passed to flush, which answers the new fill position. 0 for a
// missing set or a buffer too small for a tag header or key.
using FlushCallback = uint32_t (*)(void* argument, u8* buffer, uint32_t used);
int32_t SetDump(uint32_t ctx, uint32_t set, u8* buffer, uint32_t size, FlushCallback flush, void* argument);

// Statistics: size of a set (or of every set for -1); the list of sets
// with tags written at out and its length.
uint32_t ZCstats(uint32_t ctx, int32_t set, u8* out);
uint32_t SetSlotCount(uint32_t ctx);

// Set by an export whose call ran out of memory (it then answered 0 or
// null); whoever reads it clears it.
extern bool MemoryFailed;

// Test view: records of a tag in the snapshot stacks' shared storage.
uint32_t LiveRecordCount(uint32_t ctx, uint32_t set, uint32_t tag);
uint64_t AllocatedRecords();

}  // namespace davo
}  // namespace vorka
