// A locale library built only for tests, with a small fixture dictionary
// (locales "de" and "fr"; any other locale is refused). What it does beyond
// that depends on the folder it was loaded from: "refuse" refuses every
// locale, "slow" takes 1.5 s to set one, "hang" never returns from setting
// one, "fault" faults while setting one, "toolong" answers a translation longer than any data stack.
// VORKA_TEST_LOCALE_LOG names a file that records each locale call, the
// attach and the detach.
#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

HMODULE g_module = nullptr;
// Kept opaque so that the compiler cannot prove the fault.
int* volatile g_nowhere = nullptr;

struct Entry {
  const char* context;  // null: no context
  const char* text;
  const char* translation;
};

const Entry kGerman[] = {
    {nullptr, "word", "Wort"},
    {nullptr, "File", "Datei"},
    {nullptr, "Save as", "Speichern unter ..."},
    {nullptr, "Open", "Offen"},
    {"menu", "Open", "\xD6" "ffnen"},
    {"door", "Open", "Aufmachen"},
    {nullptr, "", "Project-Id-Version: fixture"},  // as catalogues answer for the empty text
};
const Entry kFrench[] = {
    {nullptr, "word", "mot"},
    {nullptr, "File", "Fichier"},
    {"menu", "Open", "Ouvrir"},
};

const Entry* g_table = nullptr;
size_t g_entries = 0;

bool FolderHas(const char* part) {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(g_module, path, MAX_PATH);
  for (char* p = path; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return strstr(path, part) != nullptr;
}

void Log(const char* a, const char* b = "", const char* c = "", const char* d = "") {
  char path[MAX_PATH] = {};
  if (!GetEnvironmentVariableA("VORKA_TEST_LOCALE_LOG", path, MAX_PATH)) return;
  FILE* f = fopen(path, "ab");
  if (!f) return;
  fprintf(f, "%s(%s|%s|%s);", a, b, c, d);
  fclose(f);
}

uint32_t Translate(const char* context, char* text) {
  for (size_t i = 0; i < g_entries; ++i) {
    const Entry& e = g_table[i];
    bool sameContext = context ? (e.context && strcmp(e.context, context) == 0) : e.context == nullptr;
    if (sameContext && strcmp(e.text, text) == 0) {
      strcpy(text, e.translation);  // in place, past the text's own end when longer
      return static_cast<uint32_t>(strlen(e.translation));
    }
  }
  return static_cast<uint32_t>(strlen(text));
}

}  // namespace

extern "C" {

int32_t __stdcall Kxlocale_SetGlobalLocale(const char* language, const char* territory, const char* extra,
                                           const char* codeset) {
  Log("set", language, territory, strcmp(codeset, "CP1252") == 0 ? extra : "bad codeset");
  if (FolderHas("hang")) Sleep(INFINITE);
  if (FolderHas("fault")) *g_nowhere = 1;
  if (FolderHas("slow")) Sleep(1500);
  if (FolderHas("refuse") || strcmp(codeset, "CP1252") != 0) return -1;
  if (strcmp(language, "de") == 0) {
    g_table = kGerman;
    g_entries = sizeof kGerman / sizeof kGerman[0];
  } else if (strcmp(language, "fr") == 0) {
    g_table = kFrench;
    g_entries = sizeof kFrench / sizeof kFrench[0];
  } else {
    return static_cast<int32_t>(0x80000002u);
  }
  return 0;
}

uint32_t __stdcall Kxlocale_Gettext(char* text) {
  if (FolderHas("toolong")) return 0x7FFFFFF0u;
  return Translate(nullptr, text);
}

uint32_t __stdcall Kxlocale_GettextCtx(const char* context, char* text) {
  if (FolderHas("toolong")) return 0x7FFFFFF0u;
  return Translate(context, text);
}

// Attach, and detach by FreeLibrary ("free") or at the process end ("end").
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void* reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    Log("attach");
  } else if (reason == DLL_PROCESS_DETACH) {
    Log(reserved ? "end" : "free");
  }
  return TRUE;
}

}  // extern "C"
