// The two layout passes over a display image. One element walker serves
// both: the measure pass records every element's natural size in document
// order, the place pass reads the same entries in the same order and emits
// PaintItems, the hit map and mark records. Sizes add up in 64 bits, every
// read stops at the image's end, and nesting is bounded, because images come
// from programs and plug-ins.
#include <algorithm>
#include <cstring>

#include "display_settings.h"
#include "host/system/paths.h"
#include "hit_map_format.h"
#include "palette.h"
#include "pictures.h"
#include "render.h"
#include "slots.h"
#include "text_objects.h"
#include "letter_styles.h"
#include "live_items.h"
#include "media_items.h"
#include "vorka/display_codes.h"

namespace vorka {

namespace {

// The colour index of each B, S and F code, from its first code on.
const uint8_t kB[] = {14, 15, 16, 17, 18, 19, 20, 27, 21, 22, 23, 24, 25, 26, 0x5f,
                      62, 63, 64, 36, 28, 29, 30, 31};
// Indexed by code - 62, with one entry for each of the codes 62..86. Apply and CodeColourIndex
// both test that range before they read, so range and table have to change together.
const uint8_t kS[] = {37, 38, 39, 40, 41, 42, 43, 50, 44, 45, 46, 47, 48, 49, 55, 56, 57,
                      58, 59, 60, 61, 51, 52, 53, 54};
// Indexed by code - 88 for the codes 88..109, under the same rule as the table above.
const uint8_t kF[] = {0, 1, 2, 3, 4, 5, 6, 13, 7, 8, 9, 10, 11, 12, 0x5f, 65, 36, 32, 33, 34, 35, 71};

// Bounds the recursion of Measure and Place: a deeper image raises error 72 instead of using up
// the stack.
constexpr int kMaxDepth = 1000;
// The room MeasureList reserves for each matrix's column table; a row with more cells raises error
// 49.
constexpr uint32_t kMaxColumns = 256;
constexpr size_t kMaxTrailing = 32;

// The attributes in force. Measure and Place save a copy on entry and put it back on leaving, so a
// token acts on its own element and what is nested in it, not on the elements after it.
struct Attr {
  uint8_t font, box, divW, edgeW;
  uint8_t bg, fg, divC, edgeS;
  // align holds the vertical rule in its high four bits and the horizontal one in its low four.
  // The low four bits of arr are the arrangement, 0x10 asks for a mark record, and 0x20 and 0x40
  // give margins to the elements inside.
  uint8_t align, arr, flags, kind;
  uint8_t margin;
  // An h of 0 means no width code was given. A matrixMin of 0xFFFFFFFF stands for a width that is
  // still to be worked out from h.
  uint32_t h, m, matrixMin, hit;
  int32_t letter;
};

// Box flags
constexpr uint8_t kBoxHw = 0x04, kBoxHo = 0x08, kBoxDividers = 0x10, kBoxDB = 0x20, kBoxAd = 0x40, kBoxAa = 0x80;
// Flag byte
constexpr uint8_t kFlagDh = 0x01, kFlagDv = 0x02, kFlagAj = 0x04, kFlagBO = 0x20;
// Set by code 126 as the top bit of the font byte; NoMargin tests it.
constexpr uint8_t kFontTj = 0x80;

// Right and bottom are exclusive. The 64 bits let positions add up past the 32-bit range; Emit
// cuts them down at the end.
struct Box {
  int64_t left, top, right, bottom;
  int64_t width() const { return right - left; }
  int64_t height() const { return bottom - top; }
};

struct Size {
  uint64_t w, h;
};

// The cap of 2^48 leaves room for the next step: a few capped sizes can be added, or one
// multiplied by ten, without wrapping 64 bits.
uint64_t Sat(uint64_t v) { return v > (1ull << 48) ? (1ull << 48) : v; }

class Walker {
 public:
  // Keeps a pointer into cache.working, so that buffer must not change while the walker lives. The
  // starting align of 0x55 centres in both directions.
  Walker(const PassSetup& setup, RegionCache& cache, bool placing)
      : s_(setup), c_(cache), img_(reinterpret_cast<const uint8_t*>(cache.working.data())),
        n_(cache.working.size()), placing_(placing) {
    a_ = {};
    a_.bg = DefaultBackground(setup.id, setup.intoBitmap);
    a_.align = 0x55;
    a_.arr = 9;
    a_.kind = 1;
    a_.font = static_cast<uint8_t>(DefaultFontIndex());
    a_.m = 5;
    a_.letter = -1;
    hasHitMap_ = setup.id >= 4 && setup.id <= 24;
  }

  // ---- measure ----
  Size MeasureAll() {
    size_t i = 0;
    Size r = Measure(i, 9, 0);
    return r;
  }

  // ---- place ----
  void PlaceAll(Box box) {
    size_t i = 0;
    sizeIndex_ = 0;
    Place(i, box, 9, a_.align, false);
    // The strips from FrameAfter go behind all other items, so that no later item in the list lies
    // over them.
    for (const PaintItem& t : trailing_) items_.push_back(t);
  }

  // Every display token of the image applied in order, other bytes passed
  // over; answers the attributes they leave.
  DisplayCodeAttributes ApplyAllTokens() {
    // A 0x05 that is the last byte has no code after it and is passed over. Apply itself moves
    // past the arguments of a token.
    size_t i = 0;
    while (i < n_) {
      if (img_[i] == 0x05 && i + 1 < n_) {
        ++i;
        Apply(i);
      } else {
        ++i;
      }
    }
    DisplayCodeAttributes r;
    r.font = a_.font;
    r.box = a_.box;
    r.dividerWidth = a_.divW;
    r.edgeWidth = a_.edgeW;
    r.background = a_.bg;
    r.foreground = a_.fg;
    r.dividerColour = a_.divC;
    r.edgeStyle = a_.edgeS;
    r.alignment = a_.align;
    r.arrangement = a_.arr;
    r.flags = a_.flags;
    r.kind = a_.kind;
    r.margin = a_.margin;
    r.h = a_.h;
    r.m = a_.m;
    r.matrixMinimum = a_.matrixMin;
    r.hitFlags = a_.hit;
    r.letter = a_.letter;
    return r;
  }

  // Two words, width and height, for each element in document order. A matrix has after its own
  // two words a column count and that many column words, before the entries of its rows.
  std::vector<uint32_t> sizes_;
  std::vector<PaintItem> items_;
  std::vector<uint32_t> hit_;
  std::vector<uint32_t> marks_;
  // The place pass's read position in sizes_. It has to move over exactly the words the measure
  // pass wrote, or every later element gets another one's size.
  size_t sizeIndex_ = 0;

 private:
  const PassSetup& s_;
  RegionCache& c_;
  const uint8_t* img_;
  size_t n_;
  bool placing_;
  bool hasHitMap_;
  Attr a_;
  int depth_ = 0;
  // The full size of the element measured last, edges included; a 0x07 repeat takes it over.
  Size lastSize_ = {0, 0};
  bool lastHadH_ = false;
  // Cells in the latest colour table. PackedRun needs it to split a byte into colour and length,
  // so the table has to come before the rows that use it.
  uint32_t coCount_ = 0;
  std::vector<PaintItem> trailing_;
  // The most recent atom, for the 0x07 repeat.
  bool haveAtom_ = false;
  PaintItem lastAtom_ = {};
  int64_t lastAtomW_ = 0, lastAtomH_ = 0;
  // The column table of the matrix being walked.
  std::vector<uint32_t> cols_;
  size_t cellIndex_ = 0;
  // Index in items_ of the latest divider, -1 when that one was not drawn. An index stays good
  // while items_ grows, where a pointer would not.
  int lastDivider_ = -1;

  // Past the end every byte reads as a close, so a list cut off by the image's end finishes
  // normally.
  uint8_t At(size_t i) const { return i < n_ ? img_[i] : 0x02; }

  [[noreturn]] void Fail(uint32_t number) { throw LayoutError{number}; }

  // From a list's 0x01 past its matching 0x02 (or to the end).
  void SkipList(size_t& i) {
    int d = 0;
    while (i < n_) {
      uint8_t b = img_[i++];
      if (b == 0x01) ++d;
      else if (b == 0x02 && --d == 0) return;
    }
  }

  // To the element's end: the next separator or close at its depth.
  void SkipToEnd(size_t& i) {
    // Stops on the separator or close without taking it; the list that holds the element decides
    // what it means.
    while (i < n_) {
      uint8_t b = img_[i];
      if (b == 0x03 || b == 0x02) return;
      if (b == 0x01) SkipList(i);
      else ++i;
    }
  }

  uint64_t HWidth(uint32_t h) const {
    uint64_t w = s_.windowWidth > 0 ? static_cast<uint64_t>(s_.windowWidth) : 0;
    // In a window 800 wide, h 25 gives 200 and no h gives 480. From 100 on it is the whole width
    // less both edges, 796 with an edge of 2.
    if (h == 0) return w * 60 / 100;
    if (h >= 100) {
      uint64_t e = 2u * a_.edgeW;
      return w > e ? w - e : 0;
    }
    return w * h / 100;
  }

  // ---- the apply table ----
  static void SetKind(Attr& a, uint8_t k) { a.arr = static_cast<uint8_t>((a.arr & 0xF0) | k); }

  // D and E widths are display pixels: scaled while printing.
  static int Scaled(uint32_t w) { return static_cast<int>(ScaleByDisplayFactor(w)); }

  void Edge(int w, uint8_t style, bool add = true) {
    w = Scaled(static_cast<uint32_t>(w));
    // Widths add up by default: code 150 followed by 208 gives 2. The style is replaced, but its
    // 0x80 bit, which puts the edge outside the background, survives.
    a_.edgeW = static_cast<uint8_t>(add ? a_.edgeW + w : w);
    a_.edgeS = static_cast<uint8_t>((a_.edgeS & 0x80) | style);
  }

