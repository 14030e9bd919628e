// The exports of ZAUTO.dll: the plug-in entries, the command engine's raw
// door and the functions the word processor's macros call. Each is an
// exception boundary: nothing may unwind into the caller's frames.
#include <windows.h>
#include <ole2.h>

#include <cstring>
#include <string>

#include "bridge.h"
#include "foldkeep/ztool.h"
#include "values.h"
#include "vorka/plugin_abi.h"
#include "vorka/talole.h"

using namespace zauto;

namespace {

HRESULT g_oleInit = E_FAIL;
DWORD g_oleThread = 0;
// Where the runtime's data area ends: a result must end before it. Service 23
// follows the area when the runtime re-creates it; word 7 is the bound at load.
VorkaDllHostServiceFn g_hostService = nullptr;
uintptr_t g_highWaterMark = 0;

uintptr_t ResultBound() {
  if (g_hostService) {
    int32_t b = g_hostService(VORKA_HS_HIGH_WATER_MARK, 0, 0, 0);
    if (b != 0 && b != -1) return uintptr_t(uint32_t(b));
  }
  return g_highWaterMark;
}

size_t StrLenBounded(const char* s, size_t max) {
  const void* z = memchr(s, 0, max);
  return z ? size_t(static_cast<const char*>(z) - s) : max;
}

// Copies the block's value into a macro's answer buffer, which holds the
// value area (size - 64 bytes, the zero included). No block: nothing.
void CopyValueToMacro(char* answer) {
  if (!answer) return;
  size_t size = SharedMemorySize();
  if (size <= TALOLE_VALUE_OFFSET) return;
  std::string v = CopyFromSharedMemory(TALOLE_VALUE_OFFSET, size - TALOLE_VALUE_OFFSET - 1);
  memcpy(answer, v.data(), v.size());
  answer[v.size()] = 0;
}

std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH || reason == DLL_THREAD_ATTACH) {
    SetOwnModule(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    // Under the loader lock no remote call may run: a session the program did
    // not end is dropped locally (the last clean-up has closed it normally).
    WordSession& s = Session();
    if (s.active) {
      s.dispatch = nullptr;
      if (s.mapping) CloseHandle(s.mapping);
      s.mapping = nullptr;
      s.active = false;
      DeleteAtomFully(TALOLE_ATOM_SESSION);
      DeleteAtomFully(TALOLE_ATOM_WORD_WAITS);
      DeleteAtomFully(TALOLE_ATOM_RUNTIME_WAITS);
    }
  }
  return TRUE;
}

// Ordinal 27. COM starts here rather than at load: the runtime calls this on
// the loading thread right after LoadLibrary, outside the loader lock.
uint32_t __stdcall JX_InitDLL(void* envBlock, uint32_t size) {
  try {
    const uint32_t* words = static_cast<const uint32_t*>(envBlock);
    if (words && VORKA_ENV_HAS_WORD(size, VORKA_ENV_HIGH_WATER_MARK))
      g_highWaterMark = words[VORKA_ENV_HIGH_WATER_MARK];
    if (words && VORKA_ENV_HAS_WORD(size, VORKA_ENV_HOST_SERVICE) && words[VORKA_ENV_HOST_SERVICE] != 0 &&
        words[VORKA_ENV_HOST_SERVICE] != 0xFFFFFFFFu)
      g_hostService = reinterpret_cast<VorkaDllHostServiceFn>(uintptr_t(words[VORKA_ENV_HOST_SERVICE]));
    if (InitCount() == 0) {
      g_oleInit = OleInitialize(nullptr);
      g_oleThread = GetCurrentThreadId();
      ZToolInitialize(0);
    }
    ++InitCount();
    return size;
  } catch (...) {
    return 0;
  }
}

// Ordinal 28.
uint32_t __stdcall JX_CleanupDLL(void* envBlock, uint32_t size) {
  try {
    if (InitCount() == 0) return size;
    if (--InitCount() == 0) {
      if (Session().thread == GetCurrentThreadId()) CloseWord(Session());
      else ForgetForeignSession(Session());
      ZToolCleanup();
      g_hostService = nullptr;
      g_highWaterMark = 0;
      if (SUCCEEDED(g_oleInit) && g_oleThread == GetCurrentThreadId()) OleUninitialize();
      g_oleInit = E_FAIL;
    }
    return size;
  } catch (...) {
    return size;
  }
}

// Ordinal 29: no command runs on the GUI thread.
uint32_t __stdcall JX_DispatchDLL(uint32_t a, uint32_t b) { return 0; }

// Ordinal 4, command letter D.
uint32_t __stdcall JX_OleDispatch(uint8_t* buffer, uint32_t length) {
  try {
    buffer[length] = 0;
    std::string out = DispatchList(reinterpret_cast<const char*>(buffer), length);
    // A result that would pass the data area's end is not written (an empty
    // answer): the block may be larger than the room the runtime has left.
    uintptr_t bound = ResultBound();
    if (bound && uintptr_t(buffer) + out.size() + 1 > bound) return 0;
    memcpy(buffer, out.data(), out.size());
    buffer[out.size()] = 0;
    return uint32_t(out.size());
  } catch (...) {
    return 0;
  }
}

