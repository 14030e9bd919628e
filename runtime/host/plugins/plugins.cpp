/*
 * Loads plug-in DLLs into 26 slots, calls their entries and unloads them again. InstallPluginLayer
 * connects these functions to the evaluator's dispatch and built-ins. A load fills the slot, takes
 * over the entry table and thread flags, builds the environment block and then runs the initialise
 * entry, on the GUI thread when the flags ask for it. Calls made on the GUI thread leave their
 * answer or error in g_gui_outcome, which the evaluator reads once its request returns. Values
 * queued by plug-ins gather in DllQueuedValues, which is emptied before a command runs by name or
 * on the GUI thread and copied out by FunLu.
 */
#include "plugins.h"
#include "resources/versions.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "dispatch/dispatch.h"
#include "errors.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/value.h"
#include "eval/values/atforms.h"
#include "gui_request.h"

namespace vorka {

DllSlot* DllSlotTable[kDllSlots] = {};
ReserveBuffer DllQueuedValues = {};
VorkaDllEnvBlock DllEnvBlock = {};
int32_t AnyTextObjectHandler = -1;
// Turns 0 once a slot registers a handler; while it is -1, NotifyDlls returns without walking the
// slots.
int32_t AnyNotifyHandler = -1;
PluginEnvironment PluginEnv = {};

volatile uint32_t* ActivityFlagAddress();

namespace {

// True once the fields that are built a single time are in DllEnvBlock. Until then DataAreaMoved
// has nothing to update.
bool g_env_fixed = false;
uint32_t g_kb_message = 0;
// Filled on the GUI thread by a kind-5 call, read by the waiting evaluator.
struct GuiCallOutcome {
  uint32_t answer;
  uint32_t error;     // 0, 76 or 78
  uint32_t osError;
};
GuiCallOutcome g_gui_outcome = {};
// Raised and lowered on the GUI thread and read through InsideGuiDllCall. It is a count rather
// than a flag, so the end of a nested call does not hide the outer one.
volatile LONG g_in_gui_call = 0;

// Addresses are carried as 32-bit words in this layer, which holds them completely only in a
// 32-bit process.
template <class T>
T EntryAs(uint32_t address) {
  return reinterpret_cast<T>(static_cast<uintptr_t>(address));
}

// Index i stands for ordinal i + 1, so index 0 asks for ordinal 1. An address already in the table
// wins, which is how the entries from a plug-in's own dispatch table take precedence over its
// exports. After a miss the GetProcAddress error is still there for callers that read
// GetLastError.
uint32_t LookUpEntry(DllSlot* s, uint32_t index) {
  if (!s || index >= kDllEntries) return 0;
  if (s->entries[index]) return s->entries[index];
  FARPROC f = GetProcAddress(reinterpret_cast<HMODULE>(static_cast<uintptr_t>(s->module)),
                             MAKEINTRESOURCEA(index + 1));
  uint32_t a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(f));
  if (a) s->entries[index] = a;  // a miss is looked up again next time
  return a;
}

// Only the length is reset; the block and its capacity stay for the next values.
void ClearQueuedValues() { DllQueuedValues.used = 0; }

uint32_t DataAreaEnd() {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(DataStack.base + DataStack.reserveSize));
}

// Iz re-creates the data area elsewhere: the bound that service 23 answers and
// that later loads receive follows it. The Parts give loaded plug-ins no
// notification of the move; they read the bound through service 23.
void DataAreaMoved() {
  if (g_env_fixed) DllEnvBlock.highWaterMark = DataAreaEnd();
}

