// The DAVO 3 engine's exported interface: thin stdcall shims over the
// engine, each an exception boundary. Callers that know their buffers' ends use the engine directly;
// these take what the exported contract gives.
#include <cstdint>
#include <new>

#include "sets/records/davo_engine.h"
#include "vorka/davo_exports.h"

using namespace vorka;

namespace {

// The engine's callback types carry no user argument, so the three functions given to DavoInit
// have to sit in file-level variables where the adapters below can reach them. There is one set
// for the whole process: a later DavoInit replaces them for every context.
DavoCompareFn g_compare = nullptr;
DavoEmitFn g_emit = nullptr;
DavoMatchFn g_match = nullptr;

// The adapters have the exact signatures that davo::Callbacks needs and call straight through the
// stored pointer without a null test. DavoInit therefore hands one to the engine only when its
// target was given.
int Compare(const uint8_t* a, uint32_t an, const uint8_t* b, uint32_t bn) { return g_compare(a, an, b, bn); }
uint32_t Emit(const uint8_t* value, uint32_t n, uint8_t* output) { return g_emit(value, n, output); }
int Match(const uint8_t* position, const uint8_t* pattern, uint32_t n) { return g_match(position, pattern, n); }

// Holds the flush function of the latest DavoSetdump. The engine's argument slot belongs to the
// caller and is passed on untouched, so the function pointer cannot travel in it.
DavoFlushFn g_flush = nullptr;
uint32_t Flush(void* argument, uint8_t* buffer, uint32_t used) { return g_flush(argument, buffer, used); }

// The length of the list at p, for the exports that take none: through
// its closing byte (one byte when p holds no list, which then does not
// split).
uint32_t ListLength(const uint8_t* p) {
  if (!p || p[0] != 0x01) return 1;
  // Depth counts lists still open. The first byte is known to open one, so depth is at least 1 at
  // any closing byte and cannot wrap. The bytes 01 01 61 02 02 go to depth 2, back to 1 at index 3
  // and to 0 at index 4, giving 5. The scan has no limit, so the caller must pass a list whose
  // brackets balance.
  uint32_t depth = 0, i = 0;
  for (;; ++i) {
    if (p[i] == 0x01) ++depth;
    else if (p[i] == 0x02 && --depth == 0) return i + 1;
  }
}

// Each export is an exception boundary: an allocation the engine cannot
// make answers 0 (or null) and is noted for the runtime's bodies.
template <typename F>
auto Guard(F f) -> decltype(f()) {
  // Only a failed allocation is turned into an answer here; any other exception type would pass
  // through.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    // Zero is also an ordinary answer such as "not found", so this flag is what tells the two
    // apart. A later successful call leaves it set.
    davo::MemoryFailed = true;
    // The cast follows the lambda's return type, so one line yields the number 0 for the counting
    // exports and a null pointer for the buffer ones.
    return decltype(f())(0);
  }
}

}  // namespace

namespace vorka {
namespace davo {
bool MemoryFailed = false;
}  // namespace davo
}  // namespace vorka

