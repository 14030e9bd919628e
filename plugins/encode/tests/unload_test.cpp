// The library unloads: after threads have used it (their records made, their
// data stacks reserved) FreeLibrary removes the image, gives every thread's
// reservation back, and a later load gets a fresh image.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "process.h"

namespace {

typedef uint32_t(__stdcall* ListFn)(uint8_t*, uint32_t);
typedef uint32_t(__stdcall* LastErrorFn)(void);
typedef uint32_t(__stdcall* EncodeFn)(const int*, uint32_t, const uint8_t*, uint32_t, uint8_t**);
typedef void(__stdcall* FreeFn)(void*);
typedef uint8_t* (*StackBegFn)();

struct Entries {
  ListFn jxEncode;
  LastErrorFn lastError;
  EncodeFn encode;
  FreeFn release;
  StackBegFn stackBeg;
};

Entries Bind(HMODULE m) {
  Entries e;
  e.jxEncode = (ListFn)(void*)GetProcAddress(m, "KxEncode_JXEncode");
  e.lastError = (LastErrorFn)(void*)GetProcAddress(m, "KxEncode_GetLastError");
  e.encode = (EncodeFn)(void*)GetProcAddress(m, "KxEncode_Encode");
  e.release = (FreeFn)(void*)GetProcAddress(m, "KxEncode_Free");
  e.stackBeg = (StackBegFn)(void*)GetProcAddress(m, "_ZN8KxEncode15GetDataStackBegEv");
  return e;
}

// A logged error ({{json} is malformed) and a flat call that reserves the
// thread's data stack; answers the stack's base.
uint8_t* UseLibrary(const Entries& e) {
  uint8_t buffer[64] = "\x01\x01json\x02";
  e.jxEncode(buffer, 6);
  const int base64 = 1;
  uint8_t* result = nullptr;
  e.encode(&base64, 1, reinterpret_cast<const uint8_t*>("Man"), 3, &result);
  e.release(result);
  return e.stackBeg();
}

struct Worker {
  Entries e;
  uint8_t* stack = nullptr;
  uint32_t error = 0;
  HANDLE used = nullptr, release = nullptr;
};

DWORD WINAPI StaysAlive(void* p) {
  auto* w = static_cast<Worker*>(p);
  w->stack = UseLibrary(w->e);
  w->error = w->e.lastError();
  SetEvent(w->used);
  WaitForSingleObject(w->release, INFINITE);  // no longer inside the library
  return 0;
}

DWORD WINAPI EndsAtOnce(void* p) {
  auto* w = static_cast<Worker*>(p);
  w->stack = UseLibrary(w->e);
  w->error = w->e.lastError();
  return 0;
}

bool Released(uint8_t* p) {
  MEMORY_BASIC_INFORMATION mbi = {};
  return p && VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi && mbi.State == MEM_FREE;
}

TEST(Unloading, FreeLibraryRemovesTheImageAndEveryThreadsRecord) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string name = "kxencode_unload.dll";
  const std::string path = std::string(temp) + name;
  ASSERT_TRUE(CopyFileA((vtest::ExecutableFolder() + "KxEncode.dll").c_str(), path.c_str(), FALSE));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    HMODULE m = LoadLibraryA(path.c_str());
    ASSERT_NE(m, nullptr);
    Entries e = Bind(m);
    ASSERT_TRUE(e.jxEncode && e.lastError && e.encode && e.release && e.stackBeg);
    EXPECT_EQ(e.lastError(), 0u);  // a fresh image: nothing left from the last round

    Worker ended{e};
    HANDLE h = CreateThread(nullptr, 0, EndsAtOnce, &ended, 0, nullptr);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    EXPECT_EQ(ended.error, 0xC0021000u);
    EXPECT_TRUE(Released(ended.stack));  // freed when its thread ended

    Worker alive{e};
    alive.used = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    alive.release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE a = CreateThread(nullptr, 0, StaysAlive, &alive, 0, nullptr);
    WaitForSingleObject(alive.used, INFINITE);
    ASSERT_NE(alive.stack, nullptr);
    uint8_t* own = UseLibrary(e);  // the unloading thread has a record too
    ASSERT_NE(own, nullptr);
    EXPECT_FALSE(Released(alive.stack));

    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_EQ(GetModuleHandleA(name.c_str()), nullptr);
    EXPECT_TRUE(Released(alive.stack));
    EXPECT_TRUE(Released(own));
    SetEvent(alive.release);
    WaitForSingleObject(a, INFINITE);
    CloseHandle(a);
    CloseHandle(alive.used);
    CloseHandle(alive.release);
  }
  DeleteFileA(path.c_str());
}

}  // namespace
