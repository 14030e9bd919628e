// The member-function rows and member storage against the real set store:
// tables of (member bytes, position, steps) -> (member bytes, position,
// result, error), the growth-step arithmetic, the reclaim on a failing
// allocation, and malformed member data ending in numbered errors.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dispatch/member_functions.h"
#include "dispatch_fixture.h"
#include "eval/operators.h"
#include "eval/raise.h"
#include "host/memory.h"
#include "sets/code_position.h"
#include "sets/evaluator_links.h"
#include "sets/listset_stacks.h"
#include "sets/member_storage.h"

namespace vorka {
namespace testing_support {
namespace {

// Readable list bytes: { opens, | separates, } closes, ~ is nil, ! is true.
std::string L(const std::string& text) {
  // L("{a|b}") gives the five bytes 01 'a' 03 'b' 02. A readable character becomes exactly one
  // byte, so offsets and lengths counted in the readable text hold for the stored bytes too.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '{': out += '\x01'; break;
      case '}': out += '\x02'; break;
      case '|': out += '\x03'; break;
      // Appended as a char, so the zero byte is kept; read as a C string it would end the text.
      case '~': out += '\x00'; break;
      case '!': out += '\x7f'; break;
      default: out += c;
    }
  }
  return out;
}
// Undoes L, so a failed expectation prints readable text. A literal brace or bar in the data would
// look the same as a delimiter.
std::string Show(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    switch (c) {
      case '\x01': out += '{'; break;
      case '\x02': out += '}'; break;
      case '\x03': out += '|'; break;
      case '\x00': out += '~'; break;
      case '\x7f': out += '!'; break;
      default: out += c;
    }
  }
  return out;
}

// An offset cannot be negative, so -2 can stand for an empty slot. The bytes alone cannot tell
// this case apart, since Bytes() gives "" both for an empty slot and for a member of length 0.
constexpr int kNoMemberAtAll = -2;

struct Step {
  char letter;
  std::string argument;  // readable form
};

// One row: the member before, the letters to run in order, and what must be left afterwards. When
// error is not 0, the fields after, positionAfter and result are not compared, so error rows carry
// filler there.
struct RowCase {
  const char* name;
  std::string member;  // readable; empty: the slot is empty
  // In "{a|b}" the first element is addressed by the opening byte at 0, the second by its
  // separator at 2, and the end of the list by the closing byte at 4.
  int position;        // offset of P
  std::vector<Step> steps;
  std::string after;  // readable; empty: no member
  int positionAfter;  // kNoMemberAtAll when no member
  // Compared with WorkingValue after the last step; values left by earlier steps are not looked
  // at.
  std::string result;
  // 0 when no step may raise. A run stops at its first raise, so the number does not tell which
  // step it came from.
  uint32_t error;
};

class MemberRowTest : public DispatchTest {
 public:
  void SetUp() override {
    DispatchTest::SetUp();
    InstallListMemberFunctions();
    InstallAtomicMemberFunctions();
    set = CreateSet('L');
    EnsureSetSlot(set, 1);
  }
  // Letters get the slot's address and not the member, because a letter can fill an empty slot (I)
  // or empty a full one (U with an empty value).
  SetMember** Slot() { return &GetSet(set)->slots[1]; }
  void Put(const std::string& bytes, int position) {
    SetMember* m = StoreSetMember(set, 1, 'L', reinterpret_cast<const Byte*>(bytes.data()),
                                  static_cast<uint32_t>(bytes.size()));
    m->flags = 0;
    // The position is a pointer into the stored copy, so it can be set only after the store, and
    // from m->data rather than from the caller's bytes.
    m->position = m->data + position;
    // Offset 0 is element 0. For other offsets Put does not count the elements in front, so it
    // records -1 instead of a number that might be wrong; P_from_closing and F_rewinds start that
    // way.
    m->elementNumber = position == 0 ? 0 : -1;
  }
  // Runs one letter the way the dispatch does after its checks.
  Outcome Apply(char letter, const std::string& argument) {
    std::string arg = L(argument);
    return Guard([&] {
      ValueRange a = PutOnStack(arg);
      // The stack top moves past the argument, so that further pushes land behind it and do not
      // overwrite it.
      DataStackTop = a.end;
      WorkingValue = a;
      // Calls the list routine directly, unlike Run3 and Do further down, which go through
      // ApplyMemberFunction.
      RunListMemberFunction(static_cast<uint32_t>(letter), Slot(), a);
    });
  }
  std::string Bytes() {
    SetMember* m = *Slot();
    // Built from pointer and length, because nil is a zero byte and would cut a C string short.
    return m ? std::string(reinterpret_cast<char*>(m->data), m->length) : std::string();
  }
  uint32_t set = 0;
};

class ListRow : public MemberRowTest, public ::testing::WithParamInterface<RowCase> {};

// Plays the row's letters on one member, so position and open levels carry over from step to step.
// A raise ends the play and its number must be the row's error; a play without a raise counts as
// 0.
TEST_P(ListRow, Case) {
  const RowCase& c = GetParam();
  if (!c.member.empty()) Put(L(c.member), c.position);
  Outcome o{};
  for (const Step& s : c.steps) {
    o = Apply(s.letter, s.argument);
    if (o.raised) break;
  }
  EXPECT_EQ(o.raised ? o.number : 0u, c.error);
  if (c.error) return;
  EXPECT_EQ(Show(Str(WorkingValue)), c.result);
  EXPECT_EQ(Show(Bytes()), c.after);
  SetMember* m = *Slot();
  if (c.positionAfter == kNoMemberAtAll) {
    EXPECT_EQ(m, nullptr);
  } else {
    // Fatal, because the next line reads through m.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->position - m->data, c.positionAfter);
  }
}

