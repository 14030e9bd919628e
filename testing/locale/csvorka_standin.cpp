// A client/server library built only for tests. ZCSDInit accepts (8, scratch
// word 2) and stores a 16-byte block of its own through the inherited-data
// pointer; ZCSDExec answers {echo|<request>} in place, {ptr} with the
// address of the inherited-data pointer it was given, {seen} with the first
// word of the block the pointer held before it stored its own (0 for none).
// Variants by the folder it was loaded from: "initfail" (ZCSDInit -1),
// "version7" (ZCSDInit 7), "badscratch" (scratch word 3), "execfail"
// (ZCSDExec -1), "toolong" (an answer one byte beyond the data stack),
// "cleanfail" (ZCSDCleanup 1). VORKA_TEST_CS_LOG names a file recording A
// (attach), I (init), C (clean-up), D (detach by FreeLibrary), X (detach at
// process end).
#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

HMODULE g_module = nullptr;
uint8_t* g_base = nullptr;
uint32_t g_reserve = 0;
void** g_pointer = nullptr;
uint32_t g_seen = 0;
uint32_t g_block[4] = {16, 0x43534231u, 0x43534232u, 0x43534233u};  // total length in the low 24 bits

bool FolderHas(const char* part) {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(g_module, path, MAX_PATH);
  for (char* p = path; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return strstr(path, part) != nullptr;
}

void Log(const char* mark) {
  char path[MAX_PATH] = {};
  if (!GetEnvironmentVariableA("VORKA_TEST_CS_LOG", path, MAX_PATH)) return;
  FILE* f = fopen(path, "ab");
  if (!f) return;
  fputs(mark, f);
  fclose(f);
}

int32_t AnswerText(uint8_t* at, const char* text) {
  size_t n = strlen(text);
  memcpy(at, text, n);
  return static_cast<int32_t>(n);
}

}  // namespace

extern "C" {

int32_t __stdcall ZCSDInit(uint8_t* stackBase, uint32_t* scratch, uint32_t reserveSize, void** inherited) {
  Log("I");
  if (FolderHas("initfail")) return -1;
  *scratch = FolderHas("badscratch") ? 3 : 2;
  if (FolderHas("version7")) return 7;
  g_base = stackBase;
  g_reserve = reserveSize;
  g_pointer = inherited;
  if (inherited) {
    if (*inherited != g_block) g_seen = *inherited ? *static_cast<uint32_t*>(*inherited) : 0;
    *inherited = g_block;
  }
  return 8;
}

int32_t __stdcall ZCSDExec(uint8_t* request, uint32_t length) {
  if (FolderHas("execfail")) return -1;
  if (FolderHas("toolong")) return static_cast<int32_t>(g_base + g_reserve - request + 1);
  char text[32];
  if (length == 5 && memcmp(request, "\x01ptr\x02", 5) == 0) {
    snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(g_pointer)));
    return AnswerText(request, text);
  }
  if (length == 6 && memcmp(request, "\x01seen\x02", 6) == 0) {
    snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(g_seen));
    return AnswerText(request, text);
  }
  // The answer is longer than the request: it uses the room behind it.
  memmove(request + 6, request, length);
  memcpy(request, "\x01" "echo\x03", 6);
  request[6 + length] = 0x02;
  return static_cast<int32_t>(length + 7);
}

int32_t __stdcall ZCSDCleanup(uint32_t, uint32_t) {
  if (FolderHas("cleanfail")) return 1;
  Log("C");
  return 0;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void* reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    Log("A");
  } else if (reason == DLL_PROCESS_DETACH) {
    Log(reserved ? "X" : "D");
  }
  return TRUE;
}

}  // extern "C"
