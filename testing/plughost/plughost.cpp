/*
 * Plays the runtime for a plug-in DLL inside a test process. Load resolves entries by ordinal and
 * hands Initialize an environment block. Calls by letter, ordinal or name all end in invoke, which
 * puts the argument into a shared data area, runs the entry on the caller's or the GUI thread and
 * reads the answer from the same area. Meanwhile the plug-in may call HostService, which finds the
 * host through a global, answers and records the call. A guard page behind the area ends the
 * process on an overrun.
 */
#include "plughost.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace vplug {

namespace {
// HostService is handed out as a bare function address without a context, so it finds its host
// here. The host constructed last receives the calls.
PluginHost* gCurrent = nullptr;
// The watched range includes gGuardStart and excludes gGuardEnd. It is process-wide, so only the
// area made last is watched.
uint8_t* gGuardStart = nullptr;
uint8_t* gGuardEnd = nullptr;
// Installed by the first host and kept for later ones; the handler reads the current range at each
// exception.
PVOID gGuardHandler = nullptr;
const UINT kRunJob = WM_APP + 1;

// A plug-in that writes past highWaterMark would overwrite the runtime's
// memory; here it ends the process with a clear message.
LONG CALLBACK GuardWatch(EXCEPTION_POINTERS* ep) {
  const EXCEPTION_RECORD* r = ep->ExceptionRecord;
  // The first touch raises the guard-page code. Once the system has dropped the guard bit, a write
  // to the read-only page raises an access violation instead. Both carry the address as their
  // second parameter, hence the count test.
  if ((r->ExceptionCode == STATUS_GUARD_PAGE_VIOLATION ||
       r->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) &&
      r->NumberParameters >= 2) {
    uint8_t* a = (uint8_t*)r->ExceptionInformation[1];
    if (a >= gGuardStart && a < gGuardEnd) {
      fprintf(stderr, "vplughost: plug-in touched highWaterMark at %p\n", (void*)a);
      fflush(stderr);
      // TerminateProcess runs no exit handlers, so the message has to be flushed before it.
      TerminateProcess(GetCurrentProcess(), 0xC0DE0007);
    }
  }
  // Any other exception goes on to the next handler, so the plug-in's own exception handling still
  // works.
  return EXCEPTION_CONTINUE_SEARCH;
}

// Lives on the stack of runOnGui, which does not return before the window procedure has finished
// with it.
struct Job {
  void (*fn)(void*);
  void* arg;
};

// Global because the window procedure has no pointer to its host. The GUI thread appends while the
// test's thread reads, hence the lock.
std::mutex gPostedLock;
std::vector<PostedMessage> gPosted;

LRESULT CALLBACK HostWndProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  // The system assigns the number of a registered message at run time, so it cannot be a case
  // constant.
  static const UINT keyboard = RegisterWindowMessageA(VORKA_DLL_KEYBOARD_MESSAGE_NAME);
  if (m == WM_CHAR || m == keyboard || m == WM_MOUSEWHEEL) {
    std::lock_guard<std::mutex> g(gPostedLock);
    // Recorded messages still go on to DefWindowProcA below; recording does not consume them.
    gPosted.push_back(PostedMessage{uint32_t(m), uint32_t(w)});
  }
  if (m == kRunJob) {
    Job* j = (Job*)l;
    j->fn(j->arg);
    return 0;
  }
  return DefWindowProcA(h, m, w, l);
}
}  // namespace

// The lock guards slots, focus, calls and regions, which services may touch from either thread. It
// is mutable so that the const readers can take it.
struct PluginHost::Impl {
  BitmapSlotState slots[kBitmapSlotCount];
  std::vector<FocusCall> focus;
  HANDLE guiThread = nullptr;
  HANDLE guiReady = nullptr;
  HWND window = nullptr;
  HANDLE interruptEvent = nullptr;
  uint8_t* region = nullptr;
  mutable std::mutex lock;
  std::vector<ServiceCall> calls;
  // Indexed by letter, A at 0; 0 means that no window was set for the region.
  uint32_t regions[26] = {};
  int windowWidth = 0, windowHeight = 0;
};

