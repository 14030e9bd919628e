// Proxy code members (kind 'X'): a little code that names, as {set|member},
// the code member that really runs, or yields code text that replaces it.
// The resolution is cached in the proxy until its target set goes.
#pragma once
#include <cstdint>

#include "eval/set_store.h"

namespace vorka {

// What proxies need of the set registry beyond the evaluator's lookups.
struct ProxySetAccess {
  uint8_t (*setKind)(uint32_t set);  // 0 when the set does not exist
  uint8_t (*setFlags)(uint32_t set);
  void (*addSetFlags)(uint32_t set, uint8_t flags);
  uint32_t (*setCount)();            // set numbers are below this
  uint32_t (*slotCount)(uint32_t set);
};
extern const ProxySetAccess* ProxySetHooks;

constexpr uint8_t kSetProxyTargetFlag = 0x01;  // some proxy resolves into it
constexpr uint8_t kSetHoldsProxiesFlag = 0x02;

struct ProxyTarget {
  uint32_t set;
  uint32_t member;
};

// Evaluates the proxy's code. Mode 1 takes a {set|member} answer as it is;
// other modes check that the target exists and is no proxy.
ProxyTarget ResolveProxyMember(uint32_t mode, uint32_t set, uint32_t member);
// Runs the proxy member of the current codeset through its target.
void CallProxyMember(uint32_t set, uint32_t member);
// For the record-set engine: resolves with the current codeset, member,
// toolset member and evaluator position saved and restored.
ProxyTarget LoadCodeMember(uint32_t set, uint32_t member, uint32_t mode);
// Clears every resolution into the set (and member, unless kNoMember).
void ReleaseProxyResolutions(uint32_t set, uint32_t member);

}  // namespace vorka