const RowCase kListCases[] = {
    {"A_on_first", "{a|b}", 0, {{'A', ""}}, "{a|b}", 0, "!", 0},
    {"A_on_last", "{a|b}", 2, {{'A', ""}}, "{a|b}", 2, "", 0},
    {"A_on_empty_slot", "", 0, {{'A', ""}}, "", kNoMemberAtAll, "", 0},
    {"B_on_first", "{a|b}", 0, {{'B', ""}}, "{a|b}", 0, "", 0},
    {"B_on_second", "{a|b}", 2, {{'B', ""}}, "{a|b}", 2, "!", 0},
    {"B_on_empty_slot", "", 0, {{'B', ""}}, "", kNoMemberAtAll, "", 0},
    {"I_on_empty_slot", "", 0, {{'I', "x"}}, "{x}", 0, "x", 0},
    {"I_on_nil", "~", 0, {{'I', "v"}}, "{v}", 0, "v", 0},
    {"I_before_second", "{a|b}", 2, {{'I', "x"}}, "{a|x|b}", 2, "x", 0},
    {"I_at_closing", "{a}", 2, {{'I', "x"}}, "{a|x}", 2, "x", 0},
    {"J_twice_on_empty_slot", "", 0, {{'J', "a"}, {'J', "b"}}, "{a|b}", 4, "b", 0},
    {"J_then_H", "{a}", 0, {{'J', "b"}, {'H', ""}}, "{a|b}", 4, "2", 0},
    {"D_only_element", "{a}", 0, {{'D', ""}}, "~", 0, "a", 0},
    {"D_last_of_several", "{a|b}", 2, {{'D', ""}}, "{a}", 2, "b", 0},
    {"D_first_of_several", "{a|b}", 0, {{'D', ""}}, "{b}", 0, "a", 0},
    {"D_at_end", "{a}", 2, {{'D', ""}}, "{a}", 2, "", 0},
    {"O_on_text", "{a}", 0, {{'O', ""}}, "", 0, "", 40},
    {"O_on_empty_slot", "", 0, {{'O', ""}}, "", 0, "", 40},
    {"O_on_nil_then_I", "{~|b}", 0, {{'O', ""}, {'I', "x"}}, "{{x}|b}", 1, "x", 0},
    {"O_I_C_O_levels", "{{a}|b}", 0, {{'O', ""}, {'J', "c"}, {'C', ""}, {'N', ""}, {'O', ""}}, "", 0, "", 40},
    {"O_I_C_then_R", "{{a}|b}", 0, {{'O', ""}, {'J', "c"}, {'C', ""}, {'R', ""}}, "{{a|c}|b}", 0, "{a|c}", 0},
    {"nested_O_J_C_C", "{{{a}}}", 0, {{'O', ""}, {'O', ""}, {'J', "b"}, {'C', ""}, {'J', "z"}, {'C', ""}, {'V', ""}},
     "{{{a|b}|z}}", 0, "{{{a|b}|z}}", 0},
    {"C_at_depth_0", "{a}", 0, {{'C', ""}}, "", 0, "", 45},
    {"T_list_extends", "{a}", 0, {{'T', "{3}"}}, "{a||}", 4, "3", 0},
    {"T_text_beyond", "{a|b}", 0, {{'T', "5"}}, "{a|b}", 4, "", 0},
    {"T_text_found", "{a|b|c}", 0, {{'T', "2"}, {'R', ""}}, "{a|b|c}", 4, "c", 0},
    {"T_backward", "{a|b|c}", 0, {{'L', ""}, {'T', "1"}, {'H', ""}}, "{a|b|c}", 2, "1", 0},
    {"T_list_on_empty_slot", "", 0, {{'T', "{2}"}}, "{|}", 2, "2", 0},
    {"T_list_more_elements", "{a}", 0, {{'T', "{1|2}"}}, "", 0, "", 4},
    {"K_K_H", "{a|b|c}", 0, {{'K', ""}, {'K', ""}, {'H', ""}}, "{a|b|c}", 4, "2", 0},
    {"K_view", "{a|bc}", 2, {{'K', ""}}, "{a|bc}", 5, "bc", 0},
    {"L_then_H", "{a|b|c}", 0, {{'L', ""}, {'H', ""}}, "{a|b|c}", 4, "2", 0},
    {"P_from_closing", "{a|b}", 4, {{'P', ""}, {'R', ""}}, "{a|b}", 2, "b", 0},
    {"F_rewinds", "{a|b}", 4, {{'F', ""}, {'H', ""}}, "{a|b}", 0, "0", 0},
    {"Q_sublist", "{{x}|b}", 0, {{'Q', ""}}, "{{x}|b}", 0, "!", 0},
    {"Q_nil", "{~|b}", 0, {{'Q', ""}}, "{~|b}", 0, "~", 0},
    {"Q_text", "{a}", 0, {{'Q', ""}}, "{a}", 0, "", 0},
    {"M_current", "{a}", 0, {{'M', ""}}, "{a}", 0, "!", 0},
    {"M_at_end", "{a}", 2, {{'M', ""}}, "{a}", 2, "", 0},
    {"W_longer", "{a|b}", 0, {{'W', "xyz"}}, "{xyz|b}", 0, "xyz", 0},
    {"W_shorter", "{abc|b}", 0, {{'W', "x"}}, "{x|b}", 0, "x", 0},
    {"W_at_end_inserts", "{a}", 2, {{'W', "x"}}, "{a|x}", 2, "x", 0},
    {"U_whole", "{a}", 0, {{'U', "{x|y}"}}, "{x|y}", 0, "{x|y}", 0},
    {"U_empty_deletes", "{a}", 0, {{'U', ""}}, "", kNoMemberAtAll, "", 0},
    {"V_empty_slot", "", 0, {{'V', ""}}, "", kNoMemberAtAll, "~", 0},
    {"G_first_of_equal", "{{a|1}|{b|2}|{b|3}|{c|4}}", 0, {{'G', "{b}"}}, "{{a|1}|{b|2}|{b|3}|{c|4}}", 6, "{b}", 0},
    {"G_greater_than_all", "{{a|1}|{b|2}}", 0, {{'G', "{z}"}}, "{{a|1}|{b|2}}", 12, "", 0},
    {"G_insert_place", "{{a}|{c}|{e}}", 0, {{'G', "{d}"}}, "{{a}|{c}|{e}}", 8, "", 0},
    {"G_key_not_list", "{{a}}", 0, {{'G', "a"}}, "", 0, "", 3},
    {"G_key_sublist", "{{a}}", 0, {{'G', "{{a}}"}}, "", 0, "", 4},
    {"S_AK", "{b|a||b}", 0, {{'S', "AK"}}, "{a|b}", 0, "AK", 0},
    {"S_Ak", "{b|a||b}", 0, {{'S', "Ak"}}, "{|a|b}", 0, "Ak", 0},
    {"S_Dk", "{b|a||b}", 0, {{'S', "Dk"}}, "{b|a|}", 0, "Dk", 0},
    {"S_F_reverses", "{a|b|c}", 0, {{'S', "F"}}, "{c|b|a}", 0, "F", 0},
    {"S_inside_sublist_shrinks", "{{b|a|b}|z}", 0, {{'O', ""}, {'S', "AK"}, {'C', ""}, {'V', ""}}, "{{a|b}|z}", 0,
     "{{a|b}|z}", 0},
    {"E_prefix_no_match", "{{ab|c}}", 0, {{'E', "{a}"}}, "{{ab|c}}", 7, "", 0},
    {"E_prefix_match", "{{x}|{a|c}}", 0, {{'E', "{a}"}, {'H', ""}}, "{{x}|{a|c}}", 4, "1", 0},
    {"Y_wildcard_field", "{{x|c}}", 0, {{'Y', "{|c}"}}, "{{x|c}}", 0, "{|c}", 0},
    {"E_no_wildcard", "{{x|c}}", 0, {{'E', "{|c}"}}, "{{x|c}}", 6, "", 0},
    {"Z_ascending_scan", "{a|b|d}", 0, {{'Z', "c"}}, "{a|b|d}", 4, "", 0},
    {"Z_found", "{a|b|d}", 0, {{'Z', "b"}, {'H', ""}}, "{a|b|d}", 2, "1", 0},
    {"X_descending_scan", "{d|b|a}", 0, {{'X', "b"}}, "{d|b|a}", 2, "b", 0},
};

// Row names become test names, so they have to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Letters, ListRow, ::testing::ValuesIn(kListCases),
                         [](const ::testing::TestParamInfo<RowCase>& i) { return std::string(i.param.name); });

// The recorded level lengths follow every insertion inside open levels.
TEST_F(MemberRowTest, LevelLengthsFollowInsertions) {
  // Two O steps open {{a}} as level 1 and {a} as level 2. J then adds a separator and three bytes
  // inside both, so the recorded lengths must go from 5 to 9 and from 3 to 7.
  Put(L("{{{a}}|z}"), 0);
  ASSERT_FALSE(Apply('O', "").raised);
  ASSERT_FALSE(Apply('O', "").raised);
  ASSERT_FALSE(Apply('J', "bcd").raised);
  SetMember* m = *Slot();
  // The array is indexed by open level, so slots[1] is the outer opened list and slots[2] the one
  // inside it.
  auto* slots = static_cast<ElementIndexSlot*>(m->elementIndex);
  ASSERT_NE(slots, nullptr);
  EXPECT_EQ(slots[1].length, std::string(L("{{a|bcd}}")).size());
  EXPECT_EQ(slots[2].length, std::string(L("{a|bcd}")).size());
  ASSERT_FALSE(Apply('C', "").raised);
  ASSERT_FALSE(Apply('C', "").raised);
  EXPECT_EQ(Show(Bytes()), "{{{a|bcd}}|z}");
}

// A 1M-element member walked with K: every step is one element's bytes.
TEST_F(MemberRowTest, LongWalkKeepsTheElementNumber) {
  std::string big = "\x01";
  // The list has 2n + 1 = 200,001 bytes. Starting from element 0, n steps of N lead past the last
  // element, so the element number ends at n and not at n - 1.
  const uint32_t n = 100000;
  // The first element has no separator in front. The escape in "\x03x" ends before the x because x
  // is no hex digit; an element starting with a digit or a to f would be swallowed by it.
  for (uint32_t i = 0; i < n; ++i) big += i ? "\x03x" : "x";
  big += '\x02';
  Put(big, 0);
  for (uint32_t i = 0; i < n; ++i) ASSERT_FALSE(Apply('N', "").raised);
  ASSERT_FALSE(Apply('H', "").raised);
  EXPECT_EQ(Str(WorkingValue), std::to_string(n));
  EXPECT_EQ((*Slot())->elementNumber, static_cast<int32_t>(n));
}

// G against a linear reference over sorted records.
TEST_F(MemberRowTest, BinarySearchAgreesWithLinearScan) {
  // The fixed seed makes a failure repeatable. 1000 draws from 3000 values leave gaps and repeats,
  // so the probes meet both missing keys and runs of equal ones.
  std::mt19937 rng(15);
  std::vector<uint32_t> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back(rng() % 3000);
  std::sort(keys.begin(), keys.end());
  std::string list = "\x01";
  std::vector<uint32_t> offsets;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Taken before the separator is appended, so it is the separator's own offset, which is where
    // the position rests on a later record. The first record is addressed by the opening byte, 0.
    offsets.push_back(static_cast<uint32_t>(i ? list.size() : 0));
    if (i) list += '\x03';
    char buf[16];
    // Zero padding makes text order agree with number order: 00042 sorts before 00100, while 42
    // would sort after 100.
    snprintf(buf, sizeof buf, "%05u", keys[i]);
    // The nested {sub} puts delimiters inside the record, so a search that took the first closing
    // byte for the record's end would stop too early. The opening byte is a literal of its own,
    // since digits right after \x01 would be read as part of the escape.
    list += std::string("\x01") + buf + "\x03v" + "\x01" + "sub" + "\x02" + "\x02";
  }
  list += '\x02';
  for (int probe = 0; probe < 300; ++probe) {
    // Probes reach 3099 while keys end at 2999, so some are greater than every record.
    uint32_t k = rng() % 3100;
    // Stored anew for each probe, so the search starts from offset 0 and not from where the last
    // one ended.
    Put(list, 0);
    char buf[16];
    snprintf(buf, sizeof buf, "%05u", k);
    Outcome o = Apply('G', std::string("{") + buf + "}");
    ASSERT_FALSE(o.raised);
    size_t first = std::lower_bound(keys.begin(), keys.end(), k) - keys.begin();
    bool found = first < keys.size() && keys[first] == k;
    EXPECT_EQ(!WorkingValue.empty(), found) << k;
    // With no key at or above the probe, G must rest on the closing byte, the last byte of the
    // list.
    uint32_t expected = first < keys.size() ? offsets[first] : static_cast<uint32_t>(list.size() - 1);
    EXPECT_EQ((*Slot())->position - (*Slot())->data, expected) << k;
  }
}

