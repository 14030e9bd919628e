// Platform calls wrapped with the runtime's conventions, so that every thread
// the runtime starts gets the same security description and every message
// box the same owner rules.
#pragma once
#include <cstdint>

namespace vorka {

typedef unsigned long(__stdcall* ThreadProc)(void*);

// CreateThread with its six arguments (callers pass the runtime's object
// security description). Answers the thread handle (null on
// failure, with the platform's error set).
void* StartThread(void* security, uint32_t stack, ThreadProc proc, void* argument, uint32_t flags,
                  unsigned long* thread_id);

// Total and free bytes of the volume holding folder (a NUL-terminated ANSI
// path); non-zero on success. Either out may be null.
int GetDiskFreeBytes(const char* folder, uint64_t* total, uint64_t* free_bytes);

// MessageBoxA: answers the button pressed, 0 on failure.
int ShowMessageBox(void* owner, const char* text, const char* caption, uint32_t style);

// The answer of a host service that this runtime does not provide.
int32_t ReturnZero();

}  // namespace vorka
