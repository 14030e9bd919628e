// System built-ins that answer without the evaluator, in-process; the rest
// run through Vorka.exe in runtime/tests.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "io_failure.h"
#include "notation.h"
#include "errors.h"
#include "system.h"

namespace vorka {
namespace {

using Builtin = void (*)(const uint8_t*, uint32_t, ReserveBuffer*);

// The buffer lives on between calls and only its used count is reset. The answer is copied by
// length, since some, such as the raw text hash, are binary.
std::string Call(Builtin f, const std::string& value) {
  static ReserveBuffer answer = {nullptr, 0, 0};
  answer.used = 0;
  f(reinterpret_cast<const uint8_t*>(value.data()), static_cast<uint32_t>(value.size()), &answer);
  return std::string(static_cast<const char*>(answer.block), answer.used);
}

std::string CallN(Builtin f, const std::string& notation) { return vtest::Notation(Call(f, vtest::FromNotation(notation))); }

// The steps build on one another, because the registry is global and keeps its content between
// calls. A change answers the value it was given, so the calls with an empty value are the ones
// that show what was stored.
TEST(ExitCleanupRegistry, AddsOnceRemovesEveryCopyAndReplaces) {
  EXPECT_EQ(CallN(FunAZ, "{{}|~}"), "{{}|~}");  // {} is a list of one empty element
  EXPECT_EQ(CallN(FunAZ, "{~|~}"), "{~|~}");
  EXPECT_EQ(CallN(FunAZ, ""), "{~|~}");
  EXPECT_EQ(CallN(FunAZ, "{x|IF}"), "{x|IF}");
  // The same file again is answered normally but not stored twice, as the listing below shows with
  // x only once.
  EXPECT_EQ(CallN(FunAZ, "{x|IF}"), "{x|IF}");
  EXPECT_EQ(CallN(FunAZ, "{y|IF}"), "{y|IF}");
  EXPECT_EQ(CallN(FunAZ, "{C:\\w|ID}"), "{C:\\w|ID}");
  EXPECT_EQ(CallN(FunAZ, ""), "{{x|y}|{C:\\w}}");
  EXPECT_EQ(CallN(FunAZ, "{x|DF}"), "{x|DF}");
  EXPECT_EQ(CallN(FunAZ, ""), "{{y}|{C:\\w}}");
  EXPECT_EQ(CallN(FunAZ, "{y|DF}"), "{y|DF}");
  EXPECT_EQ(CallN(FunAZ, "{C:\\w|DD}"), "{C:\\w|DD}");
  EXPECT_EQ(CallN(FunAZ, ""), "{~|~}");
  // Replacing both lists; duplicates given that way are removed all at once.
  EXPECT_EQ(CallN(FunAZ, "{{a|b|a}|{d}}"), "{{a|b|a}|{d}}");
  EXPECT_EQ(CallN(FunAZ, "{a|DF}"), "{a|DF}");
  EXPECT_EQ(CallN(FunAZ, ""), "{{b}|{d}}");
  // A list element is an item too.
  EXPECT_EQ(CallN(FunAZ, "{{p|q}|IF}"), "{{p|q}|IF}");
  EXPECT_EQ(CallN(FunAZ, ""), "{{b|{p|q}}|{d}}");
  // Forms that answer empty and change nothing.
  EXPECT_EQ(CallN(FunAZ, "atom"), "");
  EXPECT_EQ(CallN(FunAZ, "{a|b|c}"), "");
  // The second element is neither a list, nor nil, nor one of the option words, so the whole value
  // is refused and the first list is not stored either.
  EXPECT_EQ(CallN(FunAZ, "{{a}|b}"), "");
  EXPECT_EQ(CallN(FunAZ, "{{a}|{b}|{c}}"), "");
  EXPECT_EQ(CallN(FunAZ, ""), "{{b|{p|q}}|{d}}");
  ExitCleanupLists lists = ExitCleanupRegistry();
  EXPECT_EQ(vtest::Notation(std::string(reinterpret_cast<const char*>(lists.files), lists.filesLength)), "{b|{p|q}}");
  // Empties the registry again, so that nothing from this test stays in the global lists.
  EXPECT_EQ(CallN(FunAZ, "{~|~}"), "{~|~}");
}

// Sizes are rounded up to multiples of 4096 and kept between 4096 and 1048576: 5000 becomes 8192,
// 0 becomes 4096 and 2000000 becomes 1048576.
TEST(MemoryReserve, RoundsClampsAndFrees) {
  EXPECT_EQ(Call(FunFZ, ""), "");  // nothing to free yet
  EXPECT_EQ(Call(FunFZ, std::string(1, '\0')), "");
  EXPECT_EQ(Call(FunFZ, "5000"), "8192");
  EXPECT_EQ(Call(FunFZ, std::string(1, '\0')), "8192");
  EXPECT_EQ(Call(FunFZ, "0"), "4096");
  EXPECT_EQ(Call(FunFZ, "2000000"), "1048576");
  EXPECT_EQ(Call(FunFZ, "3000000"), "1048576");
  // A number too long for 32 bits must end at the upper limit and not wrap round to some small
  // size.
  EXPECT_EQ(Call(FunFZ, "99999999999999999999999"), "1048576");
  EXPECT_EQ(ReleaseMemoryReserve(), 1048576u);
  EXPECT_EQ(Call(FunFZ, ""), "");
  EXPECT_EQ(Call(FunFZ, "4096"), "4096");
  // The empty value frees the reserve and answers the size it had, so the zero byte in the next
  // call finds none.
  EXPECT_EQ(Call(FunFZ, ""), "4096");
  EXPECT_EQ(Call(FunFZ, std::string(1, '\0')), "");
  EXPECT_EQ(Call(FunFZ, "12x"), "");
}

TEST(RandomNumbers, StayBelowTheBoundAndReachItsTop) {
  EXPECT_EQ(Call(GetRandomBytes, "1"), "0");
  EXPECT_EQ(Call(GetRandomBytes, ""), "");
  EXPECT_EQ(Call(GetRandomBytes, "12a"), "");
  // 4294967296 is 2^32, one more than 32 bits can hold, and is refused. A bound of 0 is accepted
  // further down and stands for the whole 32-bit range.
  EXPECT_EQ(Call(GetRandomBytes, "4294967296"), "");
  // 256 and 257 lie on either side of what one byte can express, and 65537 is just past two bytes,
  // so a draw of too few bytes shows up.
  for (uint32_t bound : {2u, 3u, 256u, 257u, 65537u}) {
    std::set<uint64_t> seen;
    uint64_t top = 0;
    for (int i = 0; i < 3000; ++i) {
      std::string r = Call(GetRandomBytes, std::to_string(bound));
      ASSERT_FALSE(r.empty());
      uint64_t v = std::stoull(r);
      ASSERT_LT(v, bound);
      seen.insert(v);
      if (v > top) top = v;
    }
    // Every value of a small range shows up, and large ranges reach their
    // upper end (a one-byte draw could never exceed 255).
    if (bound <= 257) {
      // 3000 draws over at most 257 values give each about 11 or more on average, so a missing
      // value is very unlikely.
      EXPECT_EQ(seen.size(), bound) << bound;
    }
    // The top eighth of the range must be reached: for 65537 the highest draw has to exceed 65537
    // - 8192 - 2 = 57343. For 2 the limit works out as 0, so a 1 must appear.
    EXPECT_GT(top, bound - bound / 8 - 2) << bound;
  }
  std::string any = Call(GetRandomBytes, "0");
  ASSERT_FALSE(any.empty());
  EXPECT_LE(std::stoull(any), 4294967295ull);
}

TEST(UuidText, HyphensAtTheirPlacesOrLeftOut) {
  std::string u = Call(FunUI, "");
  ASSERT_EQ(u.size(), 36u);
  for (size_t i = 0; i < u.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(u[i], '-') << u;
    } else {
      EXPECT_TRUE(isxdigit(static_cast<unsigned char>(u[i]))) << u;
    }
  }
  // A value of one zero byte asks for the form without hyphens, which leaves 36 - 4 = 32
  // characters.
  std::string plain = Call(FunUI, std::string(1, '\0'));
  ASSERT_EQ(plain.size(), 32u);
  EXPECT_EQ(plain.find('-'), std::string::npos);
  EXPECT_NE(Call(FunUI, ""), u);
}

TEST(TextHash, LittleEndianBytesOrMaskedDecimal) {
  // The four bytes are the hash 0x115EA782 with its lowest byte first.
  EXPECT_EQ(Call(FunCY, "a"), std::string("\x82\xa7\x5e\x11", 4));
  EXPECT_EQ(Call(FunCY, "ab"), std::string("\x44\x8b\x6b\x51", 4));
  EXPECT_EQ(Call(FunCY, ""), "");
  SetTextHashMask(true, 0xFF);
  // 291415938 is the same hash in decimal. Its lowest byte is 0x82, so the masked answer is "130".
  EXPECT_EQ(Call(FunCY, "a"), std::to_string(291415938u & 0xFF));
  // The mask is global; left set, it would turn later hash answers into decimal text.
  SetTextHashMask(false, 0);
}

TEST(IoFailure, ReportedUntilTheNextIoBuiltinStarts) {
  BeginIoBuiltin("GF");
  EXPECT_EQ(vtest::Notation(Call(FunZo, "")), "");
  AddIoFailure(kIoOpenFailed, 2);
  EXPECT_EQ(vtest::Notation(Call(FunZo, "")), "{GF|1|2}");
  AddIoFailure(kIoCacheFailed, 0);
  // Failures of one built-in are combined: kind 1 joined by the cache failure gives 9. The
  // platform error 2 is kept, since the later failure brings 0.
  EXPECT_EQ(vtest::Notation(Call(FunZo, "")), "{GF|9|2}");
  BeginIoBuiltin("Or");
  EXPECT_EQ(vtest::Notation(Call(FunZo, "")), "");
}

TEST(VersionList, FixedStampAndEditionText) {
  // The stamp is a fixed text and not the time of the build. The list ends in an empty element,
  // which must be kept.
  EXPECT_EQ(vtest::Notation(Call(FunNZ, "")), "{2023|3|8|13|48|46|VorkaJX 8.16.1.0|GUI|32|}");
}

}  // namespace
}  // namespace vorka

