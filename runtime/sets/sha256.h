// SHA-256 of set files. The platform's provider does the work; where it
// cannot be opened the runtime computes the same digest itself, so a digest
// check is never skipped for want of a provider.
#pragma once
#include <cstdint>

namespace vorka {

struct Sha256State {
  uintptr_t provider;  // platform context and hash, 0 when computed in-house
  uintptr_t hash;
  uint32_t h[8];
  uint64_t total;
  uint8_t block[64];
  uint32_t blockUsed;
};

// The provider asked for; tests name a missing one to take the in-house road.
extern const char* Sha256ProviderName;

void Sha256Begin(Sha256State* state);
void Sha256Update(Sha256State* state, const void* data, uint32_t size);
void Sha256Finish(Sha256State* state, uint8_t digest[32]);
// True when the last Sha256Begin got the platform provider.
bool Sha256UsedProvider(const Sha256State* state);

// In-house only (known-answer tests).
void Sha256Soft(const void* data, uint32_t size, uint8_t digest[32]);

}  // namespace vorka