// The window is created here because its messages, and so the jobs sent to it, are handled on the
// thread that created it.
static DWORD WINAPI GuiThreadMain(LPVOID p) {
  auto* impl = (PluginHost::Impl*)p;
  WNDCLASSA wc = {};
  wc.lpfnWndProc = HostWndProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "VorkaPlugHostMain";
  // For a second host in the process this fails because the class already exists, which does no
  // harm: the window is created by class name.
  RegisterClassA(&wc);
  // Both sizes must be positive for a visible window; otherwise it is hidden and 100 by 100.
  bool shown = impl->windowWidth > 0 && impl->windowHeight > 0;
  impl->window = CreateWindowExA(0, wc.lpszClassName, "vplughost",
                                 WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | (shown ? WS_VISIBLE : 0), 0, 0,
                                 shown ? impl->windowWidth : 100, shown ? impl->windowHeight : 100, nullptr,
                                 nullptr, wc.hInstance, nullptr);
  if (shown) UpdateWindow(impl->window);
  SetEvent(impl->guiReady);
  MSG msg;
  // GetMessageA answers 0 for WM_QUIT and -1 on an error; either ends the loop.
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  // Only the thread that created a window can destroy it, so this cannot move to the destructor.
  if (impl->window) DestroyWindow(impl->window);
  return 0;
}

bool PluginHost::makeDataArea() {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  DWORD page = si.dwPageSize;
  // Rounds up to whole pages. With pages of 4096 and a dataAreaSize of 10000, size is 12288 and
  // the area starts 2288 bytes into the region, so its end meets the guard page exactly.
  uint32_t size = (options_.dataAreaSize + page - 1) / page * page;
  // highWaterMark sits on a page boundary; the buffer starts dataAreaSize below it.
  uint8_t* region = (uint8_t*)VirtualAlloc(nullptr, size + page, MEM_RESERVE, PAGE_READWRITE);
  // Returns before any member changes, so after a failure MoveDataArea leaves the old area in use.
  if (!region || !VirtualAlloc(region, size, MEM_COMMIT, PAGE_READWRITE)) return false;
  impl_->region = region;
  area_ = region + (size - options_.dataAreaSize);
  gGuardStart = region + size;
  gGuardEnd = gGuardStart + page;
  VirtualAlloc(gGuardStart, page, MEM_COMMIT, PAGE_READONLY | PAGE_GUARD);
  return true;
}

// The new region is made while the old one still exists, so its address is sure to differ. The
// contents are not carried over, and pointers that the plug-in kept into the old area dangle.
bool PluginHost::MoveDataArea() {
  uint8_t* old = impl_->region;
  if (!makeDataArea()) return false;
  VirtualFree(old, 0, MEM_RELEASE);
  return true;
}

