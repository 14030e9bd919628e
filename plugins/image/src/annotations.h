// Annotations of a page: a store of packed records (marks, shapes, arrows,
// freehand strokes and text notes in 1/7200 inch from the page's top-left
// corner), exchanged with programs as markup lists, drawn at any resolution,
// burnt into the pixels and carried along by the page's turns and flips.
#pragma once
#include "image.h"

namespace zimage {

#pragma pack(push, 1)
struct AnnotationRecord {
  uint32_t type;              // letter, upper three bytes zero
  uint8_t markLetter;         // 0: the colour was given as numbers
  uint8_t fillLetter;
  uint32_t mark;              // 0x00BBGGRR
  uint32_t fill;              // 0x00BBGGRR, 0xFFFFFFFF = no fill
  int32_t y0, x0, y1, x1;
  int32_t size;               // line width or text height, 1/7200 inch
  uint32_t turn;              // quarter turns counter-clockwise
  uint32_t spare;             // carried, never read
  uint32_t length;            // data bytes that follow
};
#pragma pack(pop)
static_assert(sizeof(AnnotationRecord) == 46, "annotation head is 46 bytes");

constexpr uint32_t kNoFill = 0xFFFFFFFFu;

// Walks the records of a store without ever reading past its block; a
// record whose data would leave the block ends the walk.
struct StoreWalk {
  uint8_t* base = nullptr;
  size_t size = 0, at = 0;
  StoreWalk(uint8_t* b, size_t n) : base(b), size(n) {}
  // The next record's head (a pointer into the block) and its data.
  bool next(AnnotationRecord** head, uint8_t** data);
  size_t end() const { return at; }  // offset of the terminating zero
};

const char* AnnotationTypeName(uint32_t letter);
const char* AnnotationColourName(uint8_t letter);
// Mark colour of a letter; black on targets of one bit.
uint32_t MarkColour(uint8_t letter, uint32_t depth);
uint32_t FillColour(uint8_t letter);  // kNoFill for None and unknown letters
HBRUSH ColourFillBrush(uint32_t colour, uint32_t depth);  // hollow for kNoFill
HBRUSH LetterFillBrush(uint8_t letter, uint32_t depth);
HBRUSH LetterSolidBrush(uint8_t letter);
HPEN CreateMarkPen(int width, uint32_t colour);
HPEN CreateStrokePen(int width, uint32_t colour);
HPEN CreatePreviewPen(int width, uint32_t colour, bool squareEnds);
HFONT CreateNoteFont(HDC dc, const char* face, uint32_t turn, int32_t size, int vres, int hres);
// One-bit fills paint the brush's 0 bits in the text colour and its 1 bits
// in the background colour: these set black and white around such fills.
void PrepareDitherFill(HDC dc, uint32_t depth);

// The GDI calls of a shape type (no text, no strokes) between two device
// corners: also the mouse tools' previews, inside a path.
void DrawAnnotationShape(HDC dc, uint32_t type, uint32_t turn, int X0, int Y0, int X1, int Y1);

// Replaces the current page's annotations by those of a markup list;
// the value's length on success, 0 on failure (the page then has none).
uint32_t ParseMarkup(const uint8_t* value, uint32_t length);
// Boxes and line breaks of the current page's Text, Note and Post records.
void LayoutNoteText();
// The line from text[pos] wrapped into width (see the layout); pos moves
// past the line. Answers the line's height.
int32_t WrapNoteLine(HDC dc, char* text, size_t length, size_t& pos, int32_t width);
// A page's annotations as a markup list (page kMaxPages: the current one);
// hex selects the hexadecimal colour form. Answers the bytes it needs.
size_t FormatMarkup(BoundedText& out, uint32_t page, bool hex);
// Draws a page's annotations on dc, whose pixels are vres x hres per page
// inch, with the page pixel (originRow, originCol) at the DC's (0, 0).
void DrawAnnotations(uint32_t page, HDC dc, int vres, int hres, int originRow, int originCol, bool pageDepth);
// Draws the current page's annotations into its pixels: 1, or 0 when it has
// none. The store is freed unless keep (then the caller holds it).
uint32_t BurnAnnotations(bool keep);

// Appends a record (head.length bytes of data) after the page's last one,
// growing or making its store; false when memory runs out.
bool AppendAnnotation(uint32_t page, const AnnotationRecord& head, const uint8_t* data);

// New stores for a page of height x width pixels at piy x pix that is
// turned or flipped (0 for no store or no memory).
HGLOBAL RotateMarksLeft(HGLOBAL store, uint32_t height, uint32_t width, uint32_t piy, uint32_t pix);
HGLOBAL RotateMarksRight(HGLOBAL store, uint32_t height, uint32_t width, uint32_t piy, uint32_t pix);
HGLOBAL FlipMarksVertical(HGLOBAL store, uint32_t height, uint32_t width, uint32_t piy, uint32_t pix);
HGLOBAL FlipMarksHorizontal(HGLOBAL store, uint32_t height, uint32_t width, uint32_t piy, uint32_t pix);

}  // namespace zimage