// Fills the one shared block for the given slot. The process-wide fields are set on the first call
// only, while the windows, the colour, the key and the stub are refreshed for each load.
// LoadDllSlot must copy the block before another load overwrites it.
void BuildEnvBlock(uint32_t slot) {
  ClearQueuedValues();
  if (!g_env_fixed) {
    memset(&DllEnvBlock, 0, sizeof DllEnvBlock);
    DllEnvBlock.instance = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr)));
    DllEnvBlock.activityFlag = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ActivityFlagAddress()));
    DllEnvBlock.childSharedBlock = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(PluginEnv.childSharedBlock));
    // Windows gives the same number to everyone who registers this name in the session, so once is
    // enough.
    g_kb_message = RegisterWindowMessageA(VORKA_DLL_KEYBOARD_MESSAGE_NAME);
    DllEnvBlock.keyboardMessage = g_kb_message;
    g_env_fixed = true;
  }
  // The data area may have moved since the first build.
  DllEnvBlock.highWaterMark = DataAreaEnd();
  DllEnvBlock.mainWindow = PluginEnv.mainWindow ? PluginEnv.mainWindow() : 0;
  auto region = [](char c) -> uint32_t { return PluginEnv.regionWindow ? PluginEnv.regionWindow(c) : 0; };
  DllEnvBlock.windowH = region('H');
  DllEnvBlock.windowB = region('B');
  DllEnvBlock.windowM = region('M');
  DllEnvBlock.windowF = region('F');
  DllEnvBlock.pluginKey = VORKA_PLUGIN_KEY_BASE + slot;
  DllEnvBlock.backgroundColour = PluginEnv.backgroundColour ? PluginEnv.backgroundColour() : 0xFFFFFFFFu;
  // The stub and pluginKey above must name the same slot, since the stub passes that key to
  // DllHostService.
  DllEnvBlock.hostService = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(DllHostServiceStub(slot)));
}

// Registering a handler can only set a marker to 0. Finding out whether the last one has gone
// takes a scan of the slots that remain.
void RecomputeHandlerMarkers() {
  AnyTextObjectHandler = -1;
  AnyNotifyHandler = -1;
  for (uint32_t i = 0; i < kDllSlots; ++i) {
    if (!DllSlotTable[i]) continue;
    if (DllSlotTable[i]->textObjectHandler) AnyTextObjectHandler = 0;
    if (DllSlotTable[i]->notifyHandler) AnyNotifyHandler = 0;
  }
}

// Undoes a load that cannot be completed, so that no later call meets a
// slot without a usable entry table.
[[noreturn]] void UndoLoad(uint32_t slot, uint32_t number, uint32_t extra) {
  DllSlot* s = DllSlotTable[slot];
  // The slot leaves the table before its memory and library are released, so a lookup in between
  // finds it empty.
  DllSlotTable[slot] = nullptr;
  SetDllSlotModule(slot, 0, 0);
  if (s) {
    if (s->module) FreeLibrary(reinterpret_cast<HMODULE>(static_cast<uintptr_t>(s->module)));
    FreeLocal(s->entries);
    FreeLocal(s);
  }
  RaiseErrorExtra(number, extra);
}

uint32_t CallInitialize(DllSlot* s, uint8_t* block) {
  uint32_t entry = LookUpEntry(s, VORKA_DLL_ORD_INITIALIZE - 1);
  // A plug-in may return this same number itself, so callers look the entry up again before they
  // treat it as missing.
  if (!entry) return 0xFFFFFFFEu;  // missing
  return EntryAs<VorkaDllInitializeFn>(entry)(block, VORKA_ENV_BLOCK_SIZE);
}

void CallCleanup(uint32_t slot, DllSlot* s) {
  // The cached addresses point into this library and must not outlive it.
  if (ImEntryCache.slot == slot) ImEntryCache = {kDllSlots, 0, 0, 0, 0};
  if (PluginEnv.dropTextObjects) PluginEnv.dropTextObjects(slot);
  uint32_t entry = LookUpEntry(s, VORKA_DLL_ORD_CLEANUP - 1);
  // The entry is optional. It is called with the top of the data stack and length 0.
  if (entry) EntryAs<VorkaDllCommandFn>(entry)(DataStackTop, 0);
}

