/*
 * Builds barcode images in memory: text or code values become bar widths or module strings, these
 * are painted onto a page as dark pixels, and the page is serialised as a BMP. Encoding and
 * painting are separate steps, joined only by plain vectors and strings, so a caller can alter a
 * symbol before it is drawn. The page is the one shared state; painting only ever sets pixels
 * dark, so symbols may be drawn in any order before the page is serialised. The painters add no
 * quiet zone, so the caller has to leave light space around each symbol.
 */
#include "barcode_pages.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zit {

namespace {
// The published patterns, written out again here so that the decoders'
// tables are checked against an independent copy.
const char* const kCode39[44][2] = {
    {"0", "bwbWBwBwb"}, {"1", "BwbWbwbwB"}, {"2", "bwBWbwbwB"}, {"3", "BwBWbwbwb"}, {"4", "bwbWBwbwB"},
    {"5", "BwbWBwbwb"}, {"6", "bwBWBwbwb"}, {"7", "bwbWbwBwB"}, {"8", "BwbWbwBwb"}, {"9", "bwBWbwBwb"},
    {"A", "BwbwbWbwB"}, {"B", "bwBwbWbwB"}, {"C", "BwBwbWbwb"}, {"D", "bwbwBWbwB"}, {"E", "BwbwBWbwb"},
    {"F", "bwBwBWbwb"}, {"G", "bwbwbWBwB"}, {"H", "BwbwbWBwb"}, {"I", "bwBwbWBwb"}, {"J", "bwbwBWBwb"},
    {"K", "BwbwbwbWB"}, {"L", "bwBwbwbWB"}, {"M", "BwBwbwbWb"}, {"N", "bwbwBwbWB"}, {"O", "BwbwBwbWb"},
    {"P", "bwBwBwbWb"}, {"Q", "bwbwbwBWB"}, {"R", "BwbwbwBWb"}, {"S", "bwBwbwBWb"}, {"T", "bwbwBwBWb"},
    {"U", "BWbwbwbwB"}, {"V", "bWBwbwbwB"}, {"W", "BWBwbwbwb"}, {"X", "bWbwBwbwB"}, {"Y", "BWbwBwbwb"},
    {"Z", "bWBwBwbwb"}, {"-", "bWbwbwBwB"}, {".", "BWbwbwBwb"}, {" ", "bWBwbwBwb"}, {"$", "bWbWbWbwb"},
    {"/", "bWbWbwbWb"}, {"+", "bWbwbWbWb"}, {"%", "bwbWbWbWb"}, {"*", "bWbwBwBwb"}};
// Indexed by code value 0 to 106. Each digit is the width in modules of a bar or a space,
// alternating and starting with a bar.
const char* const kCode128[107] = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213",
    "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132",
    "221231", "213212", "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211",
    "212123", "212321", "232121", "111323", "131123", "131321", "112313", "132113", "132311", "211313",
    "231113", "231311", "112133", "112331", "132131", "113123", "113321", "133121", "313121", "211331",
    "231131", "213113", "213311", "213131", "311123", "311321", "331121", "312113", "312311", "332111",
    "314111", "221411", "431111", "111224", "111422", "121124", "121421", "141122", "141221", "112214",
    "112412", "122114", "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",
    "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311", "113141",
    "114131", "311141", "411131", "211412", "211214", "211232", "2331112"};

// Writes the low byte first whatever the host's byte order, and drops anything above 16 bits.
void Put16(std::string& s, uint32_t v) {
  s += char(v & 0xFF);
  s += char(v >> 8 & 0xFF);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}
}  // namespace

// The far edges are exclusive and clipped to the page, so a symbol running off the page is cut
// short. The black array must already hold width * height entries.
void BarPage::fill(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  for (uint32_t y = y0; y < y1 && y < height; ++y)
    for (uint32_t x = x0; x < x1 && x < width; ++x) black[size_t(y) * width + x] = 1;
}

