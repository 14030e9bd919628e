// The scanning plug-in's process-wide state and the routines its parts share.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

#include "vorka/plugin_abi.h"
#include "vorka/twain_defs.h"

namespace skenvo {

// ---- Debug log ---------------------------------------------------------
void LogOpen();
void LogClose();
void LogBlank();
void LogText(const char* text);
void LogNameText(const char* name, const char* text);
void LogNameNumber(const char* name, long long n);
void LogNameTextNumber(const char* name, const char* text, long long n);
void LogNameTwo(const char* name, long long n, long long m);
void LogNameChar(const char* name, char c);
void LogNameBuffer(const char* name, const uint8_t* data, long long count);

// ---- Environment kept at initialisation --------------------------------
struct Environment {
  HWND mainWindow = nullptr;
  HWND windowH = nullptr, windowB = nullptr, windowM = nullptr, windowF = nullptr;
  uint32_t pluginKey = 0;
  UINT keyboardMessage = 0;
  VorkaDllHostServiceFn hostService = nullptr;
  uint8_t* highWaterMark = nullptr;
  bool haveRegionService = false;
  HWND regionWindows[26] = {};
};
extern Environment Env;

// ---- TWAIN session (TwainSessionState) ---------------------------------
struct TwainSessionState {
  HMODULE library = nullptr;
  DSMENTRYPROC entry = nullptr;
  bool managerOpen = false;
  bool sourceOpen = false;
  bool acquireEnabled = false;
  bool transferReady = false;
  bool closeRequested = false;
  bool imageRequested = false;
  uint16_t transferMechanism = TWSX_NATIVE;
  HGLOBAL lastImage = nullptr;
  TW_IDENTITY app = {};
  TW_IDENTITY source = {};
};
extern TwainSessionState Session;

void FillApplicationIdentity();
TW_UINT16 CallManager(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
TW_UINT16 CallSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
// Logs text with the return code, then the condition code of the manager
// (toSource false) or of the open source.
void LogFailure(const char* text, TW_UINT16 rc, bool toSource);

void EndCurrentXfer();
void AbortPendingXfer();
void DisableSource();
void CloseSource();

// Capability read as its list form; empty on failure (logged).
bool GetTwainData(uint16_t cap, std::string* out);
// Sets one value given in its text form; false on failure (logged).
bool SetTwainValue(uint16_t cap, const uint8_t* value, size_t length, const char* who);
bool GetImageInfo(std::string* out);
bool TransferFile(const uint8_t* path, uint32_t length, uint16_t format);
bool TransferNative(std::string* imageList);
bool WriteBitmapFile(const char* path);

// Checks a packed DIB against its block; answers the header, the offset of
// the pixels and the pixel bytes. Logs and answers false when it does not fit.
bool CheckPackedDib(const uint8_t* p, SIZE_T blockSize, const char* who, uint32_t* colours,
                    uint32_t* imageBytes);

// ---- Window ------------------------------------------------------------
struct WindowState {
  HWND window = nullptr;
  HWND parent = nullptr;
  int parentWidth = 100, parentHeight = 50;
  int clientWidth = 0, clientHeight = 0;
  int imageWidth = 0, imageHeight = 0;
  int scrollX = 0, scrollY = 0;
  HDC memoryDc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ originalBitmap = nullptr;
  bool shown = false;
  bool classRegistered = false;
};
extern WindowState Window;

int WindowInit(HWND parent);
void EnsureTwainWindow();
int InitChangeRegions();
bool ShowNativeImage(HGLOBAL image);
void UpdateScrollBars();
void NotifyRuntime();
LRESULT CALLBACK TwainWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

}  // namespace skenvo