PluginHost::PluginHost(const HostOptions& options) : options_(options), impl_(new Impl) {
  makeDataArea();
  // The 1 puts the handler first in the chain, ahead of any __except block in the plug-in that
  // might swallow the fault.
  if (!gGuardHandler) gGuardHandler = AddVectoredExceptionHandler(1, GuardWatch);
  // The constructing thread is the one reported as the evaluator's, so plug-in calls belong on
  // that thread too.
  callerThreadId_ = GetCurrentThreadId();
  impl_->interruptEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  impl_->guiReady = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Copied before the thread starts, because GuiThreadMain reads them from Impl.
  impl_->windowWidth = options_.windowWidth;
  impl_->windowHeight = options_.windowHeight;
  {
    std::lock_guard<std::mutex> g(gPostedLock);
    // The list outlives a host, so messages of an earlier one are dropped here.
    gPosted.clear();
  }
  DWORD tid = 0;
  impl_->guiThread = CreateThread(nullptr, 0, GuiThreadMain, impl_, 0, &tid);
  guiThreadId_ = tid;
  // The window handle is written by the GUI thread and must not be read before this event.
  WaitForSingleObject(impl_->guiReady, 10000);
  // Slots from kBitmapSlotsWithDc on keep a null DC: the DC service answers 0 for them and a
  // bitmap cannot be selected.
  for (uint32_t i = 0; i < kBitmapSlotsWithDc; ++i) impl_->slots[i].dc = CreateCompatibleDC(nullptr);
  version_.size = sizeof version_;
  version_.blockVersion = VORKA_RUNTIME_VERSION_BLOCK_VERSION;
  version_.buildYear = 2023;
  version_.buildMonth = 3;
  version_.buildDay = 8;
  version_.buildHour = 13;
  version_.buildMinute = 48;
  version_.version[0] = 8;
  version_.version[1] = 16;
  version_.version[2] = 1;
  version_.version[3] = 0;
  // Set last, so that service calls reach only a fully built host.
  gCurrent = this;
}

PluginHost::~PluginHost() {
  // Comes first because the plug-in's cleanup may need the GUI thread, the window and the data
  // area.
  Unload();
  if (impl_->window) PostMessageA(impl_->window, WM_QUIT, 0, 0);
  // Reaches the message loop even when no window was created.
  PostThreadMessageA(guiThreadId_, WM_QUIT, 0, 0);
  WaitForSingleObject(impl_->guiThread, 5000);
  CloseHandle(impl_->guiThread);
  CloseHandle(impl_->guiReady);
  CloseHandle(impl_->interruptEvent);
  // MEM_RELEASE wants the base address of the reservation, which is why region is kept apart from
  // area_.
  VirtualFree(impl_->region, 0, MEM_RELEASE);
  for (BitmapSlotState& slot : impl_->slots) {
    // The DC goes first, since a bitmap cannot be deleted while it is selected into one.
    if (slot.dc) DeleteDC((HDC)slot.dc);
    if (slot.bitmap) DeleteObject((HBITMAP)slot.bitmap);
  }
  if (gCurrent == this) gCurrent = nullptr;
  gGuardStart = gGuardEnd = nullptr;
  delete impl_;
}

// SendMessageA returns only after the job has run, so the caller can read results from arg at once
// and j may live on the stack.
void PluginHost::runOnGui(void (*fn)(void*), void* arg) {
  Job j{fn, arg};
  SendMessageA(impl_->window, kRunJob, 0, (LPARAM)&j);
}