// Gives widths in modules, with bars at even indexes. Text must use only characters from the
// table: nine elements plus the one-module gap make ten, which keeps every character starting on a
// bar. The start and stop asterisks are added here.
std::vector<int> Code39Elements(const std::string& text) {
  std::vector<int> e;
  std::string all = "*" + text + "*";
  for (size_t i = 0; i < all.size(); ++i) {
    for (const auto& c : kCode39) {
      if (c[0][0] != all[i]) continue;
      // Upper case marks a wide element, three modules against one; B and b are bars, W and w
      // spaces.
      for (const char* p = c[1]; *p; ++p) e.push_back((*p == 'B' || *p == 'W') ? 3 : 1);
      break;
    }
    if (i + 1 < all.size()) e.push_back(1);  // the gap between characters
  }
  return e;
}

// The first value is the start code, which counts once like the value after it. For {104, 33} the
// sum is 104 + 33 * 1 = 137, so the check value is 137 % 103 = 34. A checksumDelta of 1 gives 35
// instead, a symbol with a wrong checksum. Values must be within 0 to 106.
std::vector<int> Code128Elements(const std::vector<int>& values, int checksumDelta) {
  std::vector<int> e;
  int sum = values.empty() ? 0 : values[0];
  for (size_t i = 1; i < values.size(); ++i) sum += values[i] * int(i);
  std::vector<int> all = values;
  all.push_back((sum % 103 + checksumDelta) % 103);
  // The stop pattern has seven elements where the others have six, so the symbol ends on a bar.
  all.push_back(106);
  for (int v : all)
    for (const char* p = kCode128[v]; *p; ++p) e.push_back(*p - '0');
  return e;
}

// Even elements are painted and odd ones only advance x. The result is the x just past the last
// element.
uint32_t DrawSymbol(BarPage& page, const std::vector<int>& elements, uint32_t x, uint32_t y, uint32_t height,
                    uint32_t module) {
  for (size_t i = 0; i < elements.size(); ++i) {
    uint32_t w = uint32_t(elements[i]) * module;
    if (!(i & 1)) page.fill(x, y, x + w, y + height);
    x += w;
  }
  return x;
}

// Needs exactly twelve digits; the check digit is appended as the thirteenth. The result has 3 +
// 42 + 5 + 42 + 3 = 95 modules.
std::string Ean13Modules(const std::string& d, std::string* withCheck) {
  static const char* const L[10] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                                    "0110001", "0101111", "0111011", "0110111", "0001011"};
  static const char* const parity[10] = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                         "LGGLLG", "LGGGLL", "LGLGLG", "LGLGGL", "LGGLGL"};
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += (d[i] - '0') * (i & 1 ? 3 : 1);
  // For 123456789012 the weighted sum is 92, giving check digit 8. The outer % 10 turns 10 into 0
  // when the sum is already a multiple of ten.
  std::string all = d + char('0' + (10 - sum % 10) % 10);
  if (withCheck) *withCheck = all;
  // Right-hand codes are the complement of L, and G codes are those reversed: digit 0 is 0001101
  // in L, 1110010 on the right and 0100111 in G.
  auto r = [&](int digit) {
    std::string c = L[digit];
    for (char& ch : c) ch = ch == '0' ? '1' : '0';
    return c;
  };
  std::string m = "101";
  for (int i = 1; i <= 6; ++i) {
    int digit = all[i] - '0';
    // The first digit gets no bars of its own; it is carried by the choice of L or G for the next
    // six.
    if (parity[all[0] - '0'][i - 1] == 'L') m += L[digit];
    else {
      std::string g = r(digit);
      m += std::string(g.rbegin(), g.rend());
    }
  }
  m += "01010";
  for (int i = 7; i <= 12; ++i) m += r(all[i] - '0');
  return m + "101";
}

uint32_t DrawModules(BarPage& page, const std::string& modules, uint32_t x, uint32_t y, uint32_t height,
                     uint32_t module) {
  for (char c : modules) {
    if (c == '1') page.fill(x, y, x + module, y + height);
    x += module;
  }
  return x;
}

namespace {
// Multiplies in GF(256) modulo 0x11D, taking the bits of y from the top. Reducing at every
// doubling keeps z below 256: 0x80 times 2 gives 0x100 ^ 0x11D = 0x1D.
uint8_t GfMultiply(uint8_t x, uint8_t y) {
  int z = 0;
  for (int i = 7; i >= 0; --i) {
    z = (z << 1) ^ ((z >> 7) * 0x11D);
    z ^= ((y >> i) & 1) * x;
  }
  return uint8_t(z);
}
}  // namespace

