// Opcode rows, member functions, plug-in commands and toolset calls.
#include <cstring>
#include <string>
#include <vector>

#include "dispatch_fixture.h"
#include "eval/datastack.h"
#include "eval/raise.h"

namespace vorka {
namespace testing_support {
namespace {

using namespace opcodes;

// ---- Opened listset stand-in: eight slots on each side ----
SetMember g_members[4];
// The first index is the side, 0 for the upper-case and 1 for the lower-case forms. A null entry
// is an empty slot, which the dispatch still hands to the list row.
SetMember* g_slots[2][8];
// Current wild member of each side; kNoMember means there is none, and @X# then raises error 21.
uint32_t g_wild[2];
bool g_wildCursorHolds;
std::vector<std::string> g_log;

// Logs before the range check, so a rejected number still leaves its select entry, as "select 1
// 65535" does for the compiled lower form.
SetMember** Select(int lower, uint32_t n) {
  g_log.push_back("select " + std::to_string(lower) + " " + std::to_string(n));
  // The raise has to leave the function, or the next line would index past the eight slots.
  if (n >= 8) RaiseError(21);
  return &g_slots[lower][n];
}
uint32_t Wild(int lower) { return g_wild[lower]; }
// A null return tells the dispatch that the cursor no longer holds, and it falls back to Select.
// Nothing is logged in that case.
SetMember** Restore(int lower, uint32_t n) {
  if (!g_wildCursorHolds) return nullptr;
  g_log.push_back("restore " + std::to_string(n));
  return &g_slots[lower][n];
}
void Keep(int lower, SetMember** slot) {
  g_log.push_back("keep " + std::to_string(lower) + " " + std::to_string(slot - g_slots[lower]));
}
// Clears the shared bit alone. The atomic bit must survive, because the case with both flags
// expects error 95 after the unshare.
void Unshare(SetMember* m) {
  g_log.push_back("unshare");
  m->flags &= static_cast<uint8_t>(~kMemberShared);
}
const ListsetAccess kListsets = {Select, Wild, Restore, Keep, Unshare};

void RowProbe(const char* row, uint32_t letter, SetMember** slot, ValueRange arg) {
  // The two sides lie one after the other in memory, so lower slot 3 is at offset 11 and the
  // remainder by 8 gives 3 again. The side is therefore visible just in the select entry. An empty
  // argument leaves a trailing space, which the expected logs include.
  g_log.push_back(std::string(row) + static_cast<char>(letter) + " " + std::to_string((slot - &g_slots[0][0]) % 8) + " " +
                  std::string(reinterpret_cast<char*>(arg.start), arg.length()));
}
void Row1(uint32_t l, SetMember** s, ValueRange a) { RowProbe("list ", l, s, a); }
void Row2(uint32_t l, SetMember** s, ValueRange a) { RowProbe("record ", l, s, a); }
void Row3(uint32_t l, SetMember** s, ValueRange a) { RowProbe("bytes ", l, s, a); }

class MemberFunctionTest : public DispatchTest {
 public:
  void SetUp() override {
    // Must run first: the base sets ListsetHooks to null, which would undo the assignment at the
    // end.
    DispatchTest::SetUp();
    std::memset(g_members, 0, sizeof(g_members));
    std::memset(g_slots, 0, sizeof(g_slots));
    g_wild[0] = g_wild[1] = kNoMember;
    g_wildCursorHolds = false;
    g_log.clear();
    for (char l = 'A'; l <= 'Z'; ++l) {
      if (l == 'Q') continue;  // left without a routine
      RegisterMemberFunction(kListMemberRow, l, Row1);
      RegisterMemberFunction(kRecordMemberRow, l, Row2);
      RegisterMemberFunction(kAtomicMemberRow, l, Row3);
    }
    ListsetHooks = &kListsets;
  }
  // Fills a slot on the upper side. Four members back eight slots, so slots 1 and 5 would share
  // one member and a test must not use both as distinct.
  SetMember* Put(int n, uint8_t kind, uint8_t flags) {
    SetMember* m = &g_members[n % 4];
    m->kind = kind;
    m->flags = flags;
    g_slots[0][n] = m;
    return m;
  }
};

TEST_F(MemberFunctionTest, ListmemberChoiceAndErrors) {
  // Not a number, so @X(a) fails with error 21 before any select, just as the empty variable c
  // does.
  SetLower('a', "12x");
  SetLower('b', "3");
  struct Case { const char* code; uint32_t error; const char* log; };
  const Case cases[] = {
      {"@X3;", 0, "select 0 3|list X 3 "},
      {"@x3;", 0, "select 1 3|list X 3 "},  // the lower stack
      {"@X70000;", 68, ""},
      {"@X#;", 21, ""},
      {"@X(a);", 21, ""},
      {"@X(b);", 0, "select 0 3|list X 3 "},
      {"@X(5);", 0, "select 0 5|list X 5 "},
      {"@X(%);", 2, ""},
      {"@X(1+1);", 0, "select 0 2|list X 2 "},
      {"@X(1+1;", 5, ""},
      {"@X(c);", 21, ""},  // empty variable
      {"@Q2;", 20, "select 0 2"},
  };
  for (const Case& c : cases) {
    g_log.clear();
    Outcome o = Run(c.code);
    std::string log;
    for (auto& s : g_log) log += (log.empty() ? "" : "|") + s;
    // The number is read only when the run raised; 0 stands for success in the tables.
    EXPECT_EQ(o.raised ? o.number : 0, c.error) << c.code;
    EXPECT_EQ(log, c.log) << c.code;
  }
}

TEST_F(MemberFunctionTest, CompiledFormsMatchSource) {
  struct Case { std::string code; const char* log; };
  const Case cases[] = {
      {Op(kMemberFunUpper + 3) + U16(4) + ";", "select 0 4|list D 4 "},
      {Op(kMemberFunLower + 3) + U16(65535) + ";", "select 1 65535"},
      {Op(kMemberFunUpperArg + 1) + "2);", "select 0 2|list B 2 "},
  };
  for (const Case& c : cases) {
    g_log.clear();
    // The outcome is ignored on purpose, as the second case raises in Select; the log alone shows
    // how the operand was decoded.
    Run(c.code);
    std::string log;
    for (auto& s : g_log) log += (log.empty() ? "" : "|") + s;
    EXPECT_EQ(log, c.log);
  }
}

TEST_F(MemberFunctionTest, FlagsAndRows) {
  struct Case { uint8_t kind; uint8_t flags; char letter; uint32_t error; const char* log; };
  const Case cases[] = {
      {'L', kMemberShared, 'D', 0, "select 0 1|unshare|list D 1 "},
      {'L', kMemberShared, 'T', 0, "select 0 1|unshare|list T 1 "},
      {'L', kMemberShared, 'A', 0, "select 0 1|list A 1 "},
      // The copy keeps the atomic flag: the atomic check follows it.
      {'L', kMemberShared | kMemberAtomic, 'D', 95, "select 0 1|unshare"},
      {'L', kMemberAtomic, 'D', 95, "select 0 1"},
      {'L', kMemberAtomic, 'M', 0, "select 0 1|list M 1 "},
      {'L', kMemberAtomic, 'U', 0, "select 0 1|list U 1 "},
      {'L', kMemberAtomic, 'V', 0, "select 0 1|list V 1 "},
      {'r', 0, 'G', 0, "select 0 1|record G 1 "},
      {'a', 0, 'G', 0, "select 0 1|bytes G 1 "},
  };
  for (const Case& c : cases) {
    g_log.clear();
    // Put again for each case, since Unshare changes the flags of the member the previous case
    // used.
    Put(1, c.kind, c.flags);
    Outcome o = Run(std::string("@") + c.letter + "1;");
    std::string log;
    for (auto& s : g_log) log += (log.empty() ? "" : "|") + s;
    EXPECT_EQ(o.raised ? o.number : 0, c.error) << c.letter;
    EXPECT_EQ(log, c.log) << c.letter << int(c.flags);
  }
}

TEST_F(MemberFunctionTest, WildMemberCursor) {
  // With the cursor not held, the wild number 2 goes through Select, and the slot is kept after
  // the routine has run.
  g_wild[0] = 2;
  Run("@A#;");
  EXPECT_EQ(g_log, (std::vector<std::string>{"select 0 2", "list A 2 ", "keep 0 2"}));
  g_log.clear();
  g_wildCursorHolds = true;
  Put(2, 'r', 0)->openDepth = 1;  // an open record member is not kept
  Run("@A#;");
  EXPECT_EQ(g_log, (std::vector<std::string>{"restore 2", "record A 2 "}));
}

TEST_F(MemberFunctionTest, ArgumentKeptForLettersThatUseIt) {
  // C takes the working value: the argument's evaluation must not overwrite it.
  EXPECT_FALSE(Run("@C(1+1);", "value").raised);
  // The slot number and the argument come from different places: 1+1 selects slot 2 while the
  // routine still receives "value".
  EXPECT_EQ(g_log.back(), "list C 2 value");
}

// ---- Plug-in commands ----
uint32_t g_flags;
std::vector<uint32_t> g_guiCalls;
uint32_t g_answer;
// Plug-in slots count from the letter a, so only c is loaded and @aB fails with error 76.
bool Loaded(uint32_t slot) { return slot == 2; }
uint32_t Flags(uint32_t) { return g_flags; }
// Works in place on the caller's bytes and expects lower-case letters. It returns the new length,
// or g_answer when a case wants to claim a false one; kNoMember selects the true length.
uint32_t __stdcall Upper(uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(p[i] - 'a' + 'A');
  return g_answer == kNoMember ? n : g_answer;
}
// Function 7 is the letter H, which makes @cH the case of a loaded plug-in without an entry point.
PluginEntry Entry(uint32_t, uint32_t f) { return f == 7 ? nullptr : Upper; }
void Gui(uint32_t a) { g_guiCalls.push_back(a); }
void Nothing() {}
const PluginCallAccess kPlugins = {Loaded, Flags, Entry, Gui, Nothing, Nothing};

TEST_F(DispatchTest, PluginCommands) {
  PluginHooks = &kPlugins;
  struct Case { std::string code; uint32_t flags; uint32_t answer; uint32_t error; std::string result; };
  // One byte more than the whole data stack reserves, so no result of that length can fit.
  const uint32_t beyond = DataStack.reserveSize + 1;
  const Case cases[] = {
      {"@cB;", 0, kNoMember, 0, "ABC"},
      {Op(kPluginCommand + 2) + std::string(1, '\x01') + ";", 0, kNoMember, 0, "ABC"},
      {Op(kPluginCommand + 2) + std::string(1, '\x1A') + ";", 0, kNoMember, 1, ""},
      {"@aB;", 0, kNoMember, 76, ""},
      {"@cH;", 0, kNoMember, 76, ""},  // no entry point
      {"@cB;", 0, beyond, 78, ""},
      {"@cB;", 0, DataStack.reserveSize, 78, ""},  // within the size, past the region
      {"@cB;", 1u << 1, kNoMember, 0, "abc"},       // handed to the GUI thread
  };
  for (const Case& c : cases) {
    g_flags = c.flags;
    g_answer = c.answer;
    g_guiCalls.clear();
    Outcome o = Run(c.code, "abc");
    EXPECT_EQ(o.raised ? o.number : 0, c.error) << c.code;
    if (c.error == 76) {
      EXPECT_EQ(o.extra, 0xFFFFFFFFu);
    }
    if (!c.error) {
      EXPECT_EQ(result, c.result) << c.code;
    }
    if (c.flags) {
      // Plug-in 2 and function 1 travel as one number, 2 * 256 + 1 = 513. Bit 1 of the flags picks
      // function 1 for this route, and as Gui just records the call, the text stays "abc".
      EXPECT_EQ(g_guiCalls, std::vector<uint32_t>{2 * 256 + 1});
    }
  }
  EXPECT_EQ(LastDllCall, 2u * 256 + 1);
  PluginHooks = nullptr;
  EXPECT_EQ(Run("@cB;").number, 76u);
}

// ---- Toolsets, punctuation forms and the remaining rows ----
std::vector<uint32_t> g_toolsetCalls;
// Packs toolset and member like the plug-in calls: @cd gives 2 * 256 + 3 = 515.
void Toolset(uint32_t t, uint32_t m) { g_toolsetCalls.push_back(t * 256 + m); }
uint32_t g_punctuation;
void Punctuation(uint32_t k) { g_punctuation = k; }

TEST_F(DispatchTest, ToolsetsPunctuationAndBounds) {
  struct Case { std::string code; uint32_t error; };
  const Case undefinedToolset[] = {{"@ab;", 22}, {Op(kToolsetMember) + std::string(1, '\x01') + ";", 22},
                                   {"@Y.x;", 22}, {"@X.x;", 1}, {"@A!;", 1}, {"@a{;", 1}};
  // Runs before the hook is set. Well-formed toolset calls then raise error 22, while malformed
  // codes raise error 1.
  for (const Case& c : undefinedToolset) EXPECT_EQ(Run(c.code).number, c.error) << c.code;
  ToolsetCallHook = Toolset;
  EXPECT_FALSE(Run("@cd;").raised);
  EXPECT_FALSE(Run(Op(kToolsetMember + 25) + std::string(1, '\x19') + ";").raised);
  EXPECT_EQ(g_toolsetCalls, (std::vector<uint32_t>{2 * 256 + 3, 25 * 256 + 25}));
  EXPECT_EQ(Run(Op(kToolsetMember) + std::string(1, '\x1A') + ";").number, 1u);
  // Still the call before: member 26 is rejected before the last call is recorded.
  EXPECT_EQ(LastToolsetCall, 25u * 256 + 25);

  for (uint32_t k = 0; k < 26; ++k) {
    // Has to precede the registration below, which would make the opcode succeed. Unused indices
    // stop after this check.
    EXPECT_EQ(Run(Op(kAtPunctuation + k) + ";").number, 1u) << k;  // nothing registered
    char c = AtPunctuationChar(k);
    if (!c) continue;
    ASSERT_TRUE(RegisterAtPunctuation(c, Punctuation));
    g_punctuation = kNoMember;
    EXPECT_FALSE(Run(Op(kAtPunctuation + k) + ";").raised) << k;
    EXPECT_EQ(g_punctuation, k);
  }
  // The first opcode past the table, its neighbour and the largest two-byte value.
  for (uint32_t op : {kOpcodeSlots, kOpcodeSlots + 1, 0xFFFFu}) EXPECT_EQ(Run(Op(op) + ";").number, 1u) << op;
  // Truncated operands are not read past the code.
  EXPECT_TRUE(Run(Op(kPluginCommand)).raised);
  // Supplies one of the two operand bytes that a member number takes.
  EXPECT_TRUE(Run(Op(kMemberFunUpper) + "\x01").raised);
}

}  // namespace
}  // namespace testing_support
}  // namespace vorka