  void Divider(int w, uint8_t colour) {
    a_.divW = static_cast<uint8_t>(Scaled(static_cast<uint32_t>(w)));
    a_.divC = colour;
    if (!(a_.box & (kBoxAa | kBoxAd))) a_.box |= kBoxDividers;
  }

  // V + letter: what the letter's style is for, by its kind; an undefined
  // letter changes nothing.
  void LetteredStyle(uint8_t letter) {
    // Lettered styles share the number range of the colour indices: 'a' is 0x60 and 'z' is 0x79.
    // That lets one byte in a background, edge or divider field hold either.
    uint8_t s = static_cast<uint8_t>(0x60 + (letter - 'a'));
    LetterStyle* style = letter >= 'a' && letter <= 'z' ? LetterStyleOf(s) : nullptr;
    if (!style) return;
    switch (style->kind) {
      case 'B': case 'G': a_.bg = s; return;
      case 'F': a_.fg = s; return;
      case 'D': Divider(1, s); return;
      case 'E': case 'C': case 'N': Edge(1, s, false); return;
      case 'R': Edge(2, s, false); return;
      // The 0x80 bit makes this an outer edge, which Place takes off before it fills the
      // background.
      case 'P': a_.edgeW = 1; a_.edgeS = static_cast<uint8_t>(s | 0x80); return;
      case 'X': a_.edgeW = 2; a_.edgeS = static_cast<uint8_t>(s | 0x80); return;
      default: return;
    }
  }

  bool FollowedByList(size_t i) const {
    for (; i < n_; ++i)
      if (img_[i] <= 0x03) return img_[i] == 0x01;
    return false;
  }

  // Applies the code whose byte is at img_[i]; i ends past the token.
  void Apply(size_t& i) {
    uint8_t code = img_[i++];
    static const uint8_t kH[] = {5, 10, 15, 20, 25, 30, 35, 40, 50, 60, 70, 90, 95, 98, 100, 1};
    static const uint32_t kM[] = {2, 3, 5, 8, 12, 17, 0xFFFFFFFFu};
    if (code >= 36 && code <= 58) {
      // Code 50 asks for no background. A bitmap gets the key colour instead, since its pixels
      // have to hold something.
      a_.bg = code == 50 ? (s_.intoBitmap ? kKeyColorIndex : kTransparentIndex) : kB[code - 36];
      return;
    }
    if (code >= 62 && code <= 86) { a_.bg = kS[code - 62]; return; }
    if (code >= 88 && code <= 109) { a_.fg = kF[code - 88]; return; }
    // These codes replace the low three bits and keep the rest. The next group sets one bit each
    // from bit 3 up, so 124 adds 0x20, and such bits add up across tokens.
    if (code >= 114 && code <= 121) { a_.font = static_cast<uint8_t>((a_.font & ~7) | (code - 114)); return; }
    if (code >= 122 && code <= 126) { a_.font |= static_cast<uint8_t>(1u << (code - 122 + 3)); return; }
    if (code >= 127 && code <= 142) { a_.h = kH[code - 127]; return; }
    if (code >= 143 && code <= 149) { a_.m = kM[code - 143]; return; }
    switch (code) {
      case 16: SetKind(a_, 4); a_.flags &= ~kFlagAj; return;
      case 17: SetKind(a_, 5); a_.flags &= ~kFlagAj; return;
      // The matrix arrangement is taken only when a list follows; before an atom the code changes
      // nothing here.
      case 18: if (FollowedByList(i)) SetKind(a_, 7); return;
      case 19:
        if (FollowedByList(i)) SetKind(a_, 7);
        a_.matrixMin = 0xFFFFFFFFu;
        return;
      case 187: SetKind(a_, 5); a_.flags |= kFlagAj; return;
      case 188: SetKind(a_, 10); a_.flags &= ~kFlagAj; return;
      case 189: SetKind(a_, 11); a_.flags &= ~kFlagAj; return;
      case 190: SetKind(a_, 13); a_.flags &= ~kFlagAj; return;
      case 199: SetKind(a_, 12); a_.flags &= ~kFlagAj; a_.hit |= hit_map::kFlagExpandable; return;
      // In each half of align 4 is the near side, 5 the centre and 6 the far side. Each code keeps
      // the other half, so a vertical and a horizontal one combine in either order.
      case 20: a_.align = static_cast<uint8_t>((a_.align & 0x0F) | 0x40); return;
      case 21: a_.align = static_cast<uint8_t>((a_.align & 0x0F) | 0x60); return;
      case 22: a_.align = static_cast<uint8_t>((a_.align & 0xF0) | 0x04); return;
      case 23: a_.align = static_cast<uint8_t>((a_.align & 0xF0) | 0x06); return;
      case 205:
        a_.align = static_cast<uint8_t>((a_.align & 0xF0) | 0x07);
        // Nothing resets this during a pass, so each item emitted from here on carries the 0x80
        // bit in its op, later siblings included.
        if (s_.id == 4) deferred_ = true;
        return;
      // This code is refused with its own error number, apart from the unknown codes that end in
      // error 1.
      case 204: Fail(58);
      case 24: a_.kind = 10; return;
      case 25: a_.kind = 11; return;
      case 26: a_.kind = 127; return;
      case 27: a_.kind = 7; return;
      case 28: a_.kind = 6; return;
      case 29: a_.kind = 2; return;
      case 30: a_.kind = 3; return;
      case 31: a_.kind = 4; return;
      case 32: a_.kind = 5; return;
      case 182: a_.kind = 9; return;
      case 183: a_.kind = 13; return;
      case 184: a_.kind = 14; return;
      case 198: a_.kind = 12; a_.hit |= hit_map::kFlagScrollBar; return;
      case 200: a_.kind = 25; return;
      case 215: a_.kind = 32; return;
      case 185: a_.kind = 31; a_.hit |= hit_map::kFlagTextObject; return;
      // The live-data kinds read their own code byte as the element's atom.
      case 176: a_.kind = 26; --i; return;
      case 177: a_.kind = 27; --i; return;
      case 178: a_.kind = 28; --i; return;
      case 179: a_.kind = 29; --i; return;
      // No step back here, unlike the four kinds above: this one has no atom of its own and
      // applies to the content that follows.
      case 180: case 181: a_.kind = 30; cancelInterrupt_ = code == 181; return;
      case 33: a_.flags |= 0x80; return;
      case 34: a_.flags |= 0xC0; return;
      case 35: a_.flags |= kFlagBO; return;
      case 203: return;
      case 217:
        a_.bg = kMixedColorIndex;
        // The four bytes of the colour are only stepped over; PendingMixedColor finds them again
        // when the background is filled. A token cut short moves to the image's end.
        i = i + 4 <= n_ ? i + 4 : n_;
        return;
      case 150: Edge(1, 0); return;
      case 151: Edge(1, 13); return;
      case 152: Edge(1, 62); return;
      case 153: Edge(1, 36); return;
      case 154: Edge(2, 0x5f); return;
      case 155: Edge(1, 2); return;
      case 156: Edge(1, 3); return;
      case 157: Edge(1, 0x5f); return;
      case 159: Edge(1, 4); return;
      case 162: Edge(1, 0x5b); return;
      case 163: Edge(1, 5); return;
      case 164: Edge(2, 8); return;
      // These three replace the width instead of adding to it: 150 followed by 158 leaves 1, not
      // 2.
      case 158: Edge(1, 7, false); return;
      case 160: Edge(1, 6, false); return;
      case 161: Edge(2, 6, false); return;
      case 208: a_.edgeW = static_cast<uint8_t>(a_.edgeW + 1); return;
      case 210: a_.edgeW = static_cast<uint8_t>(a_.edgeW + Scaled(Display.setting8)); return;
      // Also resets the style to 0, so it has to come before the code that chooses the style,
      // which then keeps the 0x80 bit.
      case 209: a_.edgeS = 0x80; return;
      case 206: a_.arr |= 0x40; return;
      case 207: a_.arr |= 0x20; return;
      case 165: Divider(1, 0); return;
      case 166: Divider(1, 13); return;
      case 167: Divider(1, 62); return;
      case 168: Divider(1, 36); return;
      case 169: Divider(2, 0x5f); return;
      case 170: Divider(1, 0x5b); return;
      case 171: Divider(1, 66); return;
      case 172: Divider(1, 0x5f); return;
      case 173: a_.flags |= kFlagDh; return;
      case 174: a_.flags |= kFlagDv; return;
      case 197: a_.box |= kBoxDB; return;
      case 175:
        if (i < n_) LetteredStyle(img_[i++]);
        return;
      case 186:
        if (i < n_) a_.letter = static_cast<int32_t>(img_[i++]) - 'a';
        return;
      case 191: a_.hit |= hit_map::kFlagHand; return;
      case 192: case 193: case 194:
        // Stays pending only until the leading bytes of this element are read; RecordBodyMarks
        // then ties it to the element's box.
        if (s_.id == 4) targetMode_ = code == 192 ? 'S' : code == 193 ? 'C' : 'I';
        return;
      case 195: a_.box |= kBoxAa; return;
      case 196: a_.box |= kBoxAd; return;
      case 201: a_.flags |= 0x10; return;
      case 202: a_.flags |= 0x08; return;
      case 211: a_.arr |= 0x10; a_.hit &= ~hit_map::kFlagHoverHighlight; return;
      case 212: a_.arr |= 0x10; a_.hit |= hit_map::kFlagHoverHighlight; return;
      case 213: a_.box |= kBoxHo; return;
      case 214: a_.box |= kBoxHw; return;
      default: Fail(1);
    }
  }