extern "C" {

int32_t DAVO_API DavoInit(DavoCompareFn compare, DavoEmitFn emit, DavoMatchFn match) {
  g_compare = compare;
  g_emit = emit;
  g_match = match;
  // A missing callback is passed as null rather than as its adapter, so the engine can see that it
  // is absent. The globals are filled first, which makes the adapters usable from the moment Init
  // receives them.
  davo::Callbacks c = {compare ? Compare : nullptr, emit ? Emit : nullptr, match ? Match : nullptr};
  return Guard([&] { return davo::Init(&c); });
}
int32_t DAVO_API DavoContextAdd(uint32_t ctx) { return Guard([&] { return davo::ContextAdd(ctx); }); }
int32_t DAVO_API DavoContextRemove(uint32_t ctx) { return Guard([&] { return davo::ContextRemove(ctx); }); }
int32_t DAVO_API DavoFunTCcreate(uint32_t ctx, uint32_t set, uint32_t keyCount, const uint8_t* name, uint32_t n,
                                 const uint8_t* meta, uint32_t m) {
  // The key count moves behind the name here, and a null metadata pointer forces the length to 0
  // whatever m says.
  return Guard([&] { return davo::TagCreate(ctx, set, name, n, keyCount, meta, meta ? m : 0); });
}
int32_t DAVO_API DavoFunTCfind(uint32_t ctx, uint32_t set, const uint8_t* name, uint32_t n, uint8_t* out) {
  return Guard([&] { return davo::TagFind(ctx, set, name, n, out); });
}
int32_t DAVO_API DavoFunTCdelete(uint32_t ctx, uint32_t set, uint32_t tag) {
  return Guard([&] { return davo::TagDelete(ctx, set, tag); });
}
int32_t DAVO_API DavoFunTClist(uint32_t ctx, uint32_t set, uint8_t* out) {
  return Guard([&] { return davo::TagList(ctx, set, out); });
}
int32_t DAVO_API DavoFunZCmemberinfo(uint32_t ctx, uint32_t set, uint32_t tag, uint32_t kind, uint8_t* out) {
  return Guard([&] { return davo::MemberInfo(ctx, set, tag, kind, out); });
}
int32_t DAVO_API DavoFunBC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* key, uint8_t* out) {
  return Guard([&] { return davo::BC(ctx, set, tag, key, ListLength(key), out); });
}
int32_t DAVO_API DavoFunCC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* value, uint32_t n,
                           uint32_t options, uint8_t* out) {
  return Guard([&] { return davo::CC(ctx, set, tag, value, n, options, out); });
}
int32_t DAVO_API DavoFunQC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* key, uint8_t* out, int32_t i,
                           int32_t j) {
  return Guard([&] { return davo::QC(ctx, set, tag, key, ListLength(key), i, j, out); });
}
int32_t DAVO_API DavoFunRCGC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* key, uint32_t, uint8_t* out,
                             uint8_t* scratch, int32_t i, int32_t j, uint32_t code) {
  // The caller's length is ignored and the key is measured from its own brackets, so the key must
  // be a complete list.
  return Guard([&] { return davo::RCGC(ctx, set, tag, key, ListLength(key), out, scratch, i, j, code != 0); });
}
int32_t DAVO_API DavoFunWCPC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* value, uint32_t n,
                             uint8_t* scratch, int32_t i, int32_t j, uint32_t code) {
  return Guard([&] { return davo::WCPC(ctx, set, tag, value, n, scratch, i, j, code != 0); });
}
int32_t DAVO_API DavoFunKC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* value, uint32_t, uint32_t) {
  // Both trailing arguments are unused; the length runs through the bracket that closes the outer
  // {{new}|{old}} list.
  return Guard([&] { return davo::KC(ctx, set, tag, value, ListLength(value)); });
}
int32_t DAVO_API DavoFunVC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* search, uint32_t n,
                           uint32_t mask) {
  return Guard([&] { return davo::VC(ctx, set, tag, search, n, mask); });
}
int32_t DAVO_API DavoFunFC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* search, uint32_t n, uint8_t*,
                           uint8_t* scratch, uint32_t code) {
  return Guard([&] { return davo::FC(ctx, set, tag, search, n, scratch, code != 0); });
}
int32_t DAVO_API DavoFunEC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* search, uint32_t n,
                           uint8_t* out, uint32_t code, uint32_t options) {
  // The engine takes options before the output and code last, so the order differs from this
  // signature; the neighbouring exports reorder arguments in the same way.
  return Guard([&] { return davo::EC(ctx, set, tag, search, n, options, out, code != 0); });
}
int32_t DAVO_API DavoFunMC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* search, uint32_t n,
                           uint8_t* out, uint32_t field) {
  return Guard([&] { return davo::MC(ctx, set, tag, search, n, field, out); });
}
int32_t DAVO_API DavoFunOC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* keys, uint32_t, uint8_t* out,
                           uint32_t before) {
  // The value of before becomes the engine's options: 1 places the records ahead of the last key's
  // record, 0 behind the first.
  return Guard([&] { return davo::OC(ctx, set, tag, keys, ListLength(keys), before, out); });
}
int32_t DAVO_API DavoFunSC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* search, uint32_t n,
                           uint8_t* scratch, uint32_t, uint32_t descending) {
  return Guard([&] { return davo::SC(ctx, set, tag, search, n, descending, scratch); });
}
int32_t DAVO_API DavoFunZCstack(uint32_t ctx, uint32_t set, uint32_t tag, uint32_t operation) {
  return Guard([&] { return davo::ZCstack(ctx, set, tag, operation); });
}
int32_t DAVO_API DavoSetsize(uint32_t ctx, uint32_t set) {
  return Guard([&] { return int32_t(davo::SetSize(ctx, set)); });
}
uint8_t* DAVO_API DavoSettobuf(uint32_t ctx, uint32_t set, uint8_t* buffer) {
  // The stored number is the low 16 bits of the set, so set 0x10002 is written as 2. A later read
  // with set -1 takes its target from that number.
  return Guard([&] { return davo::SetToBuf(ctx, set, uint16_t(set), buffer); });
}
const uint8_t* DAVO_API DavoSetfrombuf(uint32_t ctx, int32_t set, const uint8_t* buffer) {
  // The contract gives no end: the read is bounded by the address space
  // (and by the largest span a pointer difference holds).
  uintptr_t room = UINTPTR_MAX - reinterpret_cast<uintptr_t>(buffer);
  // On a 32-bit build a buffer at 0x1000 is capped to this span, while one at 0xF0000000 keeps
  // room 0x0FFFFFFF and ends at 0xFFFFFFFF, so the end never wraps below the start. This end says
  // nothing about the real buffer size: the caller must supply a complete serialised set.
  if (room > 0x7FFFFFFFu) room = 0x7FFFFFFFu;
  return Guard([&] { return davo::SetFromBuf(ctx, set, buffer, buffer + room); });
}
int32_t DAVO_API DavoSetdump(uint32_t ctx, uint32_t set, uint8_t* buffer, uint32_t size, DavoFlushFn flush,
                             void* argument) {
  // Stored before the engine runs, since Flush reads it each time the engine hands over a filled
  // buffer.
  g_flush = flush;
  return Guard([&] { return davo::SetDump(ctx, set, buffer, size, flush ? Flush : nullptr, argument); });
}
int32_t DAVO_API DavoSetstats(uint32_t ctx, uint32_t what) {
  // Only request 1, the slot count, is answered; any other value gives 0 without entering the
  // engine.
  return Guard([&] { return what == 1 ? int32_t(davo::SetSlotCount(ctx)) : 0; });
}
int32_t DAVO_API DavoFunZCstats(uint32_t ctx, int32_t set, uint8_t* out) {
  // The conversion sits inside the lambda so that Guard's own result type is already the exported
  // one.
  return Guard([&] { return int32_t(davo::ZCstats(ctx, set, out)); });
}

}  // extern "C"