// Text may be at most 17 bytes: 4 + 8 + 17 * 8 + 4 = 152 bits fill the 19 data codewords exactly.
// Rows come back top to bottom, with '1' for dark.
std::vector<std::string> QrVersion1(const std::string& text) {
  const int size = 21;
  // Data codewords: byte mode, count, bytes, terminator, padding.
  std::vector<int> bits;
  auto put = [&](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back(int(v >> i & 1));
  };
  put(4, 4);
  put(uint32_t(text.size()), 8);
  for (unsigned char c : text) put(c, 8);
  put(0, 4);
  while (bits.size() % 8) bits.push_back(0);
  std::vector<uint8_t> data;
  for (size_t i = 0; i < bits.size(); i += 8) {
    int b = 0;
    for (int k = 0; k < 8; ++k) b = b << 1 | bits[i + k];
    data.push_back(uint8_t(b));
  }
  // The XOR flips the pad byte between 0xEC and 0x11.
  for (uint8_t pad = 0xEC; data.size() < 19; pad ^= 0xEC ^ 0x11) data.push_back(pad);
  // Seven Reed-Solomon codewords.
  const int degree = 7;
  // Becomes the product of (x - 2^i) for i from 0 to 6, highest power first, with the leading 1
  // left implicit.
  std::vector<uint8_t> divisor(degree, 0);
  divisor[degree - 1] = 1;
  uint8_t root = 1;
  for (int i = 0; i < degree; ++i) {
    for (int j = 0; j < degree; ++j) {
      divisor[j] = GfMultiply(divisor[j], root);
      if (j + 1 < degree) divisor[j] ^= divisor[j + 1];
    }
    root = GfMultiply(root, 2);
  }
  std::vector<uint8_t> rem(degree, 0);
  for (uint8_t b : data) {
    // Polynomial long division one byte at a time; the factor has to be taken before the shift
    // discards rem[0].
    uint8_t factor = b ^ rem[0];
    rem.erase(rem.begin());
    rem.push_back(0);
    for (int i = 0; i < degree; ++i) rem[i] ^= GfMultiply(divisor[i], factor);
  }
  std::vector<uint8_t> all = data;
  all.insert(all.end(), rem.begin(), rem.end());

  std::vector<std::string> m(size, std::string(size, '0'));
  // Marks function modules, which the codeword pass must neither overwrite nor mask. All of them
  // therefore have to be set before that pass.
  std::vector<std::string> fn(size, std::string(size, '0'));
  auto setF = [&](int x, int y, bool dark) {
    m[y][x] = dark ? '1' : '0';
    fn[y][x] = '1';
  };
  for (int i = 0; i < size; ++i) {
    setF(6, i, i % 2 == 0);
    setF(i, 6, i % 2 == 0);
  }
  // Drawn after the timing lines because the finders overlap their ends and must win. Rings at
  // distance 2 and 4 from the centre are light, the outer one being the separator.
  for (auto c : {std::pair<int, int>{3, 3}, {size - 4, 3}, {3, size - 4}})
    for (int dy = -4; dy <= 4; ++dy)
      for (int dx = -4; dx <= 4; ++dx) {
        int x = c.first + dx, y = c.second + dy;
        if (x < 0 || y < 0 || x >= size || y >= size) continue;
        int d = std::max(std::abs(dx), std::abs(dy));
        setF(x, y, d != 2 && d != 4);
      }
  // Format bits: level L (1), mask 0.
  int fdata = 1 << 3 | 0, r = fdata;
  // Leaves the ten-bit BCH remainder: fdata 8 gives 0x3D6, so f is 0x23D6 ^ 0x5412 = 0x77C4.
  for (int i = 0; i < 10; ++i) r = (r << 1) ^ ((r >> 9) * 0x537);
  int f = (fdata << 10 | r) ^ 0x5412;
  auto bit = [&](int i) { return (f >> i & 1) != 0; };
  // The first copy bends round the top left finder, stepping over row 6 and column 6, which belong
  // to the timing lines. The second copy is split between the other two finders.
  for (int i = 0; i <= 5; ++i) setF(8, i, bit(i));
  setF(8, 7, bit(6));
  setF(8, 8, bit(7));
  setF(7, 8, bit(8));
  for (int i = 9; i < 15; ++i) setF(14 - i, 8, bit(i));
  for (int i = 0; i < 8; ++i) setF(size - 1 - i, 8, bit(i));
  for (int i = 8; i < 15; ++i) setF(8, size - 15 + i, bit(i));
  setF(8, size - 8, true);
  // Codewords in the zigzag, mask 0 on the data modules.
  size_t k = 0;
  for (int right = size - 1; right >= 1; right -= 2) {
    // Skips the vertical timing column, so the remaining pairs are 5-4, 3-2 and 1-0.
    if (right == 6) right = 5;
    for (int vert = 0; vert < size; ++vert)
      for (int j = 0; j < 2; ++j) {
        int x = right - j;
        // Alternates by column pair: 20 goes up, 18 down, and after the skip 8 goes up and 5 down.
        bool upward = ((right + 1) & 2) == 0;
        int y = upward ? size - 1 - vert : vert;
        if (fn[y][x] == '1' || k >= all.size() * 8) continue;
        bool dark = (all[k >> 3] >> (7 - (k & 7)) & 1) != 0;
        ++k;
        if ((x + y) % 2 == 0) dark = !dark;
        m[y][x] = dark ? '1' : '0';
      }
  }
  return m;
}