#include "display_settings.h"

namespace vorka {
namespace {

TEST(DisplaySettingsBuiltins, IdElementsOptionalFromTheEnd) {
  ResetDisplaySettings();
  // The answer repeats the value as given, while the stored settings are limited: a spacing of 2
  // is raised to 3, one of 99 is cut to 20, and an alpha of 300 becomes 255.
  EXPECT_EQ(CallN(FunId, "{3|D|-x|r|e|2|99|12|300}"), "{3|D|-x|r|e|2|99|12|300}");
  EXPECT_EQ(Display.mode, 3u);
  EXPECT_EQ(Display.fadeStep, 63);
  EXPECT_TRUE(Display.fontOption1);
  EXPECT_TRUE(Display.fontOption2);
  EXPECT_EQ(Display.colour, 15);
  EXPECT_TRUE(Display.editFlag);
  EXPECT_EQ(Display.spacing1, 3u);
  EXPECT_EQ(Display.spacing2, 20u);
  EXPECT_EQ(Display.setting8, 20u);
  EXPECT_EQ(Display.alpha, 255u);
  // A shorter list leaves the later settings as they are; empty elements
  // take their own defaults.
  CallN(FunId, "{9|L|||||}");
  EXPECT_EQ(Display.mode, 3u);  // 9 is not a mode
  EXPECT_EQ(Display.fadeStep, -1);
  EXPECT_EQ(Display.colour, -1);
  EXPECT_EQ(Display.spacing1, 8u);
  EXPECT_EQ(Display.spacing2, 8u);
  EXPECT_EQ(Display.alpha, 255u);
  CallN(FunId, "{1|O|a|Z|x|5|6|2|7}");
  EXPECT_EQ(Display.fadeStep, 95);
  EXPECT_EQ(Display.colour, 62);
  EXPECT_EQ(Display.setting8, 3u);
  EXPECT_EQ(Display.alpha, 8u);
  // A plain number instead of a list sets the mode.
  EXPECT_EQ(CallN(FunId, "5"), "5");
  EXPECT_EQ(Display.mode, 5u);
  // Every evaluator start restores the defaults, but not the edit flag.
  ResetDisplaySettings();
  EXPECT_EQ(Display.mode, 0u);
  EXPECT_EQ(Display.fadeStep, 31);
  EXPECT_EQ(Display.alpha, 128u);
  EXPECT_TRUE(Display.editFlag);
}

TEST(DisplaySettingsBuiltins, EditOptionWord) {
  EXPECT_EQ(CallN(FunIe, "2"), "2");
  EXPECT_EQ(Display.editOptions, 2u);
  CallN(FunIe, "{~|hx}");
  EXPECT_EQ(Display.editOptions, 5u);
  // A list sets the whole word anew: after 5 the result is 2, with nothing left of the earlier
  // bits.
  CallN(FunIe, "{a|c}");
  EXPECT_EQ(Display.editOptions, 2u);
  CallN(FunIe, "{a}");
  EXPECT_EQ(Display.editOptions, 0u);
}

// This needs a process in which no hot key has been set yet, because the first query expects an
// empty answer.
TEST(DisplaySettingsBuiltins, HotKeyKeepsItsHandlerList) {
  EXPECT_EQ(CallN(FunZy, "~"), "");
  EXPECT_EQ(CallN(FunZy, "{99|a}"), "");  // never set: nothing kept
  EXPECT_EQ(CallN(FunZy, "{207|a|{b|c}}"), "{207|a|{b|c}}");
  EXPECT_EQ(CallN(FunZy, "~"), "{207|a|{b|c}}");
  // A refused key answers the value just like an accepted one, so only the query that follows
  // shows that 207 is still in force.
  EXPECT_EQ(CallN(FunZy, "{27|z}"), "{27|z}");  // out of range: the old key stays
  EXPECT_EQ(CallN(FunZy, "~"), "{207|a|{b|c}}");
  EXPECT_EQ(CallN(FunZy, "{15}"), "{15}");
  EXPECT_EQ(CallN(FunZy, "~"), "{15}");
  uint32_t n = 0;
  // The length of the handler list comes back through n; a key given without handlers leaves it 0.
  HotKeyHandlers(&n);
  EXPECT_EQ(HotKeyNumber(), 15u);
  EXPECT_EQ(n, 0u);
}

}  // namespace
}  // namespace vorka
