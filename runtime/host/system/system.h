// The built-ins with which a program asks about the machine, the process and
// the runtime, and controls other runtime processes; and the bodies that
// other families use for UUIDs, random numbers, names and digests.
#pragma once
#include <cstdint>

#include "memory.h"

namespace vorka {

// What the runtime hands this module at start-up.
struct SystemHooks {
  volatile long* suspendImmune;     // the mark YZ sets
  uint32_t (*evaluatorThreadId)();  // TX
  // True when a built-in exists for the two letters (Qz).
  bool (*builtinExists)(char first, char second);
};
void SetSystemHooks(const SystemHooks& hooks);

// The version list NZ answers (also the error report's NZ line).
uint32_t VersionListValue(uint8_t* out, uint32_t capacity);

// ---- The exit clean-up registry kept by AZ ----
// Files and folders that the runtime removes at shut-down; each list is a
// list value or nil (0x00) while empty.
struct ExitCleanupLists {
  const uint8_t* files;
  uint32_t filesLength;
  const uint8_t* folders;
  uint32_t foldersLength;
};
ExitCleanupLists ExitCleanupRegistry();

// ---- The memory reserve kept by FZ ----
// Frees the reserve so that a failing allocation can be retried; answers the
// size freed (0 when there was none).
uint32_t ReleaseMemoryReserve();
// The bytes FZ's reserve holds now (0 for none).
uint32_t MemoryReserveSize();

// ---- Bodies ----
// 36 characters, or 32 without hyphens; 0 on failure.
uint32_t CreateUuidString(bool withHyphens, uint8_t* out);
// A random number below n (digits), as the RN built-in answers it.
void GetRandomBytes(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void GetComputerNameText(const uint8_t* value, uint32_t length, ReserveBuffer* answer);

// ---- Built-ins (working value in, answer out); error 4 for malformed
// values where the family says so. ----
void FunAZ(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunFZ(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunGZ(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunHZ(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunJZ(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunKZ(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunLZ(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunNZ(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunOZ(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunRZ(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunYZ(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunTX(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunCY(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunQz(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunUI(const uint8_t* value, uint32_t length, ReserveBuffer* answer);

// CY answers hash AND mask in decimal once a mask is set (option of Im).
void SetTextHashMask(bool hasMask, uint32_t mask);

}  // namespace vorka