  // Per-element start: what each element clears.
  void Clear(int parentArr) {
    // What is not reset here, such as font, colours, kind and hit flags, comes down from the
    // enclosing element.
    a_.edgeW = 0;
    a_.edgeS = 0;
    a_.box = 0;
    a_.h = 0;
    a_.m = 5;
    // a_.arr still holds the enclosing element's value at this point, so a margin code on a list
    // gives the margins to the elements inside it, not to the list. Resetting arr first would lose
    // them.
    a_.margin = a_.arr & 0x60;
    bool inMatrix = (parentArr & 0x0f) == 7 || (parentArr & 0x0f) == 8;
    // Each element of a matrix becomes a row (8). Elsewhere the start value 6 has no direction, so
    // the parts of a list lie on top of each other until a code says otherwise.
    a_.arr = (parentArr & 0x0f) == 7 ? 8 : 6;
    // Rows and cells keep the matrix's divider width and colour, which are given only once, on the
    // matrix itself.
    if (!inMatrix) {
      a_.divW = 0;
      a_.divC = kTransparentIndex;
    }
  }

  enum Content { kEmpty, kList, kAtom, kPicture, kPictureRect, kRepeat, kNested };

  // Leading bytes: tokens, divider codes, nil bytes; answers what follows.
  Content Leading(size_t& i) {
    while (i < n_) {
      uint8_t b = img_[i];
      if (b == 0x05) {
        if (i + 1 >= n_) { i = n_; return kEmpty; }
        ++i;
        Apply(i);
      } else if (b == 0x08) {
        size_t start = i;
        i += 2;
        // Code 175 is followed by its letter, so this form takes three bytes instead of two.
        if (start + 1 < n_ && img_[start + 1] == 175) ++i;
        if (i > n_) { i = n_; return kEmpty; }
        // Only the place pass has divider items to recolour; the measure pass just steps over the
        // code.
        if (placing_) ApplyDividerCode(start + 1);
      } else if (b == 0x00) {
        ++i;
      } else if (b == 0x07) {
        ++i;
        return kRepeat;
      } else if (b == 0x06) {
        ++i;
        return kNested;
      } else if (b == 0x09) {
        if (i + 1 >= n_) { i = n_; return kEmpty; }
        uint8_t r = img_[i + 1];
        // i is left on the slot byte, which the caller reads and steps over itself.
        if (r >= 0x10) { ++i; return kPicture; }
        if (r == 0x01) { ++i; return kPictureRect; }
        ++i;  // refers to no slot; the byte keeps its own meaning
      } else {
        break;
      }
    }
    if (i >= n_) return kEmpty;
    if (img_[i] == 0x01) return kList;
    // Atoms consist of bytes above 0x0f. A separator or close right here means that the element is
    // empty, and it is left for the caller.
    if (img_[i] > 0x0f) return kAtom;
    return kEmpty;
  }

  // 0x08 + code: the code colours the divider before this cell.
  void ApplyDividerCode(size_t at) {
    // Without a drawn divider there is nothing to recolour and the code has no effect.
    if (lastDivider_ < 0 || static_cast<size_t>(lastDivider_) >= items_.size()) return;
    static const uint8_t kColours[] = {0, 13, 62, 36, 0x5f, 0x5b, 66, 0x5f};
    uint8_t code = img_[at];
    if (code >= 165 && code <= 172) {
      uint8_t colour = kColours[code - 165];
      // The foreground index is replaced by the text colour in force now, after the tokens that
      // stood before this code.
      items_[static_cast<size_t>(lastDivider_)].arg = colour == kForegroundIndex ? a_.fg : colour;
    } else if (code == 175 && at + 1 < n_ && img_[at + 1] >= 'a' && img_[at + 1] <= 'z') {
      uint8_t style = static_cast<uint8_t>(0x60 + (img_[at + 1] - 'a'));
      LetterStyle* s = LetterStyleOf(style);
      if (s && s->kind == 'D') items_[static_cast<size_t>(lastDivider_)].arg = style;
    }
  }

  // Decimal value of an element (digits only), saturated.
  uint64_t Decimal(size_t& i) {
    // The first byte that is no digit ends the number and the rest of the element is skipped:
    // "12x" gives 12 and an empty element 0.
    uint64_t v = 0;
    while (i < n_ && img_[i] >= '0' && img_[i] <= '9') {
      v = Sat(v * 10 + (img_[i] - '0'));
      ++i;
    }
    SkipToEnd(i);
    return v;
  }

  // The elements of a list of numbers {a|b|...}; i from its 0x01 past its end.
  int NumberList(size_t& i, uint64_t* out, int max) {
    // Answers how many elements the list has, which may be more than max; those beyond max are
    // read but not stored. Callers compare the answer with the number they need.
    ++i;
    int k = 0;
    if (At(i) == 0x02) { ++i; return 0; }
    while (i < n_) {
      uint64_t v = Decimal(i);
      if (k < max) out[k] = v;
      ++k;
      if (i < n_ && img_[i] == 0x03) { ++i; continue; }
      if (i < n_) ++i;
      break;
    }
    return k;
  }

  FontMetrics Metrics() { return SelectFontIndex(a_.font, s_.dc); }

  bool NoMargin() const { return (a_.font & kFontTj) || (a_.flags & kFlagAj); }

  uint64_t PackedWidth(size_t from, size_t to) const {
    uint64_t w = 0;
    // The length of a run depends on coCount_, so the same bytes can give another width after a
    // different colour table.
    for (size_t k = from; k < to; ++k) w += PackedRun(img_[k], coCount_).length;
    return w;
  }

  uint32_t CountCells(size_t from, size_t to) const {
    // 4-byte cells between separators; a cell cut short is skipped.
    uint32_t count = 0;
    size_t k = from;
    while (k < to) {
      size_t e = k;
      while (e < to && img_[e] != 0x03) ++e;
      // The cap of 240 is what one byte can name: PackedRun gives b - 16 for the largest tables,
      // so 255 is colour 239.
      if (e - k == 4 && count < 240) ++count;
      k = e + 1;
    }
    return count;
  }

  // ---------------- measure ----------------
  Size Measure(size_t& i, int parentArr, int) {
    if (++depth_ > kMaxDepth) Fail(72);
    Attr saved = a_;
    // The entry is reserved before the content is measured, so a parent's words come before its
    // children's, the order in which Place reads them. slot is an index because sizes_ moves as it
    // grows.
    size_t slot = sizes_.size();
    sizes_.push_back(0);
    sizes_.push_back(0);
    Clear(parentArr);
    Content what = Leading(i);
    uint64_t w = 0, h = 0;
    bool matrix = false, content = what != kEmpty, hadH = false;
    switch (what) {
      // Takes the size of the element measured just before, whatever its kind.
      case kRepeat:
        w = lastSize_.w;
        h = lastSize_.h;
        break;
      case kNested: {
        Size s = Measure(i, a_.arr, 0);
        w = s.w;
        h = s.h;
        break;
      }
      case kPicture: {
        uint32_t sw = 0, sh = 0;
        SlotSize(img_[i] - 0x10, &sw, &sh);
        ++i;
        w = sw;
        h = sh;
        break;
      }
      case kPictureRect: {
        uint64_t v[5] = {};
        // The fourth number is the height and the fifth the width. With fewer than five the
        // element has no size.
        if (NumberList(i, v, 5) >= 5) {
          h = v[3];
          w = v[4];
        }
        break;
      }
      case kList: {
        Size s = MeasureList(i, matrix);
        w = s.w;
        h = s.h;
        break;
      }
      case kAtom: {
        size_t j = i;
        while (j < n_ && img_[j] > 0x0f) ++j;
        Size s = MeasureAtom(i, j);
        w = s.w;
        h = s.h;
        i = j;
        break;
      }
      case kEmpty:
        break;
    }
    // Read before the saved attributes come back; the enclosing row uses it to mark the column.
    hadH = a_.h != 0;
    SkipToEnd(i);
    if (a_.margin & 0x40) w += 2u * Display.spacing1;
    if (a_.margin & 0x20) h += 2u * Display.spacing2;
    // An empty text element still takes up a line: the font's height, and two spaces of width
    // unless margins are off.
    if (!content && a_.kind == 1 && w == 0 && h == 0) {
      FontMetrics fm = Metrics();
      h = static_cast<uint64_t>(fm.height);
      w = NoMargin() ? 0 : 2u * static_cast<uint64_t>(fm.spaceWidth);
    }
    if (matrix && a_.matrixMin && a_.matrixMin != 0xFFFFFFFFu) w = std::max<uint64_t>(w, a_.matrixMin);
    uint64_t e = a_.edgeW;
    if ((a_.arr & 0x0f) == 8) {
      w += e;
    } else {
      // Has to match what EdgeBefore takes off for an inner edge: style 8 has only a top and a
      // bottom, style 6 is open at the bottom, and the others go all round.
      uint8_t style = a_.edgeS & 0x7f;
      if (style == 8) h += 2 * e;
      else if (style == 6) { h += e; w += 2 * e; }
      else { h += 2 * e; w += 2 * e; }
    }
    w = Sat(w);
    h = Sat(h);
    sizes_[slot] = static_cast<uint32_t>(std::min<uint64_t>(w, 0xFFFFFFFFu));
    sizes_[slot + 1] = static_cast<uint32_t>(std::min<uint64_t>(h, 0xFFFFFFFFu));
    // The stored words are cut to 32 bits, so the overflow is remembered separately;
    // MeasureRegionImage then raises error 48 instead of passing the cut size on.
    if (w > 0xFFFFFFFFu || h > 0xFFFFFFFFu) overflow_ = true;
    lastSize_ = {w, h};
    lastHadH_ = hadH;
    a_ = saved;
    --depth_;
    return {w, h};
  }

