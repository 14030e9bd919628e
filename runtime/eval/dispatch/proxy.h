// Proxy code members (kind 'X'): a little code that names, as {set|member},
// the code member that really runs, or yields code text that replaces it.
// The resolution is cached in the proxy until its target set goes.
#pragma once
#include <cstdint>

#include "eval/set_store.h"

namespace vorka {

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
// Resolutions are released by the set registry (ReleaseProxyResolutions),
// which marks what a proxy resolves into with its own set flags.

}  // namespace vorka