// Releases what the slot holds without running Cleanup; UnloadSlot does that first, while the
// entries can still be called.
void FreeDllSlot(uint32_t slot) {
  DllSlot* s = DllSlotTable[slot];
  if (!s) return;
  DllSlotTable[slot] = nullptr;
  SetDllSlotModule(slot, 0, 0);
  SetDllErrorCallback(slot, nullptr);
  FreeLocal(s->entries);
  // Needs s->module, so the slot itself is freed last. UnloadSlot clears the state bit beforehand
  // when the library is to stay loaded.
  if (s->state & kDllStateInitialized) FreeLibrary(reinterpret_cast<HMODULE>(static_cast<uintptr_t>(s->module)));
  // Runs after the table entry is cleared; otherwise the handlers of the departing slot would
  // still count.
  RecomputeHandlerMarkers();
  FreeLocal(s);
}

void UnloadSlot(uint32_t slot, int freeLibraries) {
  DllSlot* s = DllSlotTable[slot];
  if (!s) return;
  if (s->state & kDllStateInitialized) {
    bool onGui = GetCurrentThreadId() == PluginEnv.mainThreadId;
    // Cleanup moves to the GUI thread only if the plug-in asked for it, the main thread is known
    // and this is another thread. For slot 2 the code is 2 * 256 + 27 = 539, which RunDllCallOnGui
    // splits back into 2 and 27.
    if ((s->threadFlags & VORKA_DLL_FLAG_CLEANUP_ON_GUI) && !onGui && PluginEnv.mainThreadId)
      RequestGuiDllCall(slot * 256 + 27, DataStackTop, DataStackTop);
    else
      CallCleanup(slot, s);
  }
  if (!freeLibraries) s->state &= static_cast<uint8_t>(~kDllStateInitialized);  // keeps the library
  FreeDllSlot(slot);
  if (PluginEnv.exchangeMember) PluginEnv.exchangeMember(slot, false);
}

// ---- Dispatch hooks ----

bool SlotLoaded(uint32_t slot) { return slot < kDllSlots && DllSlotTable[slot] != nullptr; }
uint32_t ThreadFlags(uint32_t slot) { return SlotLoaded(slot) ? DllSlotTable[slot]->threadFlags : 0; }
PluginEntry Entry(uint32_t slot, uint32_t function) {
  return SlotLoaded(slot) ? EntryAs<PluginEntry>(LookUpEntry(DllSlotTable[slot], function)) : nullptr;
}
void ResetInterrupt() {
  if (PluginEnv.interruptEvent) ResetEvent(static_cast<HANDLE>(PluginEnv.interruptEvent));
}

void RequestGuiCall(uint32_t code) {
  ValueRange v = WorkingValue;
  // The extra byte holds a NUL behind the argument. It is not part of the range passed on.
  ReserveDataStackBytes(v.end, 1);
  *v.end = 0;
  g_gui_outcome = {};
  RequestGuiDllCall(code, v.start, v.end);
  // Copied at once, because a further GUI call would overwrite the shared outcome.
  GuiCallOutcome o = g_gui_outcome;
  if (o.error) {
    // Windows keeps the last error per thread, so the GUI thread's code is set again on this one
    // before the error is raised.
    SetLastError(o.osError);
    RaiseErrorExtra(o.error, o.error == 76 ? 0xFFFFFFFFu : 0);
  }
  AcceptPluginResult(v.start, o.answer);
}

// Initialised by position: the order has to match the members of PluginCallAccess.
const PluginCallAccess kPluginAccess = {SlotLoaded, ThreadFlags, Entry, RequestGuiCall, ResetInterrupt,
                                        ClearQueuedValues};

// ---- Results ----

void SetResult(const void* bytes, uint32_t n) {
  ReserveDataStackBytes(DataStackTop, n);
  // memmove, because the bytes may overlap the place they go to.
  memmove(DataStackTop, bytes, n);
  WorkingValue = {DataStackTop, DataStackTop + n};
}