  // Sizes the bytes from..to by the element's kind. A kind without a case here gets size 0 and
  // takes only the room its edges and margins need.
  Size MeasureAtom(size_t from, size_t to) {
    switch (a_.kind) {
      case 1: {
        TextRunSize t = MeasureTextRun(s_.dc, a_.font, NoMargin(), img_ + from, to - from);
        return {t.w, t.h};
      }
      case 26: case 27: case 28: case 29: {
        Size live = {0, 0};
        MeasureLiveItem(s_, a_.kind, a_.font, NoMargin(), a_.h, img_ + from, to - from, &live.w, &live.h);
        return live;
      }
      case 10:
        // A colour table takes no room, but its cell count is kept for the packed rows that
        // follow.
        coCount_ = CountCells(from, to);
        return {0, 0};
      case 11:
        // A packed row is one pixel high; a picture is a stack of them.
        return {PackedWidth(from, to), 1};
      case 9: {
        int w = 0, h = 0;
        const uint8_t* name = img_ + from;
        // One byte over the limit is let through, so a name that is too long still shows as too
        // long instead of being cut to a permitted length.
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(to - from, kPictureNameMax + 1));
        if (IsPngName(name, n)) MeasurePngPicture(name, n, &w, &h);
        else MeasurePicture(s_.dc, name, n, &w, &h);
        return {static_cast<uint64_t>(w), static_cast<uint64_t>(h)};
      }
      case 31: {
        int w = 0, h = 0;
        // The running number counts the text objects of this pass. PlaceAtom counts them the same
        // way in foCount_, so both passes give an object the same number.
        MeasureDllTextObject(s_.id, a_.letter, foMeasured_++, img_ + from, static_cast<uint32_t>(to - from), s_.dc,
                             Metrics().height, &w, &h);
        return {static_cast<uint64_t>(w), static_cast<uint64_t>(h)};
      }
      case 2: case 3: case 4: case 5: {
        Size e = {0, 0};
        if (EditItemMeasurer)
          EditItemMeasurer(s_.dc, a_.kind, a_.h, a_.font, s_.width, s_.height, img_ + from, to - from, &e.w, &e.h);
        return e;
      }
      case 13: case 14: {
        // Measuring has an effect beyond the size here: it opens the device. PlaceAtom emits an
        // item only if it can register that device, so an image has to be measured before it is
        // placed.
        MediaSize m = OpenAndPlayMedia(s_.window, a_.kind, img_ + from, static_cast<uint32_t>(to - from));
        return {m.width, m.height};
      }
      default:
        return {0, 0};  // kinds whose measure lives with their own subsystem
    }
  }

  // Some kinds read their list as data and return early, with i past the close. The others measure
  // each element and join the sizes by arrangement; matrix tells the caller that the width came
  // from a column table.
  Size MeasureList(size_t& i, bool& matrix) {
    uint8_t kind = a_.kind;
    if (kind == 127) {  // IO: {height|width}
      uint64_t v[2] = {};
      int k = NumberList(i, v, 2);
      return {k >= 2 ? v[1] : 0, k >= 1 ? v[0] : 0};
    }
    if (kind == 12) {
      SkipList(i);
      return {static_cast<uint64_t>(GetSystemMetrics(SM_CXVSCROLL)),
              2u * static_cast<uint64_t>(GetSystemMetrics(SM_CYVSCROLL))};
    }
    if (kind == 3 || kind == 25) {
      SkipList(i);
      return {0, 0};
    }
    if (kind == 10) {  // a colour table as one unit
      size_t start = i + 1;
      SkipList(i);
      // i now stands past the close, so the cells end one byte earlier.
      coCount_ = CountCells(start, i > start ? i - 1 : start);
      return {0, 0};
    }
    if (kind == 30) {
      // What is inside this kind is ordinary text in the default font; PlaceList makes the same
      // switch, or the two passes would disagree on sizes.
      a_.kind = 1;
      a_.font = static_cast<uint8_t>(DefaultFontIndex());
    }
    int arr = a_.arr & 0x0f;
    matrix = arr == 7;
    size_t tableAt = 0;
    std::vector<uint32_t> outerCols;
    if (matrix) {
      // Worked out here, once all tokens of the element are read, so a width code counts whether
      // it came before or after the matrix code.
      if (a_.matrixMin == 0xFFFFFFFFu) a_.matrixMin = static_cast<uint32_t>(std::min<uint64_t>(HWidth(a_.h), 0xFFFFFFFFu));
      tableAt = sizes_.size();
      // The table's final length is known only after all rows, while the rows' entries have to
      // follow it. So the full room is reserved now and the unused part is cut out at the end.
      sizes_.resize(tableAt + 1 + kMaxColumns, 0);
      // A matrix inside a cell builds its own table; the outer one is set aside and comes back
      // when the inner one is done.
      outerCols.swap(cols_);
      cols_.clear();
    }
    bool row = arr == 8;
    size_t rowCells = 0;
    uint64_t w = 0, h = 0, count = 0;
    uint64_t div = a_.divW;
    // A width code on a list is the least width of each of its elements.
    uint64_t hw = a_.h ? HWidth(a_.h) : 0;
    ++i;
    // A list cut by the image's end has no more elements.
    if (i >= n_ || img_[i] == 0x02) {
      if (i < n_) ++i;
    } else {
      while (true) {
        Size s = Measure(i, a_.arr, 0);
        if (hw && s.w < hw) s.w = hw;
        if (row) {
          if (rowCells >= kMaxColumns) Fail(49);
          if (cols_.size() <= rowCells) cols_.push_back(0);
          // A column word holds the width in its low 25 bits and marks in the bits above, so
          // widths are capped at 0x1FFFFFF and compared without the marks.
          uint32_t cw = static_cast<uint32_t>(std::min<uint64_t>(s.w, 0x1FFFFFF));
          uint32_t mark = cols_[rowCells] & 0xFE000000u;
          // Marks a column in which some cell carried a width code, unless the row switched that
          // off. The mark stays set whatever the later rows hold.
          if (lastHadH_ && !(a_.box & kBoxHo)) mark |= 0x02000000u;
          cols_[rowCells] = std::max(cols_[rowCells] & 0x1FFFFFFu, cw) | mark;
          ++rowCells;
        } else if (matrix && !lastWasList_) {
          // A row that is not a list is one cell.
          if (cols_.empty()) cols_.push_back(0);
          uint32_t cw = static_cast<uint32_t>(std::min<uint64_t>(s.w, 0x1FFFFFF));
          cols_[0] = std::max(cols_[0] & 0x1FFFFFFu, cw) | (cols_[0] & 0xFE000000u);
        }
        switch (arr) {
          case 4: case 10: case 7:
            // Elements one below the other: widths take the maximum, heights add up, and the
            // divider comes only between elements. Three of height 10 with a divider of 1 give 32.
            w = std::max(w, s.w);
            h += s.h;
            if (count && div && !(arr == 7 && (a_.flags & kFlagDv))) h += div;
            break;
          case 5: case 11: case 12: case 13: case 8:
            // Side by side it is the other way round: widths add up and the tallest gives the
            // height.
            w += s.w;
            h = std::max(h, s.h);
            if (count && div && !(arr == 8 && (a_.flags & kFlagDh))) w += div;
            break;
          default:
            // Elements on top of each other: the list is as large as its largest in each
            // direction.
            w = std::max(w, s.w);
            h = std::max(h, s.h);
        }
        // Capped after every element, so a list of any length can't wrap the sum.
        w = Sat(w);
        h = Sat(h);
        ++count;
        if (i < n_ && img_[i] == 0x03) { ++i; continue; }
        if (i < n_) ++i;
        break;
      }
    }
    lastWasList_ = true;
    if (matrix) {
      // A matrix is as wide as its columns together, which can be more than its widest row.
      // Columns of 50 and 30 with a divider of 1 give 81.
      uint64_t total = 0;
      for (uint32_t c : cols_) total += c & 0x1FFFFFFu;
      if (cols_.size() > 1 && div && !(a_.flags & kFlagDh)) total += div * (cols_.size() - 1);
      w = total;
      sizes_[tableAt] = static_cast<uint32_t>(cols_.size());
      for (size_t k = 0; k < cols_.size(); ++k) sizes_[tableAt + 1 + k] = cols_[k];
      // Takes the unused reserved words out, moving the rows' entries up directly behind the
      // table, where the place pass expects them.
      sizes_.erase(sizes_.begin() + static_cast<ptrdiff_t>(tableAt + 1 + cols_.size()),
                   sizes_.begin() + static_cast<ptrdiff_t>(tableAt + 1 + kMaxColumns));
      cols_.swap(outerCols);
    }
    return {w, h};
  }

 public:
  bool overflow_ = false;
  bool deferred_ = false;

 private:
  bool lastWasList_ = false;