bool PluginHost::Load(const std::string& path, std::string* error) {
  HMODULE m = LoadLibraryA(path.c_str());
  if (!m) {
    if (error) *error = "LoadLibrary failed with " + std::to_string(GetLastError());
    return false;
  }
  module_ = m;
  typedef uint32_t(__stdcall * Fn2)(void*, uint32_t);
  // Asked before Initialize, because one of the flags decides the thread on which Initialize runs.
  if (auto flags = (Fn2)(void*)GetProcAddress(m, MAKEINTRESOURCEA(VORKA_DLL_ORD_THREAD_FLAGS))) {
    uint8_t scratch[16] = {};
    threadFlags_ = flags(scratch, 0) & VORKA_DLL_FLAGS_MASK;
  }
  env_ = VorkaDllEnvBlock();
  // Handles and addresses go into 32-bit fields, so the host has to be a 32-bit process.
  env_.mainWindow = (uint32_t)(uintptr_t)impl_->window;
  env_.windowB = (uint32_t)(uintptr_t)impl_->window;
  env_.instance = (uint32_t)(uintptr_t)GetModuleHandleA(nullptr);
  env_.highWaterMark = (uint32_t)(uintptr_t)highWaterMark();
  // Slot 'a' gets the base key itself, slot 'c' the base plus 2.
  env_.pluginKey = VORKA_PLUGIN_KEY_BASE + (uint32_t)(options_.slot - 'a');
  env_.activityFlag = (uint32_t)(uintptr_t)&activityFlag_;
  env_.childSharedBlock = (uint32_t)(uintptr_t)&childShared_;
  env_.backgroundColour = 0x00FFFFFF;
  env_.keyboardMessage = RegisterWindowMessageA(VORKA_DLL_KEYBOARD_MESSAGE_NAME);
  env_.hostService = (uint32_t)(uintptr_t)&PluginHost::HostService;
  // The environment is filled in by now, so services that read env_ work even without Initialize.
  if (!options_.initialize) return true;
  auto init = (Fn2)(void*)GetProcAddress(m, MAKEINTRESOURCEA(VORKA_DLL_ORD_INITIALIZE));
  if (!init) {
    if (error) *error = "no Initialize entry";
    return false;
  }
  // The runtime copies the block into its data area before the call; the
  // words beyond a short block's size hold junk that a plug-in must not use.
  uint32_t size = options_.envBlockSize < VORKA_ENV_BLOCK_SIZE ? options_.envBlockSize : VORKA_ENV_BLOCK_SIZE;
  // The area must hold at least VORKA_ENV_BLOCK_SIZE bytes. With an envBlockSize of 16, the
  // plug-in finds 16 real bytes followed by 0xCC and is told 16.
  memset(area_, 0xCC, VORKA_ENV_BLOCK_SIZE);
  memcpy(area_, &env_, size);
  // runOnGui takes a plain function pointer, which only a lambda without captures converts to, so
  // arguments and answer travel in this struct.
  struct Args {
    Fn2 fn;
    void* block;
    uint32_t size;
    uint32_t answer;
  } args{init, area_, options_.envBlockSize, 0};
  auto run = [](void* p) {
    auto* a = (Args*)p;
    a->answer = a->fn(a->block, a->size);
  };
  if (threadFlags_ & VORKA_DLL_FLAG_INIT_ON_GUI)
    runOnGui(run, &args);
  else
    run(&args);
  initAnswer_ = args.answer;
  // An answer of 0 still lets Load return true, but initialized_ stays false and Unload then skips
  // the cleanup entry.
  initialized_ = args.answer != 0 && args.answer != VORKA_DLL_INIT_HARD_FAILURE;
  if (args.answer == VORKA_DLL_INIT_HARD_FAILURE && error) *error = "Initialize hard failure";
  return args.answer != VORKA_DLL_INIT_HARD_FAILURE;
}

void PluginHost::Unload() {
  if (!module_) return;
  if (initialized_) {
    typedef uint32_t(__stdcall * Fn2)(void*, uint32_t);
    if (auto cleanup = (Fn2)(void*)GetProcAddress((HMODULE)module_, MAKEINTRESOURCEA(VORKA_DLL_ORD_CLEANUP))) {
      struct Args {
        Fn2 fn;
        void* buffer;
      } args{cleanup, area_};
      auto run = [](void* p) {
        auto* a = (Args*)p;
        a->fn(a->buffer, 0);
      };
      if (threadFlags_ & VORKA_DLL_FLAG_CLEANUP_ON_GUI)
        runOnGui(run, &args);
      else
        run(&args);
    }
    FreeLibrary((HMODULE)module_);
  }
  module_ = nullptr;
  initialized_ = false;
}

