// Room on the data stack for outside libraries that answer in place: they
// write over the request and may use the stack behind it.
#pragma once
#include <cstdint>

#include "eval/value.h"

namespace vorka {

// Commits `need` bytes at `at` (error 59 beyond the reserve) and, as far as
// the reserve allows, a margin behind them, so that a library writing there
// through a platform call meets committed pages.
void CommitRoomBehind(Byte* at, uint32_t need);

// Raises `error` unless `length` bytes from `start` lie inside the reserve.
void CheckInPlaceAnswer(const Byte* start, uint64_t length, uint32_t error);

}  // namespace vorka