// Random bytes as member contents and random positions: every letter ends
// normally or in a numbered error, never in a fault.
TEST_F(MemberRowTest, MalformedMemberDataEndsInNumberedErrors) {
  std::mt19937 rng(1515);
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // The length 4 is passed because the bytes end in a zero; without it the string would stop after
  // three.
  const std::string alphabet = std::string("\x01\x02\x03\x00", 4) + "ab";
  uint32_t errors = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    uint32_t n = 1 + rng() % 24;
    for (uint32_t i = 0; i < n; ++i) bytes += alphabet[rng() % alphabet.size()];
    // The position may be any offset within the n bytes, so it can fall inside an element and not
    // just on a delimiter.
    Put(bytes, static_cast<int>(rng() % n));
    (*Slot())->openDepth = static_cast<uint8_t>(rng() % 3);
    // Up to four letters run on the same member, so damage left by one has a chance to show in the
    // next. A letter can also empty the slot, which ends the round.
    for (int k = 0; k < 4 && *Slot(); ++k) {
      std::string arg;
      uint32_t an = rng() % 6;
      for (uint32_t i = 0; i < an; ++i) arg += "{}|~ab"[rng() % 6];
      Outcome o = Apply(letters[rng() % 26], arg);
      if (o.raised) {
        ++errors;
        EXPECT_NE(o.number, 0u);
        break;
      }
      SetMember* m = *Slot();
      if (m) {
        // The position may equal data + length, one past the last byte, but must not go further.
        ASSERT_GE(m->position, m->data);
        ASSERT_LE(m->position, m->data + m->length);
      }
    }
  }
  // Keeps the test from passing without having met a single error.
  EXPECT_GT(errors, 0u);
}

// ---- Byte-buffer members ----

class AtomicRow : public MemberRowTest {
 public:
  void PutBuffer(const std::string& bytes, uint32_t position) {
    // What the slot held is freed before CreateAtomicMember fills it again, so one test can call
    // PutBuffer many times.
    FreeSetMember(set, 1);
    AtomicMember* a = CreateAtomicMember(static_cast<uint32_t>(bytes.size()), Slot());
    std::memcpy(a->data, bytes.data(), bytes.size());
    a->length = static_cast<uint32_t>(bytes.size());
    a->position = position;
  }
  Outcome Run3(char letter, const std::string& argument) {
    return Guard([&] {
      // The argument goes in as plain bytes, not through L as in Apply.
      ValueRange a = PutOnStack(argument);
      DataStackTop = a.end;
      WorkingValue = a;
      SetMember** slot = Slot();
      ValueRange w = WorkingValue;
      ApplyMemberFunction(static_cast<uint32_t>(letter), slot, w);
    });
  }
  // The slot is declared for SetMember, so this cast holds only while the slot contains a buffer
  // made by PutBuffer.
  AtomicMember* A() { return reinterpret_cast<AtomicMember*>(*Slot()); }
  std::string Buf() { return std::string(reinterpret_cast<char*>(A()->data), A()->length); }
};

TEST_F(AtomicRow, LettersOfThePartsList) {
  // G takes three bytes from offset 2 and moves past them, to 2 + 3 = 5.
  PutBuffer("abcdef", 2);
  ASSERT_FALSE(Run3('G', "3").raised);
  EXPECT_EQ(Str(WorkingValue), "cde");
  EXPECT_EQ(A()->position, 5u);

  // D removes no more than there is: 10 are asked for, 4 lie between offset 2 and the end, and the
  // value is the number removed.
  PutBuffer("abcdef", 2);
  ASSERT_FALSE(Run3('D', "10").raised);
  EXPECT_EQ(Str(WorkingValue), "4");
  EXPECT_EQ(Buf(), "ab");

  PutBuffer("abcdef", 2);
  ASSERT_FALSE(Run3('D', "2").raised);
  EXPECT_EQ(Str(WorkingValue), "2");
  EXPECT_EQ(Buf(), "abef");

  PutBuffer("abc", 0);
  ASSERT_FALSE(Run3('I', "xy").raised);
  EXPECT_EQ(Buf(), "xyabc");
  EXPECT_EQ(A()->position, 0u);
  ASSERT_FALSE(Run3('J', "").raised);
  EXPECT_EQ(A()->position, 5u);

  // W writes over the bytes from offset 4 and lengthens the buffer where they run out: "e" is
  // replaced and the length becomes 4 + 3 = 7.
  PutBuffer("abcde", 4);
  ASSERT_FALSE(Run3('W', "xyz").raised);
  EXPECT_EQ(Buf(), "abcdxyz");
  EXPECT_EQ(A()->position, 4u);

  // The match begun at offset 0 fails on its second byte, and the search has to resume at offset
  // 1; skipping the compared bytes would miss the match.
  PutBuffer("aab", 0);
  ASSERT_FALSE(Run3('Y', "ab").raised);
  EXPECT_EQ(A()->position, 1u);
  ASSERT_FALSE(Run3('Y', "zz").raised);
  EXPECT_TRUE(WorkingValue.empty());

  PutBuffer("", 0);
  ASSERT_FALSE(Run3('Q', "").raised);
  EXPECT_TRUE(WorkingValue.empty());
  ASSERT_FALSE(Run3('T', "0").raised);
  EXPECT_TRUE(WorkingValue.empty());

  // Storing nothing keeps the member and shrinks its block to 32 bytes. On a list member the same
  // letter with an empty value empties the slot (U_empty_deletes).
  PutBuffer(std::string(1000, 'q'), 10);
  ASSERT_FALSE(Run3('U', "").raised);
  EXPECT_EQ(A()->length, 0u);
  EXPECT_EQ(A()->capacity, 32u);

  // K gives the byte at the position and then steps over it, so H reports 2 afterwards.
  PutBuffer("abc", 1);
  ASSERT_FALSE(Run3('K', "").raised);
  EXPECT_EQ(Str(WorkingValue), "b");
  EXPECT_EQ(A()->position, 2u);
  ASSERT_FALSE(Run3('A', "").raised);
  EXPECT_TRUE(WorkingValue.empty());
  ASSERT_FALSE(Run3('H', "").raised);
  EXPECT_EQ(Str(WorkingValue), "2");
  ASSERT_FALSE(Run3('Q', "").raised);
  EXPECT_EQ(Str(WorkingValue), "1");
}

TEST_F(AtomicRow, ViewStoredBackIntoItsOwnBuffer) {
  // The value V leaves may be a range inside the buffer itself. Appending it can call for a larger
  // block, so the letter must not read its source from a block already given up.
  PutBuffer("abcdef", 0);
  ASSERT_FALSE(Run3('V', "").raised);
  ValueRange view = WorkingValue;
  ASSERT_FALSE(Guard([&] {
                 ValueRange w = view;
                 ApplyMemberFunction('J', Slot(), w);
               }).raised);
  EXPECT_EQ(Buf(), "abcdefabcdef");
  // V still gives the whole 12 bytes, and W writes them from offset 2 on, so source and target
  // overlap. A plain forward copy would read bytes it had just written and repeat "ab". The right
  // result is 2 + 12 = 14 bytes.
  A()->position = 2;
  ASSERT_FALSE(Run3('V', "").raised);
  view = WorkingValue;
  ASSERT_FALSE(Guard([&] { ApplyMemberFunction('W', Slot(), view); }).raised);
  EXPECT_EQ(Buf(), "ababcdefabcdef");
}

TEST_F(AtomicRow, LettersWithoutMeaningRaise20) {
  // These six letters have rows in kListCases, but for a byte buffer they must raise 20.
  for (char letter : std::string("CEOSXZ")) {
    PutBuffer("abc", 0);
    Outcome o = Run3(letter, "x");
    EXPECT_TRUE(o.raised) << letter;
    EXPECT_EQ(o.number, 20u) << letter;
  }
}

// ---- Member storage ----