  // ---------------- place ----------------
  PaintItem& Emit(uint8_t op, const Box& b, uint8_t arg, uint32_t d1 = 0, uint32_t d2 = 0) {
    PaintItem it;
    // Positions are limited to the 32-bit range instead of wrapping, so a box far outside stays
    // far outside.
    it.left = static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(b.left, INT32_MAX), INT32_MIN));
    it.top = static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(b.top, INT32_MAX), INT32_MIN));
    it.right = static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(b.right, INT32_MAX), INT32_MIN));
    it.bottom = static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(b.bottom, INT32_MAX), INT32_MIN));
    it.op = static_cast<uint8_t>(op | (deferred_ ? 0x80 : 0));
    it.arg = arg;
    it.background = a_.bg;
    it.foreground = a_.fg;
    it.data1 = d1;
    it.data2 = d2;
    items_.push_back(it);
    // The reference holds only until the next item is added; Remember copies the item at once.
    return items_.back();
  }

  uint32_t Word() const {
    // From the low byte up: alignment, arrangement, flags and kind, packed into one data word of
    // the item.
    return static_cast<uint32_t>(a_.align) | (static_cast<uint32_t>(a_.arr) << 8) |
           (static_cast<uint32_t>(a_.flags) << 16) | (static_cast<uint32_t>(a_.kind) << 24);
  }

  // The MixedColor of the Mb token that applies at `at`: backwards at the
  // current level, stepping over nested lists.
  uint32_t PendingMixedColor(size_t at) {
    // An open mark met at depth 0 leads out into the enclosing list, so an element that inherits
    // the mixed colour finds the token of the element it came from.
    int depth = 0;
    for (size_t k = std::min(at, n_); k-- > 0;) {
      uint8_t b = img_[k];
      if (b == 0x02) ++depth;
      else if (b == 0x01) { if (depth) --depth; }
      else if (b == 0x05 && depth == 0 && k + 5 < n_ + 0 + 1 && k + 1 < n_ && img_[k + 1] == display::kCodeMixedColor &&
               k + 6 <= n_) {
        uint32_t v;
        // Copied byte by byte because the value can start at any address in the image.
        std::memcpy(&v, img_ + k + 2, 4);
        return v;
      }
    }
    Fail(111);
  }

  void Band(const Box& b, uint8_t colour) {
    if (b.width() <= 0 || b.height() <= 0) return;
    // The order matters: the foreground index is resolved first, and if that is transparent too,
    // the element's background is used. Only when both are transparent is nothing emitted.
    if (colour == kForegroundIndex) colour = a_.fg;
    if (colour == kTransparentIndex) colour = a_.bg;
    if (colour == kTransparentIndex) return;
    Emit(0, b, colour);
  }

  void FourBands(Box& box, int64_t w, uint8_t colour) {
    // Top and bottom take the corners and the side bands run between them, so no part is covered
    // twice.
    Band({box.left, box.top, box.right, box.top + w}, colour);
    Band({box.left, box.bottom - w, box.right, box.bottom}, colour);
    Band({box.left, box.top + w, box.left + w, box.bottom - w}, colour);
    Band({box.right - w, box.top + w, box.right, box.bottom - w}, colour);
  }

  // An edge (outer or inner) over box; answers the frame op to emit after
  // the content (0 none).
  uint8_t EdgeBefore(Box& box, bool outer) {
    // Shrinks box to what is left inside the edge. Bands and some styles are emitted now, so the
    // content comes after them; other frames are answered as an op for FrameAfter.
    int64_t w = a_.edgeW;
    if (!w) return 0;
    uint8_t style = a_.edgeS & 0x7f;
    if (!outer && (a_.edgeS == 6 || a_.edgeS == 0x86)) {
      // The bottom stays as it was: this frame is open there, and Measure added its width only
      // once to the height.
      box.left += w; box.top += w; box.right -= w;
      return 20;
    }
    switch (style) {
      case 4: case 5: case 7:
        box.left += w; box.top += w; box.right -= w; box.bottom -= w;
        return style == 7 ? 17 : style == 4 ? 18 : 19;
      case 8:
        box.top += w; box.bottom -= w;
        return 0;
      case 2: case 3:
        Emit(style == 2 ? 15 : 16, box, static_cast<uint8_t>(w));
        box.left += w; box.top += w; box.right -= w; box.bottom -= w;
        return 0;
      case 6:
        return 0;
      default:
        if (LetterStyle* letter = LetterStyleOf(style)) {
          switch (letter->kind) {
            case 'C': case 'N':
              box.left += w; box.top += w; box.right -= w; box.bottom -= w;
              return letter->kind == 'C' ? 23 : 24;
            case 'E': case 'P':
              Emit(21, box, style);
              box.left += w; box.top += w; box.right -= w; box.bottom -= w;
              return 0;
            case 'R': case 'X':
              box.left += 2; box.top += 2; box.right -= 2; box.bottom -= 2;
              return 22;
            default:
              break;
          }
        }
        // A style that is neither a special number nor a defined lettered one is taken as a colour
        // index for four plain bands.
        FourBands(box, w, style);
        box.left += w; box.top += w; box.right -= w; box.bottom -= w;
        return 0;
    }
  }

  void FrameAfter(uint8_t op, Box saved) {
    if (!op) return;
    int64_t w = a_.edgeW;
    Box b = saved;
    // The lettered frames: rounded in the style's pen one pixel beyond the
    // edge, the 3D one over the two pixels it kept; their arg is the style.
    bool lettered = op >= 22 && op <= 24;
    int64_t g = op == 20 || op == 22 ? 2 : op > 22 ? w + 1 : w;
    // saved is the box inside the edge, so it grows back outwards: with op 17 and an edge of 1,
    // 10..50 becomes 9..51.
    b.left -= g; b.top -= g; b.right += g;
    if (op != 20) b.bottom += g;
    Emit(op, b, lettered ? static_cast<uint8_t>(a_.edgeS & 0x7f) : static_cast<uint8_t>(w));
    // An element with the open frame and an uncoloured divider gets a strip below it, divW % 4
    // rows high and one pixel in at each side. It is kept apart because PlaceAll adds it behind
    // everything else; beyond the limit further strips are dropped.
    if (op == 20 && a_.divC == kTransparentIndex && (a_.divW % 4) && trailing_.size() < kMaxTrailing) {
      PaintItem t = {};
      t.left = static_cast<int32_t>(b.left + 1);
      t.right = static_cast<int32_t>(b.right - 1);
      t.top = static_cast<int32_t>(b.bottom);
      t.bottom = static_cast<int32_t>(b.bottom + a_.divW % 4);
      t.op = 0;
      t.arg = firstFill_;
      t.background = a_.bg;
      t.foreground = a_.fg;
      trailing_.push_back(t);
    }
  }

  // The first background this pass filled; the strips below open frames take this colour.
  uint8_t firstFill_ = kTransparentIndex;

  Size SizeAt(size_t k) const {
    // A position past the table answers an empty size instead of reading beyond it.
    if (k + 1 >= sizes_.size()) return {0, 0};
    return {sizes_[k], sizes_[k + 1]};
  }

  // Whether a child's leading tokens carry an H code (share lists).
  bool CarriesH(size_t i) const {
    while (i + 1 < n_ && img_[i] == 0x05) {
      uint8_t c = img_[i + 1];
      if (c >= 127 && c <= 142) return true;
      // The step is the token's length: three bytes with a letter argument, six for the mixed
      // colour and two for the rest. It has to agree with what Apply consumes.
      i += c == 175 || c == 186 ? 3 : c == 217 ? 6 : 2;
    }
    return false;
  }

  // Past one element without applying anything: the same steps as the
  // walk (tokens with their arguments, divider codes, escapes, content).
  void SkipElement(size_t& i) {
    for (;;) {
      // Only steps over the bytes, by the same lengths as Leading and Apply. A code that gains an
      // argument there needs the same change here and in CarriesH, or Children would find wrong
      // positions.
      while (i < n_) {
        uint8_t b = img_[i];
        if (b == 0x05) {
          if (i + 1 >= n_) { i = n_; return; }
          uint8_t code = img_[i + 1];
          i += 2;
          if (code == 175 || code == 186) { if (i < n_) ++i; }
          else if (code == 217) i = i + 4 <= n_ ? i + 4 : n_;
          else if (code >= 176 && code <= 179) --i;
        } else if (b == 0x08) {
          size_t start = i;
          i += 2;
          if (start + 1 < n_ && img_[start + 1] == 175) ++i;
          if (i > n_) { i = n_; return; }
        } else if (b == 0x00) {
          ++i;
        } else {
          break;
        }
      }
      if (i >= n_) return;
      uint8_t b = img_[i];
      if (b == 0x07) { ++i; break; }
      if (b == 0x06) { ++i; continue; }  // the nested element ends where this one does
      if (b == 0x09) {
        if (i + 1 >= n_) { i = n_; return; }
        uint8_t r = img_[i + 1];
        if (r >= 0x10) { i += 2; break; }
        if (r == 0x01) { ++i; SkipList(i); break; }
        ++i;
        continue;
      }
      if (b == 0x01) SkipList(i);
      else while (i < n_ && img_[i] > 0x0f) ++i;
      break;
    }
    SkipToEnd(i);
  }

  // Positions of a list's elements, from its 0x01.
  std::vector<size_t> Children(size_t i) {
    // The positions are collected before anything is placed, because sharing out spare room needs
    // the number of elements and their width codes beforehand.
    std::vector<size_t> out;
    ++i;
    if (i >= n_ || img_[i] == 0x02) return out;
    // As the measure pass walks: a separator always opens another element.
    for (;;) {
      out.push_back(i);
      SkipElement(i);
      if (i < n_ && img_[i] == 0x03) { ++i; continue; }
      break;
    }
    return out;
  }

  void Divider(const Box& b) {
    uint8_t c = a_.divC == kForegroundIndex ? a_.fg : a_.divC;
    // Reset before the early return, so that a divider code after an undrawn divider doesn't
    // recolour an older one.
    lastDivider_ = -1;
    if (c == kTransparentIndex || b.width() <= 0 || b.height() <= 0) return;
    Emit(0, b, c);
    lastDivider_ = static_cast<int>(items_.size()) - 1;
  }

  // Region B: where the frozen rows and columns end, and the element to
  // bring into view.
  void RecordBodyMarks(const Box& box) {
    // The divider after a frozen element belongs to the frozen pane.
    int64_t divider = a_.divW ? 1 : 0;
    // A later element with the same flag overwrites the value, so the last one decides where the
    // frozen part ends. A box ending at 40 with a divider after it gives 41.
    if (a_.box & kBoxAa) frozenHeight_ = box.bottom + divider;
    if (a_.box & kBoxAd) frozenWidth_ = box.right + divider;
    if (a_.box & kBoxDB) {
      bandTop_ = box.top;
      bandBottom_ = box.bottom + divider;
    }
    // Cleared once used, so the elements nested in this one don't take the target over. The
    // recorded box is the room the element was given, before alignment.
    if (targetMode_) {
      target_[0] = box.left;
      target_[1] = box.top;
      target_[2] = box.width();
      target_[3] = box.height();
      foundTarget_ = targetMode_;
      targetMode_ = 0;
    }
  }

 public:
  int64_t frozenWidth_ = 0, frozenHeight_ = 0;
  // A DB band: rows that scroll sideways across the frozen columns too.
  int64_t bandTop_ = 0, bandBottom_ = 0;
  int64_t target_[4] = {};
  char targetMode_ = 0, foundTarget_ = 0;

 private:
  void HitMarker(uint32_t m) {
    // Marks follow the same switch as records; otherwise the list would hold brackets without
    // their items.
    if (hasHitMap_ && hitOn_) hit_.push_back(m);
  }
  // Off while PlaceList walks a list of kind 11, whose parts get no hit records of their own.
  bool hitOn_ = true;
  bool cancelInterrupt_ = false;

  // Places one element in the room its parent gives it. The outer edge comes off first, then the
  // background fills what is left, the measured size is aligned in it, margins and inner edge come
  // off, and the content goes into the rest. i ends on the separator or close after the element.
  void Place(size_t& i, Box avail, int parentArr, uint8_t align, bool transparent) {
    if (++depth_ > kMaxDepth) Fail(72);
    Attr saved = a_;
    Size measured = SizeAt(sizeIndex_);
    // The entry is taken before the content, just as Measure reserved it, so children read the
    // words that follow.
    sizeIndex_ += 2;
    size_t rec = hit_.size();
    bool recOn = hasHitMap_ && hitOn_;
    if (recOn) {
      // The byte offset of the next item to be emitted, which is the first one this element emits
      // itself.
      uint32_t off = static_cast<uint32_t>(items_.size() * sizeof(PaintItem));
      hit_.insert(hit_.end(), {0, 0, 0, 0, off});
    }
    Clear(parentArr);
    // The parent's alignment goes in after Clear and before the element's own tokens, so those can
    // override it.
    a_.align = align;
    // Elements lying on top of each other must not fill the inherited background again, or each
    // would cover the one below; a token can still give one its own.
    if (transparent) a_.bg = kTransparentIndex;
    Content what = Leading(i);
    uint64_t mw = measured.w, mh = measured.h;
    Box box = avail;
    if (placing_ && s_.id == 4) RecordBodyMarks(box);
    // e. outer edge
    uint8_t outerFrame = 0;
    int64_t ow = 0, oh = 0;
    if (a_.edgeW && (a_.edgeS & 0x80)) {
      Box before = box;
      outerFrame = EdgeBefore(box, true);
      ow = before.width() - box.width();
      oh = before.height() - box.height();
    }
    Box outerSaved = box;
    // f. mark records
    if (a_.arr & 0x10) {
      // The byte offset of the element's hit record, given only for the hover form and when
      // records are kept; all ones means that there is none.
      uint32_t index = (a_.hit & hit_map::kFlagHoverHighlight) && recOn ? static_cast<uint32_t>(rec * 4) : 0xFFFFFFFFu;
      marks_.insert(marks_.end(), {index, static_cast<uint32_t>(box.left), static_cast<uint32_t>(box.top),
                                   static_cast<uint32_t>(box.right), static_cast<uint32_t>(box.bottom)});
    }
    // g. background
    if (a_.bg != kTransparentIndex) {
      // i stands just past the leading bytes, so the search backwards meets the nearest colour
      // token first.
      uint32_t d2 = a_.bg == kMixedColorIndex ? PendingMixedColor(i) : 0;
      Emit(0, box, a_.bg, 0, d2);
      if (firstFill_ == kTransparentIndex) firstFill_ = a_.bg;
    }
    // i. alignment by the measured size (less the outer edge)
    int64_t cw = static_cast<int64_t>(std::min<uint64_t>(mw, 1ull << 40)) - ow;
    int64_t ch = static_cast<int64_t>(std::min<uint64_t>(mh, 1ull << 40)) - oh;
    Box cb = box;
    switch (a_.align >> 4) {
      // With room 100 high and content of 20, top alignment gives 0..20, bottom 80..100 and centre
      // 40..60. Other values, such as the 8 in 0x85, keep the full extent of the room.
      case 4: cb.bottom = cb.top + ch; break;
      case 6: cb.top = cb.bottom - ch; break;
      case 5: cb.top = box.top + (box.height() - ch) / 2; cb.bottom = cb.top + ch; break;
      default: break;
    }
    switch (a_.align & 0x0f) {
      case 4: cb.right = cb.left + cw; break;
      case 6: cb.left = cb.right - cw; break;
      case 5: cb.left = box.left + (box.width() - cw) / 2; cb.right = cb.left + cw; break;
      case 7: {
        // Centres in the window instead of the box, then moves the result back into the box:
        // content 200 wide in a window of 800 starts at 300, or at 350 if the box begins there.
        // The right limit comes last and wins.
        int64_t ww = s_.windowWidth;
        int64_t l = (ww - cw) / 2;
        l = std::max(l, box.left);
        l = std::min(l, box.right - cw);
        cb.left = l;
        cb.right = l + cw;
        break;
      }
      default: break;
    }
    if (recOn) {
      // Written now that the aligned box is known, before margins and the inner edge come off, so
      // the whole element reacts to the pointer. The bias turns a top of 0 into 16, clear of the
      // small mark values.
      hit_[rec] = static_cast<uint32_t>(cb.top + hit_map::kCoordinateBias);
      hit_[rec + 1] = static_cast<uint32_t>(cb.bottom + hit_map::kCoordinateBias);
      hit_[rec + 2] = (static_cast<uint32_t>(cb.left + hit_map::kCoordinateBias) & hit_map::kLeftCoordinate) |
                      (a_.hit & hit_map::kLeftFlags);
      hit_[rec + 3] = static_cast<uint32_t>(cb.right + hit_map::kCoordinateBias);
    }
    box = cb;
    // j. inner margins and the inner edge
    if (a_.margin & 0x40) { box.left += Display.spacing1; box.right -= Display.spacing1; }
    if (a_.margin & 0x20) { box.top += Display.spacing2; box.bottom -= Display.spacing2; }
    uint8_t innerFrame = 0;
    if (a_.edgeW && !(a_.edgeS & 0x80)) innerFrame = EdgeBefore(box, false);
    Box innerSaved = box;
    // l, m. content
    switch (what) {
      case kRepeat:
        // Draws the remembered atom again at this box's corner in its old size, without its
        // background. Before the first atom there is nothing to repeat.
        if (haveAtom_) {
          PaintItem it = lastAtom_;
          it.left = static_cast<int32_t>(box.left);
          it.top = static_cast<int32_t>(box.top);
          it.right = static_cast<int32_t>(box.left + lastAtomW_);
          it.bottom = static_cast<int32_t>(box.top + lastAtomH_);
          it.background = kTransparentIndex;
          items_.push_back(it);
        }
        break;
      case kNested:
        // The nested element is placed without an inherited background, because this one has
        // filled it already.
        Place(i, box, a_.arr, 0x55, true);
        break;
      case kPicture:
        Emit(8, box, img_[i], 0, 0xFFFFFFFFu);
        ++i;
        break;
      case kPictureRect: {
        uint64_t v[5] = {};
        int k = NumberList(i, v, 5);
        // The slot number goes into a byte with 0x10 added, so 239 is the largest that fits. The
        // second and third numbers share the data word, 16 bits each.
        if (k >= 5 && v[0] < 240) {
          uint32_t d2 = (static_cast<uint32_t>(v[1] & 0xFFFF) << 16) + static_cast<uint32_t>(v[2] & 0xFFFF);
          Emit(8, box, static_cast<uint8_t>(v[0] + 0x10), 0, d2);
        }
        break;
      }
      case kList:
        // Passes the measured size less what margins and inner edge took, so PlaceList can tell
        // how much spare room its box has.
        PlaceList(i, box, cw - (cb.width() - box.width()), ch - (cb.height() - box.height()));
        break;
      case kAtom: {
        size_t j = i;
        while (j < n_ && img_[j] > 0x0f) ++j;
        PlaceAtom(i, j, box);
        i = j;
        break;
      }
      case kEmpty:
        break;
    }
    SkipToEnd(i);
    // n. button parts
    if ((a_.flags & kFlagBO) && recOn) {
      // Splits the element's record in two, the right 15 units being the second part: from 20 to
      // 120 the split is at 105. An element no wider than 15 leaves the first part empty. The
      // words go in as a nested list, with open, next and close marks around the records.
      uint32_t l = hit_[rec + 2] & hit_map::kLeftCoordinate, r = hit_[rec + 3];
      uint32_t split = r > l + 15 ? r - 15 : l;
      uint32_t first = (a_.hit & hit_map::kFlagHand) && !(a_.box & 0x02) ? hit_map::kFlagHand : 0;
      uint32_t second = !(a_.box & 0x02) && (a_.hit & hit_map::kFlagHand) ? hit_map::kFlagHand : 0;
      hit_.insert(hit_.end(), {1, hit_[rec], hit_[rec + 1], l | first, split, hit_[rec + 4], 3, hit_[rec],
                               hit_[rec + 1], split | second, r, hit_[rec + 4], 2});
    }
    // o. frames after the content
    FrameAfter(innerFrame, innerSaved);
    FrameAfter(outerFrame, outerSaved);
    // Restored only now, because FrameAfter still reads this element's edge and divider.
    a_ = saved;
    --depth_;
  }

  // Items name their text by its offset in the image, not by a copy, so the bytes have to stay in
  // place as long as the items are used.
  void PlaceAtom(size_t from, size_t to, const Box& box) {
    uint32_t off = static_cast<uint32_t>(from);
    if (a_.kind >= 26 && a_.kind <= 29) NoteLive();
    switch (a_.kind) {
      case 1:
        // Text in the transparent colour emits nothing and is not remembered either, so a repeat
        // after it draws the atom before it.
        if (a_.fg == kTransparentIndex) return;
        Remember(Emit(1, box, a_.font, off, Word()), box);
        return;
      case 10:
        coCount_ = CountCells(from, to);
        Emit(10, box, 0, off, static_cast<uint32_t>(to - from));
        return;
      case 11:
        Remember(Emit(11, box, 0, off, static_cast<uint32_t>(to - from)), box);
        return;
      case 26: case 27:
        Emit(a_.kind, box, a_.font, off, Word());
        return;
      case 28:
        Emit(28, box, a_.font, off, (a_.h << 24) | a_.font);
        return;
      case 31:
        // The letter goes into the top byte, with 0xFF for none, and the low 16 bits are the
        // object's number in this pass.
        Emit(31, box, a_.flags, off, (static_cast<uint32_t>(a_.letter & 0xff) << 24) + (foCount_++ & 0xFFFF));
        return;
      case 32: {
        uint64_t v = 0;
        for (size_t k = from; k < to && img_[k] >= '0' && img_[k] <= '9'; ++k) v = Sat(v * 10 + (img_[k] - '0'));
        Emit(32, box, 0, off, static_cast<uint32_t>(v));
        return;
      }
      case 2: case 3: case 4: case 5: case 6: case 7:
        // Only the low byte of m survives the shift, so the last kM value, all ones, arrives as
        // 0xFF.
        Emit(a_.kind, {box.left, box.top, box.right, box.bottom}, a_.flags, off, (a_.m << 24) | a_.font);
        return;
      case 13: case 14:
        // Only an item whose device the measure opened in this window.
        if (uint32_t kind = RegisterMediaItem(s_.window, img_ + from, static_cast<uint32_t>(to - from)))
          Emit(static_cast<uint8_t>(kind & 0xFF), box, a_.flags, off, kind);
        return;
      default:
        Emit(a_.kind, box, a_.flags, off, Word());
        return;
    }
  }

  uint32_t foCount_ = 0;
  uint32_t foMeasured_ = 0;

  // A window whose image shows live progress is repainted with each report.
  void NoteLive() {
    // A pass into a bitmap has no window to repaint and leaves the field alone.
    if (s_.window && !s_.intoBitmap) c_.liveWindow = s_.window;
  }

  void Remember(const PaintItem& it, const Box& b) {
    lastAtom_ = it;
    lastAtomW_ = b.width();
    lastAtomH_ = b.height();
    haveAtom_ = true;
  }

  // Places the elements by arrangement, with boxes made from the sizes of the measure pass.
  // contentW and contentH are the measured size inside the edges; what the box has beyond them can
  // be shared out.
  void PlaceList(size_t& i, Box box, int64_t contentW, int64_t contentH) {
    uint8_t kind = a_.kind;
    // This kind only reserves room: its two numbers were the size, and nothing is emitted.
    if (kind == 127) { SkipList(i); return; }
    if (kind == 3 || kind == 12 || kind == 25) {
      size_t start = i;
      SkipList(i);
      Emit(kind, box, a_.flags, static_cast<uint32_t>(start), kind == 3 ? (a_.m << 24) | a_.font : Word());
      return;
    }
    if (kind == 10) {
      size_t start = i + 1;
      SkipList(i);
      size_t end = i > start ? i - 1 : start;
      coCount_ = CountCells(start, end);
      Emit(10, box, 0, static_cast<uint32_t>(start), static_cast<uint32_t>(end - start));
      return;
    }
    if (kind == 30) {
      a_.kind = 1;
      a_.font = static_cast<uint8_t>(DefaultFontIndex());
      NoteLive();
      if (s_.window && !s_.intoBitmap && CancelAreaPlaced)
        CancelAreaPlaced(s_.window, static_cast<int32_t>(box.left), static_cast<int32_t>(box.top),
                        static_cast<int32_t>(box.right), static_cast<int32_t>(box.bottom), cancelInterrupt_);
    }
    int arr = a_.arr & 0x0f;
    std::vector<size_t> kids = Children(i);
    size_t n = kids.size();
    bool coPo = kind == 10 || kind == 11;
    bool wasHit = hitOn_;
    // Switched off before the open mark below and back on after the close mark, so both are left
    // out together.
    if (coPo) hitOn_ = false;
    HitMarker(1);
    std::vector<uint32_t> outerCols;
    bool matrix = arr == 7;
    if (matrix) {
      outerCols.swap(cols_);
      // The column table lies right behind the matrix's own entry. Stepping over it here puts
      // sizeIndex_ on the first row's entry.
      uint32_t count = sizeIndex_ < sizes_.size() ? sizes_[sizeIndex_] : 0;
      cols_.clear();
      for (uint32_t k = 0; k < count && sizeIndex_ + 1 + k < sizes_.size(); ++k) cols_.push_back(sizes_[sizeIndex_ + 1 + k]);
      sizeIndex_ += 1 + count;
      // A larger minimum goes to the marked columns (all when none is marked).
      int64_t sum = 0;
      for (uint32_t c : cols_) sum += c & 0x1FFFFFF;
      int64_t div = a_.divW && !(a_.flags & kFlagDh) && cols_.size() > 1 ? a_.divW * static_cast<int64_t>(cols_.size() - 1) : 0;
      int64_t minimum = a_.matrixMin && a_.matrixMin != 0xFFFFFFFFu ? a_.matrixMin : 0;
      if (minimum > sum + div && !cols_.empty()) {
        std::vector<size_t> marked;
        for (size_t k = 0; k < cols_.size(); ++k)
          if (cols_[k] & 0xFE000000u) marked.push_back(k);
        if (marked.empty())
          for (size_t k = 0; k < cols_.size(); ++k) marked.push_back(k);
        int64_t extra = minimum - sum - div;
        int64_t each = extra / static_cast<int64_t>(marked.size());
        int64_t rest = extra % static_cast<int64_t>(marked.size());
        for (size_t k = 0; k < marked.size(); ++k)
          cols_[marked[k]] = (cols_[marked[k]] & 0xFE000000u) |
                             static_cast<uint32_t>((cols_[marked[k]] & 0x1FFFFFF) + each + (static_cast<int64_t>(k) < rest ? 1 : 0));
      }
    }
    uint64_t hw = a_.h ? HWidth(a_.h) : 0;
    int64_t div = a_.divW;
    int64_t gaps = n > 1 ? static_cast<int64_t>(n - 1) : 0;
    std::vector<int64_t> extraOf(n, 0);
    // The spare room goes into the gaps, the first ones taking the remainder: box 100, content 90
    // and four elements give gaps of 4, 3 and 3. A single element has no gap and gets nothing.
    if (arr == 10 || arr == 11) {
      int64_t avail = arr == 10 ? box.height() : box.width();
      int64_t used = arr == 10 ? contentH : contentW;
      int64_t extra = std::max<int64_t>(0, avail - used);
      if (gaps)
        for (int64_t g = 0; g < gaps; ++g) extraOf[static_cast<size_t>(g)] = extra / gaps + (g < extra % gaps ? 1 : 0);
    } else if (arr == 13) {
      // Here the spare room widens the elements themselves: those with a width code, or all of
      // them when none has one. Only the first 26 elements take part.
      int64_t extra = std::max<int64_t>(0, box.width() - contentW);
      std::vector<size_t> receivers;
      for (size_t c = 0; c < n && c < 26; ++c)
        if (CarriesH(kids[c])) receivers.push_back(c);
      if (receivers.empty())
        for (size_t c = 0; c < n && c < 26; ++c) receivers.push_back(c);
      if (!receivers.empty()) {
        int64_t each = extra / static_cast<int64_t>(receivers.size());
        int64_t rest = extra % static_cast<int64_t>(receivers.size());
        for (size_t r = 0; r < receivers.size(); ++r)
          extraOf[receivers[r]] = each + (static_cast<int64_t>(r) < rest ? 1 : 0);
      }
    }
    int64_t x = box.left, y = box.top;
    size_t cell = 0;
    for (size_t c = 0; c < n; ++c) {
      if (c) HitMarker(3);
      i = kids[c];
      Size s = SizeAt(sizeIndex_);
      // The list's least width applies here as in the measure pass, or the elements would not add
      // up to the measured total.
      int64_t sw = static_cast<int64_t>(std::min<uint64_t>(std::max<uint64_t>(s.w, hw), 1ull << 40));
      int64_t sh = static_cast<int64_t>(std::min<uint64_t>(s.h, 1ull << 40));
      switch (arr) {
        case 4: {
          // Each element gets the full width of the list and its own height; 0x85 keeps that
          // height and centres it sideways.
          Place(i, {box.left, y, box.right, y + sh}, a_.arr, 0x85, false);
          y += sh;
          if (c + 1 < n && div) { Divider({box.left, y, box.right, y + div}); y += div; }
          break;
        }
        case 10: {
          Place(i, {box.left, y, box.right, y + sh}, a_.arr, 0x85, false);
          y += sh;
          if (c + 1 < n) {
            int64_t gap = extraOf[c] + div;
            // The divider sits in the middle of the gap: with 6 of spare room and a divider of 1
            // the gap is 7 and the divider starts 3 in.
            if (div) Divider({box.left, y + (gap - div) / 2, box.right, y + (gap - div) / 2 + div});
            y += gap;
          }
          break;
        }
        case 5: case 12: case 11: case 13: {
          if (arr == 12) sw &= 0xFFFF;
          int64_t extra = arr == 13 ? extraOf[c] : 0;
          // A widened element centres its content in the new width, while the other forms use the
          // given width as it is.
          uint8_t al = arr == 13 ? 0x55 : 0x58;
          Place(i, {x, box.top, x + sw + extra, box.bottom}, a_.arr & 0xF0 ? ((a_.arr & 0xF0) | (arr == 12 ? 5 : arr)) : (arr == 12 ? 5 : arr), al, false);
          x += sw + extra;
          if (c + 1 < n) {
            int64_t gap = (arr == 11 ? extraOf[c] : 0) + div;
            if (div) Divider({x + (gap - div) / 2, box.top, x + (gap - div) / 2 + div, box.bottom});
            x += gap;
          }
          break;
        }
        case 7: {
          // Passing 7 as the parent's arrangement makes Clear turn the element into a row; 0x88
          // gives it the whole width and height.
          Place(i, {box.left, y, box.right, y + sh}, 7, 0x88, false);
          y += sh;
          if (c + 1 < n && div && !(a_.flags & kFlagDv)) { Divider({box.left, y, box.right, y + div}); y += div; }
          break;
        }
        case 8: {
          // Cells take the width of their column, not their own, which is what lines up the rows.
          // A cell beyond the table falls back to its measured width.
          int64_t cwid = cell < cols_.size() ? (cols_[cell] & 0x1FFFFFF) : sw;
          Place(i, {x, box.top, x + cwid, box.bottom}, 8, 0x55, false);
          x += cwid;
          ++cell;
          // A row shorter than the table still gets a divider after its last cell.
          bool more = c + 1 < n || cell < cols_.size();
          if (more && div && !(a_.flags & kFlagDh)) { Divider({x, box.top, x + div, box.bottom}); x += div; }
          break;
        }
        default:
          // Every element gets the same box, and no inherited background, so the earlier ones stay
          // visible under the later ones.
          Place(i, box, a_.arr, 0x55, true);
          break;
      }
    }
    // Past the list's close.
    if (n) SkipToEnd(i);
    else i = i + 1;
    // Takes the list's own close; in an image that was cut short there is none and i stays at the
    // end.
    if (i < n_ && img_[i] == 0x02) ++i;
    HitMarker(2);
    hitOn_ = wasHit;
    if (matrix) cols_.swap(outerCols);
    // A frozen height inside an Ak list would cut its row in two.
    if (arr == 12 && frozenHeight_ > box.top && frozenHeight_ < box.bottom) frozenHeight_ = 0;
  }

};

}  // namespace