// Xa..Xz: the built-in's slot tells the letter.
void FunXa(uint32_t builtinSlot) {
  // 'Xc' gives slot 2. The argument then chooses the action: an empty one unloads, a nil byte asks
  // for the path of the loaded library, and anything else is taken as a file name to load.
  uint32_t slot = builtinSlot - BuiltinSlotOf('X', 'a');
  if (slot >= kDllSlots) RaiseError(1);
  ValueRange v = WorkingValue;
  if (v.empty()) {
    UnloadDllSlot(slot);
    WorkingValue = {DataStackTop, DataStackTop};
    return;
  }
  if (*v.start == kNilByte) {
    char path[MAX_PATH + 1] = {};
    uint32_t n = 0;
    if (DllSlotTable[slot])
      n = GetModuleFileNameA(reinterpret_cast<HMODULE>(static_cast<uintptr_t>(DllSlotTable[slot]->module)), path,
                             MAX_PATH);
    // An empty slot leaves n at 0, so the answer is then an empty value.
    SetResult(path, n > MAX_PATH ? MAX_PATH : n);
    return;
  }
  LoadDllSlot(slot, v.start, v.length());
}

// A plug-in thread may append (and so move the buffer) at any time: the
// program gets a copy taken under the lock that service 4 holds. Room is made
// with the lock released, since growing the data stack may raise.
void FunLu(uint32_t) {
  auto* lock = static_cast<CRITICAL_SECTION*>(PluginEnv.evaluatorLock);
  uint32_t room = 0;
  for (;;) {
    // The first pass asks for one byte, enough for the nil answer. If 12 bytes are waiting, 12
    // exceeds room 0, so the loop goes round with room 12; if the list has grown to 20 meanwhile,
    // it goes round once more. It ends when the list fits the room already reserved.
    ReserveDataStackBytes(DataStackTop, room ? room : 1);
    if (lock) EnterCriticalSection(lock);
    uint32_t used = DllQueuedValues.used;
    if (used <= room) {
      if (used) memcpy(DataStackTop, DllQueuedValues.block, used);
      if (lock) LeaveCriticalSection(lock);
      if (!used) {
        *DataStackTop = kNilByte;
        used = 1;
      }
      WorkingValue = {DataStackTop, DataStackTop + used};
      return;
    }
    if (lock) LeaveCriticalSection(lock);
    room = used;
  }
}

void FunQx(uint32_t) {
  Byte* out = DataStackTop;
  uint32_t k = 0;
  for (uint32_t slot = 0; slot < kDllSlots; ++slot) {
    DllSlot* s = DllSlotTable[slot];
    if (!s) continue;
    // Room for the opening or separating byte plus the longest element, checked anew for each slot
    // as out advances.
    ReserveDataStackBytes(out, kModuleVersionElementLimit + 1);
    *out++ = k++ ? kListSeparator : kListOpen;
    out += GetModuleVersionText(reinterpret_cast<HMODULE>(static_cast<uintptr_t>(s->module)),
                                static_cast<char>('a' + slot), out);
  }
  if (!k) {
    *out = kNilByte;
    WorkingValue = {DataStackTop, DataStackTop + 1};
    return;
  }
  *out++ = kListClose;
  WorkingValue = {DataStackTop, out};
}

bool IsNameChar(Byte c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

ImageExchangeEntries ImEntryCache = {kDllSlots, 0, 0, 0, 0};

bool LookUpImageExchangeEntries(uint32_t slot) {
  DllSlot* s = slot < kDllSlots ? DllSlotTable[slot] : nullptr;
  if (!s) return false;
  HMODULE module = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(s->module));
  auto word = [](FARPROC p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(p))); };
  // Indexes 3 and 14 are ordinals 4 and 15. The set is built in a local and copied to the cache
  // only when all four addresses are there, so a partial find cannot replace a good one.
  ImageExchangeEntries e = {slot, word(GetProcAddress(module, "ImageInfo")), word(GetProcAddress(module, "CopyToVorka")),
                            LookUpEntry(s, 3), LookUpEntry(s, 14)};
  if (!e.imageInfo || !e.copyToVorka || !e.ordinal4 || !e.ordinal15) return false;
  ImEntryCache = e;
  return true;
}

