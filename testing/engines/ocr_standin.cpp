// Test stand-in of the text-recognition engine TessDLL.dll: it answers the
// character records a test sets (StandinSetRecords), records the calls the
// plug-in makes (StandinCalls) and keeps a copy of the last region's pixel
// rows (StandinLastPixels). A runtime process that a test starts cannot be
// reached through those entries: there VORKA_OCR_STANDIN_TEXT, when set when
// the engine loads, gives the text recognised on every page ("|" ends a
// line, spaces become blanks), one record a character at the best
// confidence.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "vorka/ocr_engine.h"

namespace {
char g_calls[4096];
std::vector<unsigned char> g_result(20);
bool g_answerNull = false;
int g_initResult = 0;
std::vector<unsigned char> g_pixels;
const void* g_pixelAddress = nullptr;

void Note(const char* text) {
  size_t n = strlen(g_calls);
  snprintf(g_calls + n, sizeof g_calls - n, "%s;", text);
}
}  // namespace

#define STD extern "C" __declspec(dllexport)

STD int __stdcall StandinCalls(char* out, int size) {
  snprintf(out, size_t(size), "%s", g_calls);
  g_calls[0] = 0;
  return int(strlen(out));
}

// count < 0: TessDllBeginPage answers null.
STD void __stdcall StandinSetRecords(const VorkaOcrChar* records, int count) {
  g_answerNull = count < 0;
  if (count < 0) count = 0;
  g_result.assign(20 + size_t(count) * sizeof(VorkaOcrChar), 0);
  int16_t n = int16_t(count);
  memcpy(g_result.data(), &n, 2);
  if (count) memcpy(g_result.data() + 20, records, size_t(count) * sizeof(VorkaOcrChar));
}

STD void __stdcall StandinSetInitResult(int result) { g_initResult = result; }

STD int __stdcall StandinLastPixels(unsigned char* out, int size) {
  int n = int(g_pixels.size()) < size ? int(g_pixels.size()) : size;
  if (n > 0) memcpy(out, g_pixels.data(), size_t(n));
  return int(g_pixels.size());
}

STD const void* __stdcall StandinLastPixelAddress() { return g_pixelAddress; }

namespace {
// Records for the text of VORKA_OCR_STANDIN_TEXT, once per process.
void TakeTextFromEnvironment() {
  static bool taken = false;
  if (taken) return;
  taken = true;
  char text[512];
  DWORD n = GetEnvironmentVariableA("VORKA_OCR_STANDIN_TEXT", text, sizeof text);
  if (n == 0 || n >= sizeof text) return;
  std::vector<VorkaOcrChar> records;
  uint8_t blanks = 0;
  for (DWORD i = 0; i < n; ++i) {
    if (text[i] == ' ') {  // a space is the next character's blank count
      ++blanks;
      continue;
    }
    if (text[i] == '|') {
      if (!records.empty()) records.back().flags |= 0x80;
      continue;
    }
    VorkaOcrChar c = {};
    c.code = uint16_t(uint8_t(text[i]));
    c.left = int16_t(records.size() * 10);
    c.right = int16_t(c.left + 9);
    c.bottom = 20;
    c.pointSize = 12;
    c.blanks = blanks;
    blanks = 0;
    records.push_back(c);
  }
  StandinSetRecords(records.data(), int(records.size()));
}
}  // namespace

STD int32_t __stdcall TessDllInit(const char* language, const char* folder) {
  char t[400];
  snprintf(t, sizeof t, "Init(%s|%s)", language, folder);
  Note(t);
  TakeTextFromEnvironment();
  return g_initResult;
}

STD void __stdcall TessDllRelease() { Note("Release"); }

STD const VorkaOcrResult* __stdcall TessDllBeginPage(const uint8_t* pixels, uint32_t stride, int32_t left, int32_t top,
                                                     int32_t width, int32_t height, int32_t depth, int32_t reserved) {
  char t[128];
  snprintf(t, sizeof t, "BeginPage(%u,%d,%d,%d,%d,%d,%d)", stride, left, top, width, height, depth, reserved);
  Note(t);
  g_pixels.assign(pixels + size_t(top) * stride, pixels + size_t(top + height) * stride);
  g_pixelAddress = pixels;
  return g_answerNull ? nullptr : (const VorkaOcrResult*)g_result.data();
}

STD void __stdcall TessDllEndPage() { Note("EndPage"); }

STD int32_t __stdcall TessDllSetVariable(const char* name, const char* value) {
  char t[300];
  snprintf(t, sizeof t, "SetVariable(%s=%s)", name, value);
  Note(t);
  return 1;
}

#if !defined(ENGINE_BROKEN)
STD int32_t __stdcall TessDllInitLangMod(const char*, const char*) { return 0; }
#endif
