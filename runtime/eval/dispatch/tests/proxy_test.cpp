// Proxy code members: resolution, caching, release and the invalid answers.
#include <string>

#include "dispatch/proxy.h"
#include "dispatch_fixture.h"
#include "eval/raise.h"

namespace vorka {
namespace testing_support {
namespace {

class ProxyTest : public DispatchTest {
 public:
  void SetUp() override {
    DispatchTest::SetUp();
    target = MakeSet('C');
    Store(target, 3, "\"ran\";", 'c');
    Store(target, 4, "x;", 'X');
  }
  static uint32_t MakeSet(uint8_t kind) { return CreateSet(kind); }
  static uint8_t SetFlags(uint32_t set) { return FindSet(set)->flags; }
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
  EXPECT_TRUE(SetFlags(CurrentCodeset) & kSetHoldsProxies);
  EXPECT_TRUE(SetFlags(target) & kSetProxyTarget);

  // The cached target is used without evaluating the proxy's code again.
  Store(target, 3, "\"cached\";", 'c');
  ASSERT_FALSE(Guard([] { CallProxyMember(CurrentCodeset, 2); }).raised);
  EXPECT_EQ(Str(WorkingValue), "cached");

  // Deleting the target set releases the resolution by itself.
  DeleteSet(target);
  EXPECT_FALSE(Proxy()->flags & kMemberResolved);
  ASSERT_EQ(MakeSet('L'), target);
  Store(target, 3, "\"again\";", 'c');
  ASSERT_FALSE(Guard([] { CallProxyMember(CurrentCodeset, 2); }).raised);
  EXPECT_EQ(Str(WorkingValue), "again");
  EXPECT_TRUE(Proxy()->flags & kMemberResolved);

  // A release for another member leaves the resolution alone; one for its
  // member clears it.
  ReleaseProxyResolutions(target, 9);
  EXPECT_TRUE(Proxy()->flags & kMemberResolved);
  ReleaseProxyResolutions(target, 3);
  EXPECT_FALSE(Proxy()->flags & kMemberResolved);
}

TEST_F(ProxyTest, ResolutionKeepsTheCallersCurrentListmember) {
  // Member 5 is a proxy too: running it makes its target the current
  // listmember, inside the resolution of member 2.
  Store(CurrentCodeset, 5, Pair(target, 3), 'X');
  Store(CurrentCodeset, 2, "\x06" + U16(5) + "," + Pair(target, 3), 'X');
  Store(CurrentCodeset, 7, "mine", 'L');
  CodeMemberRef ref;
  ASSERT_TRUE(FindCodeMember(CurrentCodeset, 7, &ref));
  ListmemberCursor before = CurrentListmember;
  ASSERT_EQ(before.member, GetSetMember(CurrentCodeset, 7));
  ProxyTarget t{};
  Outcome o = Guard([&] { t = ResolveProxyMember(0, CurrentCodeset, 2); });
  ASSERT_FALSE(o.raised) << o.number;
  EXPECT_EQ(t.set, target);
  EXPECT_EQ(t.member, 3u);
  EXPECT_EQ(CurrentListmember.member, before.member);
  EXPECT_EQ(CurrentListmember.slot, before.slot);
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