CallResult PluginHost::invoke(void* entry, const std::string& value, bool onGui) {
  CallResult r;
  if (!entry) return r;
  r.exported = true;
  // The terminating zero needs room too: an area of 100 bytes takes a value of at most 99. A
  // longer one returns without calling the entry.
  if (value.size() + 1 > options_.dataAreaSize) return r;
  memcpy(area_, value.data(), value.size());
  area_[value.size()] = 0;
  queued_.clear();
  // The event is manual-reset, so a signal from an earlier call would otherwise last into this
  // one.
  ResetEvent(impl_->interruptEvent);
  struct Args {
    VorkaDllCommandFn fn;
    uint8_t* buffer;
    uint32_t length;
    uint32_t answer;
  } args{(VorkaDllCommandFn)entry, area_, (uint32_t)value.size(), 0};
  auto run = [](void* p) {
    auto* a = (Args*)p;
    a->answer = a->fn(a->buffer, a->length);
  };
  r.onGuiThread = onGui;
  if (onGui)
    runOnGui(run, &args);
  else
    run(&args);
  r.answer = args.answer;
  // The answer is a length, unsigned, so a plug-in's -1 arrives as 0xFFFFFFFF and counts as a hard
  // failure. A length equal to the area's size is still accepted.
  if (r.answer > options_.dataAreaSize) {
    r.hardFailure = true;
    return r;
  }
  // Copied by length, so zero bytes inside the answer survive.
  r.result.assign((const char*)area_, r.answer);
  return r;
}

CallResult PluginHost::CallOrdinal(uint32_t ordinal, const std::string& value) {
  void* e = module_ ? (void*)GetProcAddress((HMODULE)module_, MAKEINTRESOURCEA(ordinal)) : nullptr;
  // Bit 0 stands for ordinal 1, so ordinal 3 tests 0x4. Ordinals outside 1 to 26 have no bit and
  // run on the caller's thread.
  bool gui = ordinal >= 1 && ordinal <= 26 && (threadFlags_ & (1u << (ordinal - 1)));
  return invoke(e, value, gui);
}

CallResult PluginHost::Call(char letter, const std::string& value) {
  return CallOrdinal(VORKA_DLL_ORDINAL_OF_LETTER(letter), value);
}

CallResult PluginHost::CallByName(const std::string& name, const std::string& value) {
  void* e = module_ ? (void*)GetProcAddress((HMODULE)module_, name.c_str()) : nullptr;
  return invoke(e, value, false);  // calls by name always run on the caller's thread
}

int32_t __stdcall PluginHost::HostService(uint32_t service, int32_t a, int32_t b, int32_t c) {
  PluginHost* h = gCurrent;
  return h ? h->service(service, a, b, c) : 0;
}