// The returned right edge is computed from the row count, so it holds for square symbols.
uint32_t DrawMatrix(BarPage& page, const std::vector<std::string>& rows, uint32_t x, uint32_t y, uint32_t module) {
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c)
      if (rows[r][c] == '1')
        page.fill(x + uint32_t(c) * module, y + uint32_t(r) * module, x + uint32_t(c + 1) * module,
                  y + uint32_t(r + 1) * module);
  return x + uint32_t(rows.size()) * module;
}

// The look's bits must be 1, 8 or 24, as the last pixel branch writes three bytes per pixel.
std::string BarPageBmp(const BarPage& page, const BmpLook& look) {
  const uint32_t W = page.width, H = page.height, bits = look.bits;
  // Rows are padded to a multiple of four bytes: ten pixels take 4 bytes at 1 bit and 32 at 24
  // bits.
  uint32_t stride = ((W * bits + 31) / 32) * 4, colours = bits == 1 ? 2 : bits == 8 ? 256 : 0;
  uint32_t offset = 14 + 40 + colours * 4, size = offset + stride * H;
  // Converts dots per inch to pixels per metre, rounded: 300 becomes 11811. Zero stays zero.
  uint32_t ppm = look.dpi ? (look.dpi * 10000 + 127) / 254 : 0;
  std::string s = "BM";
  Put32(s, size);
  Put32(s, 0);
  Put32(s, offset);
  Put32(s, 40);
  Put32(s, W);
  Put32(s, H);
  Put16(s, 1);
  Put16(s, bits);
  Put32(s, 0);
  Put32(s, stride * H);
  Put32(s, ppm);
  Put32(s, ppm);
  Put32(s, colours);
  Put32(s, 0);
  if (bits == 1) {
    // The palette order and the pixel bits below must change together, so that the picture looks
    // the same under either setting.
    uint32_t first = look.blackIsColourZero ? 0 : 0xFFFFFF, second = look.blackIsColourZero ? 0xFFFFFF : 0;
    Put32(s, first);
    Put32(s, second);
  } else if (bits == 8) {
    for (uint32_t i = 0; i < 256; ++i) Put32(s, i * 0x010101u);
  }
  std::string row(stride, '\0');
  for (uint32_t r = 0; r < H; ++r) {
    uint32_t y = H - 1 - r;  // bottom-up
    // The row buffer is reused and the 1-bit branch only sets bits, so without clearing, marks
    // from the previous row would remain.
    std::fill(row.begin(), row.end(), '\0');
    for (uint32_t x = 0; x < W; ++x) {
      bool b = page.black[size_t(y) * W + x] != 0;
      if (bits == 1) {
        bool one = look.blackIsColourZero ? !b : b;
        if (one) row[x >> 3] = char(uint8_t(row[x >> 3]) | (0x80 >> (x & 7)));
      } else if (bits == 8) {
        row[x] = char(b ? 0 : 255);
      } else {
        memset(&row[3 * x], b ? 0 : 255, 3);
      }
    }
    s += row;
  }
  return s;
}

}  // namespace zit
