// An image plug-in for the picture items' ".png" road: command O opens a
// "page" of 6 x 4 pixels at 7200 units (so the drawn size is the page
// size), ImageInfo describes it, CopyToVorka fills the bitmap slot's DC in
// (30,60,90), command D releases the page. Command C answers
// "<opened>,<released>".
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "vorka/plugin_abi.h"

namespace {

VorkaDllEnvBlock g_env = {};
long g_opened = 0, g_released = 0;

int32_t Host(uint32_t service, int32_t a, int32_t b, int32_t c) {
  if (!g_env.hostService) return 0;
  return reinterpret_cast<VorkaDllHostServiceFn>(static_cast<uintptr_t>(g_env.hostService))(service, a, b, c);
}

}  // namespace

extern "C" {

uint32_t __stdcall ImageOpen(uint8_t*, uint32_t length) {
  if (!length) return 0;
  ++g_opened;
  return 1;
}

uint32_t __stdcall ImageRelease(uint8_t*, uint32_t) {
  ++g_released;
  return 0;
}

uint32_t __stdcall ImageCounts(uint8_t* buffer, uint32_t) {
  return static_cast<uint32_t>(sprintf(reinterpret_cast<char*>(buffer), "%ld,%ld", g_opened, g_released));
}

int32_t __stdcall ImageInfo(uint32_t, uint32_t* info) {
  const uint32_t page[5] = {6, 4, 0, 7200, 7200};
  memcpy(info, page, sizeof page);
  return 1;
}

int32_t __stdcall CopyToVorka(uint32_t, uint32_t slot, int32_t, int32_t, int32_t width, int32_t height, int32_t,
                              int32_t) {
  HDC dc = reinterpret_cast<HDC>(static_cast<uintptr_t>(static_cast<uint32_t>(Host(VORKA_HS_BITMAP_SLOT_DC, static_cast<int32_t>(slot), 0, 0))));
  if (!dc) return 0;
  HDC screen = GetDC(nullptr);
  HBITMAP bm = CreateCompatibleBitmap(screen, width, height);
  ReleaseDC(nullptr, screen);
  Host(VORKA_HS_SELECT_SLOT_BITMAP, static_cast<int32_t>(slot), static_cast<int32_t>(reinterpret_cast<uintptr_t>(bm)), 0);
  HBRUSH brush = CreateSolidBrush(RGB(30, 60, 90));
  RECT r = {0, 0, width, height};
  FillRect(dc, &r, brush);
  DeleteObject(brush);
  return 1;
}

uint32_t __stdcall ImageInitialize(void* block, uint32_t size) {
  memcpy(&g_env, block, size < VORKA_ENV_BLOCK_SIZE ? size : VORKA_ENV_BLOCK_SIZE);
  return 1;
}
uint32_t __stdcall ImageNothing(uint8_t*, uint32_t) { return 0; }

}  // extern "C"
