// The host services that plug-ins call through the hostService word of their
// environment block, one stub per slot with the slot built in.
#include <windows.h>

#include "platform_calls.h"

#include <cstring>

#include "build_stamp.h"
#include "errors.h"
#include "eval/raise.h"
#include "event_queue.h"
#include "gui_request.h"
#include "plugins.h"

namespace vorka {

namespace {

// Plug-ins receive the address of this block from VORKA_HS_VERSION_BLOCK, so it has static storage
// and stays valid after the service call returns.
VorkaRuntimeVersionBlock g_version = {};
bool g_version_filled = false;
uint32_t g_plugin_focus_window = 0;

// Splits kRuntimeVersionText into four numbers. The text "3.12.1" gives 3, 12, 1 and 0: once the
// text has run out, the loop finds neither digit nor dot and the remaining parts become 0.
void FillVersionBlock() {
  g_version.size = sizeof g_version;
  g_version.blockVersion = VORKA_RUNTIME_VERSION_BLOCK_VERSION;
  g_version.buildYear = kRuntimeBuildStamp.year;
  g_version.buildMonth = kRuntimeBuildStamp.month;
  g_version.buildDay = kRuntimeBuildStamp.day;
  g_version.buildHour = kRuntimeBuildStamp.hour;
  g_version.buildMinute = kRuntimeBuildStamp.minute;
  g_version.displayMode = 0;
  const char* v = kRuntimeVersionText;
  for (int i = 0; i < 4; ++i) {
    uint32_t n = 0;
    while (*v >= '0' && *v <= '9') n = n * 10 + static_cast<uint32_t>(*v++ - '0');
    g_version.version[i] = n;
    if (*v == '.') ++v;
  }
  g_version_filled = true;
}

// Adds one for each opening byte 01 and takes one away for each closing byte 02. The bytes 01 41
// 03 42 02 end at depth 0 and pass, as does a value of length 0.
bool BracketsBalance(const uint8_t* p, uint32_t n) {
  int32_t depth = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] == 0x01) ++depth;
    else if (p[i] == 0x02) --depth;
  }
  return depth == 0;
}

// Appends one element; false when it does not fit the 4 MiB cap.
bool AppendElement(const uint8_t* bytes, uint32_t n) {
  // With an empty buffer and a one-byte element 41, need is 1 + 1 + 1 = 3 and the buffer becomes
  // 01 41 02. Adding 42 then needs 3 + 1 + 1 = 5: the old closing 02 turns into the separator 03,
  // giving 01 41 03 42 02.
  uint32_t used = DllQueuedValues.used;
  // An empty buffer gains its opening byte; a closed list turns its closing
  // byte into a separator. Either way one byte plus the element plus the close.
  uint32_t need = (used == 0 ? 1 : used) + n + 1;
  if (need > VORKA_HS_QUEUE_LIST_MAX) return false;
  if (need > DllQueuedValues.capacity) {
    // Whether the growth worked is told by reading the capacity again. Nothing has been written by
    // then, so a failure leaves the list as it was.
    ReserveBufferSpace(&DllQueuedValues, need, 1);
    if (need > DllQueuedValues.capacity) return false;
  }
  // Fetched after the growth above, because growing can move the buffer.
  uint8_t* b = static_cast<uint8_t*>(DllQueuedValues.block);
  if (used == 0) b[used++] = 0x01;
  else b[used - 1] = 0x03;
  memcpy(b + used, bytes, n);
  used += n;
  b[used++] = 0x02;
  DllQueuedValues.used = used;
  return true;
}

