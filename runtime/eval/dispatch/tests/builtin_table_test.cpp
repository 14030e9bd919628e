// The built-in index and the slot numbers compiled code stores.
#include <set>
#include <string>

#include "dispatch_fixture.h"

namespace vorka {
namespace testing_support {
namespace {

using namespace opcodes;

// Holds the slot from the latest Probe call. A test that checks for a fresh call sets it to
// kNoMember first, so a value left by an earlier run cannot pass.
uint32_t g_reachedSlot;
void Probe(uint32_t slot) { g_reachedSlot = slot; }

TEST(BuiltinIndex, CensusAndSlotFormulae) {
  ResetBuiltinTable();
  EXPECT_EQ(IndexedBuiltinCount(), 718u);
  uint32_t upper = 0, mixed = 0;
  std::set<std::string> seen;
  for (uint32_t slot = 0; slot < kBuiltinSlots; ++slot) {
    char l[2];
    BuiltinLetters(slot, l);
    ASSERT_EQ(BuiltinSlotOf(l[0], l[1]), slot);
    // The set proves that no two slots give the same letter pair, which the round trip above needs
    // to be a true one-to-one mapping.
    ASSERT_TRUE(seen.insert(std::string(l, 2)).second);
    if (BuiltinFamily(slot)) (slot < kMixedBase ? upper : mixed)++;
  }
  EXPECT_EQ(upper, 339u);
  EXPECT_EQ(mixed, 379u);
  // Upper pairs count the first letter fastest: A is 0 and B is 1, so 0 + 1 * 26 = 26, and IF is 8
  // + 5 * 26 = 138. Mixed pairs count the second letter fastest after the 676 upper ones: 676 + 0
  // * 26 + 1 = 677. Compiled code stores these numbers, so changing either formula breaks it.
  EXPECT_EQ(UpperSlot('A', 'B'), 26u);
  EXPECT_EQ(MixedSlot('A', 'b'), 677u);
  EXPECT_EQ(kCompiledIf, 138u);
  EXPECT_EQ(kCompiledDo, 367u);
  EXPECT_EQ(kOpcodeSlots, 1586u);
  EXPECT_EQ(kAtBracketBody, 0x5C2u);
  EXPECT_EQ(kAtBraceBody, 0x5C7u);
  EXPECT_EQ(BuiltinSlotOf('a', 'B'), kNoMember);
  // Punctuation index and character are inverses; the unused indices have none.
  for (uint32_t k = 0; k < 26; ++k) {
    char c = AtPunctuationChar(k);
    bool unused = k == 1 || k == 17 || k == 20 || k == 21 || k == 22;
    EXPECT_EQ(c == 0, unused) << k;
    if (c) {
      EXPECT_EQ(AtPunctuationIndex(c), static_cast<int>(k));
    }
  }
  // The pairs of checks sit on the edges of the operand ranges. 0x548 to 0x57B and 0x57C to 0x5AF
  // are 52 opcodes each, two alphabets' worth.
  EXPECT_EQ(OpcodeOperandBytes(0x548), 1u);
  EXPECT_EQ(OpcodeOperandBytes(0x57B), 1u);
  EXPECT_EQ(OpcodeOperandBytes(0x57C), 2u);
  EXPECT_EQ(OpcodeOperandBytes(0x5AF), 2u);
  EXPECT_EQ(OpcodeOperandBytes(0x5B0), 0u);
}

TEST(BuiltinIndex, FamiliesAsIndexed) {
  ResetBuiltinTable();
  struct Case { const char* code; const char* family; };
  const Case cases[] = {{"IF", "files"}, {"Xa", "plug-ins"}, {"Xz", "plug-ins"}, {"Yq", "sets"},
                        {"EV", "list and value"}, {"OW", "window"}, {"BC", "record sets"},
                        {"QQ", nullptr}, {"Pa", nullptr}};
  for (const Case& c : cases) {
    const char* f = BuiltinFamily(BuiltinSlotOf(c.code[0], c.code[1]));
    if (!c.family) {
      EXPECT_EQ(f, nullptr) << c.code;
    } else {
      EXPECT_STREQ(f, c.family) << c.code;
    }
  }
  // Registration needs an indexed code: QQ has no family and is refused.
  EXPECT_FALSE(RegisterBuiltin('Q', 'Q', Probe));
  EXPECT_TRUE(RegisterBuiltin('I', 'F', Probe));
}

// Every slot, compiled and as source: an indexed code reaches the routine its
// family registered (before that: error 1); every other code is error 1.
TEST_F(DispatchTest, SweepOfAllSlots) {
  uint32_t reached = 0, undefined = 0;
  // The unregistered pass must come first, because routines registered in the second pass stay in
  // the table until the fixture resets it.
  for (int registered = 0; registered < 2; ++registered) {
    for (uint32_t slot = 0; slot < kBuiltinSlots; ++slot) {
      if (slot == kCompiledDo) continue;  // the display token, below
      char l[2];
      BuiltinLetters(slot, l);
      const char* family = BuiltinFamily(slot);
      SCOPED_TRACE(std::string(l, 2) + " " + (family ? family : "undefined"));
      if (registered && family) {
        ASSERT_TRUE(RegisterBuiltin(l[0], l[1], Probe));
      }
      bool reaches = registered && family;
      for (const std::string& code : {Op(slot) + ";", std::string("@") + l[0] + l[1] + ";"}) {
        g_reachedSlot = kNoMember;
        Outcome o = Run(code);
        if (reaches) {
          ASSERT_FALSE(o.raised) << o.number;
          ASSERT_EQ(g_reachedSlot, slot);
          ++reached;
        } else {
          ASSERT_TRUE(o.raised);
          ASSERT_EQ(o.number, 1u);
          // Counted in the second pass alone, since in the first one the indexed codes raise error
          // 1 as well.
          if (registered) ++undefined;
        }
      }
    }
  }
  // Both forms of each of the 717 codes other than DO, and of the 634 others.
  EXPECT_EQ(reached, 2u * 717);
  // 2 * 26 * 26 = 1352 slots, less DO and the 717 reached, leaves 634.
  EXPECT_EQ(undefined, 2u * 634);
}

TEST_F(DispatchTest, DoOpcodeGivesItsDisplayToken) {
  ASSERT_FALSE(Run(Op(kCompiledDo) + ";", "ab").raised);
  // The literal is split because a and b are hex digits and would otherwise be read as part of the
  // \xC8 escape.
  EXPECT_EQ(result, std::string("\x05\xC8" "ab", 4));
}

TEST_F(DispatchTest, SharedPlugInEntryTellsTheLetter) {
  for (char y = 'a'; y <= 'z'; ++y) ASSERT_TRUE(RegisterBuiltin('X', y, Probe));
  for (char y = 'a'; y <= 'z'; ++y) {
    ASSERT_FALSE(Run(std::string("@X") + y + ";").raised);
    // Holds because the mixed slots of one first letter are consecutive, so a routine shared by
    // all of X can recover the second letter by subtraction.
    EXPECT_EQ(g_reachedSlot - MixedSlot('X', 'a'), static_cast<uint32_t>(y - 'a'));
  }
}

}  // namespace
}  // namespace testing_support
}  // namespace vorka
