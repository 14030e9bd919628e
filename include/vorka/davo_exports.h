// The DAVO 3 record-set engine's exported interface: 27 functions exported
// by name from the runtime program, Windows API calling convention, 32-bit
// arguments and signed 32-bit results. Their export ordinals are fixed here
// and in runtime/vorka.def (4 upward in this order; 1-3 are the session
// exports). Output buffers belong to the caller and are not checked.
#pragma once
#include <stdint.h>

#define DAVO_API __attribute__((stdcall))

extern "C" {

// The callbacks DavoInit stores for every context.
typedef int32_t(DAVO_API* DavoCompareFn)(const uint8_t* a, uint32_t an, const uint8_t* b, uint32_t bn);
typedef uint32_t(DAVO_API* DavoEmitFn)(const uint8_t* value, uint32_t n, uint8_t* output);
typedef int32_t(DAVO_API* DavoMatchFn)(const uint8_t* position, const uint8_t* pattern, uint32_t n);
typedef uint32_t(DAVO_API* DavoFlushFn)(void* argument, uint8_t* buffer, uint32_t used);

// The three callbacks as one record, the way the runtime hands them over:
// compare answers 1 when a sorts before b; emit runs the call's code on the
// bytes, writes the result at output and answers its length; match answers
// 1 when the pattern (from an empty element on) matches the record key from
// position on.
struct DavoCallbacks {
  DavoCompareFn compare;
  DavoEmitFn emit;
  DavoMatchFn match;
};

int32_t DAVO_API DavoInit(DavoCompareFn compare, DavoEmitFn emit, DavoMatchFn match);                  // @4
int32_t DAVO_API DavoContextAdd(uint32_t ctx);                                                          // @5
int32_t DAVO_API DavoContextRemove(uint32_t ctx);                                                       // @6
int32_t DAVO_API DavoFunTCcreate(uint32_t ctx, uint32_t set, uint32_t keyCount, const uint8_t* name,
                                 uint32_t n, const uint8_t* meta, uint32_t m);                          // @7
int32_t DAVO_API DavoFunTCfind(uint32_t ctx, uint32_t set, const uint8_t* name, uint32_t n,
                               uint8_t* out);                                                           // @8
int32_t DAVO_API DavoFunTCdelete(uint32_t ctx, uint32_t set, uint32_t tag);                             // @9
int32_t DAVO_API DavoFunTClist(uint32_t ctx, uint32_t set, uint8_t* out);                               // @10
int32_t DAVO_API DavoFunZCmemberinfo(uint32_t ctx, uint32_t set, uint32_t tag, uint32_t kind,
                                     uint8_t* out);                                                     // @11
int32_t DAVO_API DavoFunBC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* key, uint8_t* out);  // @12
int32_t DAVO_API DavoFunCC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* value, uint32_t n,
                           uint32_t options, uint8_t* out);                                             // @13
int32_t DAVO_API DavoFunQC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* key, uint8_t* out,
                           int32_t i, int32_t j);                                                       // @14
int32_t DAVO_API DavoFunRCGC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* key, uint32_t n,
                             uint8_t* out, uint8_t* scratch, int32_t i, int32_t j, uint32_t code);      // @15
int32_t DAVO_API DavoFunWCPC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* value, uint32_t n,
                             uint8_t* scratch, int32_t i, int32_t j, uint32_t code);                    // @16
int32_t DAVO_API DavoFunKC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* value, uint32_t n,
                           uint32_t spare);                                                             // @17
int32_t DAVO_API DavoFunVC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* search, uint32_t n,
                           uint32_t mask);                                                              // @18
int32_t DAVO_API DavoFunFC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* search, uint32_t n,
                           uint8_t* out, uint8_t* scratch, uint32_t code);                              // @19
int32_t DAVO_API DavoFunEC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* search, uint32_t n,
                           uint8_t* out, uint32_t code, uint32_t options);                              // @20
int32_t DAVO_API DavoFunMC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* search, uint32_t n,
                           uint8_t* out, uint32_t field);                                               // @21
int32_t DAVO_API DavoFunOC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* keys, uint32_t n,
                           uint8_t* out, uint32_t before);                                              // @22
int32_t DAVO_API DavoFunSC(uint32_t ctx, uint32_t set, uint32_t tag, const uint8_t* search, uint32_t n,
                           uint8_t* scratch, uint32_t code, uint32_t descending);                       // @23
int32_t DAVO_API DavoFunZCstack(uint32_t ctx, uint32_t set, uint32_t tag, uint32_t operation);          // @24
int32_t DAVO_API DavoSetsize(uint32_t ctx, uint32_t set);                                               // @25
uint8_t* DAVO_API DavoSettobuf(uint32_t ctx, uint32_t set, uint8_t* buffer);                            // @26
const uint8_t* DAVO_API DavoSetfrombuf(uint32_t ctx, int32_t set, const uint8_t* buffer);               // @27
int32_t DAVO_API DavoSetdump(uint32_t ctx, uint32_t set, uint8_t* buffer, uint32_t size, DavoFlushFn flush,
                             void* argument);                                                           // @28
int32_t DAVO_API DavoSetstats(uint32_t ctx, uint32_t what);                                             // @29
int32_t DAVO_API DavoFunZCstats(uint32_t ctx, int32_t set, uint8_t* out);                               // @30

}  // extern "C"

namespace vorka {
// The export names in ordinal order from kDavoFirstOrdinal.
constexpr uint32_t kDavoFirstOrdinal = 4;
constexpr uint32_t kDavoExportCount = 27;
constexpr const char* kDavoExportNames[kDavoExportCount] = {
    "DavoInit",        "DavoContextAdd", "DavoContextRemove", "DavoFunTCcreate", "DavoFunTCfind",
    "DavoFunTCdelete", "DavoFunTClist",  "DavoFunZCmemberinfo", "DavoFunBC",     "DavoFunCC",
    "DavoFunQC",       "DavoFunRCGC",    "DavoFunWCPC",       "DavoFunKC",       "DavoFunVC",
    "DavoFunFC",       "DavoFunEC",      "DavoFunMC",         "DavoFunOC",       "DavoFunSC",
    "DavoFunZCstack",  "DavoSetsize",    "DavoSettobuf",      "DavoSetfrombuf",  "DavoSetdump",
    "DavoSetstats",    "DavoFunZCstats"};
}  // namespace vorka
