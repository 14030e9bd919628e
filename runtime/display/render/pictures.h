// Picture files named in display images (SO): measured and drawn through
// OLE's picture loader, which finds the format from the content, or, for
// names ending in ".png", through the image plug-in bound by Im. Files are
// read through the encrypted-file layer, so "KxEF\" names work, and closed
// once loaded; the last few loaded pictures stay for the next measure or
// paint while their file is unchanged. Any failure measures 0 x 0 and draws
// nothing.
#pragma once
#include <windows.h>

#include <cstdint>

namespace vorka {

// Longest name that is loaded.
constexpr uint32_t kPictureNameMax = 259;

// The picture's size in pixels of dc; false (0 x 0) when it cannot be read.
bool MeasurePicture(HDC dc, const uint8_t* name, uint32_t length, int* width, int* height);
// Draws the picture at (left, top) in its own size.
void DrawPicture(HDC dc, const uint8_t* name, uint32_t length, int left, int top);

// The pictures kept loaded between measures and paints are given back.
void ForgetPictures();

// The ".png" road (any case): only while Im has bound a plug-in's four
// picture entries.
bool IsPngName(const uint8_t* name, uint32_t length);
bool MeasurePngPicture(const uint8_t* name, uint32_t length, int* width, int* height);
void DrawPngPicture(HDC dc, const uint8_t* name, uint32_t length, int left, int top);

}  // namespace vorka
