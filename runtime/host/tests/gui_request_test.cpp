#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "gui_request.h"
#include "shutdown_block.h"

using namespace vorka;

namespace {

int g_by_message = 0;
int g_by_event = 0;

// Everything but the request message has to reach DefWindowProcA; answering 0 to WM_NCCREATE, for
// instance, would make CreateWindowExA fail.
LRESULT CALLBACK TestMainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (HandleGuiRequestMessage(msg)) {
    ++g_by_message;
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

DWORD g_handler_thread;
// Mixes the length and the argument into one answer, so a single number shows that both crossed
// threads: 6 bytes and argument 100 give 106.
int32_t EchoLength(GuiRequestBlock* block) {
  g_handler_thread = GetCurrentThreadId();
  return static_cast<int32_t>(block->value_end - block->value_start) + static_cast<int32_t>(block->argument);
}
int32_t DllRunner(uint32_t code, const uint8_t* start, const uint8_t* end) {
  g_handler_thread = GetCurrentThreadId();
  return static_cast<int32_t>(code) * 10 + static_cast<int32_t>(end - start);
}

// The main thread's side: serves requests until `done` is set.
class GuiRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = TestMainProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "VorkaGuiRequestTest";
    // The class is not unregistered between tests, so later calls fail because the name exists;
    // the result is ignored and the first registration serves them all.
    RegisterClassA(&wc);
    window_ = CreateWindowExA(0, wc.lpszClassName, "", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                              wc.hInstance, nullptr);
    // Auto-reset events: one successful wait consumes one signal, which keeps g_by_event in step
    // with the requests served.
    request_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    done_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    RegisterGuiRequestMessage();
    SetGuiRequestObjects(request_, done_, window_);
    SetGuiRequestHandler(GuiRequestKind::WindowState, EchoLength);
    SetGuiDllCallRunner(DllRunner);
  }
  void TearDown() override {
    // The objects are withdrawn before their handles are closed. The message flag outlives a test,
    // so it is put back for the next one.
    SetGuiRequestObjects(nullptr, nullptr, nullptr);
    SetGuiRequestViaMessage(false);
    DestroyWindow(window_);
    CloseHandle(request_);
    CloseHandle(done_);
  }
  template <typename F>
  void ServeWhile(F evaluator) {
    volatile bool finished = false;
    std::thread t([&] {
      evaluator();
      finished = true;
      // Wakes the wait below once the flag is set; without a message the loop would sleep until
      // its timeout and fail.
      PostMessageA(window_, WM_NULL, 0, 0);
    });
    while (!finished) {
      DWORD r = MsgWaitForMultipleObjects(1, &request_, FALSE, 20000, QS_ALLINPUT);
      ASSERT_NE(r, static_cast<DWORD>(WAIT_TIMEOUT)) << "no request arrived";
      if (r == WAIT_OBJECT_0) {
        ++g_by_event;
        GuiRequestExecute();
      }
      // The queue is emptied on each pass, because MsgWaitForMultipleObjects does not wake for
      // input that an earlier call already saw.
      MSG msg;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    t.join();
  }
  HWND window_;
  HANDLE request_;
  HANDLE done_;
};

TEST_F(GuiRequestTest, RequestsRunOnTheMainThreadAndAnswer) {
  static const uint8_t value[] = "abcdef";
  struct Case {
    const char* name;
    bool via_message;
  };
  for (const Case c : {Case{"event", false}, Case{"message", true}}) {
    SCOPED_TRACE(c.name);
    SetGuiRequestViaMessage(c.via_message);
    g_by_message = g_by_event = 0;
    int32_t op = 0, dll = 0, routine = 0;
    g_handler_thread = 0;
    DWORD evaluator_thread = 0;
    ServeWhile([&] {
      evaluator_thread = GetCurrentThreadId();
      op = RequestGuiOperation(GuiRequestKind::WindowState, 100, value, value + 6);
      EXPECT_NE(g_handler_thread, GetCurrentThreadId());
      dll = RequestGuiDllCall(2 * 256 + 27, value, value + 3);
      // Adding a zero read through the pointer leaves the thread id unchanged, yet the routine
      // only gets that far if its argument arrived.
      static int zero = 0;
      routine = RequestGuiRoutine(
          [](void* arg) -> int32_t { return static_cast<int32_t>(GetCurrentThreadId()) + *static_cast<int*>(arg); },
          &zero);
    });
    EXPECT_EQ(op, 106);
    // Code 539 times 10 plus 3 bytes gives 5393.
    EXPECT_EQ(dll, (2 * 256 + 27) * 10 + 3);
    EXPECT_EQ(routine, static_cast<int32_t>(GetCurrentThreadId()));
    EXPECT_EQ(g_handler_thread, GetCurrentThreadId());
    EXPECT_NE(evaluator_thread, GetCurrentThreadId());
    EXPECT_EQ(CurrentGuiRequest().pending, 0);
    // Plug-in calls travel as every other request does: by the event unless a
    // modal loop holds the main thread.
    EXPECT_EQ(g_by_message, c.via_message ? 3 : 0);
    EXPECT_EQ(g_by_event, c.via_message ? 0 : 3);
  }
}

// The shutdown-block reason is set and removed on the main thread, with the
// text EZ left and the window given. (Wine answers FALSE to the platform
// call, so the calls are recorded.)
struct BlockCall {
  char what;
  void* window;
  std::wstring reason;
  DWORD thread;
};
std::vector<BlockCall> g_block_calls;
int __stdcall RecordCreate(void* window, const wchar_t* reason) {
  g_block_calls.push_back({'c', window, reason, GetCurrentThreadId()});
  return 1;
}
int __stdcall RecordDestroy(void* window) {
  g_block_calls.push_back({'d', window, L"", GetCurrentThreadId()});
  return 1;
}

TEST_F(GuiRequestTest, ShutdownBlockRunsOnTheMainThread) {
  // Static, so the table outlives each use of the address handed over on the next line.
  static const ShutdownBlockCalls recorded = {RecordCreate, RecordDestroy};
  SetShutdownBlockCalls(&recorded);
  g_block_calls.clear();
  wcscpy(ShutdownReasonText, L"Saving\rwork");
  int32_t on = 0, off = 0;
  ServeWhile([&] {
    on = RequestShutdownBlock(true, window_);
    off = RequestShutdownBlock(false, window_);
  });
  SetShutdownBlockCalls(nullptr);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(off, 1);
  ASSERT_EQ(g_block_calls.size(), 2u);
  EXPECT_EQ(g_block_calls[0].what, 'c');
  EXPECT_TRUE(g_block_calls[0].reason == L"Saving\rwork");
  EXPECT_EQ(g_block_calls[1].what, 'd');
  for (const BlockCall& c : g_block_calls) {
    EXPECT_EQ(c.window, static_cast<void*>(window_));
    EXPECT_EQ(c.thread, GetCurrentThreadId());
  }
}

TEST_F(GuiRequestTest, TheRequestMessageIsTheRegisteredOne) {
  UINT id = RegisterWindowMessageA("VORKA.WMDOMEINUI");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(GuiRequestMessage(), id);
  EXPECT_EQ(RegisterGuiRequestMessage(), id);
  // Registered messages start at 0xC000, so 0x8105 can never be the request message.
  EXPECT_FALSE(HandleGuiRequestMessage(WM_APP + 0x105));
  EXPECT_TRUE(HandleGuiRequestMessage(id));  // nothing pending: runs nothing
}

// No second thread serves here: a request that waited for the event would be waiting for its own
// thread.
TEST_F(GuiRequestTest, OnTheMainThreadARequestRunsAtOnce) {
  g_handler_thread = 0;
  EXPECT_EQ(RequestGuiOperation(GuiRequestKind::WindowState, 1, nullptr, nullptr), 1);
  EXPECT_EQ(g_handler_thread, GetCurrentThreadId());
  // A kind without a handler answers 0.
  EXPECT_EQ(RequestGuiOperation(GuiRequestKind::Print, 1, nullptr, nullptr), 0);
}

}  // namespace