TEST_F(MemberRowTest, GrowthStepsDoubleTheUnit) {
  Put(std::string(1000, 'x'), 0);
  SetMember* m = *Slot();
  uint32_t real = 0;
  // The block is cut down to the bytes in use, with its real size reported back, so the
  // reservation below cannot be met from spare capacity.
  m->data = static_cast<Byte*>(RuntimeHeapReAlloc(1000, m->data, &real));
  m->capacity = real;
  m->growthStep = 0;
  m->length = 1000;
  // A null gap pointer reserves at the end, and the call itself adds the 100 to length. With a
  // unit of 1024, 1100 + 1024 = 2124 is rounded down to 2048, and the step then goes to 1.
  ReserveMemberSpace(m, nullptr, 100);
  EXPECT_EQ(m->capacity, 2048u);
  EXPECT_EQ(m->growthStep, 1);
  EXPECT_EQ(m->length, 1100u);
  // Setting length to the full capacity makes the next single byte force a second growth, now with
  // the doubled unit.
  m->length = 2048;
  ReserveMemberSpace(m, nullptr, 1);
  EXPECT_EQ(m->capacity, 4096u);  // (2049 + 2048) rounded down to 2048s
  EXPECT_EQ(m->growthStep, 2);
}

TEST_F(MemberRowTest, GapMovesTheOpenLevelsLengths) {
  // O opens {ab|c}, six bytes long. A gap of three bytes just after its opening byte must make the
  // recorded length nine.
  Put(L("{{ab|c}|d}"), 0);
  ASSERT_FALSE(Apply('O', "").raised);
  SetMember* m = *Slot();
  auto* slots = static_cast<ElementIndexSlot*>(m->elementIndex);
  uint32_t before = slots[1].length;
  // The bytes go in through the returned pointer, since making room may move the member's data and
  // leave earlier pointers behind. The index is read again below for the same reason.
  Byte* gap = ReserveMemberSpace(m, m->position + 1, 3);
  std::memcpy(gap, "xyz", 3);
  slots = static_cast<ElementIndexSlot*>(m->elementIndex);
  EXPECT_EQ(slots[1].length, before + 3);
  EXPECT_EQ(Show(Bytes()), "{{xyzab|c}|d}");
}

uint32_t g_failures = 0;
uint32_t g_failSize = 0;
uint32_t g_shortEvents = 0;
// Refuses the next g_failures runtime-heap requests of exactly g_failSize bytes and lets others
// through, so a test can fail one chosen allocation and leave the rest alone. The counters are
// globals because the hooks carry no state of their own.
bool FailSized(AllocationKind kind, uint32_t size) {
  if (kind != AllocationKind::RuntimeHeap || size != g_failSize || g_failures == 0) return false;
  --g_failures;
  return true;
}

TEST_F(MemberRowTest, FailingAllocationReclaimsThenRaises71WithTheSize) {
  Put(std::string(1000, 'x'), 0);
  SetMember* m = *Slot();
  uint32_t real = 0;
  m->data = static_cast<Byte*>(RuntimeHeapReAlloc(1000, m->data, &real));
  m->capacity = real;
  m->growthStep = 0;
  // The three hooks are global and stay in force until cleared at the end of the test. The checks
  // in between are EXPECT, which do not leave the function, so the clearing is reached even after
  // a failure.
  MemoryShortHook = [] { ++g_shortEvents; };
  SetHeapReclaimHook(ReclaimSetHeap);
  SetAllocationFailureHook(FailSized);
  // The first attempt fails, the retry after the reclaim succeeds.
  g_failSize = 2048, g_failures = 1, g_shortEvents = 0;
  // 1100 bytes lead to a request for 2048, as in GrowthStepsDoubleTheUnit. The refusal uses up
  // g_failures, so the retry goes through.
  Outcome o = Guard([&] { ReserveMemberSpace(m, nullptr, 100); });
  EXPECT_FALSE(o.raised);
  EXPECT_EQ(g_shortEvents, 1u);
  EXPECT_EQ(m->length, 1100u);
  EXPECT_EQ(m->growthStep, 1);  // reset by the failure, raised by the new block
  // Both fail: 71 with the size needed, and the member is as it was.
  m->length = 2048;
  g_failSize = 4096, g_failures = 2, g_shortEvents = 0;
  // Kept to show that a failed growth leaves the old block in place.
  Byte* data = m->data;
  o = Guard([&] { ReserveMemberSpace(m, nullptr, 1); });
  EXPECT_TRUE(o.raised);
  EXPECT_EQ(o.number, 71u);
  // The error carries 2049, the bytes really needed, and not the rounded 4096 that was refused.
  EXPECT_EQ(o.extra, 2049u);
  EXPECT_EQ(g_shortEvents, 1u);
  EXPECT_EQ(m->data, data);
  EXPECT_EQ(m->length, 2048u);
  // Through the one allocation routine: the reclaim hook runs the same step.
  g_failSize = 777, g_failures = 2, g_shortEvents = 0;
  // Nothing is rounded here, so the size refused and the size reported are both 777.
  o = Guard([&] { RuntimeHeapAllocOrReclaim(777, &real); });
  EXPECT_TRUE(o.raised);
  EXPECT_EQ(o.number, 71u);
  EXPECT_EQ(o.extra, 777u);
  EXPECT_EQ(g_shortEvents, 1u);
  // Hooks left in place would go on refusing or counting allocations in the tests that follow.
  SetAllocationFailureHook(nullptr);
  SetHeapReclaimHook(nullptr);
  MemoryShortHook = nullptr;
}

TEST_F(MemberRowTest, TrimKeepsThePositionOffsetAndRefusesSystemSets) {
  Put(L("{a|b|c}"), 2);
  SetMember* m = *Slot();
  ReserveMemberSpace(m, nullptr, 5000);
  // Taking the 5000 bytes off again leaves seven bytes of list in a much larger block, which gives
  // the trim something to release.
  m->length -= 5000;
  TrimMember(set, m);
  // Compared as an offset, because the trim may move the data and a saved pointer would mean
  // nothing then.
  EXPECT_EQ(m->position - m->data, 2);
  EXPECT_EQ(m->growthStep, 0);
  EXPECT_LT(m->capacity, 1024u);
  // The member is the same as before; the set number alone makes the call raise 42.
  Outcome o = Guard([&] { TrimMember(CurrentCodeset, m); });
  EXPECT_EQ(o.number, 42u);
}

// ---- Opened-listset stacks ----

class ListsetStacks : public DispatchTest {
 public:
  void SetUp() override {
    DispatchTest::SetUp();
    // The stacks are shared by all tests, and some end with a set still open,
    // ThirtyFirstWildPushRaises85 for one. Without the reset its entries would count against the
    // limits checked here.
    ResetOpenedListsetStacks();
    a = CreateSet('L');
    b = CreateSet('L');
  }
  uint32_t a = 0, b = 0;
};

TEST_F(ListsetStacks, TwentyFirstOpenAndEmptyClose) {
  // The first argument picks the stack, 0 for the upper and 1 for the lower. The same set may be
  // open many times over: twenty opens fit and the next raises 31.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(Guard([&] { OpenListset(0, kOpenNormal, a); }).raised);
  EXPECT_EQ(Guard([&] { OpenListset(0, kOpenNormal, a); }).number, 31u);
  ResetOpenedListsetStacks();
  EXPECT_EQ(Guard([&] { CloseListset(1, kCloseNormal); }).number, 35u);
}

TEST_F(ListsetStacks, WildMembersPopToTheMark) {
  // An open marks how far the wild stack is filled, and the close drops what was pushed since.
  // With nothing pushed before the open, the current wild member goes back to kNoSet.
  OpenListset(0, kOpenNormal, a);
  PushWildMember(0, 5);
  PushWildMember(0, 7);
  CloseListset(0, kCloseNormal);
  EXPECT_EQ(UpperListsetStack.currentWildMember, kNoSet);

  OpenListset(1, kOpenNormal, a);
  PushWildMember(1, 5);
  // This open comes after the push of 5, so its close must bring back both the 5 and the listset
  // a.
  OpenListset(1, kOpenNormal, b);
  CloseListset(1, kCloseNormal);
  EXPECT_EQ(LowerListsetStack.currentWildMember, 5u);
  EXPECT_EQ(LowerListsetStack.currentListset, a);
}

TEST_F(ListsetStacks, ThirtyFirstWildPushRaises85) {
  OpenListset(0, kOpenNormal, a);
  // After the open, 29 pushes are accepted and the next raises 85, which fits the test's name if
  // the open itself takes one entry.
  for (int i = 0; i < 29; ++i) ASSERT_FALSE(Guard([&] { PushWildMember(0, 1); }).raised);
  EXPECT_EQ(Guard([&] { PushWildMember(0, 1); }).number, 85u);
}

