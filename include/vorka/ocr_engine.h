// The text-recognition engine TessDLL.dll as the image plug-in binds it: six
// entries resolved by name, all required, all stdcall. The engine reads the
// pixels the plug-in hands it and answers one record per character.
#pragma once
#include <stdint.h>

#define VORKA_OCR_ENGINE_DLL "TessDLL.dll"
#define VORKA_OCR_ENTRIES                                                                        \
  "TessDllInit", "TessDllRelease", "TessDllBeginPage", "TessDllEndPage", "TessDllSetVariable", \
      "TessDllInitLangMod"
enum {
  VORKA_OCR_INIT = 0,
  VORKA_OCR_RELEASE = 1,
  VORKA_OCR_BEGIN_PAGE = 2,
  VORKA_OCR_END_PAGE = 3,
  VORKA_OCR_SET_VARIABLE = 4,
  VORKA_OCR_INIT_LANG_MOD = 5,
  VORKA_OCR_ENTRY_COUNT = 6
};

// Pixel layouts of TessDllBeginPage: depth code 0 one bit a pixel (1 =
// white), 1 eight-bit grey levels, 3 24-bit pixels as blue, green, red.
// Rows from the top, each `stride` bytes.
enum { VORKA_OCR_DEPTH_MONO = 0, VORKA_OCR_DEPTH_GREY = 1, VORKA_OCR_DEPTH_RGB = 3 };

#pragma pack(push, 1)
// One character: the code is a UTF-16 code unit; the box in page pixels;
// confidence 0 best to 255 worst; flags 0x40 end of line, 0x80 end of
// paragraph.
typedef struct VorkaOcrChar {
  uint16_t code;
  int16_t left, right, top, bottom;
  int16_t font;
  uint8_t confidence;
  uint8_t pointSize;
  uint8_t blanks;
  uint8_t flags;
} VorkaOcrChar;
// The answer of TessDllBeginPage: a 20-byte header (its first word the
// character count), then the records.
typedef struct VorkaOcrResult {
  int16_t count;
  uint8_t reserved[18];
  VorkaOcrChar chars[1];
} VorkaOcrResult;
#pragma pack(pop)
typedef char VorkaOcrCharIs16[sizeof(VorkaOcrChar) == 16 ? 1 : -1];
typedef char VorkaOcrHeaderIs20[sizeof(VorkaOcrResult) == 36 ? 1 : -1];

// 0 when the engine is ready for the language; dataFolder ends with "\".
typedef int32_t(__stdcall* VorkaOcrInitFn)(const char* language, const char* dataFolder);
typedef void(__stdcall* VorkaOcrReleaseFn)(void);
// Recognises the region (left, top, width, height) of the pixels; null
// when nothing could be read. The answer stays valid until TessDllEndPage.
typedef const VorkaOcrResult*(__stdcall* VorkaOcrBeginPageFn)(const uint8_t* pixels, uint32_t stride, int32_t left,
                                                              int32_t top, int32_t width, int32_t height,
                                                              int32_t depth, int32_t reserved);
typedef void(__stdcall* VorkaOcrEndPageFn)(void);
// Non-zero when the engine took the setting.
typedef int32_t(__stdcall* VorkaOcrSetVariableFn)(const char* name, const char* value);