void InstallPluginLayer() {
  PluginHooks = &kPluginAccess;
  CallDllByNameDispatch = CallDllByName;
  SetGuiDllCallRunner(RunDllCallOnGui);
  DataStackMovedHook = DataAreaMoved;
  // One function serves all 26 letters and works out the slot from the built-in's number.
  for (char c = 'a'; c <= 'z'; ++c) RegisterBuiltin('X', c, FunXa);
  RegisterBuiltin('L', 'u', FunLu);
  RegisterBuiltin('Q', 'x', FunQx);
}

void LoadDllSlot(uint32_t slot, const uint8_t* name, uint32_t length) {
  ValueRange given = {const_cast<Byte*>(name), const_cast<Byte*>(name) + length};
  // The lower-cased file name goes above the given name, which stays the answer.
  Byte* path = ResultPlace(given);
  // Five more bytes cover an added ".dll" and the closing NUL.
  ReserveDataStackBytes(path, length + 5);
  for (uint32_t i = 0; i < length; ++i) {
    Byte c = name[i];
    path[i] = (c >= 'A' && c <= 'Z') ? static_cast<Byte>(c + 32) : c;
  }
  uint32_t n = length;
  // "Tools" becomes "tools.dll", while "A.DLL" is already lower-cased here and stays "a.dll". The
  // length test comes first so that a short name is not read from before its start.
  if (n < 4 || memcmp(path + n - 4, ".dll", 4) != 0) {
    memcpy(path + n, ".dll", 4);
    n += 4;
  }
  path[n] = 0;
  // An occupied slot is not replaced: the old plug-in has to be unloaded first.
  if (DllSlotTable[slot]) RaiseError(86);
  auto* s = static_cast<DllSlot*>(AllocLocal(sizeof(DllSlot), nullptr));
  if (!s) RaiseErrorExtra(72, sizeof(DllSlot));
  HMODULE module = LoadLibraryA(reinterpret_cast<char*>(path));
  if (!module) {
    // Saved across FreeLocal, which could change the last error before it is reported.
    DWORD err = GetLastError();
    FreeLocal(s);
    SetLastError(err);
    RaiseErrorExtra(77, 0xFFFFFFFFu);
  }
  // Entered before any exported function is called, so that host services used from there find the
  // slot and UndoLoad can take it back.
  DllSlotTable[slot] = s;
  s->module = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(module));
  uint32_t size = 0;
  // The file size serves as the extent of the module. If this path cannot be opened, for instance
  // because LoadLibraryA found the file through its search path, the size stays 0 and imageEnd
  // equals module.
  HANDLE f = CreateFileA(reinterpret_cast<char*>(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (f != INVALID_HANDLE_VALUE) {
    DWORD sz = GetFileSize(f, nullptr);
    if (sz != INVALID_FILE_SIZE) size = sz;
    CloseHandle(f);
  }
  s->imageEnd = s->module + size;
  SetDllSlotModule(slot, s->module, size);
  s->entries = static_cast<uint32_t*>(AllocLocal(kDllEntries * 4, nullptr));
  if (!s->entries) UndoLoad(slot, 72, kDllEntries * 4);
  // The export is optional; without it LookUpEntry resolves the entries by ordinal as they are
  // needed. If it exists but answers null or all ones, the load is undone with error 76.
  FARPROC table = GetProcAddress(module, VORKA_DLL_DISPATCH_EXPORT);
  if (table) {
    const uint32_t* t = reinterpret_cast<VorkaDllDispatchTableFn>(reinterpret_cast<void*>(table))(
        kDllEntries, reinterpret_cast<void*>(DllHostServiceStub(slot)));
    if (!t || t == reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(0xFFFFFFFFu))) UndoLoad(slot, 76, 0);
    memcpy(s->entries, t, kDllEntries * 4);
  }
  s->textObjectHandler = 0;
  // Has to come before initialisation, because these flags decide which thread runs it. The
  // plug-in gets the space behind the path as its scratch area.
  if (uint32_t flagsEntry = LookUpEntry(s, VORKA_DLL_ORD_THREAD_FLAGS - 1)) {
    uint32_t flags = EntryAs<VorkaDllCommandFn>(flagsEntry)(path + n + 1, 0);
    if (flags) s->threadFlags = flags & VORKA_DLL_FLAGS_MASK;
  }
  BuildEnvBlock(slot);
  // The block goes into scratch space above both names, 4-byte aligned.
  Byte* block = reinterpret_cast<Byte*>((reinterpret_cast<uintptr_t>(path + n + 1) + 3) & ~uintptr_t(3));
  // Rounding up by adding 3 and clearing the low two bits takes 0x1001 to 0x1004 and leaves 0x1004
  // unchanged.
  ReserveDataStackBytes(block, VORKA_ENV_BLOCK_SIZE);
  // The plug-in works on a copy, so what it writes there does not reach DllEnvBlock.
  memcpy(block, &DllEnvBlock, VORKA_ENV_BLOCK_SIZE);
  uint32_t answer;
  if ((s->threadFlags & VORKA_DLL_FLAG_INIT_ON_GUI) && PluginEnv.mainThreadId &&
      GetCurrentThreadId() != PluginEnv.mainThreadId) {
    g_gui_outcome = {};
    RequestGuiDllCall(slot * 256 + 26, block, block + VORKA_ENV_BLOCK_SIZE);
    if (g_gui_outcome.error) {
      SetLastError(g_gui_outcome.osError);
      RaiseErrorExtra(76, 0xFFFFFFFFu);
    }
    answer = g_gui_outcome.answer;
  } else {
    answer = CallInitialize(s, block);
    // The second lookup separates an absent entry from a plug-in that returned 0xFFFFFFFE itself.
    if (answer == 0xFFFFFFFEu && !LookUpEntry(s, VORKA_DLL_ORD_INITIALIZE - 1)) RaiseErrorExtra(76, 0xFFFFFFFFu);
  }
  if (answer == VORKA_DLL_INIT_HARD_FAILURE) RaiseError(78);
  if (answer == VORKA_DLL_INIT_REFUSED) {
    WorkingValue = {DataStackTop, DataStackTop};
    return;
  }
  // UnloadSlot tests this bit before it runs Cleanup, and FreeDllSlot before it calls FreeLibrary.
  s->state = kDllStateInitialized;
  if (PluginEnv.exchangeMember) PluginEnv.exchangeMember(slot, true);
  WorkingValue = given;
}

