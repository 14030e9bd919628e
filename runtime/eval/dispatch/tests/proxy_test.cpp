// Proxy code members: resolution, caching, release and the invalid answers.
#include <map>
#include <string>

#include "dispatch/proxy.h"
#include "dispatch_fixture.h"
#include "eval/raise.h"

namespace vorka {
namespace testing_support {
namespace {

std::map<uint32_t, uint8_t> g_kinds, g_flags;
uint8_t Kind(uint32_t s) { return SetExists(s) && g_kinds.count(s) ? g_kinds[s] : 0; }
uint8_t Flags(uint32_t s) { return g_flags[s]; }
void AddFlags(uint32_t s, uint8_t f) { g_flags[s] |= f; }
uint32_t Count() { return 64; }
uint32_t Slots(uint32_t) { return 16; }
const ProxySetAccess kSets = {Kind, Flags, AddFlags, Count, Slots};

class ProxyTest : public DispatchTest {
 public:
  void SetUp() override {
    DispatchTest::SetUp();
    g_kinds.clear();
    g_flags.clear();
    g_kinds[CurrentCodeset] = 'C';
    ProxySetHooks = &kSets;
    target = MakeSet('C');
    Store(target, 3, "\"ran\";", 'c');
    Store(target, 4, "x;", 'X');
  }
  void TearDown() override {
    ProxySetHooks = nullptr;
    DispatchTest::TearDown();
  }
  uint32_t MakeSet(uint8_t kind) {
    uint32_t s = CreateSet(kind);
    g_kinds[s] = kind;
    g_flags[s] = 0;
    return s;
  }
  void Store(uint32_t set, uint32_t member, const std::string& data, uint8_t kind) {
    StoreSetMember(set, member, kind, reinterpret_cast<const Byte*>(data.data()), static_cast<uint32_t>(data.size()));
  }
  static std::string Pair(uint32_t a, uint32_t b) {
    return "\x01" + std::to_string(a) + "\x03" + std::to_string(b) + "\x02;";
  }
  Outcome Call(const std::string& proxyCode) {
    Store(CurrentCodeset, 2, proxyCode, 'X');
    WorkingValue = {DataStackTop, DataStackTop};
    Outcome o = Guard([] { CallProxyMember(CurrentCodeset, 2); });
    result = o.raised ? "" : Str(WorkingValue);
    return o;
  }
  SetMember* Proxy() { return GetSetMember(CurrentCodeset, 2); }
  uint32_t target;
};

TEST_F(ProxyTest, ResolvesOnceAndAgainAfterTheTargetSetGoes) {
  ASSERT_FALSE(Call(Pair(target, 3)).raised);
  EXPECT_EQ(result, "ran");
  EXPECT_TRUE(Proxy()->flags & kMemberResolved);
  EXPECT_EQ(Proxy()->proxySet, target);
  EXPECT_EQ(Proxy()->proxyMember, 3u);
  EXPECT_TRUE(g_flags[CurrentCodeset] & kSetHoldsProxiesFlag);
  EXPECT_TRUE(g_flags[target] & kSetProxyTargetFlag);

  // The cached target is used without evaluating the proxy's code again.
  Store(target, 3, "\"cached\";", 'c');
  ASSERT_FALSE(Guard([] { CallProxyMember(CurrentCodeset, 2); }).raised);
  EXPECT_EQ(Str(WorkingValue), "cached");

  DeleteSet(target);
  ReleaseProxyResolutions(target, kNoMember);
  EXPECT_FALSE(Proxy()->flags & kMemberResolved);
  ASSERT_EQ(MakeSet('L'), target);
  Store(target, 3, "\"again\";", 'c');
  ASSERT_FALSE(Guard([] { CallProxyMember(CurrentCodeset, 2); }).raised);
  EXPECT_EQ(Str(WorkingValue), "again");
  EXPECT_TRUE(Proxy()->flags & kMemberResolved);

  // A release for another member leaves the resolution alone.
  ReleaseProxyResolutions(target, 9);
  EXPECT_TRUE(Proxy()->flags & kMemberResolved);
}

TEST_F(ProxyTest, InvalidAnswers) {
  uint32_t wordSet = MakeSet('W');
  Store(wordSet, 1, "x;", 'L');
  struct Case { std::string code; uint32_t error; };
  const Case cases[] = {
      {Pair(CurrentCodeset, 2), 88},  // its own set and member
      {Pair(70000, 1), 88},
      {Pair(1, 70000), 88},
      {Pair(target, 4), 88},       // a proxy
      {Pair(target, 9), 88},       // no such member
      {Pair(40, 1), 88},           // no such set
      {Pair(wordSet, 1), 88},      // a set of another kind
      {"\x01" "7\x03x\x02;", 88},  // not two numbers
      {"\x01" "7\x02;", 88},
      {"\x05;", 88},               // empty
      {"\"a\")", 39},
  };
  for (const Case& c : cases) {
    uint32_t used = CodeMemberCallStack.used;
    Outcome o = Call(c.code);
    EXPECT_EQ(o.raised ? o.number : 0, c.error) << c.code;
    // The proxy's call entry stays for the error report.
    EXPECT_EQ(CodeMemberCallStack.used, used + 8) << c.code;
    CodeMemberCallStack.used = used;
    EXPECT_FALSE(Proxy()->flags & kMemberResolved);
  }
}

TEST_F(ProxyTest, ModeOneTakesTheAnswerAsItIs) {
  Store(CurrentCodeset, 2, Pair(40, 9), 'X');
  ProxyTarget t{};
  ASSERT_FALSE(Guard([&] { t = LoadCodeMember(CurrentCodeset, 2, 1); }).raised);
  EXPECT_EQ(t.set, 40u);
  EXPECT_EQ(t.member, 9u);
}

TEST_F(ProxyTest, CodeTextBecomesACodeMember) {
  Store(CurrentCodeset, 2, "\"XY\";", 'X');
  ProxyTarget t{};
  ASSERT_FALSE(Guard([&] { t = ResolveProxyMember(0, CurrentCodeset, 2); }).raised);
  EXPECT_EQ(t.set, CurrentCodeset);
  EXPECT_EQ(t.member, 2u);
  EXPECT_EQ(Proxy()->kind, 'C');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Proxy()->data), Proxy()->length), "XY;");
  EXPECT_FALSE(Proxy()->flags & kMemberResolved);
  // Lower-case text needs no frame.
  ASSERT_FALSE(Call("\"x+y;\";").raised);
  EXPECT_EQ(Proxy()->kind, 'c');
}

}  // namespace
}  // namespace testing_support
}  // namespace vorka
