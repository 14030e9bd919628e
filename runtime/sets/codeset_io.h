// Codeset files: reading them into sets (from a file, from memory, from a
// shared cached image), writing sets back, and handing sets to a child
// runtime through page-file mappings. The record format is in
// vorka/codeset_file.h.
//
// Loads answer a set number or -1 and record why in LastIoFailure; a load
// never leaves a half-built set behind.
#pragma once
#include <cstdint>

#include "host/io_failure.h"
#include "host/memory.h"
#include "sets/set_registry.h"

namespace vorka {

// A digest that does not match counts as a failure of the set-file cache.
constexpr uint32_t kIoDigestMismatch = kIoCacheFailed;

// ---- Digest options (built-in Im option HM) ----
constexpr uint32_t kDigestWriteOnListsetWrite = 1;
constexpr uint32_t kDigestNoVerify = 2;
extern uint32_t CodesetDigestOptions;

// ---- Loaders ----
int32_t LoadCodeset(const Byte* value, uint32_t length);
int32_t CodesetLoadByName(uint8_t kind, const Byte* name, uint32_t length);
int32_t ToolsetCodesetLoad(const Byte* name, uint32_t length);   // error 17 on failure
void InitialCodesetLoad(const char* firstArgument);              // sets CurrentCodeset
int32_t CodesetReadFile(uint8_t kind, void* file);               // closes the file
int32_t CodesetReadMemory(const Byte* image, uint32_t size, uint8_t kind);

// The names recorded for Zg (last set loaded by name), Zx (last codeset
// loaded for running) and Zp (last set written), zero-terminated.
extern char LastLoadedSetName[521];
extern char LastRunCodesetName[521];
extern char LastWrittenSetName[521];

// The resource loader's answer for a set name; the default finds none.
using SetResourceLookup = bool (*)(const Byte* name, uint32_t length, const Byte** image, uint32_t* size);
void SetSetResourceLookup(SetResourceLookup lookup);

// ---- Writer ----
// mode 1: built-ins PL, WL, PU, WU (a digest when the option asks); 0: dumps.
// Answers 0 or -1; *osError (may be null) gets the OS error of a failure.
int32_t ListsetWrite(int mode, uint32_t set, const Byte* name, uint32_t length, uint32_t* osError);
// File attributes that the file built-ins set for new files (0: normal).
extern uint32_t NewFileAttributes;

// ---- Image cache ----
int32_t LoadSetFile(const Byte* value, uint32_t length);
void UnshareMemberData(SetMember* member);
void ReleaseSetImage(uint32_t cacheIndex);
void ReleaseAllSetImages();
// Frees every entry left in the cache and the cache array (set storage end).
void ReleaseCachedImages();
bool SetImageRange(uint32_t cacheIndex, const Byte** start, uint32_t* size);
uint32_t SetImageUseCount(uint32_t cacheIndex);  // 0 for a free index
uint32_t SetFileCacheEntries();                  // entries in use

void EnterLoadLock();
void LeaveLoadLock();
void LeaveLoadLockIfOwner();
// After the thread that held it was terminated.
void RecreateLoadLock();

// ---- Child runtimes ----
// Parent: one page-file mapping per set of the list (an atom names one set);
// writes the table (u32 count + entries) to `table`, answers its bytes.
// Error 80 when a mapping or view fails, 38 for a missing set.
uint32_t MapSetFromValue(const Byte* value, uint32_t length, Byte* table, uint32_t tableCapacity);
// One set into a page-file mapping; answers the handle (inheritable).
void* MapSetFile(uint32_t set, uint32_t* imageSize);
// Child: copies the table (error 72) and takes the handles as its own.
void AllocMappedCodesetTable(const Byte* table, uint32_t size);
int32_t CodesetMapLoad(uint32_t entry);
// {handle|handle|...} with an empty element for a taken entry; nothing
// (answer->used 0) without a table.
void ListMappedCodesets(ReserveBuffer* answer);
void FreeMappedCodesetTable();

}  // namespace vorka
