// The runtime's clocks and the date and time built-ins. Dates travel as lists
// of decimal numbers {year|month|day|hour|minute|second|milliseconds}; every
// built-in here answers empty for malformed or invalid input and raises
// nothing.
#pragma once
#include <cstdint>

#include "memory.h"

namespace vorka {

// Taken once at start-up; ET, MT and BT measure from here.
void InitializeProcessClocks();

// ---- I/O timing (switched by the BT option of Im) ----
// Counter ticks spent in timed file work; the high half is all ones while
// timing is off, which is the state after every evaluator start.
extern uint64_t IoTimingTotal;
void ResetIoTiming();               // off
void SetIoTimingEnabled(bool on);   // on: total 0
bool IoTimingEnabled();
// A timed operation reads the counter at its start and adds the elapsed ticks
// at its end; both do nothing while timing is off.
uint64_t StartIoTiming();
void StopIoTiming(uint64_t started);

// ---- Bodies other built-ins and reports use ----
// {y|m|d|h|mi|s|ms} of the current UTC (local false) or local time into out
// (at least 40 bytes); answers the length.
uint32_t GetDateTimeList(bool local, uint8_t* out);
// A UTC file time as local {y|m|d|h|mi|s} (plus |ms when asked), converted
// with the time-zone rules in force now; 0 when the time cannot be converted.
uint32_t FileTimeToLocalText(uint64_t fileTime, bool withMilliseconds, uint8_t* out);
// Moves a file time on by `seconds`; the carry reaches the high half.
uint64_t AddSecondsToFileTime(uint64_t fileTime, uint32_t seconds);
// A file time less the system uptime: the time the system started.
uint64_t SubtractUptime(uint64_t fileTime);

// While it reads non-zero, PT does not pause (the runtime is ending).
extern volatile long* PauseRefusedFlag;

// ---- Built-ins (working value in, answer out) ----
void FunGT(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunRT(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunET(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunMT(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunBT(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunAT(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunVT(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunDT(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunWT(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunZT(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunTT(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunPT(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunLT(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunST(const uint8_t* value, uint32_t length, ReserveBuffer* answer);

}  // namespace vorka
