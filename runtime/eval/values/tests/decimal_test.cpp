/*
 * Checks the arithmetic on decimal digit strings, the number conversions and the text hash. Arith
 * runs the routines in place on a shared buffer, and RefUnsigned and RefSigned work out the same
 * operation with Big numbers, so that both texts can be compared. Fixed tables cover the edge
 * cases, and random and structured operands cover carries, borrows and long division. The
 * generators use fixed seeds, so a failing pair comes up again on the next run.
 */
#include "decimal.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "big_reference.h"
#include "value_text.h"

namespace vorka {
namespace {
using namespace testing_values;

// Runs an arithmetic routine the way the evaluator does: LEFT and RIGHT side
// by side, with guard bytes in front of LEFT that must survive.
std::string Arith(const std::string& op, const std::string& left, const std::string& right) {
  // The buffer is kept between calls and only the guard is refilled, so bytes of earlier results
  // can lie behind RIGHT. A routine must go by the lengths it is given.
  static std::vector<uint8_t> area(1 << 20);
  const size_t guard = 16;
  std::fill(area.begin(), area.begin() + guard, 0xEE);
  uint8_t* p = area.data() + guard;
  std::copy(left.begin(), left.end(), p);
  std::copy(right.begin(), right.end(), p + left.size());
  // The result replaces LEFT at p and the routine answers its length: 999 and 1 lie there as 9991
  // and become 1000. n stays 0 for an unknown operator, which looks the same as an empty result.
  uint32_t l = uint32_t(left.size()), r = uint32_t(right.size()), n = 0;
  if (op == "+") n = AddDecimalDigits(p, l, r);
  else if (op == "-") n = SubtractDecimalDigits(p, l, r, nullptr);
  else if (op == "*") n = MultiplyDecimalDigits(p, l, r);
  else if (op == "/") n = DivideDecimalDigits(p, l, r, false);
  else if (op == "\\") n = DivideDecimalDigits(p, l, r, true);
  else if (op == "~+") n = SignedAdd(p, l, r);
  else if (op == "~-") n = SignedSubtract(p, l, r);
  else if (op == "~*") n = SignedMultiply(p, l, r);
  else if (op == "~/") n = SignedDivide(p, l, r);
  else if (op == "~\\") n = SignedRemainder(p, l, r);
  for (size_t k = 0; k < guard; ++k) EXPECT_EQ(area[k], 0xEE) << "wrote below LEFT";
  return std::string(reinterpret_cast<char*>(p), n);
}

// An empty expected text means that the routine answers length 0, as for a division by zero.
struct ArithCase {
  const char* left;
  const char* op;
  const char* right;
  const char* expected;
};

// An empty operand counts as 0 in + and *, but gives an empty result as either side of a division.
// An unsigned difference below zero is empty too, while 5 - 5 is 0. In the signed forms a sum
// keeps the longer fraction (3.0 + 0 is 3.0), a quotient is cut to the fraction length of LEFT
// (10.00 / 3 is 3.33), and a zero result loses its sign and fraction.
const ArithCase kArith[] = {
    {"999", "+", "1", "1000"},
    {"0007", "+", "0", "7"},
    {"", "+", "12", "12"},
    {"3", "-", "5", ""},
    {"5", "-", "5", "0"},
    {"5", "-", "003", "2"},
    {"12", "*", "0", "0"},
    {"", "*", "7", "0"},
    {"100", "/", "7", "14"},
    {"100", "\\", "7", "2"},
    {"5", "/", "0", ""},
    {"5", "/", "000", ""},
    {"", "/", "5", ""},
    {"5", "/", "", ""},
    {"3", "/", "7", "0"},
    {"3", "\\", "7", "3"},
    {"100", "/", "007", "14"},
    {"12345678901234567890", "*", "98765432109876543210",
     "1219326311370217952237463801111263526900"},
    {"1.5", "~+", "2.25", "3.75"},
    {"1", "~-", "2.5", "-1.5"},
    {"1.5", "~*", "2.25", "3.375"},
    {"10.00", "~/", "3", "3.33"},
    {"7", "~/", "0.5", "14"},
    {"-0.5", "~+", "0.5", "0"},
    {"3.0", "~+", "0", "3.0"},
    {"-7", "~\\", "2", "-1"},
    {"7.5", "~\\", "2", "1.5"},
    {"0.05", "~*", "0.1", "0.005"},
    {"-2", "~*", "-3", "6"},
    {"1", "~/", "0.0", ""},
    {"007.50", "~+", "0", "7.50"},
    // The remainder is exact also when the quotient needs more than 32 bits.
    {"100000000000000000001", "~\\", "7", "3"},
};

TEST(Decimal, EdgeCases) {
  for (const ArithCase& c : kArith)
    EXPECT_EQ(Arith(c.op, c.left, c.right), c.expected) << c.left << c.op << c.right;
}

// Length 0 is possible, so empty operands take part in the tests. A leading zero is forced now and
// then to exercise the stripping of zeros.
std::string RandomDigits(std::mt19937& rng, int maxLen) {
  int n = int(rng() % (maxLen + 1));
  std::string s;
  for (int k = 0; k < n; ++k) s += char('0' + rng() % 10);
  if (n > 0 && rng() % 5 == 0) s[0] = '0';
  return s;
}

std::string RefUnsigned(const std::string& op, const std::string& l, const std::string& r) {
  Big a = Big::FromText(l.empty() ? "0" : l), b = Big::FromText(r.empty() ? "0" : r);
  if (op == "+") return Add(a, b).Text();
  if (op == "-") return Cmp(a, b) < 0 ? "" : Sub(a, b).Text();
  if (op == "*") return Mul(a, b).Text();
  // An empty left operand has to be tested as text, because a already holds it as zero and 0 / 5
  // would give 0. An empty right operand is caught by the zero test.
  if (l.empty() || b.IsZero()) return "";
  Big q, rem;
  DivMod(a, b, &q, &rem);
  return op == "/" ? q.Text() : rem.Text();
}

TEST(Decimal, UnsignedAgreeWithReference) {
  std::mt19937 rng(2026);
  const char* ops[] = {"+", "-", "*", "/", "\\"};
  for (int t = 0; t < 10000; ++t) {
    // Each third round has a right operand of at most 20 digits, which makes long quotients
    // likely; two operands of similar length mostly give short ones.
    std::string l = RandomDigits(rng, 200), r = RandomDigits(rng, t % 3 ? 200 : 20);
    for (const char* op : ops) {
      std::string got = Arith(op, l, r), want = RefUnsigned(op, l, r);
      ASSERT_EQ(got, want) << l << op << r;
    }
  }
}

// Any byte counts as a digit 0 when it is not one: carries stay inside the
// operands, and nothing is written below LEFT.
TEST(Decimal, NonDigitBytesReadAsZero) {
  std::mt19937 rng(7);
  const char* ops[] = {"+", "-", "*", "/", "\\", "~+", "~*", "~/"};
  for (int t = 0; t < 2000; ++t) {
    std::string l, r, lz, rz;
    for (int k = 0, n = int(rng() % 30); k < n; ++k) l += char(rng() % 256);
    for (int k = 0, n = int(rng() % 30); k < n; ++k) r += char(rng() % 256);
    // The replacement keeps the length, so an empty operand stays empty and follows the same
    // rules.
    for (char c : l) lz += (c >= '0' && c <= '9') ? c : '0';
    for (char c : r) rz += (c >= '0' && c <= '9') ? c : '0';
    for (int k = 0; k < 5; ++k) ASSERT_EQ(Arith(ops[k], l, r), RefUnsigned(ops[k], lz, rz));
    // These results are not compared, because a random '-' or '.' can act as a sign or a point
    // here. The guard check in Arith still applies.
    for (int k = 5; k < 8; ++k) Arith(ops[k], l, r);  // must stay inside its area
  }
}

// The value is digits / 10^fraction: "-1.50" becomes negative, "150", 2.
struct SignedText {
  bool negative;
  std::string digits;
  size_t fraction;
};

SignedText ParseText(const std::string& s) {
  SignedText t{false, "", 0};
  size_t k = 0;
  if (!s.empty() && s[0] == '-') t.negative = true, k = 1;
  size_t dot = s.find('.', k);
  // Either side of the point may be empty: "-.5" gives the digits "5" with fraction 1, and "-"
  // gives no digits at all, which Scaled reads as zero.
  t.digits = s.substr(k, dot == std::string::npos ? std::string::npos : dot - k);
  if (dot != std::string::npos) {
    t.fraction = s.size() - dot - 1;
    t.digits += s.substr(dot + 1);
  }
  return t;
}

std::string Format(bool negative, const Big& m, size_t f) {
  if (m.IsZero()) return "0";
  std::string s = m.Text();
  // Pads so that at least one digit stands before the point: 0.05 * 0.1 arrives as 5 with f = 3,
  // becomes "0005" and prints as 0.005.
  if (s.size() < f + 1) s = std::string(f + 1 - s.size(), '0') + s;
  std::string out = negative ? "-" : "";
  out += s.substr(0, s.size() - f);
  if (f) out += "." + s.substr(s.size() - f);
  return out;
}

Big Scaled(const SignedText& t, size_t f) {
  // f must not be below t.fraction, or the unsigned subtraction wraps to a huge count. 1.5 scaled
  // to f = 2 is 150.
  return Big::FromText((t.digits.empty() ? "0" : t.digits) + std::string(f - t.fraction, '0'));
}

std::string RefSigned(const std::string& op, const std::string& ls, const std::string& rs) {
  SignedText l = ParseText(ls), r = ParseText(rs);
  if (op == "~+" || op == "~-") {
    // Subtraction is addition with the right sign flipped. 1 - 2.5 then has unlike signs with a =
    // 10 and b = 25, so the smaller is taken from the larger, and 15 with the opposite of the left
    // sign prints as -1.5.
    if (op == "~-") r.negative = !r.negative;
    size_t f = std::max(l.fraction, r.fraction);
    Big a = Scaled(l, f), b = Scaled(r, f);
    if (l.negative == r.negative) return Format(l.negative, Add(a, b), f);
    if (Cmp(a, b) >= 0) return Format(l.negative, Sub(a, b), f);
    return Format(!l.negative, Sub(b, a), f);
  }
  bool negative = l.negative != r.negative;
  if (op == "~*") return Format(negative, Mul(Scaled(l, l.fraction), Scaled(r, r.fraction)), l.fraction + r.fraction);
  if (op == "~/") {
    Big b = Scaled(r, r.fraction);
    if (b.IsZero()) return "";
    Big q, rem;
    // With the left side scaled by both fraction lengths, the quotient carries exactly the left
    // one: 10.00 / 3 is 1000 / 3 = 333, printed as 3.33, and 7 / 0.5 is 70 / 5 = 14.
    DivMod(Scaled(l, l.fraction + r.fraction), b, &q, &rem);
    return Format(negative, q, l.fraction);
  }
  // Both sides need the same scale for the remainder: 7.5 and 2 become 75 and 20, which leaves 15,
  // or 1.5. The result is negative when the signs differ, so -7 and 2 give -1.
  size_t f = std::max(l.fraction, r.fraction);
  Big b = Scaled(r, f);
  if (b.IsZero()) return "";
  Big q, rem;
  DivMod(Scaled(l, f), b, &q, &rem);
  return Format(negative, rem, f);
}

// Can produce "", "-", "." and "-.", which must all count as zero. Mixing long and short parts
// yields operands whose points lie far apart.
std::string RandomSigned(std::mt19937& rng) {
  std::string s = rng() % 2 ? "-" : "";
  s += RandomDigits(rng, int(rng() % 2 ? 100 : 8));
  if (rng() % 2) s += "." + RandomDigits(rng, int(rng() % 2 ? 90 : 4));
  return s;
}

TEST(Decimal, SignedAgreeWithReference) {
  std::mt19937 rng(1107);
  const char* ops[] = {"~+", "~-", "~*", "~/", "~\\"};
  for (int t = 0; t < 10000; ++t) {
    std::string l = RandomSigned(rng), r = RandomSigned(rng);
    for (const char* op : ops) ASSERT_EQ(Arith(op, l, r), RefSigned(op, l, r)) << l << op << r;
  }
}

// Operands made of runs of 9s and 0s and of limbs near half the base make
// the long division's quotient estimates too large (the correction and the
// add-back steps); long all-9 operands give the largest column sums of the
// product.
std::string StructuredDigits(std::mt19937& rng, int maxLen) {
  static const char* pieces[] = {"9", "0", "9999", "0000", "5000", "4999", "0001", "1", "5"};
  std::string s;
  // Pieces are added whole, so the text can be up to three digits longer than n; it is not empty,
  // since n is at least 1.
  for (int n = 1 + int(rng() % maxLen); int(s.size()) < n;) s += pieces[rng() % 9];
  return s;
}

TEST(Decimal, StructuredOperandsAgreeWithReference) {
  std::mt19937 rng(1307);
  const char* ops[] = {"*", "/", "\\"};
  for (int t = 0; t < 20000; ++t) {
    std::string l = StructuredDigits(rng, 120), r = StructuredDigits(rng, t % 2 ? 60 : 12);
    for (const char* op : ops) ASSERT_EQ(Arith(op, l, r), RefUnsigned(op, l, r)) << l << op << r;
  }
  // (10^n - 1)^2 = 10^2n - 2 x 10^n + 1, at sizes past the carry batching.
  for (size_t n : {1u, 4u, 159u, 160u, 161u, 1000u, 4001u}) {
    std::string nines(n, '9');
    // For n = 4 this is 99980001, and for n = 1 it is 81.
    std::string square = std::string(n - 1, '9') + "8" + std::string(n - 1, '0') + "1";
    EXPECT_EQ(Arith("*", nines, nines), square) << n;
    EXPECT_EQ(Arith("/", square, nines), nines) << n;
    EXPECT_EQ(Arith("\\", square, nines), "0") << n;
    // The divisor is 10^n, so the remainder is the last n digits of the square, 0...01, printed
    // without its zeros.
    EXPECT_EQ(Arith("\\", square, "1" + std::string(n, '0')), "1") << n;
  }
  // 1000-digit random operands, signed forms included.
  for (int t = 0; t < 20; ++t) {
    std::string l = RandomDigits(rng, 1000), r = RandomDigits(rng, 1000), d = RandomDigits(rng, 400);
    ASSERT_EQ(Arith("*", l, r), RefUnsigned("*", l, r));
    ASSERT_EQ(Arith("/", l, d), RefUnsigned("/", l, d));
    ASSERT_EQ(Arith("\\", l, d), RefUnsigned("\\", l, d));
    // The appended .5 keeps the right operand from being zero, so each signed division here has a
    // quotient to check.
    std::string sl = "-" + l + "." + d, sr = r.substr(0, 300) + ".5";
    ASSERT_EQ(Arith("~*", sl, sr), RefSigned("~*", sl, sr));
    ASSERT_EQ(Arith("~/", sl, sr), RefSigned("~/", sl, sr));
    ASSERT_EQ(Arith("~\\", sl, sr), RefSigned("~\\", sl, sr));
  }
}

TEST(Decimal, Conversions) {
  auto parse = [](const std::string& s) { return ParseDecimal(B(s), E(s)); };
  auto parse64 = [](const std::string& s) { return ParseDecimal64(B(s), E(s)); };
  auto emit64 = [](uint64_t v) {
    uint8_t buf[24];
    return std::string(reinterpret_cast<char*>(buf), EmitDecimal64(v, buf) - buf);
  };
  // The value wraps modulo 2^32, and 4294967297 is 2^32 + 1. Reading stops at the first byte that
  // is not a digit, so "12ab" gives 12.
  EXPECT_EQ(parse("4294967297"), 1u);
  EXPECT_EQ(parse("12ab"), 12u);
  EXPECT_EQ(parse("ab"), 0u);
  EXPECT_EQ(emit64(uint64_t(1) << 32), "4294967296");
  EXPECT_EQ(emit64(0), "0");
  EXPECT_EQ(parse64("18446744073709551615"), ~uint64_t(0));
  EXPECT_EQ(parse64("000000000000000000000000000000000000000000000000000000000000000012"), 12u);
  // Far longer than any 64-bit number: read modulo 2^64 without copying.
  EXPECT_EQ(parse64("18446744073709551616" + std::string(200, 'x')), 0u);
  std::string s = "300x";
  const uint8_t* p = B(s);
  // The byte form wraps modulo 256, 300 - 256 = 44, and leaves the cursor on the first byte it did
  // not read.
  EXPECT_EQ(ParseDecimalByte(&p, E(s)), 44);
  EXPECT_EQ(*p, 'x');
  // The low half comes first in the initialiser. Adding 1 carries into high, times 3 gives 3 *
  // 2^32, and half of that is 1.5 * 2^32: high 1, low 0x80000000.
  Accumulator64 acc{0xFFFFFFFFu, 0};
  Add64(&acc, 1);
  EXPECT_EQ(acc.high, 1u);
  EXPECT_EQ(acc.low, 0u);
  Multiply64By32(&acc, 3);
  EXPECT_EQ(acc.high, 3u);
  Divide64By32(&acc, 2);
  EXPECT_EQ(acc.high, 1u);
  EXPECT_EQ(acc.low, 0x80000000u);
  uint8_t d[8] = {'0', '0', '1', '2'};
  // The digits move to the front of the buffer and the new length is returned; a number of zeros
  // only keeps one of them.
  EXPECT_EQ(NormalizeDecimalDigits(d, 4), 2u);
  EXPECT_EQ(d[0], '1');
  uint8_t z[3] = {'0', '0', '0'};
  EXPECT_EQ(NormalizeDecimalDigits(z, 3), 1u);
}

TEST(Decimal, HashText) {
  // Vectors computed from the algorithm with the trailing byte unsigned.
  const struct {
    // The texts have lengths 1 to 5 and 11, which covers every remainder modulo 4, and several
    // hold bytes above 0x7F, where a signed char would change the result.
    std::string text;
    uint32_t hash;
  } vectors[] = {{"a", 291415938u},      {"ab", 1366002500u},        {"abc", 3535673738u},
                 {"abcd", 3671636187u},  {"hello world", 2794219650u}, {"\xff", 2850657893u},
                 {"ab\xe9", 1558931023u}, {"\x80\x81\x82\x83\x84", 2620596831u}};
  for (const auto& v : vectors) EXPECT_EQ(HashTextValue(B(v.text), E(v.text)), v.hash) << v.text;
  uint8_t out[16];
  std::string a = "a";
  EXPECT_EQ(HashText(B(a), B(a), false, 0, out), out);  // empty in, empty out
  ASSERT_EQ(HashText(B(a), E(a), false, 0, out), out + 4);
  // The binary form is four bytes, least significant first, whatever the byte order of the
  // machine.
  EXPECT_EQ(out[0] | out[1] << 8 | out[2] << 16 | uint32_t(out[3]) << 24, 291415938u);
  // With the flag set, the hash is masked and written as decimal digits: 291415938 & 0xFFFF is
  // 42882, five bytes.
  uint8_t* e = HashText(B(a), E(a), true, 0xFFFF, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), e - out), std::to_string(291415938u & 0xFFFF));
}

}  // namespace
}  // namespace vorka
