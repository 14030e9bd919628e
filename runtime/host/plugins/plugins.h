// Plug-in DLLs in the 26 lettered slots: loading, the environment block,
// command calls (on the evaluator thread or the GUI thread), calls by name,
// unloading, and the host services the plug-ins call back.
#pragma once
#include <cstdint>

#include "memory.h"
#include "vorka/plugin_abi.h"

namespace vorka {

constexpr uint32_t kDllSlots = 26;
constexpr uint32_t kDllEntries = 34;
constexpr uint32_t kTildeSlot = 26;  // the pseudo-slot '~' (never loaded)
constexpr uint8_t kDllStateInitialized = 2;

struct DllSlot {
  uint32_t module;
  uint32_t imageEnd;
  uint32_t* entries;  // kDllEntries addresses, index i = ordinal i + 1
  uint32_t errorCallback;
  uint32_t textObjectHandler;
  uint32_t notifyHandler;
  uint32_t notifyMask;
  uint32_t threadFlags;
  uint8_t state;
};
extern DllSlot* DllSlotTable[kDllSlots];
extern ReserveBuffer DllQueuedValues;
extern VorkaDllEnvBlock DllEnvBlock;
extern int32_t AnyTextObjectHandler;  // -1 none
extern int32_t AnyNotifyHandler;      // -1 none

// What the plug-in layer reads of the rest of the runtime. Every member may
// stay null (tests): windows are then 0.
struct PluginEnvironment {
  uint32_t (*mainWindow)();
  uint32_t (*regionWindow)(char letter);  // 'B', 'H', 'N', 'F', 'M', 'A'
  uint32_t (*backgroundColour)();
  uint32_t evaluatorThreadId;
  uint32_t mainThreadId;
  void* interruptEvent;
  bool (*errorBeingHandled)();
  void* evaluatorLock;  // CRITICAL_SECTION*, taken by service 4
  void* childSharedBlock;  // address of the inherited-data pointer
  // Services 16, 17, 26 and 27 on sets (null: they answer -1), and the
  // slot's member of the shared exchange set when a plug-in is initialised
  // (loaded true) and when it is unloaded.
  int32_t (*setService)(uint32_t service, uint32_t slot, int32_t a, int32_t b, int32_t c);
  void (*exchangeMember)(uint32_t slot, bool loaded);
  // Services 7 and 8: the display's bitmap slots (answer 0 while null).
  int32_t (*bitmapSlotDC)(int32_t slot);
  int32_t (*selectSlotBitmap)(int32_t slot, int32_t bitmap);
  // A slot's clean-up: the display forgets the text objects it made.
  void (*dropTextObjects)(uint32_t slot);
  // Service 20 with 0: user activity for the display's cancel area; answers
  // 1 when it was noted (0 while null).
  int32_t (*editActivity)();
  // Services 2 and 5: the display's progress inputs (while null, 2 answers
  // 1 and 5 answers 0: nothing keeps the data).
  int32_t (*progressPosition)(int32_t position, int32_t total);
  int32_t (*progressData)(const uint8_t* data, uint32_t length);
};
extern PluginEnvironment PluginEnv;

// Installs PluginHooks, the '@.' form, Xa..Xz, Lu, Qx and the GUI-side runner.
void InstallPluginLayer();

// Loads `name` (length bytes, not NUL-terminated) into slot 0-25; the answer
// is the working value as the built-in leaves it. Errors as the built-in.
void LoadDllSlot(uint32_t slot, const uint8_t* name, uint32_t length);
void UnloadDllSlot(uint32_t slot);
void UnloadAllDlls(int freeLibraries);
// The '@.' form, CodePosition on the slot character.
uint32_t CallDllByName(uint32_t byte);
// Kind-5 request on the GUI thread: code = slot * 256 + (0-25 | 26 | 27).
int32_t RunDllCallOnGui(uint32_t code, const uint8_t* start, const uint8_t* end);
// True while a kind-5 call runs on the GUI thread.
bool InsideGuiDllCall();

// The image exchange entries of one plug-in (built-in Im option SO): the
// exports "ImageInfo" and "CopyToVorka" and the entries of ordinals 4 and
// 15, with their slot (kDllSlots when none); forgotten when that slot's
// Cleanup runs.
struct ImageExchangeEntries {
  uint32_t slot;
  uint32_t imageInfo;
  uint32_t copyToVorka;
  uint32_t ordinal4;
  uint32_t ordinal15;
};
extern ImageExchangeEntries ImEntryCache;
// Looks the four entries up for the slot; false (the cache unchanged) when
// the slot is empty or any of them is missing.
bool LookUpImageExchangeEntries(uint32_t slot);

// Callbacks into the plug-ins.
void SendDllDumpAlert(void* dumpBuffer, uint32_t flags);
void NotifyDlls(uint32_t mask, uint32_t windowType);

// Host services.
int32_t DllHostService(uint32_t pluginKey, uint32_t service, int32_t a, int32_t b, int32_t c);
VorkaDllHostServiceFn DllHostServiceStub(uint32_t slot);  // 0-25, 26 = '~'
// 1 when the value itself was appended.
int32_t AppendDllQueuedValue(const uint8_t* value, uint32_t length);
const VorkaRuntimeVersionBlock* RuntimeVersion();

}  // namespace vorka
