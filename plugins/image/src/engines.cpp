// The optional engines: Kovi, ZBar, the PDF writer and the face finder,
// each loaded by file name with its entry points resolved into a table. A
// missing DLL or entry leaves the engine off; nothing else is reported.
#include <cstring>

#include "image.h"
#include "vorka/image_engines.h"

namespace zimage {

namespace {

// Finds, loads and releases four outside libraries, keeping each one's module handle and entry
// table in its own slot of g_engines. A load answers 1 at once when the slot holds a module, so
// new arguments take effect only after an unload. Otherwise EnginePath builds the file name,
// Resolve fills the table, and a failure empties the slot again. Calls then go through Entry with
// an index into that table. Kovi is also initialised after loading and cleaned up before release,
// and the face finder must get its pending result block back before its library goes.
const char kVersionText[] = "ZImageDLL Version 2.24.0.0 x86";

// The order of each list must match the VORKA_ index constants, because entries[i] is filled from
// names[i]. The asserts below compare only the counts, so two swapped names would still build and
// call the wrong function.
const char* const kKoviNames[] = {VORKA_KOVI_ENTRIES};
const char* const kZbarNames[] = {VORKA_ZBAR_ENTRIES};
const char* const kPdfNames[] = {VORKA_PDF_ENTRIES};
const char* const kFaceNames[] = {VORKA_FACE_ENTRIES};
static_assert(sizeof kKoviNames / sizeof *kKoviNames == VORKA_KOVI_ENTRY_COUNT, "Kovi table");
static_assert(sizeof kZbarNames / sizeof *kZbarNames == VORKA_ZBAR_ENTRY_COUNT, "ZBar table");
static_assert(sizeof kPdfNames / sizeof *kPdfNames == VORKA_PDF_ENTRY_COUNT, "PDF table");
static_assert(sizeof kFaceNames / sizeof *kFaceNames == VORKA_FACE_ENTRY_COUNT, "face table");

// F must match the entry's real signature and calling convention, since nothing checks the cast.
// The result is null for an optional entry that was not found, so callers test those before
// calling.
template <class F>
F Entry(const EngineModule& e, int i) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(e.entries[i]));
}

// Resolves names[0..count) in order; false when one of the first
// `required` is missing.
bool Resolve(EngineModule& e, const char* const* names, uint32_t count, uint32_t required) {
  // Optional entries must come after the required ones: a gap at or past `required` stays null and
  // the loop goes on. An early false leaves the table partly filled, and the callers then empty
  // it.
  for (uint32_t i = 0; i < count; ++i) {
    e.entries[i] = GetProcAddress(e.module, names[i]);
    if (!e.entries[i] && i < required) return false;
  }
  return true;
}

// Works on an empty slot too. Resetting the whole slot clears the entry pointers, which would
// otherwise point into an unmapped library.
void Free(EngineModule& e) {
  if (e.module) FreeLibrary(e.module);
  e = EngineModule();
}

// The engine's path: the given one, or the file name beside the plug-in.
bool EnginePath(const char* path, uint32_t length, const char* file, char out[MAX_PATH]) {
  if (length) {
    if (!path || length >= MAX_PATH) return false;
    char given[MAX_PATH];
    memcpy(given, path, length);
    given[length] = 0;
    if (strlen(given) != length) return false;  // no NUL inside
    // LOAD_WITH_ALTERED_SEARCH_PATH is defined for absolute paths only.
    DWORD n = GetFullPathNameA(given, MAX_PATH, out, nullptr);
    // With too small a buffer the call answers the size it needs, so n at or above MAX_PATH means
    // that out holds no usable path.
    return n && n < MAX_PATH;
  }
  DWORD n = GetModuleFileNameA(g_plugin.module, out, MAX_PATH);
  if (!n || n >= MAX_PATH) return false;
  while (n && out[n - 1] != '\\' && out[n - 1] != '/') --n;
  size_t k = strlen(file);
  // Here n is the length of the folder with its separator: "C:\app\plug.dll" goes from 15 down to
  // 7. A five-letter file name then makes 12 characters, and k + 1 copies its NUL as well.
  if (n + k >= MAX_PATH) return false;
  memcpy(out + n, file, k + 1);
  return true;
}

uint32_t LoggingSwitch() { return g_log.level ? 1 : 0; }

}  // namespace

Engines g_engines;

bool HasImagingComponent() {
  OSVERSIONINFOA v = {};
  v.dwOSVersionInfoSize = sizeof v;
  if (GetVersionExA(&v) && v.dwMajorVersion > 5) return true;
  HKEY key;
  // The 64-bit view is asked for by name, as a 32-bit process would otherwise be redirected to its
  // own branch of the registry.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\WIC", 0,
                    KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = 0, value = 0, size = sizeof value;
  LONG r = RegQueryValueExA(key, "NoRemove", nullptr, &type, (BYTE*)&value, &size);
  RegCloseKey(key);
  return r == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value == 1;
}

