// Dragging an item out of a region window: the drag a program starts during
// a press (its payload, its drop targets and the image that follows the
// pointer), the drop on a target of the same runtime, and the protocol
// through which another runtime's window is probed and dropped on. The
// drag data and the payload travel through the clipboard; each protocol
// step is one message sent to the other runtime's main window.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "eval/value.h"
#include "sets/output_member.h"

namespace vorka {

struct GuiRequestBlock;

// A drop target: a rectangle in main-window client coordinates (bounds
// inclusive) and its code: (member << 24) + the entry's offset in that
// member, bit 31 when the entry carries a tooltip (its first element is a
// list).
struct DropTargetRecord {
  uint32_t top, bottom, left, right, code;
};
static_assert(sizeof(DropTargetRecord) == 20, "drop-target records are 20 bytes");

constexpr uint32_t kDropTooltipBit = 0x80000000u;

// The items of a region's hit map by their index paths, built in one walk
// so that every target is found without walking the map again.
class HitMapIndex {
 public:
  void Build(const uint32_t* words, size_t count);
  // The rectangle (image coordinates + 16: top, bottom, left, right) of the
  // item a path of decimal indices names; -1 steps back from the level just
  // entered to the item that opens it. False when the path names no item.
  bool Locate(const Byte* path, const Byte* end, int32_t rect[4]) const;

 private:
  struct Node {
    int32_t rect[4];
    int32_t level, childLevel;
  };
  struct Level {
    int32_t parent;  // node that opens it, -1 for the top level
    uint32_t count, start;
  };
  std::vector<Node> nodes_;
  std::vector<Level> levels_;
  std::vector<int32_t> items_;  // by level: start + index -> node
};

// How a region window shows its image inside the main window.
struct DropTargetPlacement {
  int32_t originX = 0, originY = 0;      // the window's client origin in main-window coordinates
  int32_t width = 0, height = 0;         // its client size (the clip)
  int32_t scrollX = 0, scrollY = 0;      // region B's scroll positions
  int32_t frozenWidth = 0, frozenHeight = 0;
  // A stretched image: window size / image size (0: not stretched).
  int32_t windowWidth = 0, windowHeight = 0, imageWidth = 0, imageHeight = 0;
};

// For every element of the drag data {{p1}|{p2}|...}, every entry {e|path}
// of the drop-target member under `cursor` that matches it: one record with
// the item's rectangle in main-window coordinates. The member must be a
// well-formed list (checked by the caller); a malformed drag data ends the
// walk quietly.
void CollectRegionDropTargets(OutputMemberCursor* cursor, uint32_t memberNumber, const Byte* data,
                              const Byte* dataEnd, const HitMapIndex& index, const DropTargetPlacement& place,
                              std::vector<DropTargetRecord>* out);

// True when [p, end) is one complete list or nil.
bool WellFormedList(const Byte* p, const Byte* end);

// Evaluator thread, the display mutex held: the region's drop-target list
// ({e|path} entries) into its member through the output-member cursor;
// an empty list frees the member.
void StoreDropTargetList(uint32_t set, uint32_t member, const Byte* list, uint32_t length);

// Main thread: GUI request kind 1 letter 'I' (the answer, empty when no
// drag was started) and what 'O' answers for event 273.
std::string StartDrag(GuiRequestBlock* block);
std::string DroppedTargetData();
// The value of event 273 (the payload with its NUL bytes back); false for
// other codes.
bool DropEventValue(int32_t code, std::string* out);
// The main window procedure's share: the protocol message, the pointer and
// cursor while a drag is on, its cancel mode; true with the answer when
// the message was taken.
bool DragDropMainWindowMessage(void* hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam, intptr_t* answer);
// After region B scrolled: its targets follow the content.
void RefreshRegionBDropTargets();
// Main thread, from InstallDisplay.
void InstallDragDrop(void* main_window);
// Evaluator thread: Wi.
void InstallDragDropBuiltins();

}  // namespace vorka