// Answers -1 for a code that sets no plain colour, so a caller can tell such a code from colour 0.
int32_t CodeColourIndex(uint8_t code) {
  if (code >= 36 && code <= 58) return kB[code - 36];
  if (code >= 62 && code <= 86) return kS[code - 62];
  if (code >= 88 && code <= 109) return kF[code - 88];
  return -1;
}

// Counts place passes that did not use up exactly the words the measure pass wrote, the sign that
// the two walks disagree.
volatile uint32_t LayoutDriftCount = 0;

// The fewer colours the table has, the more bits are left for the run length. With 10 colours the
// byte 0x23 is colour 1 for 4 pixels, with 20 it is colour 2 for 4 pixels, and from 120 on it is
// colour 19 for one pixel. Bytes up to 0x0f are no run and answer length 0.
PackedRunInfo PackedRun(uint8_t b, uint32_t count) {
  if (b <= 0x0f) return {-1, 0};
  if (count < 15) return {(b >> 4) - 1, static_cast<uint32_t>(b & 15) + 1};
  if (count < 30) return {(b >> 3) - 2, static_cast<uint32_t>(b & 7) + 1};
  if (count < 60) return {(b >> 2) - 4, static_cast<uint32_t>(b & 3) + 1};
  if (count < 120) return {(b >> 1) - 8, static_cast<uint32_t>(b & 1) + 1};
  return {b - 16, 1};
}

