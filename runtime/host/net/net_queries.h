// Questions to the platform about host names, addresses, echo replies and
// the process environment (AN, HN, IN, EN, Ge, Oe), and the client name of
// the terminal session. Lookups fail quietly with the empty value or nil;
// only malformed Ge and Oe arguments raise error 4.
#pragma once
#include <cstdint>

#include "memory.h"

namespace vorka {

void FunAN(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunHN(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunIN(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunEN(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunGe(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunOe(const uint8_t* value, uint32_t length, ReserveBuffer* answer);

// Appends the terminal session's client name (no terminator) to out within
// capacity; answers the bytes appended, 0 when the session API has none.
uint32_t GetSessionInfoText(uint8_t* out, uint32_t capacity);

// DN: the client machine's name from the session-information module, else
// the session's client name.
void GetClientNameText(const uint8_t* value, uint32_t length, ReserveBuffer* answer);

}  // namespace vorka
