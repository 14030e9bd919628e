// Page printing through the platform's print path: the print dialog, the
// default printer or a printer by name; one printed page per document page
// or per image file of a list.
#pragma once
#include "image.h"
#include "reply.h"

namespace zimage {

// The printed size of a page of height x width pixels at piy x pix on a
// device of logy x logx dots per inch and vertRes x horzRes dots, kept
// inside the device; stretch fills the device's width or height.
void PrintSize(uint32_t height, uint32_t width, uint32_t piy, uint32_t pix, bool stretch, int logy, int logx,
               int vertRes, int horzRes, int* h, int* w);

constexpr intptr_t kPrintDialog = 0, kDefaultPrinter = -1;
struct PrintRequest {
  uint32_t first = 1, last = 1, highest = 0;
  const char* printer = nullptr;  // kPrintDialog, kDefaultPrinter or a name
  intptr_t printerMode = kDefaultPrinter;
  int orientation = 1;  // 1 portrait, 2 landscape
  bool stretch = false;
  const char* documentName = nullptr;  // null: the first page's file name
  const uint8_t* files = nullptr;      // a list of image files, or null
  uint32_t filesLength = 0;
};
// Prints; writes the result list into result when given. Answers the
// result's length, else the number of pages printed.
uint32_t PrintPages(const PrintRequest& q, BoundedText* result);
// The Print command's list {first|last|printer|orientation|title|{files}}.
uint32_t PrintCommand(Reply& r);

}  // namespace zimage
