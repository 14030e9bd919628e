// The build stamp of this runtime: one fixed date and version text, shared by
// the version list of built-in NZ and the version block of host service 10,
// so that both always agree and every build of the same sources is the same.
#pragma once
#include <cstdint>

namespace vorka {

struct RuntimeBuildStamp {
  uint16_t year;
  uint8_t month, day, hour, minute, second;
};
constexpr RuntimeBuildStamp kRuntimeBuildStamp = {2023, 3, 8, 13, 48, 46};
constexpr char kRuntimeVersionText[] = "8.16.1.0";

}  // namespace vorka