void UnloadDllSlot(uint32_t slot) {
  if (slot < kDllSlots) UnloadSlot(slot, 1);
}

void UnloadAllDlls(int freeLibraries) {
  for (uint32_t slot = 0; slot < kDllSlots; ++slot) UnloadSlot(slot, freeLibraries);
}

// Errors are recorded in g_gui_outcome instead of being raised, because the evaluator raises them
// on its own thread after the request returns. The low byte of the code is 26 for initialise, 27
// for Cleanup and otherwise the index of a command entry.
int32_t RunDllCallOnGui(uint32_t code, const uint8_t* start, const uint8_t* end) {
  uint32_t slot = code >> 8, k = code & 0xFF;
  g_gui_outcome = {};
  DllSlot* s = slot < kDllSlots ? DllSlotTable[slot] : nullptr;
  if (!s) {
    g_gui_outcome.error = 76;
    g_gui_outcome.osError = ERROR_MOD_NOT_FOUND;
    return 0;
  }
  InterlockedIncrement(&g_in_gui_call);
  if (k == 26) {
    g_gui_outcome.answer = CallInitialize(s, const_cast<uint8_t*>(start));
    if (g_gui_outcome.answer == 0xFFFFFFFEu && !LookUpEntry(s, VORKA_DLL_ORD_INITIALIZE - 1)) {
      g_gui_outcome.error = 76;
      // The lookup in the condition was the last call to fail on this thread, so its error code is
      // still current.
      g_gui_outcome.osError = GetLastError();
    }
  } else if (k == 27) {
    CallCleanup(slot, s);
  } else {
    ResetInterrupt();
    uint32_t entry = LookUpEntry(s, k);
    if (!entry) {
      g_gui_outcome.error = 76;
      g_gui_outcome.osError = GetLastError();
    } else {
      // Done only once the entry is known, so a missing command leaves the queued values alone.
      ClearQueuedValues();
      g_gui_outcome.answer = EntryAs<VorkaDllCommandFn>(entry)(const_cast<uint8_t*>(start),
                                                              static_cast<uint32_t>(end - start));
    }
  }
  InterlockedDecrement(&g_in_gui_call);
  return static_cast<int32_t>(g_gui_outcome.answer);
}