// Ordinal 40: the command engine over raw buffers. Command 6 reads a leading
// byte of 0x80 or above of its value as the time-out byte, so through this
// door a value cannot begin with such a byte.
int32_t __stdcall OWOleDispatch(int32_t number, char* valueBuffer, char* topicBuffer) {
  try {
    uint32_t cap = Session().active && Session().size ? Session().size : TALOLE_DEFAULT_SIZE;
    std::string value = valueBuffer ? std::string(valueBuffer, StrLenBounded(valueBuffer, cap)) : std::string();
    uint8_t timeoutByte = TALOLE_TIMEOUT_NONE;
    if (number == 6 && !value.empty() && TALOLE_TIMEOUT_IS_LIMIT(value[0])) {
      timeoutByte = uint8_t(value[0]);
      value.erase(0, 1);
    }
    std::string topic;
    int32_t r = RunWordCommand(number, &value, timeoutByte, &topic);
    if (valueBuffer && (number == 6 || number == 9 || number == 13 || number == 14)) {
      size_t n = value.size() < cap - 1 ? value.size() : cap - 1;
      memcpy(valueBuffer, value.data(), n);
      valueBuffer[n] = 0;
    }
    if (topicBuffer && number == 6) {
      size_t n = topic.size() < TALOLE_TOPIC_MAX ? topic.size() : TALOLE_TOPIC_MAX;
      memcpy(topicBuffer, topic.data(), n);
      topicBuffer[n] = 0;
    }
    return r;
  } catch (...) {
    return 0;
  }
}

// ---- the macros' side ----------------------------------------------------

void __stdcall OWWaitReq(const char* topic, char* answer) {
  try {
    CopyToSharedMemory(Text(topic).c_str(), TALOLE_TOPIC_OFFSET);
    WaitForPartner(TALOLE_TIMEOUT_NONE, TALOLE_ATOM_WORD_WAITS);
    CopyValueToMacro(answer);
  } catch (...) {
  }
}

void __stdcall OWRequest(const char* topic, char* answer) {
  try {
    if (AtomExists(TALOLE_ATOM_RUNTIME_WAITS)) {
      CopyToSharedMemory(Text(topic).c_str(), TALOLE_TOPIC_OFFSET);
      WaitForPartner(TALOLE_TIMEOUT_NONE, TALOLE_ATOM_WORD_WAITS);
    }
    CopyValueToMacro(answer);
  } catch (...) {
  }
}

void __stdcall OWPostPoke(const char* topic, const char* value) {
  try {
    CopyToSharedMemory(Text(value).c_str(), TALOLE_VALUE_OFFSET);
    CopyToSharedMemory(Text(topic).c_str(), TALOLE_TOPIC_OFFSET);
    if (AtomExists(TALOLE_ATOM_RUNTIME_WAITS)) ReleaseAtom(TALOLE_ATOM_RUNTIME_WAITS);
  } catch (...) {
  }
}

void __stdcall OWWaitPoke(const char* topic, const char* value) {
  try {
    CopyToSharedMemory(Text(value).c_str(), TALOLE_VALUE_OFFSET);
    CopyToSharedMemory(Text(topic).c_str(), TALOLE_TOPIC_OFFSET);
    WaitForPartner(TALOLE_TIMEOUT_NONE, TALOLE_ATOM_WORD_WAITS);
  } catch (...) {
  }
}

uint32_t __stdcall OWIsVorka() {
  HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, TALOLE_MAPPING_NAME);
  if (!m) return 0;
  CloseHandle(m);
  return 1;
}

uint32_t __stdcall OWQuery(char* buffer, uint32_t length) {
  try {
    if (!buffer || length == 0) return 0;
    ListNode q;
    q.SetText(buffer, StrLenBounded(buffer, length));
    ZString topic = q.isList() ? q.At(0).Text() : q.text();
    ZString value = q.isList() ? q.At(1).Text() : ZString("");
    CopyToSharedMemory(value.c_str(), size_t(value.length()), TALOLE_VALUE_OFFSET);
    CopyToSharedMemory(topic.c_str(), size_t(topic.length()), TALOLE_TOPIC_OFFSET);
    WaitForPartner(TALOLE_TIMEOUT_NONE, TALOLE_ATOM_WORD_WAITS);
    std::string answer = CopyFromSharedMemory(TALOLE_VALUE_OFFSET);
    std::string list = std::string(1, char(kListOpen)) + answer + char(kListClose);
    size_t n = list.size() < length - 1 ? list.size() : length - 1;
    memcpy(buffer, list.data(), n);
    buffer[n] = 0;
    return uint32_t(n);
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