uint8_t DefaultBackground(int32_t id, bool intoBitmap) {
  // The key colour is transparent only in a bitmap: on paper the page's
  // fill colour shows through instead.
  if (id == kRegionOffWindowId) return intoBitmap || DisplayFactor == 1 ? kKeyColorIndex : 0x24;
  if (id == 4) return kTransparentIndex;
  if (id == 0) return 0x24;
  return 0x3e;
}

// Null while nobody listens; each of these hooks is tested before it is called.
void (*CancelAreaLayoutStarted)(HWND window) = nullptr;
void (*RegionItemsPlaced)(HWND window, const std::vector<PaintItem>& items) = nullptr;
void (*EditItemMeasurer)(HDC, uint8_t, uint32_t, uint8_t, int, int, const uint8_t*, size_t, uint64_t*,
                         uint64_t*) = nullptr;
void (*CancelAreaPlaced)(HWND window, int32_t left, int32_t top, int32_t right, int32_t bottom,
                         bool interrupt) = nullptr;

DisplayCodeAttributes RunDisplayCodeTokens(const uint8_t* start, const uint8_t* end) {
  // Works without a window or device context, since only tokens are applied and nothing is
  // measured. No bytes at all answer the starting attributes, and an unknown code raises
  // LayoutError as in a real layout.
  PassSetup setup = {kRegionOffWindowId, nullptr, nullptr, 0, 0, 0, true};
  RegionCache cache;
  if (start && end > start) cache.working.assign(reinterpret_cast<const char*>(start), end - start);
  Walker w(setup, cache, false);
  return w.ApplyAllTokens();
}

