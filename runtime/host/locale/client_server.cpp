// Cs and the client/server library. Only an initialised library counts as
// loaded: its handle and its "ZCSDExec" address are kept together, both null
// otherwise. The library may store a block of its own through the runtime's
// inherited-data pointer; when the library goes, the pointer is given back
// what it held before, so that no child copies a block of a freed library.
#include "client_server.h"

#include <windows.h>

#include <cstring>

#include "eval/datastack.h"
#include "eval/raise.h"
#include "eval/value.h"
#include "plugins.h"
#include "stack_room.h"

namespace vorka {

bool (*ClientServerServiceMode)() = nullptr;

namespace {

constexpr int32_t kHardFailure = -1;
constexpr int32_t kInitAccepted = 8;
constexpr uint32_t kScratchAccepted = 2;
constexpr char kLibraryName[] = "csvorka.dll";

using InitFn = int32_t(__stdcall*)(void* stackBase, void* scratch, uint32_t reserveSize, void** inherited);
using ExecFn = int32_t(__stdcall*)(void* request, uint32_t length);
using CleanupFn = int32_t(__stdcall*)(uint32_t, uint32_t);

HMODULE g_library = nullptr;
ExecFn g_exec = nullptr;
// The inherited-data pointer as it was before the library first stored anything.
void* g_pointer_before = nullptr;

void** InheritedPointer() { return static_cast<void**>(PluginEnv.childSharedBlock); }

template <class T>
T Entry(HMODULE module, const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

bool InsideImage(HMODULE module, const void* address) {
  auto base = reinterpret_cast<const uint8_t*>(module);
  auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  auto a = static_cast<const uint8_t*>(address);
  return a >= base && a < base + nt->OptionalHeader.SizeOfImage;
}

void AnswerEmpty() { WorkingValue = {DataStackTop, DataStackTop}; }

void CleanUpLibrary() {
  CleanupFn cleanup = g_library ? Entry<CleanupFn>(g_library, "ZCSDCleanup") : nullptr;
  if (!cleanup) RaiseError(76);
  if (cleanup(0, 0) != 0) RaiseError(78);
  FreeLibrary(g_library);
  g_library = nullptr;
  g_exec = nullptr;
  if (void** p = InheritedPointer()) *p = g_pointer_before;
  AnswerEmpty();
}

void ServeRequest() {
  if (!g_exec) RaiseError(75);
  // The request may lie in code or in a member: the library writes over it.
  ValueRange r = MoveValue(DataStackTop);
  CommitRoomBehind(r.start, r.length() + 1);
  int32_t n = g_exec(r.start, r.length());
  if (n == kHardFailure) RaiseError(78);
  CheckInPlaceAnswer(r.start, static_cast<uint32_t>(n), 78);
  WorkingValue = {r.start, r.start + static_cast<uint32_t>(n)};
}

void LoadFromFolder(ValueRange folder) {
  if (ClientServerServiceMode && ClientServerServiceMode()) RaiseError(1);
  // A control byte would cut the path short or make it name another file.
  for (const Byte* p = folder.start; p < folder.end; ++p)
    if (*p < 0x20) return AnswerEmpty();
  uint32_t n = folder.length();
  bool slash = folder.end[-1] == '\\';
  uint32_t pathLength = n + (slash ? 0 : 1) + static_cast<uint32_t>(sizeof kLibraryName - 1);
  Byte* path = ResultPlace(folder);
  // The scratch word follows the path, 4-byte aligned.
  auto scratch = reinterpret_cast<uint32_t*>((reinterpret_cast<uintptr_t>(path + pathLength + 1) + 3) & ~uintptr_t(3));
  CommitRoomBehind(path, static_cast<uint32_t>(reinterpret_cast<Byte*>(scratch + 1) - path));
  std::memmove(path, folder.start, n);
  if (!slash) path[n++] = '\\';
  std::memcpy(path + n, kLibraryName, sizeof kLibraryName);  // with its zero
  *scratch = 0;
  HMODULE module = LoadLibraryA(reinterpret_cast<char*>(path));
  if (!module) return AnswerEmpty();
  ExecFn exec = Entry<ExecFn>(module, "ZCSDExec");
  InitFn init = Entry<InitFn>(module, "ZCSDInit");
  if (!exec || !init) {
    FreeLibrary(module);
    return AnswerEmpty();
  }
  void** pointer = InheritedPointer();
  void* before = pointer ? *pointer : nullptr;
  int32_t answer = init(DataStack.base, scratch, DataStack.reserveSize, pointer);
  if (answer != kInitAccepted || *scratch != kScratchAccepted) {
    // Refused: the library goes again (the one held before stays).
    FreeLibrary(module);
    if (pointer) *pointer = before;
    if (answer == kHardFailure) RaiseError(78);
    if (answer != kInitAccepted) RaiseError(79);
    return AnswerEmpty();
  }
  HMODULE previous = g_library;
  if (!previous) g_pointer_before = before;
  g_library = module;
  g_exec = exec;
  if (previous) {
    // Each load counts a reference: the previous one is given back, so that
    // a clean-up really unloads.
    if (previous != module && pointer && *pointer && InsideImage(previous, *pointer)) *pointer = g_pointer_before;
    FreeLibrary(previous);
  }
  WorkingValue = {path, path + pathLength};
}

}  // namespace

void FunCs(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) return CleanUpLibrary();
  if (*v.start == 'Q' || *v.start == 'q') {
    if (!g_library) return AnswerEmpty();
    ReserveDataStackBytes(DataStackTop, 1);
    *DataStackTop = kTrueByte;
    WorkingValue = {DataStackTop, DataStackTop + 1};
    return;
  }
  if (*v.start == kListOpen) return ServeRequest();
  LoadFromFolder(v);
}

}  // namespace vorka