uint32_t LoadKovi(const char* path, uint32_t length) {
  EngineModule& e = g_engines.kovi;
  if (e.module) return 1;
  if (!HasImagingComponent()) return 0;
  char file[MAX_PATH];
  if (EnginePath(path, length, VORKA_ENGINE_KOVI_DLL, file)) e.module = LoadLibraryA(file);
  // A refused path leaves the module null, so it ends in this same branch, and Resolve runs only
  // on a loaded module.
  if (!e.module || !Resolve(e, kKoviNames, VORKA_KOVI_ENTRY_COUNT, VORKA_KOVI_REQUIRED)) {
    char m[96];
    BoundedText t(m, sizeof m - 1);
    t.str(kVersionText);
    t.str(" Running without Kovi ");
    m[t.n] = 0;
    LogImageMessage(m, nullptr, 0, 1);
    Free(e);
    return 0;
  }
  char version[64] = {};
  if (auto get = Entry<KoviGetVersionFn>(e, VORKA_KOVI_GET_VERSION)) {
    get(version, sizeof version);
    version[sizeof version - 1] = 0;
  }
  char m[160];
  BoundedText t(m, sizeof m - 1);
  t.str(kVersionText);
  t.str(" Running with Kovi ");
  t.str(version);
  m[t.n] = 0;
  LogImageMessage(m, nullptr, 0, 1);
  if (!e.entries[VORKA_KOVI_CREATE_DIB_EX])
    LogImageMessage(
        "Warning: Could not find CreateDIBforFrameEx in Kovi.dll. It was added in version 1.18.0.0", nullptr, 0, 1);
  // Called without a null test, as is the cleanup entry in UnloadKovi, so both have to stay among
  // the first VORKA_KOVI_REQUIRED names.
  Entry<KoviInitFn>(e, VORKA_KOVI_INIT)();
  if (auto logging = Entry<SetLoggingFn>(e, VORKA_KOVI_SET_LOGGING)) logging(LoggingSwitch());
  return 1;
}

void UnloadKovi() {
  EngineModule& e = g_engines.kovi;
  if (!e.module) return;
  Entry<KoviCleanupFn>(e, VORKA_KOVI_CLEANUP)();
  Free(e);
}

uint32_t LoadZbar(const char* path, uint32_t length) {
  EngineModule& e = g_engines.zbar;
  if (e.module) return 1;
  char file[MAX_PATH];
  // The library's own dependencies are found beside it.
  if (EnginePath(path, length, VORKA_ENGINE_ZBAR_DLL, file))
    e.module = LoadLibraryExA(file, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!e.module || !Resolve(e, kZbarNames, VORKA_ZBAR_ENTRY_COUNT, VORKA_ZBAR_ENTRY_COUNT)) {
    Free(e);
    return 0;
  }
  return 1;
}

void UnloadZbar() { Free(g_engines.zbar); }

uint32_t LoadPdfWriter(const char* path, uint32_t length) {
  EngineModule& e = g_engines.pdf;
  if (e.module) return 1;
  char file[MAX_PATH];
  if (EnginePath(path, length, VORKA_ENGINE_PDF_DLL, file)) e.module = LoadLibraryA(file);
  if (!e.module || !Resolve(e, kPdfNames, VORKA_PDF_ENTRY_COUNT, VORKA_PDF_ENTRY_COUNT)) {
    Free(e);
    return 0;
  }
  return 1;
}

void UnloadPdfWriter() { Free(g_engines.pdf); }

