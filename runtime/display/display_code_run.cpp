// GUI requests 17 and 18 on the main thread: the attributes a text's
// display tokens give a pass of the off-window region, and the kind that
// only answers with error 80.
#include <windows.h>

#include <cstring>

#include "gui_request.h"
#include "render/render.h"

namespace vorka {

extern volatile uint32_t DisplayRequestError;

namespace {

// Every token of the request's value applied in order to the defaults of
// a pass for region 28 of size 0 x 0; the caller's block (when given)
// receives the record, and the answer is its first word.
int32_t RunDisplayCodes(GuiRequestBlock* block) {
  DisplayCodeAttributes a;
  try {
    a = RunDisplayCodeTokens(block->value_start, block->value_end);
  } catch (const LayoutError& e) {
    DisplayRequestError = e.number;
    return 0;
  } catch (...) {
    DisplayRequestError = 80;
    return 0;
  }
  if (auto* out = static_cast<DisplayCodeAttributes*>(block->routine_argument)) *out = a;
  uint32_t word;
  std::memcpy(&word, &a, sizeof word);
  return static_cast<int32_t>(word);
}

// Error 80 "System could not create a supporting resource", reported to
// the requester once the request is complete.
int32_t UnsupportedRequest(GuiRequestBlock*) {
  DisplayRequestError = 80;
  return 0;
}

}  // namespace

void InstallDisplayCodeRuns() {
  SetGuiRequestHandler(GuiRequestKind::RunDisplayCodes, RunDisplayCodes);
  SetGuiRequestHandler(GuiRequestKind::Unsupported, UnsupportedRequest);
}

}  // namespace vorka