TEST_F(ListsetStacks, CloseWithAnOpenMemberIsUnbalanced) {
  std::string bytes = L("{{a}}");
  SetMember* m = StoreSetMember(a, 0, 'L', reinterpret_cast<const Byte*>(bytes.data()), 5);
  m->flags = 0;
  OpenListset(0, kOpenNormal, a);
  // Set after the open, so that it is the close that meets the open level. The error depends on
  // the stack: 30 for the upper, 29 for the lower.
  m->openDepth = 1;
  EXPECT_EQ(Guard([&] { CloseListset(0, kCloseNormal); }).number, 30u);
  OpenListset(1, kOpenNormal, a);
  m->openDepth = 1;
  EXPECT_EQ(Guard([&] { CloseListset(1, kCloseNormal); }).number, 29u);
}

TEST_F(ListsetStacks, RefusedOpensOfTheNamedAndExchangeSets) {
  // Neither special set can be opened in the normal way. The exchange set can be with
  // kOpenKeepPositions, but not while it is already open on the other stack.
  NamedMemberSet = CreateSet('L');
  EXPECT_EQ(Guard([&] { OpenListset(0, kOpenNormal, NamedMemberSet); }).number, 42u);
  // The refused number stays current.
  EXPECT_EQ(UpperListsetStack.currentListset, NamedMemberSet);
  SharedExchangeSet = CreateSet('L');
  EXPECT_EQ(Guard([&] { OpenListset(1, kOpenNormal, SharedExchangeSet); }).number, 42u);
  // The refused opens changed the current sets, so the stacks are emptied before the accepted
  // case.
  ResetOpenedListsetStacks();
  EXPECT_FALSE(Guard([&] { OpenListset(1, kOpenKeepPositions, SharedExchangeSet); }).raised);
  EXPECT_EQ(Guard([&] { OpenListset(0, kOpenKeepPositions, SharedExchangeSet); }).number, 42u);  // busy
  ResetOpenedListsetStacks();
  // Both are globals, so they are set back to none for the tests that follow.
  NamedMemberSet = SharedExchangeSet = kNoSet;
}

TEST_F(ListsetStacks, DeletingCloseKeepsTheWorkingValue) {
  std::string bytes = "kept value";
  SetMember* m = StoreSetMember(a, 0, 'L', reinterpret_cast<const Byte*>(bytes.data()), 10);
  // The working value points into the member that is about to go. The deleting close has to move
  // the text elsewhere before the set is freed, or the last check would read released memory.
  WorkingValue = {m->data, m->data + m->length};
  OpenListset(0, kOpenNormal, a);
  ASSERT_FALSE(Guard([&] { CloseListset(0, kCloseDelete); }).raised);
  EXPECT_FALSE(SetExists(a));
  EXPECT_EQ(Str(WorkingValue), "kept value");
}

// A name list as the last member of set `set`: {names|main|helper|three...}.
void GiveNames(uint32_t set, uint32_t slot, const std::string& list) {
  // Names are looked up in the set's last member, so the slot given here must lie above the others
  // in use.
  StoreSetMember(set, slot, 'M', reinterpret_cast<const Byte*>(list.data()), static_cast<uint32_t>(list.size()));
}

std::string Position(const std::string& value) {
  std::string out;
  ValueRange v{nullptr, nullptr};
  // ValueRange needs writable bytes, hence the copy. An empty value is passed as a null pair,
  // which asks for the innermost running code member.
  std::string copy = value;
  if (!copy.empty()) v = {reinterpret_cast<Byte*>(&copy[0]), reinterpret_cast<Byte*>(&copy[0]) + copy.size()};
  Outcome o = Guard([&] { CodePositionOf(v, &out); });
  if (o.raised) return "error " + std::to_string(o.number);
  return Show(out);
}

TEST_F(ListsetStacks, CodePositionsAndMemberNames) {
  // The head element is not a name, so member 0 is main and member 1 helper. Member 2 has an empty
  // element and member 4 lies past the list; both are answered without a name.
  GiveNames(b, 4, L("{names|main|helper||three}"));
  std::string sb = std::to_string(b), sa = std::to_string(a);
  struct Case {
    std::string value, position;
  };
  for (const Case& c : std::vector<Case>{
           {L("{" + sb + "|0}"), "{" + sb + "|0|main}"},
           {L("{" + sb + "|1}"), "{" + sb + "|1|helper}"},
           {L("{" + sb + "|2}"), "{" + sb + "|2}"},  // an empty name element
           {L("{" + sb + "|3}"), "{" + sb + "|3|three}"},
           {L("{" + sb + "|4}"), "{" + sb + "|4}"},  // beyond the list
           {L("{" + sa + "|0}"), "{" + sa + "|0}"},  // a set without names
           {L("{99999|0}"), "{99999|0}"},             // no such set
           {"x", "error 4"},
           {L("{1}"), "error 4"},
           {L("{1|x}"), "error 4"},
           {L("{1|2|3}"), "error 4"},
           {L("{|2}"), "error 4"},
       })
    EXPECT_EQ(Position(c.value), c.position) << Show(c.value);
  // The name list replaced: the index is built again from the new bytes.
  GiveNames(b, 4, L("{names|first}"));
  EXPECT_EQ(Position(L("{" + sb + "|0}")), "{" + sb + "|0|first}");
  // A later member that is not a name list: the set has no names.
  StoreSetMember(b, 5, 'L', reinterpret_cast<const Byte*>("\x00"), 1);
  EXPECT_EQ(Position(L("{" + sb + "|0}")), "{" + sb + "|0}");
  // The empty value: the innermost code-member call; none running is nil.
  ASSERT_EQ(CodeMemberCallStack.used, 0u);
  EXPECT_EQ(Position(""), "~");
}

TEST_F(ListsetStacks, TracesListTheOpenSetsWithWhereTheyWereOpened) {
  GiveNames(b, 2, L("{names|main|helper}"));
  // A code member of b is running: member 1.
  ASSERT_GE(ReserveBufferSpace(&CodeMemberCallStack, 8, 1), 8u);
  // A call entry is two 32-bit numbers, set and member, so one entry fills eight bytes.
  uint32_t* calls = static_cast<uint32_t*>(CodeMemberCallStack.block);
  calls[0] = b;
  calls[1] = 1;
  CodeMemberCallStack.used = 8;
  std::string sa = std::to_string(a), sb = std::to_string(b);
  std::string where = "{" + sb + "|1|helper}";
  // A trace that is on but has nothing to list reads as nil, while a trace that is off gives an
  // empty string. The two checks below tell these apart.
  ListsetTraceControl('L');
  EXPECT_EQ(Show(ListsetTrace(1)), "~");
  EXPECT_TRUE(ListsetTrace(0).empty());
  OpenListset(1, kOpenNormal, a);
  OpenListset(1, kOpenNormal, b);
  OpenListset(0, kOpenNormal, b);  // the upper stack is not traced
  // The sets are listed in the order they were opened, each with the code member that was running
  // at the time.
  EXPECT_EQ(Show(ListsetTrace(1)), "{{" + sa + "|" + where + "}|{" + sb + "|" + where + "}}");
  CloseListset(1, kCloseNormal);
  EXPECT_EQ(Show(ListsetTrace(1)), "{{" + sa + "|" + where + "}}");
  // An error snapshot carries both stacks and both traces.
  SnapshotOpenedStacks();
  // The stacks read as nil although a set is open on each: as in OpenedStacksList, the current set
  // is not part of the saved entries. What is left is the lower trace.
  EXPECT_EQ(Show(OpenedStacksSnapshot()), "{~|~|~|{{" + sa + "|" + where + "}}}");
  EXPECT_EQ(Show(CurrentListsetsAtError()), "{" + sb + "|" + sa + "}");
  CloseListset(1, kCloseNormal);
  EXPECT_EQ(Show(ListsetTrace(1)), "~");
  // A close with nothing traced leaves nil alone; off frees the trace.
  ListsetTraceControl('U');
  // This set was opened before the upper trace was switched on, so the trace has no entry to
  // remove.
  CloseListset(0, kCloseNormal);
  EXPECT_EQ(Show(ListsetTrace(0)), "~");
  // Capital letters start a trace and small ones end it.
  ListsetTraceControl('l');
  ListsetTraceControl('u');
  EXPECT_TRUE(ListsetTrace(0).empty());
  EXPECT_TRUE(ListsetTrace(1).empty());
  for (char bad : {'X', 'k', '\0'}) EXPECT_EQ(Guard([&] { ListsetTraceControl(static_cast<Byte>(bad)); }).number, 4u);
  // A restart of the stacks stops the traces; the snapshot stays for the
  // restarted program.
  ListsetTraceControl('U');
  ResetOpenedListsetStacks();
  EXPECT_TRUE(ListsetTrace(0).empty());
  EXPECT_EQ(Show(CurrentListsetsAtError()), "{" + sb + "|" + sa + "}");
  // CodePositionsAndMemberNames asserts that this stack is empty, so the made-up call must not
  // outlive the test.
  CodeMemberCallStack.used = 0;
}

