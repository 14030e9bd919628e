// A plug-in host for tests: loads a plug-in DLL the way the runtime does,
// hands it an environment block over a real data area (with a guard page at
// highWaterMark), answers and logs the host services, and runs commands on a
// GUI thread when the plug-in's thread flags ask for it. Host services 7 and 8
// work on a small table of bitmap slots, 14 records the focus calls.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vorka/plugin_abi.h"

namespace vplug {

struct HostOptions {
  uint32_t dataAreaSize = 4u << 20;  // bytes between the buffer and highWaterMark
  char slot = 'e';                   // slot letter; the plug-in key is 300 + slot
  bool initialize = true;            // call ordinal 27 after loading
  // The size handed to ordinal 27 (76, or a shorter block such as 44, 48 or
  // 60: the words beyond it are filled with junk, as they count as absent).
  uint32_t envBlockSize = VORKA_ENV_BLOCK_SIZE;
  // Non-zero: the GUI thread's window (the main and B window) is shown at
  // (0, 0) with this outer size, so that child windows of it can be seen.
  int windowWidth = 0, windowHeight = 0;
};

// A message that reached the host's main window: the registered keyboard
// message, WM_CHAR or a forwarded WM_MOUSEWHEEL.
struct PostedMessage {
  uint32_t message = 0;
  uint32_t wParam = 0;
};

// Slots 0..kBitmapSlotsWithDc-1 have a memory device context; the others up
// to 239 exist without one, as free slots of the runtime do.
constexpr uint32_t kBitmapSlotsWithDc = 4;
constexpr uint32_t kBitmapSlotCount = 240;

struct BitmapSlotState {
  void* dc = nullptr;
  void* bitmap = nullptr;
  int32_t width = 0, height = 0;
};

struct FocusCall {
  uint32_t window = 0;
  int32_t keep = 0;
};

struct ServiceCall {
  uint32_t service = 0;
  int32_t a = 0, b = 0, c = 0;
  int32_t answer = 0;
  bool onGuiThread = false;
};

struct CallResult {
  bool exported = false;    // the entry exists
  bool hardFailure = false; // answer beyond the data area (the runtime's error 78)
  bool onGuiThread = false;
  uint32_t answer = 0;
  std::string result;       // the answered bytes at the buffer's start
};

class PluginHost {
 public:
  explicit PluginHost(const HostOptions& options = HostOptions());
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // LoadLibrary, ordinal 29, environment block, ordinal 27 (unless disabled).
  bool Load(const std::string& path, std::string* error = nullptr);
  // Ordinal 28 and FreeLibrary when initialised; a refused or uninitialised
  // load is only forgotten (no clean-up, the library stays mapped), as the
  // runtime does.
  void Unload();
  // Moves the data area (as Iz re-creates the runtime's): a new area with its
  // own guard page; service 23 answers the new highWaterMark, the plug-in's
  // copy of the block keeps the old one.
  bool MoveDataArea();

  CallResult Call(char letter, const std::string& value);
  CallResult CallOrdinal(uint32_t ordinal, const std::string& value);
  CallResult CallByName(const std::string& name, const std::string& value);

  uint32_t initAnswer() const { return initAnswer_; }
  uint32_t threadFlags() const { return threadFlags_; }
  bool initialized() const { return initialized_; }
  const VorkaDllEnvBlock& envBlock() const { return env_; }
  uint8_t* buffer() const { return area_; }
  uint8_t* highWaterMark() const { return area_ + options_.dataAreaSize; }
  void* mainWindow() const;
  BitmapSlotState bitmapSlot(uint32_t slot) const;
  std::vector<FocusCall> focusCalls() const;
  // Service 6 answers this window for the letter (0 clears it); letters
  // without one keep the default (the main window for B and 0).
  void setRegionWindow(char letter, void* window);
  std::vector<PostedMessage> posted() const;
  void clearPosted();
  void* module() const { return module_; }
  uint32_t guiThreadId() const { return guiThreadId_; }
  std::vector<ServiceCall> services() const;
  void clearServices();
  // Queued values of service 4 since the last call (nil when none).
  const std::string& queuedValues() const { return queued_; }

  // The host service entry (word 18); answers for the current host.
  static int32_t __stdcall HostService(uint32_t service, int32_t a, int32_t b, int32_t c);

  struct Impl;

 private:
  CallResult invoke(void* entry, const std::string& value, bool onGui);
  bool makeDataArea();
  void runOnGui(void (*fn)(void*), void* arg);
  int32_t service(uint32_t service, int32_t a, int32_t b, int32_t c);

  HostOptions options_;
  Impl* impl_;
  void* module_ = nullptr;
  uint8_t* area_ = nullptr;
  VorkaDllEnvBlock env_ = {};
  uint32_t initAnswer_ = 0;
  uint32_t threadFlags_ = 0;
  bool initialized_ = false;
  uint32_t guiThreadId_ = 0;
  uint32_t callerThreadId_ = 0;
  uint32_t activityFlag_ = 0;
  uint32_t childShared_ = 0;
  std::string queued_;
  VorkaRuntimeVersionBlock version_ = {};
};

std::string ToHex(const std::string& bytes);
bool FromHex(const std::string& hex, std::string* bytes);
// The brace notation: '{' '|' '}' stand for 0x01 0x03 0x02; a backslash
// escapes '{' '|' '}' and itself, and \xHH gives any byte. ToBraces writes
// printable ASCII as itself and every other byte as \xHH.
std::string ToBraces(const std::string& bytes);
bool FromBraces(const std::string& text, std::string* bytes);

}  // namespace vplug