// Folder texts by letter. Only the runtime's own folder ('Z') is kept here;
// the other letters name folders of other parts and copy nothing until
// those parts provide them.
int32_t FolderText(int32_t letter, int32_t buffer) {
  if (!buffer) return 0;
  if (letter != 'Z') return 0;
  char text[MAX_PATH + 1] = {};
  // For C:\App\run.exe the length goes from 14 back to 7, just behind the last backslash, and then
  // to 6, which leaves C:\App. A failed call or a path without a backslash ends at 0 and copies
  // nothing. No NUL is written to the plug-in's buffer; the answer is the length.
  uint32_t n = GetModuleFileNameA(nullptr, text, MAX_PATH);
  while (n && text[n - 1] != '\\') --n;
  if (n) --n;  // without the trailing backslash
  // The plug-in's buffer size is not passed: the copy never exceeds 520 bytes.
  if (n > 520) n = 520;
  memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(buffer))), text, n);
  return static_cast<int32_t>(n);
}


}  // namespace

// The main window losing the activation to the window a plug-in gave the
// focus keeps the runtime active and forgets that window.
bool ForgetPluginFocusWindow(void* focus) {
  if (!g_plugin_focus_window || focus != reinterpret_cast<void*>(static_cast<uintptr_t>(g_plugin_focus_window)))
    return false;
  g_plugin_focus_window = 0;
  return true;
}

const VorkaRuntimeVersionBlock* RuntimeVersion() {
  if (!g_version_filled) FillVersionBlock();
  return &g_version;
}

// A refused value is replaced by a nil element, so the program can still see in the list that a
// call was made, while the answer 0 tells the plug-in. The lock keeps FunLu from copying a list
// that is half changed.
int32_t AppendDllQueuedValue(const uint8_t* value, uint32_t length) {
  auto* lock = static_cast<CRITICAL_SECTION*>(PluginEnv.evaluatorLock);
  if (lock) EnterCriticalSection(lock);
  // The order of the tests matters: null is ruled out before the bytes are read, and the length
  // limit bounds the scan.
  bool bad = value == nullptr || length > VORKA_HS_QUEUE_VALUE_MAX || !BracketsBalance(value, length);
  int32_t answer = 0;
  static const uint8_t kNil = 0x00;
  if (bad) AppendElement(&kNil, 1);
  else if (AppendElement(value, length)) answer = 1;
  else AppendElement(&kNil, 1);
  if (lock) LeaveCriticalSection(lock);
  return answer;
}