TEST_F(ListsetStacks, OpenedStacksList) {
  OpenListset(0, kOpenNormal, a);
  // The list is written at the stack top and its end returned, without moving the top, so the
  // second call below writes over the first list.
  Byte* end = WriteOpenedStacksList(DataStackTop);
  EXPECT_EQ(Show(std::string(reinterpret_cast<char*>(DataStackTop), end - DataStackTop)), "{~|~}");
  // The first open had no earlier set to save, so both lists were nil. This one puts a on the
  // stack and makes b current, and only a is listed.
  OpenListset(0, kOpenNormal, b);
  end = WriteOpenedStacksList(DataStackTop);
  EXPECT_EQ(Show(std::string(reinterpret_cast<char*>(DataStackTop), end - DataStackTop)),
            "{{" + std::to_string(a) + "}|~}");
}

}  // namespace
}  // namespace testing_support
}  // namespace vorka

namespace vorka {
namespace testing_support {
namespace {

// ---- Record members ----

class RecordRow : public DispatchTest {
 public:
  void SetUp() override {
    DispatchTest::SetUp();
    InstallListMemberFunctions();
    InstallRecordMemberFunctions();
    set = CreateSet('L');
    EnsureSetSlot(set, 0);
    // Slots are declared for SetMember, so the record member is stored through a cast and R()
    // casts it back. This works while slot 0 holds a record member.
    GetSet(set)->slots[0] = reinterpret_cast<SetMember*>(CreateRecordMember(1024));
  }
  SetMember** Slot() { return &GetSet(set)->slots[0]; }
  RecordMember* R() { return reinterpret_cast<RecordMember*>(*Slot()); }
  Outcome Do(char letter, const std::string& argument) {
    std::string arg = L(argument);
    return Guard([&] {
      ValueRange a = PutOnStack(arg);
      DataStackTop = a.end;
      WorkingValue = a;
      ApplyMemberFunction(static_cast<uint32_t>(letter), Slot(), a);
    });
  }
  std::string Out(char letter, const std::string& argument = "") {
    Outcome o = Do(letter, argument);
    // Errors come back as text, so a single string comparison covers both a value and an expected
    // error.
    if (o.raised) return "error " + std::to_string(o.number);
    return Show(Str(WorkingValue));
  }
  void Fill(const std::vector<std::string>& records) {
    // J leaves its argument as the value, which confirms each append. A fatal failure here leaves
    // Fill alone, and the calling test goes on.
    for (const std::string& r : records) ASSERT_EQ(Out('J', r), r);
  }
  // length = 1 + sum(len + 1), index within 0..count.
  void CheckInvariant() {
    RecordMember* r = R();
    uint64_t length = 1;
    // The sum equals the size of the list form: records "a" and "b" give 1 + 2 + 2 = 5, the bytes
    // of {a|b}. It is kept in 64 bits so that it cannot wrap, and with no records it is 1.
    for (uint32_t i = 0; i < r->recordCount; ++i) length += RecordLength(r->records[i]) + 1ull;
    ASSERT_EQ(r->length, length);
    ASSERT_LE(r->currentIndex, r->recordCount);
  }
  uint32_t set = 0;
};

TEST_F(RecordRow, AppendViewAndWalk) {
  // Appending leaves the index past the last record, so H gives 2 and A is empty until F rewinds.
  // K gives the current record and then steps on, while R reads without moving.
  Fill({"a", "b"});
  EXPECT_EQ(Out('V'), "{a|b}");
  EXPECT_EQ(Out('H'), "2");
  EXPECT_EQ(Out('A'), "");
  EXPECT_EQ(Out('F'), "");
  EXPECT_EQ(Out('A'), "!");
  EXPECT_EQ(Out('K'), "a");
  EXPECT_EQ(Out('R'), "b");
  CheckInvariant();
}

TEST_F(RecordRow, TExtendsWithEmptyRecords) {
  Fill({"a"});
  // As with lists, T with {3} adds two empty records and ends past them, while plain 5 adds
  // nothing and stops at the end.
  EXPECT_EQ(Out('T', "{3}"), "3");
  EXPECT_EQ(R()->currentIndex, 3u);
  EXPECT_EQ(R()->recordCount, 3u);
  EXPECT_EQ(Out('T', "5"), "");
  EXPECT_EQ(R()->currentIndex, 3u);
  EXPECT_EQ(Out('V'), "{a||}");
  CheckInvariant();
}

TEST_F(RecordRow, OpenedRecordIsWalkedAsAList) {
  Fill({"abc", "{x|y}"});
  EXPECT_EQ(Out('F'), "");
  // Record 0 is plain text, so it cannot be opened. N moves to record 1, which holds a list.
  EXPECT_EQ(Out('O'), "error 40");
  EXPECT_EQ(Out('N'), "");
  EXPECT_EQ(Out('O'), "");
  EXPECT_EQ(Out('R'), "x");
  uint32_t before = R()->length;
  // Inserting into the opened record adds three bytes and a separator, and the member's own length
  // must follow at once, not when the level is closed.
  EXPECT_EQ(Out('I', "new"), "new");
  EXPECT_EQ(R()->length, before + 4);
  // Keyed search works on the records of the member and is refused with 44 while one of them is
  // open.
  EXPECT_EQ(Out('G', "{x}"), "error 44");
  EXPECT_EQ(Out('V'), "{abc|{new|x|y}}");
  // Growth past the block moves the record: the array follows it.
  std::string big(5000, 'z');
  EXPECT_EQ(Out('J', big), big);
  CheckInvariant();
  EXPECT_EQ(Out('C'), "");
  EXPECT_EQ(R()->openDepth, 0);
  EXPECT_EQ(Out('C'), "error 45");
  EXPECT_EQ(Out('V'), "{abc|{new|x|y|" + big + "}}");
  CheckInvariant();
}

TEST_F(RecordRow, KeyedSearch) {
  Fill({"{a|1}", "{b|2}", "{b|3}", "{c|4}"});
  // G stops on the first of the two equal keys, index 1. A missing key stops where it would go:
  // {bb} before {c} at 3, and {z} at 4, past the last record.
  EXPECT_EQ(Out('G', "{b}"), "{b}");
  EXPECT_EQ(R()->currentIndex, 1u);
  EXPECT_EQ(Out('G', "{bb}"), "");
  EXPECT_EQ(R()->currentIndex, 3u);
  EXPECT_EQ(Out('G', "{z}"), "");
  EXPECT_EQ(R()->currentIndex, 4u);
  EXPECT_EQ(Out('G', "{c}"), "{c}");
  EXPECT_EQ(R()->currentIndex, 3u);
  // The key's brackets do not balance, which raises 11 rather than counting as a key that was not
  // found.
  EXPECT_EQ(Out('G', "{{a}"), "error 11");
}

TEST_F(RecordRow, KeyedSearchAgreesWithLinearScan) {
  std::mt19937 rng(121);
  std::vector<uint32_t> keys;
  for (int i = 0; i < 500; ++i) keys.push_back(rng() % 2000);
  std::sort(keys.begin(), keys.end());
  for (uint32_t k : keys) {
    char buf[24];
    // The records are appended in key order, since G is to find the same place as lower_bound,
    // which needs sorted keys.
    snprintf(buf, sizeof buf, "{%05u|v}", k);
    ASSERT_EQ(Out('J', buf), buf);
  }
  for (int probe = 0; probe < 400; ++probe) {
    uint32_t k = rng() % 2100;
    char buf[24];
    snprintf(buf, sizeof buf, "{%05u}", k);
    std::string answer = Out('G', buf);
    size_t first = std::lower_bound(keys.begin(), keys.end(), k) - keys.begin();
    bool found = first < keys.size() && keys[first] == k;
    EXPECT_EQ(answer.empty(), !found) << k;
    EXPECT_EQ(R()->currentIndex, first) << k;
  }
}

TEST_F(RecordRow, SortsDropDuplicatesAndFollowIndexLists) {
  Fill({"b", "a", "b", ""});
  // D sorts downwards, and K drops the second b as well as the empty record.
  EXPECT_EQ(Out('S', "DK"), "DK");
  EXPECT_EQ(Out('V'), "{b|a}");
  CheckInvariant();
  EXPECT_EQ(Out('U', "{r0|r1|r2|r3}"), "{r0|r1|r2|r3}");
  // Records 2 and 0 go to the end in the order named, and the others keep their order in front:
  // r1, r3, then r2, r0.
  EXPECT_EQ(Out('S', "{2|0}"), "{2|0}");
  EXPECT_EQ(Out('V'), "{r1|r3|r2|r0}");
  // A repeated index raises 4 and one past the last record raises 11. Both leave the order as it
  // was.
  EXPECT_EQ(Out('S', "{1|1}"), "error 4");
  EXPECT_EQ(Out('S', "{9}"), "error 11");
  EXPECT_EQ(Out('V'), "{r1|r3|r2|r0}");
  // Equal records come out reversed: told apart by their blocks.
  EXPECT_EQ(Out('U', "{same|same}"), "{same|same}");
  // The sort rearranges the array of pointers and leaves the records' blocks where they are, so
  // the addresses show which of two equal records came first.
  Byte* first = R()->records[0];
  Byte* second = R()->records[1];
  EXPECT_EQ(Out('S', "A"), "A");
  EXPECT_EQ(R()->records[0], second);
  EXPECT_EQ(R()->records[1], first);
  EXPECT_EQ(Out('U', "a"), "error 3");
}

TEST_F(RecordRow, RandomOperationsKeepTheInvariant) {
  std::mt19937 rng(1210);
  // C, G, O, U and V are left out, so no record is opened here and the member is not replaced as a
  // whole.
  const std::string letters = "ABDEFHIJKLMNPQRSTWXYZ";
  for (int i = 0; i < 4000; ++i) {
    char letter = letters[rng() % letters.size()];
    std::string arg;
    switch (rng() % 4) {
      case 0: arg = ""; break;
      case 1: arg = std::to_string(rng() % 6); break;
      case 2: arg = "{" + std::to_string(rng() % 6) + "}"; break;
      default: arg = "{k" + std::to_string(rng() % 5) + "|v}"; break;
    }
    // S takes a sort order rather than a record value, so the argument is swapped for an order
    // letter with or without K.
    if (letter == 'S') arg = std::string(1, "ADCRF"[rng() % 5]) + (rng() % 2 ? "K" : "");
    // The outcome is ignored on purpose: a letter may raise, and the invariant has to hold after
    // that too.
    Do(letter, arg);
    // A fatal failure inside CheckInvariant returns from that function alone; this wrapper turns
    // it into the end of the test and prints the step, letter and argument.
    ASSERT_NO_FATAL_FAILURE(CheckInvariant()) << i << letter << arg;
  }
}

}  // namespace
}  // namespace testing_support
}  // namespace vorka

