// A DLL with its own copy of the library, as a plug-in would carry one.
#include <windows.h>

#include "copy_api.h"
#include "foldkeep/ztool.h"
#include "internal.h"

namespace {
DWORD ManagerThreadId() { return foldkeep::Copy().eventTid; }
uint32_t Generation() { return foldkeep::Copy().generation; }

const FkCopyApi kApi = {ZToolInitialize,  ZToolCleanup,     ZToolCreateFileW,
                        ZToolReadFile,    ZToolWriteFile,   ZToolSetFilePointerEx,
                        ZToolGetFileSizeEx, ZToolCloseHandle, ZToolIsKxEFHandle,
                        ZToolIsKxEFFileW, ManagerThreadId,  Generation};
}  // namespace

extern "C" __declspec(dllexport) const FkCopyApi* FkGetCopyApi(void) { return &kApi; }