bool InsideGuiDllCall() { return g_in_gui_call != 0; }

uint32_t CallDllByName(uint32_t) {
  if (CodePosition >= CodeEnd) RaiseError(2);
  Byte slotChar = *CodePosition++;
  // 'C' gives 2. A character below 'A' wraps to a large number and '~' gives 26, so both leave s
  // null and end in error 75.
  uint32_t slot = slotChar == '~' ? kTildeSlot : static_cast<uint32_t>(slotChar - 'A');
  DllSlot* s = slot < kDllSlots ? DllSlotTable[slot] : nullptr;
  if (!s || !s->module) RaiseError(75);
  if (CodePosition >= CodeEnd || *CodePosition != '[') RaiseError(2);
  ++CodePosition;
  // The argument is moved to the top of the data stack so that a modifier can be placed directly
  // behind it.
  WorkingValue = MoveValue(DataStackTop);
  ValueRange v = WorkingValue;
  // 16 counted characters, the uncounted 'X' of a modifier and the NUL.
  char name[18] = {};
  uint32_t stored = 0, counted = 0;
  bool modifier = false;
  uint32_t modifierLength = 0;
  for (;;) {
    if (CodePosition >= CodeEnd) RaiseError(83);
    Byte c = *CodePosition++;
    if (c == ']') break;
    if (c == '[') RaiseError(83);  // a modifier needs the 'X' right before it
    // An 'X' is an ordinary name character unless '[' follows. In AddX["ab"]] the name becomes
    // AddX with three counted characters and the modifier is ab; the first ']' closes the modifier
    // and the second closes the name.
    if (c == 'X' && CodePosition < CodeEnd && *CodePosition == '[') {
      name[stored++] = 'X';
      ++CodePosition;
      ValueRange m = {nullptr, nullptr};
      if (CodePosition < CodeEnd && *CodePosition == '"') {
        Byte* q = ++CodePosition;
        while (CodePosition < CodeEnd && *CodePosition != '"') ++CodePosition;
        if (CodePosition >= CodeEnd) RaiseError(83);
        m = {q, CodePosition};
        ++CodePosition;
      } else if (CodePosition < CodeEnd && *CodePosition >= 'A' && *CodePosition <= 'Z') {
        m = FetchUpperVariable(*CodePosition++);
      } else if (CodePosition < CodeEnd && *CodePosition >= 'a' && *CodePosition <= 'z') {
        m = FetchLowerVariable(*CodePosition++);
      }
      if (CodePosition >= CodeEnd || *CodePosition != ']') RaiseError(83);
      ++CodePosition;
      if (CodePosition >= CodeEnd || *CodePosition != ']') RaiseError(83);
      ++CodePosition;
      modifier = true;
      modifierLength = m.length();
      // With the argument 12 and the modifier ab the bytes lie as 12ab, and the entry is called
      // with the lengths 2 and 2.
      ReserveDataStackBytes(v.end, modifierLength + 1);
      if (modifierLength) memmove(v.end, m.start, modifierLength);
      break;
    }
    if (!IsNameChar(c)) RaiseError(82);
    if (++counted > 16) RaiseError(81);
    name[stored++] = static_cast<char>(c);
  }
  // Catches both an empty name and one that consists of nothing but the modifier's 'X'.
  if (counted == 0) RaiseError(81);
  name[stored] = 0;
  HMODULE module = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(s->module));
  FARPROC f = nullptr;
  // A leading digit makes the whole name an ordinal from 1 to 26, so "007" means 7. The 'X' stored
  // for a modifier fails the digit test, so an ordinal cannot be combined with one.
  if (name[0] >= '0' && name[0] <= '9') {
    uint32_t ordinal = 0;
    for (uint32_t i = 0; i < stored; ++i) {
      if (name[i] < '0' || name[i] > '9') RaiseErrorExtra(76, 0);
      ordinal = ordinal * 10 + static_cast<uint32_t>(name[i] - '0');
      // Tested after each digit, which also keeps a long run of digits from overflowing.
      if (ordinal > 26) RaiseErrorExtra(76, 0);
    }
    if (ordinal == 0) RaiseErrorExtra(76, 0);
    f = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
  } else {
    f = GetProcAddress(module, name);
  }
  if (!f) RaiseErrorExtra(76, 0xFFFFFFFFu);
  // Happens after the export was found, so the list afterwards holds only what was queued from
  // this call on.
  ClearQueuedValues();
  uint32_t answer;
  if (modifier) {
    answer = reinterpret_cast<VorkaDllCommandModFn>(reinterpret_cast<void*>(f))(v.start, v.length(), modifierLength);
  } else {
    ReserveDataStackBytes(v.end, 1);
    *v.end = 0;
    answer = reinterpret_cast<VorkaDllCommandFn>(reinterpret_cast<void*>(f))(v.start, v.length());
  }
  AcceptPluginResult(v.start, answer);
  return 0;
}