namespace vorka {
namespace testing_support {
namespace {

// ---- Keyed record stores ----

class KeyedStores : public DispatchTest {
 public:
  void SetUp() override {
    DispatchTest::SetUp();
    InstallListMemberFunctions();
    InstallRecordMemberFunctions();
    InstallKeyedStores();
    // Each test starts without a store set, so the first use has to create it.
    NamedMemberSet = kNoSet;
  }
  void TearDown() override {
    // These globals are cleared before the base fixture is taken down, so the next test does not
    // find a store set or dispatch from this one.
    NamedMemberSet = kNoSet;
    UnderscoreFormDispatch = nullptr;
    UnderscorePutDispatch = nullptr;
    DispatchTest::TearDown();
  }
  std::string Out(const std::string& code) {
    Outcome o = Run(code);
    if (o.raised) return "error " + std::to_string(o.number);
    return Show(result);
  }
};

TEST_F(KeyedStores, VersionsAndTheCurrentStore) {
  // The answer is the store's member number. Member 1 is the nameless store ".", so the first
  // named one gets 2.
  EXPECT_EQ(Out("{\"cfg\",\"A\"}@NS;"), "2");
  EXPECT_EQ(Out("\"8080\"^_\"port\";"), "8080");
  EXPECT_EQ(Out("_\"port\";"), "8080");
  EXPECT_EQ(Out("{\"cfg\",\"Q\"}@NS;"), "{cfg|2|" + std::to_string(NamedMemberSet) + "}");
  // C puts a second version on top of the first. Q then lists the newest first, 3 before 2, and
  // port is not found in 2 until U takes version 3 away.
  EXPECT_EQ(Out("{\"cfg\",\"C\"}@NS;"), "3");
  EXPECT_EQ(Out("{\"\",\"Q\"}@NS;"), "{cfg|3|2|" + std::to_string(NamedMemberSet) + "}");
  EXPECT_EQ(Out("\"9090\"^_\"port\";"), "9090");
  EXPECT_EQ(Out("_`cfg,port';"), "9090");
  EXPECT_EQ(Out("{\"cfg\",\"U\"}@NS;"), "");  // version 2 is current again
  EXPECT_EQ(Out("_\"port\";"), "8080");
  // With no version of cfg left, the current store is "." again, where port was not stored.
  EXPECT_EQ(Out("{\"cfg\",\"F\"}@NS;"), ".");
  EXPECT_EQ(Out("_\"port\";"), "");
  // The zero byte is added as a char, since within the literal it would end the string. Nil asks
  // for the list of stores, and "." is the one left.
  EXPECT_EQ(Out(std::string("\"") + '\0' + "\"@NS;"), "{{.|1}}");
  EXPECT_EQ(Out("{\"cfg\",\"X\"}@NS;"), "error 4");
  EXPECT_EQ(Out("\"text\"@NS;"), "error 4");
}

TEST_F(KeyedStores, PutsKeepTheStoreSorted) {
  for (const char* k : {"m", "c", "x", "a", "q"}) ASSERT_EQ(Out(std::string("\"v") + k + "\"^_\"" + k + "\";"), std::string("v") + k);
  RecordMember* r = reinterpret_cast<RecordMember*>(GetSetMember(NamedMemberSet, 1));
  ASSERT_EQ(r->recordCount, 5u);
  std::string order;
  // A record has 4 bytes in front of its text. Byte 4 is then the opening brace and byte 5 the
  // first letter of the key.
  for (uint32_t i = 0; i < r->recordCount; ++i) order += static_cast<char>(r->records[i][5]);
  EXPECT_EQ(order, "acmqx");
  // A put of an empty value deletes the key. For a key that is not there it changes nothing and
  // raises nothing.
  EXPECT_EQ(Out("\"\"^_\"c\";"), "");
  EXPECT_EQ(r->recordCount, 4u);
  EXPECT_EQ(Out("\"\"^_\"zz\";"), "");
  EXPECT_EQ(r->recordCount, 4u);
  EXPECT_EQ(Out("\"longer value\"^_{\"m\"};"), "longer value");
  EXPECT_EQ(Out("_{\".\",\"m\"};"), "longer value");
  // 1 + the records' lengths + one byte each.
  EXPECT_EQ(r->length, 2 + std::string(L("{a|va}|{m|longer value}|{q|vq}|{x|vx}")).size());
}

TEST_F(KeyedStores, CopyExchangeAndTakeOver) {
  Out("{\"a\",\"A\"}@NS;");
  Out("\"1\"^_\"k\";");
  Out("{\"b\",\"A\"}@NS;");
  Out("\"2\"^_\"k\";");
  // D copies the store, so a and c both have the key now. The stores a, b and c are members 2, 3
  // and 4.
  EXPECT_EQ(Out("{\"a\",\"D\",\"c\"}@NS;"), "4");
  EXPECT_EQ(Out("_`c,k';"), "1");
  // R: b takes a's records; a's version goes.
  EXPECT_EQ(Out("{\"a\",\"R\",\"b\"}@NS;"), "3");
  EXPECT_EQ(Out("_`b,k';"), "1");
  EXPECT_EQ(Out("{\"a\",\"Q\"}@NS;"), "");
  // L: a record member of a listset becomes a store.
  uint32_t set = CreateSet('L');
  EnsureSetSlot(set, 2);
  RecordMember* taken = CreateRecordMember(1024);
  GetSet(set)->slots[2] = reinterpret_cast<SetMember*>(taken);
  SetMember** slot = &GetSet(set)->slots[2];
  ASSERT_FALSE(Guard([&] {
                 std::string v = L("{k|from set}");
                 ValueRange a = PutOnStack(v);
                 DataStackTop = a.end;
                 ApplyMemberFunction('J', slot, a);
               }).raised);
  EXPECT_EQ(Out("{\"t\",\"L\",\"" + std::to_string(set) + "\",\"2\"}@NS;"), "2");  // the lowest free member
  // The member is moved and not copied: the listset's slot is emptied and the store set holds the
  // same pointer, in the place that a left free.
  EXPECT_EQ(GetSetMember(set, 2), nullptr);
  EXPECT_EQ(GetSetMember(NamedMemberSet, 2), reinterpret_cast<SetMember*>(taken));
  EXPECT_EQ(Out("_`t,k';"), "from set");
  // The store set itself is refused as a source, since its members are stores already.
  EXPECT_EQ(Out("{\"t\",\"L\",\"" + std::to_string(NamedMemberSet) + "\",\"1\"}@NS;"), "error 42");
  EXPECT_EQ(Out("{\"t\",\"L\"}@NS;"), "");
}

// Enough records for the store to keep its own index while keys arrive in
// any order; whoever reads the store set afterwards finds the record array
// complete and sorted, as if every key had gone straight into it.
TEST_F(KeyedStores, ManyPutsInAnyOrderLeaveASortedRecordArray) {
  const uint32_t n = 6000;  // past the size where the index starts
  auto key = [](uint32_t i) {
    char t[16];
    // Padding makes the number order of i the order of the keys, so the expected records can be
    // built by counting up.
    std::snprintf(t, sizeof t, "k%05u", i);
    return std::string(t);
  };
  std::vector<std::string> value(n);
  std::mt19937 rng(15);
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (uint32_t i : order) {
    value[i] = "v" + std::to_string(i);
    ASSERT_EQ(Out("\"" + value[i] + "\"^_\"" + key(i) + "\";"), value[i]);
  }
  // Deletions, longer values in place of short ones, a put of nothing to a
  // missing key.
  for (uint32_t i = 0; i < n; i += 3) {
    ASSERT_EQ(Out("\"\"^_\"" + key(i) + "\";"), "");
    value[i].clear();
  }
  // Some of these keys, such as 15, were deleted by the loop above, so this both replaces values
  // and puts records back.
  for (uint32_t i = 1; i < n; i += 7) {
    value[i] = std::string(40, 'w') + std::to_string(i);
    ASSERT_EQ(Out("\"" + value[i] + "\"^_`.," + key(i) + "';"), value[i]);
  }
  EXPECT_EQ(Out("\"\"^_\"zzz\";"), "");
  // A deleted key reads as an empty value, which is what its entry in the model was set to.
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(Out("_\"" + key(i) + "\";"), value[i]) << i;
  // The last search was for key n - 1: the record cursor rests there.
  RecordMember* r = reinterpret_cast<RecordMember*>(GetSetMember(NamedMemberSet, 1));
  ASSERT_NE(r, nullptr);
  std::vector<std::string> kept;
  uint64_t length = 1;
  for (uint32_t i = 0; i < n; ++i)
    if (!value[i].empty()) kept.push_back("{" + key(i) + "|" + value[i] + "}");
  ASSERT_EQ(r->recordCount, kept.size());
  for (uint32_t i = 0; i < r->recordCount; ++i) {
    std::string rec(reinterpret_cast<char*>(r->records[i] + 4), RecordLength(r->records[i]));
    ASSERT_EQ(Show(rec), kept[i]) << i;
    length += rec.size() + 1;
  }
  EXPECT_EQ(r->length, length);
  // Key 5999 is not a multiple of 3, so it was not deleted, and it is the last record.
  EXPECT_EQ(r->currentIndex, r->recordCount - 1);
  // The array grew by its own steps: doubling to 64 KB, then 4 KB at a time.
  uint32_t cap = 1024;
  while (cap < r->recordCount * 4) cap = cap <= 0x10000 ? cap * 2 : cap + 4096;
  // 4000 keys survive the deletions and 285 were put back, so 4285 records need 17,140 bytes and
  // cap comes out at 32,768. The block may be a little larger than asked for, which the upper
  // bound allows.
  EXPECT_GE(r->arrayCapacity, cap);
  EXPECT_LT(r->arrayCapacity, cap + 4096);
  // More puts after the store was read from outside, then a copy through NS
  // (which reads the record array) answers every key.
  for (uint32_t i = 0; i < n; i += 3) {
    value[i] = "again" + std::to_string(i);
    ASSERT_EQ(Out("\"" + value[i] + "\"^_\"" + key(i) + "\";"), value[i]);
  }
  EXPECT_EQ(Out("{\".\",\"D\",\"copy\"}@NS;"), "2");
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(Out("_`copy," + key(i) + "';"), value[i]) << i;
  r = reinterpret_cast<RecordMember*>(GetSetMember(NamedMemberSet, 1));
  // The puts above brought back the deleted keys, so the first store holds one record for each of
  // the n keys.
  EXPECT_EQ(r->recordCount, n);
}

TEST_F(KeyedStores, ClearingAStoreKeepsItsName) {
  ClearKeyedStore(1);  // no store set yet: nothing happens
  EXPECT_EQ(NamedMemberSet, kNoSet);
  Out("{\"cfg\",\"A\"}@NS;");
  // 3000 records are more than the 2048 that the next test says the array holds, so clearing has
  // to empty the index as well; otherwise k7 would still be found.
  for (int i = 0; i < 3000; ++i) Out("\"v\"^_\"k" + std::to_string(i) + "\";");
  EXPECT_EQ(Out("_\"k7\";"), "v");
  ClearKeyedStore(2);
  EXPECT_EQ(Out("_\"k7\";"), "");
  RecordMember* r = reinterpret_cast<RecordMember*>(GetSetMember(NamedMemberSet, 2));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->recordCount, 0u);
  // One byte is the length of a member without records, by the same sum as in CheckInvariant.
  EXPECT_EQ(r->length, 1u);
  EXPECT_EQ(Out("{\"cfg\",\"Q\"}@NS;"), "{cfg|2|" + std::to_string(NamedMemberSet) + "}");
  EXPECT_EQ(Out("\"w\"^_\"k7\";"), "w");
  EXPECT_EQ(Out("_`cfg,k7';"), "w");
}

// The write-back of a store's index needs a larger record array; when the
// heap refuses even after a reclaim, the reader gets 71 with the size and the
// index stays, so nothing is lost and a later reader finds every record.
TEST_F(KeyedStores, AWriteBackThatCannotGrowTheArrayKeepsEveryRecord) {
  const uint32_t n = 3000;
  std::vector<uint32_t> order(n);
  // 3001 is prime and does not divide 7919, so the remainders run through 1 to 3000 without a
  // repeat: the first is 1917. The largest product is below 24 million and fits in 32 bits.
  for (uint32_t i = 0; i < n; ++i) order[i] = ((i + 1) * 7919u) % 3001u;  // 1..3000, scrambled
  for (uint32_t k : order) ASSERT_EQ(Out("\"v" + std::to_string(k) + "\"^_\"" + std::to_string(k) + "\";"), "v" + std::to_string(k));
  // The array held the first 2048 records; 3000 need 12000 bytes.
  uint32_t wanted = 8192;
  while (wanted < n * 4) wanted *= 2;
  MemoryShortHook = [] { ++g_shortEvents; };
  SetHeapReclaimHook(ReclaimSetHeap);
  SetAllocationFailureHook(FailSized);
  // 12,000 bytes are needed and doubling from 8192 gives 16,384. Two refusals of that size cover
  // both the first attempt and the retry after the reclaim.
  g_failSize = wanted, g_failures = 2, g_shortEvents = 0;
  Outcome o = Guard([&] { GetSetMember(NamedMemberSet, 1); });
  EXPECT_TRUE(o.raised);
  EXPECT_EQ(o.number, 71u);
  EXPECT_EQ(o.extra, wanted);
  EXPECT_EQ(g_shortEvents, 1u);
  // Lookups by key must still be answered after the failed write-back, from the index that was
  // kept.
  for (uint32_t k : {1u, 2u, 1500u, 3000u}) EXPECT_EQ(Out("_\"" + std::to_string(k) + "\";"), "v" + std::to_string(k));
  // The reclaim helps this time.
  g_failSize = wanted, g_failures = 1, g_shortEvents = 0;
  RecordMember* r = nullptr;
  o = Guard([&] { r = reinterpret_cast<RecordMember*>(GetSetMember(NamedMemberSet, 1)); });
  EXPECT_FALSE(o.raised);
  EXPECT_EQ(g_shortEvents, 1u);
  SetAllocationFailureHook(nullptr);
  SetHeapReclaimHook(nullptr);
  MemoryShortHook = nullptr;
  // Fatal checks start only once the hooks are cleared; an earlier one could leave the test with
  // them still in place.
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->recordCount, n);
  for (uint32_t i = 0; i < n; ++i) {
    std::string rec(reinterpret_cast<char*>(r->records[i] + 4), RecordLength(r->records[i]));
    // The keys are not padded, yet record i must hold key i + 1. Keys that are numbers therefore
    // sort by value, 9 before 10, which a plain byte comparison would not give.
    ASSERT_EQ(Show(rec), "{" + std::to_string(i + 1) + "|v" + std::to_string(i + 1) + "}") << i;
  }
}

TEST_F(KeyedStores, KeyFormsAndTheirErrors) {
  // An empty key is a search that finds nothing, not an error. A bare x raises 2 when read and 14
  // when put, and the "." store can be neither freed nor given a new version.
  EXPECT_EQ(Out("_\"\";"), "");
  EXPECT_EQ(Out("_\"a\x01\";"), "error 4");
  EXPECT_EQ(Out("_{\"a\";"), "error 2");
  EXPECT_EQ(Out("_x;"), "error 2");
  EXPECT_EQ(Out("\"v\"^_x;"), "error 14");
  EXPECT_EQ(Out("{\".\",\"F\"}@NS;"), "error 4");
  EXPECT_EQ(Out("{\".\",\"C\"}@NS;"), "error 4");
}

}  // namespace
}  // namespace testing_support
}  // namespace vorka
