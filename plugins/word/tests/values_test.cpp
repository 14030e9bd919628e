// The bridge's string, time and list classes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <typeinfo>

#include "values.h"

using zauto::ListNode;

namespace {

// Writes a tree in brace notation with atoms quoted, so that empty atoms and
// nesting show: {"a"|{"b"}} .
std::string Shape(const ListNode& n) {
  if (!n.isList()) return "\"" + std::string(n.atomData(), n.atomLength()) + "\"";
  std::string s = "{";
  for (size_t i = 0; i < n.count(); ++i) {
    if (i) s += "|";
    s += Shape(n.child(i));
  }
  return s + "}";
}

std::string Encoded(const ListNode& n) {
  ZString t = n.Text();
  return std::string(t.c_str(), size_t(t.length()));
}

struct ParseCase {
  const char* name;
  std::string input;
  std::string shape;
};

class ListParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ListParse, GivesTheTree) {
  ListNode n;
  n.SetText(GetParam().input.data(), GetParam().input.size());
  EXPECT_EQ(Shape(n), GetParam().shape);
}

const ParseCase kParseCases[] = {
    {"brace_two_atoms", "{1|x}", "{\"1\"|\"x\"}"},
    {"brace_unclosed_stays_atom", "{1|x", "\"{1|x\""},
    {"brace_closing_early_stays_atom", "{a}{b}", "\"{a}{b}\""},
    {"braces_inside_an_element_convert_too", "{a|b{c}}", "{\"a\"|\"b\x01" "c\"}"},
    {"empty_first", "{|a}", "{\"\"|\"a\"}"},
    {"empty_last", "{a|}", "{\"a\"|\"\"}"},
    {"empty_middle", "{a||b}", "{\"a\"|\"\"|\"b\"}"},
    {"no_children", "{}", "{}"},
    {"nested_last", "{a|{b|c}}", "{\"a\"|{\"b\"|\"c\"}}"},
    {"nested_first", "{{b|c}|a}", "{{\"b\"|\"c\"}|\"a\"}"},
    {"nested_then_empty", "{{b}|}", "{{\"b\"}|\"\"}"},
    {"encoded_bytes", "\x01" "a\x03\x01" "b\x02\x02", "{\"a\"|{\"b\"}}"},
    {"ends_early_keeps_children", "\x01" "a\x03" "b\x03\x01" "c", "{\"a\"|\"b\"|{}}"},
    {"text_after_a_nested_list_is_an_element", "{a|{b}x|c}", "{\"a\"|{\"b\"}|\"x\"|\"c\"}"},
    {"closing_right_after_a_nested_list", "{{b}}", "{{\"b\"}}"},
    {"zero_bytes_inside_elements", std::string("\x01" "a\0b\x03\0\0\0\0\0\x02", 11),
     std::string("{\"a\0b\"|\"\0\0\0\0\0\"}", 15)},
    {"bytes_after_the_closed_list_are_ignored", "\x01" "a\x02" "b\x03" "c", "{\"a\"}"},
    {"plain_text", "hello", "\"hello\""},
    {"empty_text", "", "\"\""},
};