// The cache is written only after both limit checks, so an image that fails leaves the earlier
// sizes and the measured flag as they were. The width may be at most 65535 and the height has to
// stay below 2^31.
void MeasureRegionImage(const PassSetup& setup, RegionCache& cache) {
  Walker w(setup, cache, false);
  Size s = w.MeasureAll();
  if (s.w > 65535) throw LayoutError{47};
  if (s.h >= 0x80000000ull || w.overflow_) throw LayoutError{48};
  cache.sizes.swap(w.sizes_);
  cache.width = static_cast<uint32_t>(s.w);
  cache.height = static_cast<uint32_t>(s.h);
  cache.measured = true;
}

// Needs the sizes MeasureRegionImage left in the cache for the same image. It can run again for
// another width and height without measuring anew.
void LayoutRegionItems(const PassSetup& setup, RegionCache& cache, int width, int height) {
  int64_t bw = width, bh = height;
  int mode = setup.id == 4 ? 1 : setup.id == 0 ? -1 : 0;
  if (mode == 0 && setup.id != kRegionOffWindowId && (cache.width > static_cast<uint32_t>(std::max(width, 0)) ||
                                                       cache.height > static_cast<uint32_t>(std::max(height, 0)))) {
    mode = 2;
  }
  // The layout is as large as the content when that exceeds the box; regions 4 and 0 report the
  // box itself.
  int64_t lw = std::max<int64_t>(bw, cache.width), lh = std::max<int64_t>(bh, cache.height);
  if (mode != 2 && mode != 0) { lw = bw; lh = bh; }
  // Told before the walk, because PlaceList reports the new areas while it places.
  if (setup.window && !setup.intoBitmap && CancelAreaLayoutStarted) CancelAreaLayoutStarted(setup.window);
  // Cleared first, so an image that no longer shows live items stops being noted; NoteLive sets it
  // again where needed.
  cache.liveWindow = nullptr;
  Walker w(setup, cache, true);
  // A copy, so the cached sizes stay available for the next layout.
  w.sizes_ = cache.sizes;
  // A leading nil byte stays: both passes skip it, so an image that goes on
  // after it is placed as it was measured.
  Box box = {0, 0, std::max<int64_t>(lw, cache.width), std::max<int64_t>(lh, cache.height)};
  if (setup.id == 4 || setup.id == 0) box = {0, 0, std::max<int64_t>(bw, cache.width), std::max<int64_t>(bh, cache.height)};
  // The header words come first, so the record positions kept in the mark records count from the
  // start of the map, header included.
  w.hit_ = {static_cast<uint32_t>(bw), static_cast<uint32_t>(bh), static_cast<uint32_t>(lw), static_cast<uint32_t>(lh),
            0xFFFFFFFFu};
  w.PlaceAll(box);
  // Both passes walk the same elements: the place pass ends where the
  // measure pass's sizes end.
  if (w.sizeIndex_ != w.sizes_.size()) ++LayoutDriftCount;
  w.hit_.push_back(hit_map::kEnd);
  cache.items.swap(w.items_);
  cache.marks.swap(w.marks_);
  // Only the regions 4..24 keep a hit map; for the others the words go away with the walker.
  if (setup.id >= 4 && setup.id <= 24) cache.hitMap.swap(w.hit_);
  if (setup.window && !setup.intoBitmap && RegionItemsPlaced) RegionItemsPlaced(setup.window, cache.items);
  cache.boxWidth = static_cast<uint32_t>(bw);
  cache.boxHeight = static_cast<uint32_t>(bh);
  cache.layoutWidth = static_cast<uint32_t>(lw);
  cache.layoutHeight = static_cast<uint32_t>(lh);
  cache.passMode = mode;
  cache.deferred = w.deferred_;
  // The walker's 64-bit marks go into 32-bit fields, with negative values becoming 0.
  auto clamp = [](int64_t v) { return static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(v, INT32_MAX))); };
  cache.frozenWidth = clamp(w.frozenWidth_);
  cache.frozenHeight = clamp(w.frozenHeight_);
  cache.bandTop = clamp(w.bandTop_);
  cache.bandBottom = clamp(w.bandBottom_);
  for (int k = 0; k < 4; ++k) cache.target[k] = clamp(w.target_[k]);
  cache.targetMode = w.foundTarget_;
}

}  // namespace vorka
