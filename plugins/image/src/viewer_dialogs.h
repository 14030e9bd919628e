// The viewer's two dialogs of the plug-in's own resources: "Resize Image"
// for the current page and "Annotate Image" for one new annotation.
#pragma once
#include "image.h"

namespace zimage {

// An inches entry: digits as one integer, the digits after the last point
// as decimals (divisor 10^n); every other character is ignored.
struct Inches {
  uint32_t value = 0, divisor = 1;
};
Inches ReadInches(const char* text);
// pixels / resolution with three decimals ("8.500"); false for resolution 0.
bool FormatInches(uint32_t pixels, uint32_t resolution, char out[24]);

// Runs the Resize Image dialog for a page; on OK the page is resized.
void ShowResizeDialog(uint32_t page);
// Runs the Annotate Image dialog and adds the annotation it describes to
// the current page over the tool's result rectangle.
void RunAnnotateDialog();

}  // namespace zimage