INSTANTIATE_TEST_SUITE_P(Values, ListParse, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

TEST(ListNode, RebuildsTheEncodedText) {
  ListNode n;
  n.SetText("{a||{b|c}|}");
  EXPECT_EQ(Encoded(n), "\x01" "a\x03\x03\x01" "b\x03" "c\x02\x03\x02");
  ListNode empty;
  empty.SetText("{}");
  EXPECT_EQ(Encoded(empty), "\x01\x02");
  EXPECT_GE(n.EncodedLengthBound(), Encoded(n).size());
}

// Atoms of every short length (the copy takes different paths below 4, 8
// and 16 bytes), many elements and nested lists, so that the tree spans many
// blocks of its store and child arrays of their own: the rebuilt text is the
// input, byte for byte.
TEST(ListNode, RebuildsLargeListsExactly) {
  for (size_t elements : {30u, 3001u, 60001u}) {
    std::string in(1, '\x01');
    for (size_t i = 0; i < elements; ++i) {
      if (i) in += '\x03';
      if (i % 50 == 49) {
        in += "\x01" "in\x03\x03" "ner\x02";
        continue;
      }
      for (size_t j = 0; j < i % 21; ++j) in += char('a' + (i + j) % 26);
    }
    in += '\x02';
    ListNode n;
    ASSERT_EQ(n.SetText(in.data(), in.size()), 1);
    EXPECT_EQ(n.count(), elements);
    EXPECT_EQ(n.child(elements - 1).atomLength(), (elements - 1) % 21);
    if (elements > 49) EXPECT_EQ(Shape(n.child(49)), "{\"in\"|\"\"|\"ner\"}");
    EXPECT_EQ(Encoded(n), in) << elements << " elements";
    EXPECT_GE(n.EncodedLengthBound(), in.size());
  }
}

// Replacing a tree by the bytes of one of its own atoms (the old tree is
// freed only after the copy).
TEST(ListNode, SetTextFromItsOwnAtom) {
  ListNode n;
  n.SetText("{{x|y}|{p|q}}");
  const ListNode& inner = n.child(0).child(1);
  n.SetText(inner.atomData(), inner.atomLength());
  EXPECT_EQ(Shape(n), "\"y\"");
  std::string braces = "{k|{l|m}}";
  n.At(4).SetText(braces.data(), braces.size());
  n.SetAtom(n.child(4).child(0).atomData(), 1);
  EXPECT_EQ(Shape(n), "\"k\"");
}

TEST(ListNode, AtAppendsEmptyAtoms) {
  ListNode n;
  n.SetText("{only}");
  ASSERT_EQ(n.count(), 1u);
  n.At(3).SetText("x");
  EXPECT_EQ(Shape(n), "{\"only\"|\"\"|\"\"|\"x\"}");
}

TEST(ListNode, SetNumberAndClear) {
  ListNode n;
  n.SetText("{a|b}");
  n.At(0).SetNumber(-42);
  EXPECT_EQ(Shape(n), "{\"-42\"|\"b\"}");
  n.Clear();
  EXPECT_FALSE(n.isList());
  EXPECT_EQ(n.atomLength(), 0u);
}

// 100,000 opening bytes would need as many nested frames: past the depth
// bound the rest stays text of the innermost element.
TEST(ListNode, DeepNestingIsBounded) {
  {
    std::string deep(100000, '\x01');
    ListNode n;
    n.SetText(deep.data(), deep.size());
    ASSERT_TRUE(n.isList());
    const ListNode* at = &n;
    int depth = 1;
    while (at->count() == 1 && at->child(0).isList()) {
      at = &at->child(0);
      ++depth;
    }
    EXPECT_EQ(depth, zauto::kMaxListDepth);
    EXPECT_GE(Encoded(n).size(), size_t(zauto::kMaxListDepth));
  }
  // Unbalanced braces are no brace form; balanced ones are converted, parsed
  // to the bound and rebuilt.
  ListNode open;
  std::string braces(100000, '{');
  open.SetText(braces.data(), braces.size());
  EXPECT_FALSE(open.isList());
  std::string balanced = std::string(100000, '{') + std::string(100000, '}');
  ListNode b;
  b.SetText(balanced.data(), balanced.size());
  ASSERT_TRUE(b.isList());
  int depth = 1;
  for (const ListNode* at = &b; at->count() == 1 && at->child(0).isList(); at = &at->child(0)) ++depth;
  EXPECT_EQ(depth, zauto::kMaxListDepth);
}

TEST(ZString, Capacities) {
  ZString d;
  EXPECT_EQ(d.capacity(), 192);
  EXPECT_EQ(d.bufferSize(), 320);
  ZString e("");
  EXPECT_EQ(e.capacity(), 256);
  EXPECT_EQ(e.bufferSize(), 384);
  std::string t(200, 'x');
  ZString s(t.c_str());
  EXPECT_EQ(s.capacity(), 384);
  EXPECT_EQ(s.bufferSize(), 512);
  EXPECT_EQ(s.c_str()[200], 0);
  ZString g("ab");
  std::string more(300, 'y');
  g.Append(more.c_str(), int(more.size()));
  EXPECT_EQ(g.capacity(), (302 / 64 + 3) * 64);
  EXPECT_EQ(g.length(), 302);
  EXPECT_EQ(g.c_str()[302], 0);
  g.Append(g);  // appending itself
  EXPECT_EQ(g.length(), 604);
  EXPECT_EQ(std::string(g.c_str() + 302, 2), "ab");
}

TEST(ZString, Operations) {
  EXPECT_TRUE(ZString(-17) == "-17");
  EXPECT_TRUE(ZString(L"ab\x00e9z") == "ab\xe9z");
  EXPECT_TRUE(ZString(L"ab\x8000z") == "ab");
  EXPECT_TRUE(ZString("abcdefghij").Left7() == "abcdefg");
  EXPECT_TRUE(ZString("abcdef").Left7() == "abcdef");
  EXPECT_TRUE(ZString("abcdef").Mid(4) == "ef");
  EXPECT_TRUE(ZString("abcdef").Mid(9) == "");
  EXPECT_EQ(ZString("c:\\a\\b").ReverseFindBackslash(), 4);
  EXPECT_EQ(ZString("none").ReverseFindBackslash(), -1);
  EXPECT_TRUE(ZString("a").WithSeparator() == "a\x03");
  EXPECT_TRUE(ZString::Concat('x', "yz") == "xyz");
  EXPECT_TRUE(ZString("Ab") != "ab");
  ZString o;
  o.AssignListOpen();
  EXPECT_TRUE(o == "\x01");
  ZString take("text");
  char* buf = take.TakeBuffer(1000);
  EXPECT_EQ(buf[0], 0);
  EXPECT_GE(take.capacity(), 1000);
  EXPECT_STREQ(typeid(ZString).name(), "7ZString");
  EXPECT_STREQ(typeid(ZTime).name(), "5ZTime");
}

TEST(ZTime, FormatsLocalTime) {
  // Five hours west of UTC: 14:05:03 UTC is 09:05:03 local.
  _putenv("TZ=EST5");
  _tzset();
  char out[128];
  ZTime(14 * 3600 + 5 * 60 + 3).Format(out);
  EXPECT_STREQ(out, "09:05:03");
  ZTime(-1).Format(out);  // before 1970: msvcrt cannot convert it
  EXPECT_STREQ(out, "");
  _putenv("TZ=");
  _tzset();
  ZTime::Now().Format(out);
  EXPECT_EQ(strlen(out), 8u);
}

}  // namespace
