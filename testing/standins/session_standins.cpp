// Stand-ins for the session libraries a runtime asks for its client name:
// built as Wfapi.dll (VSTANDIN_WFAPI) and as a native wtsapi32.dll (used
// with WINEDLLOVERRIDES="wtsapi32=n"). Their answers come from the
// environment of the process that loads them:
//   Wfapi.dll:    VTEST_WF_CLIENT_NAME  (unset: the query fails)
//   wtsapi32.dll: VTEST_WTS_CLIENT_NAME (unset: the query fails),
//                 VTEST_WTS_PROTOCOL    (the client protocol, default 0)
#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

BOOL Answer(int infoClass, const char* nameVariable, char** buffer, DWORD* bytes) {
  *buffer = nullptr;
  *bytes = 0;
  if (infoClass == 10) {
    char name[4096];
    DWORD n = GetEnvironmentVariableA(nameVariable, name, sizeof name);
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return FALSE;
    if (n >= sizeof name) return FALSE;
    char* out = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, n + 1));
    memcpy(out, name, n);
    out[n] = 0;
    *buffer = out;
    *bytes = n + 1;
    return TRUE;
  }
  if (infoClass == 16) {
    char text[16] = "0";
    GetEnvironmentVariableA("VTEST_WTS_PROTOCOL", text, sizeof text);
    auto* out = static_cast<USHORT*>(HeapAlloc(GetProcessHeap(), 0, sizeof(USHORT)));
    *out = static_cast<USHORT>(atoi(text));
    *buffer = reinterpret_cast<char*>(out);
    *bytes = sizeof(USHORT);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

extern "C" {

#ifdef VSTANDIN_WFAPI
__declspec(dllexport) BOOL WINAPI WFQuerySessionInformationA(HANDLE, DWORD, int infoClass, char** buffer,
                                                             DWORD* bytes) {
  return Answer(infoClass, "VTEST_WF_CLIENT_NAME", buffer, bytes);
}
__declspec(dllexport) void WINAPI WFFreeMemory(void* memory) { HeapFree(GetProcessHeap(), 0, memory); }
#else
__declspec(dllexport) BOOL WINAPI WTSQuerySessionInformationA(HANDLE, DWORD, int infoClass, char** buffer,
                                                              DWORD* bytes) {
  return Answer(infoClass, "VTEST_WTS_CLIENT_NAME", buffer, bytes);
}
__declspec(dllexport) void WINAPI WTSFreeMemory(void* memory) { HeapFree(GetProcessHeap(), 0, memory); }
#endif
}