// The whole list is parsed before anything is loaded, so a malformed one answers 0 and leaves
// g_engines untouched. Without a list, the file beside the plug-in is used with the engine's own
// settings.
uint32_t LoadFaceFinder(const uint8_t* args, uint32_t length) {
  EngineModule& e = g_engines.face;
  if (e.module) return 1;
  const char* path = nullptr;
  uint32_t pathLength = 0, percent = 0;
  int32_t openCl = -1;
  if (length) {
    // {keyword|path|percent|switch}: a list that closes after its last element.
    if (length < 2 || args[0] != 0x01 || args[length - 1] != 0x02) return 0;
    const uint8_t* end = args + length - 1;
    const uint8_t* c = SkipElement(args + 1, end);  // the keyword
    if (c >= end || *c != 0x03) return 0;
    const uint8_t* at[3] = {};
    uint32_t len[3] = {}, n = 0;
    for (++c;;) {
      // Reached with n at 3 only when another separator followed the third element.
      if (n == 3) return 0;  // more than path, percent and switch
      const uint8_t* x = SkipElement(c, end);
      at[n] = c;
      len[n++] = uint32_t(x - c);
      if (x >= end) break;
      if (*x != 0x03) return 0;
      c = x + 1;
    }
    path = (const char*)at[0];
    pathLength = len[0];
    if (!pathLength) return 0;
    if (n > 1 && len[1]) {
      for (uint32_t i = 0; i < len[1]; ++i) {
        if (at[1][i] < '0' || at[1][i] > '9') return 0;
        percent = percent * 10 + uint32_t(at[1][i] - '0');
        // Holding the value at 101 keeps long digit runs from wrapping: 4294967297 goes 4, 42, 429
        // and so to 101, stays there, and ends as 100 instead of 1.
        if (percent > 100) percent = 101;  // saturates: cut to 100 below
      }
      if (percent > 100) percent = 100;
    }
    // Only the first byte counts: '0' is off, anything else on. An empty or absent element keeps
    // -1, and the engine is then not told.
    if (n > 2 && len[2]) openCl = at[2][0] == '0' ? 0 : 1;
  }
  char file[MAX_PATH];
  if (EnginePath(path, pathLength, VORKA_ENGINE_FACE_DLL, file))
    e.module = LoadLibraryExA(file, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!e.module || !Resolve(e, kFaceNames, VORKA_FACE_ENTRY_COUNT, VORKA_FACE_ENTRY_COUNT)) {
    // No face result can be pending at this point, so the partly filled table is not called
    // through.
    UnloadFaceFinder();
    LogImageMessage("ZIMAGE: Failed to load OPENCV", nullptr, 0, 1);
    return 0;
  }
  g_engines.facePercent = percent;
  g_engines.faceOpenCl = openCl;
  // The path as it was given (loaded as its absolute form).
  if (pathLength) {
    // EnginePath has already refused lengths of MAX_PATH or more, so the path and its NUL fit.
    memcpy(g_engines.facePath, path, pathLength);
    g_engines.facePath[pathLength] = 0;
  } else {
    memcpy(g_engines.facePath, file, strlen(file) + 1);
  }
  char version[64] = {};
  Entry<VorkaFaceGetVersionFn>(e, VORKA_FACE_GET_VERSION)(version, sizeof version);
  version[sizeof version - 1] = 0;
  char m[200];
  BoundedText t(m, sizeof m - 1);
  t.str("ZIMAGE: Loaded ZOPENCV version ");
  t.str(version);
  t.str(" with");
  if (!percent) {
    t.str(" default minimum face area");
  } else {
    t.ch(' ');
    t.dec(percent);
    t.str(" percent minimum face area");
  }
  t.str(openCl == 1 ? " with OpenCL." : " without OpenCL.");
  m[t.n] = 0;
  LogImageMessage(m, nullptr, 0, 1);
  Entry<VorkaFaceSetLoggingFn>(e, VORKA_FACE_SET_LOGGING)(LoggingSwitch());
  if (percent) Entry<VorkaFaceSetMinSizeFn>(e, VORKA_FACE_SET_MIN_SIZE)(percent);
  if (openCl >= 0) Entry<VorkaFaceUseOpenClFn>(e, VORKA_FACE_USE_OPENCL)(uint32_t(openCl));
  return 1;
}

void UnloadFaceFinder() {
  EngineModule& e = g_engines.face;
  if (e.module) {
    // The block belongs to the engine and has to go back through its own entry while the library
    // is still loaded. QueryFaceArea leaves one behind when the engine sets a block but reports no
    // faces.
    if (g_engines.faceResult) {
      Entry<VorkaFaceFreeCoordinatesFn>(e, VORKA_FACE_FREE_COORDINATES)(g_engines.faceResult);
      g_engines.faceResult = nullptr;
    }
    LogImageMessage("ZIMAGE: Unloaded OPENCV", nullptr, 0, 1);
  }
  Free(e);
  g_engines.facePercent = 0;
  g_engines.faceOpenCl = -1;
  g_engines.facePath[0] = 0;
}

uint32_t FaceFinderStatus(BoundedText& out) {
  if (!g_engines.face.module) return 0;
  out.ch(0x01);
  out.str(g_engines.facePath);
  if (g_engines.facePercent) {
    out.ch(0x03);
    out.dec(g_engines.facePercent);
  }
  if (g_engines.faceOpenCl >= 0) {
    out.ch(0x03);
    out.dec(uint32_t(g_engines.faceOpenCl));
  }
  out.ch(0x02);
  // This counts from the start of the writer, so text already in it would be included.
  return uint32_t(out.n);
}

// Loading passes the switch once; a later change of g_log.level reaches a loaded engine through
// this call. Kovi's entry is optional and therefore tested, while the face finder does not load
// without its own.
void TellEnginesLogging() {
  uint32_t on = LoggingSwitch();
  if (g_engines.kovi.module)
    if (auto f = Entry<SetLoggingFn>(g_engines.kovi, VORKA_KOVI_SET_LOGGING)) f(on);
  if (g_engines.face.module) Entry<VorkaFaceSetLoggingFn>(g_engines.face, VORKA_FACE_SET_LOGGING)(on);
}

void UnloadEngines() {
  UnloadPdfWriter();
  UnloadZbar();
  UnloadKovi();
  UnloadFaceFinder();
}

}  // namespace zimage
