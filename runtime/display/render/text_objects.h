// Plug-in text objects inside display images (FO): the table of objects per
// window type and region, their measure while a region is laid out, their
// drawing into the paint DC or placing in the shared "VorkaJX FO" window,
// and their release. GUI thread.
#pragma once
#include <windows.h>

#include <cstdint>

namespace vorka {

struct PaintItem;

// The layout's measure of object number `sequence` of the region: created
// through its plug-in's handler on first use in this layout, then measured.
// False (0 x 0) without a handler, an object or an answer.
bool MeasureDllTextObject(int32_t regionId, int32_t letter, uint32_t sequence, const uint8_t* text, uint32_t length,
                          HDC dc, int characterHeight, int* width, int* height);
// Op 31: places the object in the FO window (window mode, region windows
// only) or draws it into dc clipped to the box with the viewport at its
// top-left.
void PaintDllTextObject(int32_t regionId, HWND regionWindow, HDC dc, const PaintItem& item, const RECT& box,
                        const uint8_t* image, size_t length);
// Pointer input over the op 31 item (operation 5): `message` 0 for a move,
// else the button's event code. The result bits of a handler that took it
// (0 otherwise); *cursor the cursor it asks for.
uint32_t NotifyDllTextObjectMouse(int32_t regionId, HWND window, const PaintItem& item, uint32_t message,
                                  int32_t xOffset, int32_t yOffset, POINT point, uint32_t* cursor);
// Tells the handlers that a region's objects are released, last to first.
void ReleaseDllTextObjects(int32_t regionId);
void ReleaseAllDllTextObjects();
// A plug-in's clean-up: its recorded objects are forgotten.
void DropDllTextObjects(uint32_t slot);

// The window type whose objects the table entries hold (0 the main
// display, 1..7 a modal window).
extern int32_t (*TextObjectWindowType)();

// The FO window: its messages, and its end with the region windows.
LRESULT FoWindowMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
void DestroyFoWindow();
HWND FoWindowHandle();

}  // namespace vorka