// The slot comes from the key, so the services that store something per plug-in act on the
// caller's own slot. A key below the base wraps round to a large number and the '~' key gives 26;
// both leave s null, and those services then answer 0.
int32_t DllHostService(uint32_t pluginKey, uint32_t service, int32_t a, int32_t b, int32_t c) {
  uint32_t slot = pluginKey - VORKA_PLUGIN_KEY_BASE;
  DllSlot* s = slot < kDllSlots ? DllSlotTable[slot] : nullptr;
  switch (service) {
    case VORKA_HS_QUERY:
      // A query for 0 gives the table size. A provided service number is echoed back, so 4 answers
      // 4, and one that is not provided answers 0.
      if (a == 0) return VORKA_HS_COUNT;
      if (a == 11 || a == 28 || a >= static_cast<int32_t>(VORKA_HS_COUNT) || a < 0) return 0;
      return a;
    case VORKA_HS_POST_EVENT:
      // A caller that passes -1 in c posts its event without counting as activity for the idle
      // timer.
      if (c != -1 && IdlePeriod > 0) RestartIdleTimerForActivity();
      return PostEventValue(pluginKey, static_cast<uint32_t>(a));
    case VORKA_HS_PROGRESS_POSITION:
      return PluginEnv.progressPosition ? PluginEnv.progressPosition(a, b) : 1;
    case VORKA_HS_INTERRUPT_EVENT:
      return static_cast<int32_t>(reinterpret_cast<uintptr_t>(PluginEnv.interruptEvent));
    case VORKA_HS_QUEUE_VALUE:
      return AppendDllQueuedValue(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(static_cast<uint32_t>(a))),
                                  static_cast<uint32_t>(b));
    case VORKA_HS_PROGRESS_DATA:
      if (!a || static_cast<uint32_t>(b) > VORKA_HS_PROGRESS_DATA_MAX) return 0;
      return PluginEnv.progressData
                 ? PluginEnv.progressData(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(static_cast<uint32_t>(a))),
                                          static_cast<uint32_t>(b))
                 : 0;
    case VORKA_HS_REGION_WINDOW: {
      if (a == 0) return static_cast<int32_t>(PluginEnv.mainWindow ? PluginEnv.mainWindow() : 0);
      // Lower-case letters are folded first: 'h' is 104, and 104 - 32 = 72 is 'H'.
      char l = static_cast<char>(a >= 'a' && a <= 'z' ? a - 32 : a);
      if (l != 'B' && l != 'H' && l != 'N' && l != 'F' && l != 'M' && l != 'A') return 0;
      return static_cast<int32_t>(PluginEnv.regionWindow ? PluginEnv.regionWindow(l) : 0);
    }
    case VORKA_HS_BITMAP_SLOT_DC:
      return PluginEnv.bitmapSlotDC ? PluginEnv.bitmapSlotDC(a) : 0;
    case VORKA_HS_SELECT_SLOT_BITMAP:
      return PluginEnv.selectSlotBitmap ? PluginEnv.selectSlotBitmap(a, b) : 0;
    case VORKA_HS_TEXT_OBJECT_HANDLER:
      if (!a || !s) return 0;
      s->textObjectHandler = static_cast<uint32_t>(a);
      // Marks that at least one slot has a handler. RecomputeHandlerMarkers sets it back to -1
      // when a slot is freed and no other handler remains.
      AnyTextObjectHandler = 0;
      return 1;
    case VORKA_HS_VERSION_BLOCK:
      return static_cast<int32_t>(reinterpret_cast<uintptr_t>(RuntimeVersion()));
    case VORKA_HS_NOTIFY_HANDLER:
      // Both the handler and a non-zero mask are required, as NotifyDlls would not find a match
      // for an empty mask.
      if (!a || !b || !s) return 0;
      s->notifyHandler = static_cast<uint32_t>(a);
      s->notifyMask = static_cast<uint32_t>(b);
      AnyNotifyHandler = 0;
      return 1;
    case VORKA_HS_DISPLAY_SHOWN:
      return 0;
    case VORKA_HS_FOCUS: {
      HWND main = reinterpret_cast<HWND>(static_cast<uintptr_t>(PluginEnv.mainWindow ? PluginEnv.mainWindow() : 0));
      HWND w = reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<uint32_t>(a)));
      // Only a descendant of the main window can be given the focus. Any other argument, 0
      // included, releases the window remembered from an earlier call.
      if (w && main && IsChild(main, w)) {
        // Stored before SetFocus, which sends its focus messages before it returns, so code that
        // handles them already finds the window recorded.
        g_plugin_focus_window = static_cast<uint32_t>(a);
        SetFocus(w);
      } else if (g_plugin_focus_window) {
        // The focus goes back to the main window only while the plug-in's window still holds it;
        // if the user has moved on, it stays where it is.
        if (GetFocus() == reinterpret_cast<HWND>(static_cast<uintptr_t>(g_plugin_focus_window)) && main) SetFocus(main);
        g_plugin_focus_window = 0;
      }
      return 1;
    }
    case VORKA_HS_ERROR_STATE:
      if (a == 0 && b == 0) return PluginEnv.errorBeingHandled && PluginEnv.errorBeingHandled() ? 1 : 0;
      return -1;
    case VORKA_HS_MEMBER_READ:
    case VORKA_HS_MEMBER_APPEND:
    case VORKA_HS_RECORD_BUFFER:
    case VORKA_HS_MEMBER_ATTACH:
      // The set layer checks the calling thread.
      return PluginEnv.setService ? PluginEnv.setService(service, slot, a, b, c) : -1;
    case VORKA_HS_WEB_SERVICE:
      if (a == 1 || a == 2) RaiseError(80);
      return 1;
    case VORKA_HS_WEB_SERVICE2:
      RaiseError(80);
    case VORKA_HS_EDIT_ACTIVITY:
      if (a == 0) return PluginEnv.editActivity ? PluginEnv.editActivity() : 0;
      // The start value is built in the runtime's own buffer: b, a plug-in
      // buffer of unknown size, only has to be given.
      if (a == 2 && ErrorMode == 4 && b != 0 && GetCurrentThreadId() != EvaluatorThreadId() &&
          GetCurrentThreadId() != PluginEnv.mainThreadId) {
        // Reached only from a thread that is neither the evaluator nor the main thread; on those
        // two the service answers 0.
        RunStoredErrorHandler();
        return 1;
      }
      return 0;
    case VORKA_HS_FOLDER_TEXT:
      return FolderText(a, b);
    case VORKA_HS_CHILD_SHARED_BLOCK:
      return static_cast<int32_t>(reinterpret_cast<uintptr_t>(PluginEnv.childSharedBlock));
    case VORKA_HS_HIGH_WATER_MARK:
      return static_cast<int32_t>(DllEnvBlock.highWaterMark);
    case VORKA_HS_EVALUATOR_THREAD:
      return static_cast<int32_t>(PluginEnv.evaluatorThreadId);
    case VORKA_HS_BUSY_CURSOR:
      // The flag is cleared on entry whatever the arguments are, so a refused call switches it off
      // as well. Only a = 1 with b = 0 sets it again, and not while a call is running on the GUI
      // thread.
      SetGuiRequestViaMessage(false);
      if (b != 0) return 0;
      if (a == 1) {
        if (!InsideGuiDllCall()) SetGuiRequestViaMessage(true);
        return 1;
      }
      if (a == 0) return 1;
      return 0;
    case VORKA_HS_ERROR_CALLBACK:
      if (!b || !s) return 0;
      s->errorCallback = static_cast<uint32_t>(b);
      // The callback is kept both in the slot and through SetDllErrorCallback; FreeDllSlot
      // withdraws the second one before the library goes.
      SetDllErrorCallback(slot, reinterpret_cast<DllErrorCallback>(static_cast<uintptr_t>(static_cast<uint32_t>(b))));
      return 1;
    case VORKA_HS_ENV_VALUE:
      // The values 0 to 3 repeat fields of the environment block. The colour is the one read when
      // a block was last built, not a fresh one.
      switch (a) {
        case 0: return static_cast<int32_t>(pluginKey);
        case 1: return static_cast<int32_t>(reinterpret_cast<uintptr_t>(ActivityFlagAddress()));
        case 2: return static_cast<int32_t>(DllEnvBlock.backgroundColour);
        case 3: return static_cast<int32_t>(reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr)));
        case 4: return -1;
        default: return 0;
      }
    default:
      // Service numbers 11 and 28 and those past the table: not provided.
      return ReturnZero();
  }
}

namespace {

// Each instantiation has its slot compiled in, so a plug-in needs no argument to say who it is.
// The key made here equals the one BuildEnvBlock puts into the block for that slot.
template <uint32_t Slot>
int32_t __stdcall HostServiceStub(uint32_t service, int32_t a, int32_t b, int32_t c) {
  return DllHostService(VORKA_PLUGIN_KEY_BASE + Slot, service, a, b, c);
}

template <uint32_t... S>
struct StubTable {
  static constexpr VorkaDllHostServiceFn kStubs[] = {HostServiceStub<S>...};
};
// Before C++17 a static constexpr array that is indexed at run time needs this definition outside
// the class as well.
template <uint32_t... S>
constexpr VorkaDllHostServiceFn StubTable<S...>::kStubs[];

using AllStubs = StubTable<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                           25, 26>;

}  // namespace

// Slots above 26 get the '~' stub, so the index stays within the 27 entries.
VorkaDllHostServiceFn DllHostServiceStub(uint32_t slot) { return AllStubs::kStubs[slot <= kTildeSlot ? slot : kTildeSlot]; }

}  // namespace vorka