void SendDllDumpAlert(void* dumpBuffer, uint32_t flags) {
  for (uint32_t slot = 0; slot < kDllSlots; ++slot) {
    DllSlot* s = DllSlotTable[slot];
    if (!s) continue;
    // Looked up anew for each alert and not kept in the slot; plug-ins without the export are
    // passed over.
    FARPROC f = GetProcAddress(reinterpret_cast<HMODULE>(static_cast<uintptr_t>(s->module)), VORKA_DLL_DUMP_ALERT_EXPORT);
    if (f) reinterpret_cast<VorkaDllDumpAlertFn>(reinterpret_cast<void*>(f))(dumpBuffer, flags);
  }
}

void NotifyDlls(uint32_t mask, uint32_t windowType) {
  if (AnyNotifyHandler == -1 || windowType == 7) return;
  // The '?' fills index 0, so type 1 gives 'L' and type 3 gives 'M'. Types outside 1 to 6 put 0
  // into the record.
  static const char kLetters[] = "?LAMFNH";
  // The first word is the size of the record in bytes, three words of four. The same record is
  // handed to one plug-in after another.
  uint32_t record[3] = {12, PluginEnv.mainWindow ? PluginEnv.mainWindow() : 0,
                        windowType >= 1 && windowType <= 6 ? static_cast<uint32_t>(kLetters[windowType]) : 0};
  for (uint32_t slot = 0; slot < kDllSlots; ++slot) {
    DllSlot* s = DllSlotTable[slot];
    // One common bit is enough: a slot with mask 6 is called for mask 2 but not for mask 1.
    if (s && s->notifyHandler && (s->notifyMask & mask))
      EntryAs<VorkaDllNotifyFn>(s->notifyHandler)(mask, record);
  }
}

}  // namespace vorka