// Runs on whichever thread the plug-in calls from. Cases that take the lock do so in a block of
// their own, since it must be free again before the record at the end takes it: std::mutex is not
// recursive.
int32_t PluginHost::service(uint32_t service, int32_t a, int32_t b, int32_t c) {
  int32_t answer = 0;
  switch (service) {
    case VORKA_HS_QUERY:
      // 0 asks for the number of services. Any other number is echoed when supported and answered
      // with 0 when not: 5 gives 5, while 11 gives 0.
      answer = a == 0 ? VORKA_HS_COUNT : (a == 11 || a == 28 || a >= VORKA_HS_COUNT || a < 0) ? 0 : a;
      break;
    case VORKA_HS_POST_EVENT:
      if (c != -1) activityFlag_ = 1;
      answer = 1;
      break;
    case VORKA_HS_INTERRUPT_EVENT: answer = (int32_t)(uintptr_t)impl_->interruptEvent; break;
    case VORKA_HS_QUEUE_VALUE: {
      const uint8_t* p = (const uint8_t*)(uintptr_t)a;
      int depth = 0;
      // The cast turns a negative length into at least 0x80000000 before it is compared with the
      // limit.
      bool bad = !p || (uint32_t)b > VORKA_HS_QUEUE_VALUE_MAX;
      // Byte 1 opens a list and byte 2 closes one; they have to cancel out, or the value would
      // break the list built around it.
      for (int32_t i = 0; !bad && i < b; ++i) depth += p[i] == 1 ? 1 : p[i] == 2 ? -1 : 0;
      bad = bad || depth != 0;
      if (queued_.empty())
        queued_.push_back('\x01');
      else
        queued_.back() = '\x03';
      // A bad value still takes a place in the list, as a single zero byte, while the service
      // answers 0.
      if (bad)
        queued_.push_back('\x00');
      else
        queued_.append((const char*)p, (size_t)b);
      // Closes the list after each value, so queued_ is complete at any time. Queuing a and then b
      // gives {a} and then {a|b}: the closing byte is overwritten by the separator.
      queued_.push_back('\x02');
      answer = bad ? 0 : 1;
      break;
    }
    case VORKA_HS_REGION_WINDOW: {
      std::lock_guard<std::mutex> g(impl_->lock);
      // Upper and lower case name the same region. A window set by setRegionWindow wins; without
      // one, 0 and B fall back to the main window and the rest answer 0.
      int letter = (a >= 'a' && a <= 'z') ? a - 32 : a;
      if (letter >= 'A' && letter <= 'Z' && impl_->regions[letter - 'A'])
        answer = (int32_t)impl_->regions[letter - 'A'];
      else
        answer = (a == 0 || a == 'B' || a == 'b') ? (int32_t)env_.mainWindow : 0;
      break;
    }
    case VORKA_HS_BITMAP_SLOT_DC: {
      std::lock_guard<std::mutex> g(impl_->lock);
      answer = (uint32_t)a < kBitmapSlotCount ? (int32_t)(uintptr_t)impl_->slots[a].dc : 0;
      break;
    }
    case VORKA_HS_SELECT_SLOT_BITMAP: {
      std::lock_guard<std::mutex> g(impl_->lock);
      BITMAP info;
      HBITMAP bitmap = (HBITMAP)(uintptr_t)(uint32_t)b;
      BitmapSlotState* slot = (uint32_t)a < kBitmapSlotCount ? &impl_->slots[a] : nullptr;
      // GetObjectA both reads the size and shows that the handle is a bitmap. A refusal leaves the
      // slot unchanged and is recorded with answer 0.
      if (!slot || !slot->dc || !bitmap || !GetObjectA(bitmap, sizeof info, &info)) break;
      slot->width = info.bmWidth;
      slot->height = info.bmHeight;
      SelectObject((HDC)slot->dc, bitmap);
      // The old bitmap can be deleted only now that the DC has let go of it. The slot owns its
      // bitmap from here on; selecting the same one again must not delete it.
      if (slot->bitmap && slot->bitmap != (void*)bitmap) DeleteObject((HBITMAP)slot->bitmap);
      slot->bitmap = bitmap;
      answer = b;
      break;
    }
    case VORKA_HS_FOCUS: {
      std::lock_guard<std::mutex> g(impl_->lock);
      impl_->focus.push_back(FocusCall{(uint32_t)a, b});
      answer = 1;
      break;
    }
    case VORKA_HS_VERSION_BLOCK: answer = (int32_t)(uintptr_t)&version_; break;
    case VORKA_HS_CHILD_SHARED_BLOCK: answer = (int32_t)(uintptr_t)&childShared_; break;
    case VORKA_HS_HIGH_WATER_MARK: answer = (int32_t)(uintptr_t)highWaterMark(); break;
    case VORKA_HS_EVALUATOR_THREAD: answer = (int32_t)callerThreadId_; break;
    case VORKA_HS_BUSY_CURSOR: answer = (b == 0 && (a == 0 || a == 1)) ? 1 : 0; break;
    case VORKA_HS_ENV_VALUE:
      answer = a == 0 ? (int32_t)env_.pluginKey
             : a == 1 ? (int32_t)env_.activityFlag
             : a == 2 ? (int32_t)env_.backgroundColour
             : a == 3 ? (int32_t)env_.instance
             : a == 4 ? -1 : 0;
      break;
    default: answer = 0;
  }
  ServiceCall call;
  call.service = service;
  call.a = a;
  call.b = b;
  call.c = c;
  call.answer = answer;
  // Lets a test check on which thread the plug-in made the call.
  call.onGuiThread = GetCurrentThreadId() == guiThreadId_;
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->calls.push_back(call);
  return answer;
}

void* PluginHost::mainWindow() const { return impl_->window; }

// The copy's DC and bitmap handles still belong to the host, so the caller must not delete them.
BitmapSlotState PluginHost::bitmapSlot(uint32_t slot) const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return slot < kBitmapSlotCount ? impl_->slots[slot] : BitmapSlotState();
}

std::vector<FocusCall> PluginHost::focusCalls() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->focus;
}

// A copy made under the lock, so the caller can walk it while the plug-in goes on calling
// services.
std::vector<ServiceCall> PluginHost::services() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->calls;
}

void PluginHost::clearServices() {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->calls.clear();
}

void PluginHost::setRegionWindow(char letter, void* window) {
  std::lock_guard<std::mutex> g(impl_->lock);
  int l = (letter >= 'a' && letter <= 'z') ? letter - 32 : letter;
  // Characters other than letters are ignored. A null window removes the entry, which brings back
  // the fallback of the region service.
  if (l >= 'A' && l <= 'Z') impl_->regions[l - 'A'] = (uint32_t)(uintptr_t)window;
}

// Messages enter the list when the GUI thread dispatches them, so one that was just posted may not
// be there yet.
std::vector<PostedMessage> PluginHost::posted() const {
  std::lock_guard<std::mutex> g(gPostedLock);
  return gPosted;
}

void PluginHost::clearPosted() {
  std::lock_guard<std::mutex> g(gPostedLock);
  gPosted.clear();
}

std::string ToHex(const std::string& bytes) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  // Taken as unsigned, because a negative char would index before the digit table; 0xAF gives
  // "af".
  for (unsigned char c : bytes) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

bool FromHex(const std::string& hex, std::string* bytes) {
  auto v = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  // An odd length is refused before *bytes is cleared, whereas a bad digit leaves the bytes
  // decoded so far in it.
  if (hex.size() % 2) return false;
  bytes->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int h = v(hex[i]), l = v(hex[i + 1]);
    if (h < 0 || l < 0) return false;
    bytes->push_back((char)(h << 4 | l));
  }
  return true;
}

// Literal braces, bars and backslashes are escaped so that FromBraces can restore the exact bytes:
// 01 61 03 7C 02 becomes {a|\|}, and a line feed becomes \x0a.
std::string ToBraces(const std::string& bytes) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    if (c == 0x01) s += '{';
    else if (c == 0x03) s += '|';
    else if (c == 0x02) s += '}';
    else if (c == '{' || c == '|' || c == '}' || c == '\\') s += std::string("\\") + (char)c;
    else if (c >= 0x20 && c < 0x7F) s += (char)c;
    else s += std::string("\\x") + d[c >> 4] + d[c & 15];
  }
  return s;
}

bool FromBraces(const std::string& text, std::string* bytes) {
  auto v = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  bytes->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '{') bytes->push_back('\x01');
    else if (c == '|') bytes->push_back('\x03');
    else if (c == '}') bytes->push_back('\x02');
    else if (c != '\\') bytes->push_back(c);
    else if (i + 1 >= text.size()) return false;
    else if (text[i + 1] == 'x') {
      // Exactly two digits must follow the x. Skipping 3 here and 1 in the loop header passes over
      // the whole \x0a.
      if (i + 3 >= text.size() || v(text[i + 2]) < 0 || v(text[i + 3]) < 0) return false;
      bytes->push_back((char)(v(text[i + 2]) << 4 | v(text[i + 3])));
      i += 3;
    } else if (text[i + 1] == '{' || text[i + 1] == '|' || text[i + 1] == '}' || text[i + 1] == '\\') {
      bytes->push_back(text[++i]);
    } else {
      // An unknown escape is refused rather than taken literally; *bytes then holds what was
      // decoded before it.
      return false;
    }
  }
  return true;
}

}  // namespace vplug
