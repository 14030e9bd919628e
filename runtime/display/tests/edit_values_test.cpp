// The value rules of the edit kinds on texts as the controls hold them.
#include <string>

#include <gtest/gtest.h>

#include "edit_controls.h"

namespace {

// The second '.' in 1,234.5.6 goes but its digit stays, giving 1234.56; a '-' counts only in
// front.
TEST(EditValues, NumbersKeepTheSignDigitsAndOneSeparator) {
  struct Case {
    const char* text;
    bool decimalComma;
    const char* value;
  } cases[] = {
      {"-1.234,5", true, "-1234.5"}, {"1,234.5.6", false, "1234.56"}, {"12a", false, "12"},
      {"5-3", false, "53"},          {"", false, ""},                 {",5", true, ".5"},
  };
  for (const Case& c : cases) EXPECT_EQ(vorka::EditNumberValue(c.text, c.decimalComma), c.value) << c.text;
}

TEST(EditValues, MinusAndPastedNumbers) {
  EXPECT_EQ(vorka::ToggledMinus("15"), "-15");
  EXPECT_EQ(vorka::ToggledMinus("-15"), "-15");
  EXPECT_EQ(vorka::ToggledMinus("1-5"), "-15");
  EXPECT_EQ(vorka::ToggledMinus(""), "");
  // Unlike the value, the normalized text keeps its grouping marks: here the ',' survives while
  // the second '.' and the later '-' go.
  EXPECT_EQ(vorka::NormalizedNumber("-1a2.3.4,5-", false), "-12.34,5");
  EXPECT_EQ(vorka::NormalizedNumber("1.2,3,4", true), "1.2,34");
}

TEST(EditValues, TextsAndLines) {
  // The literal is split so that the hex escape does not take in the c.
  EXPECT_EQ(vorka::EditTextValue("a\tb\x01" "c"), "abc");
  // Empty text gives one NUL byte, without the 1 and 2 that frame other texts.
  EXPECT_EQ(vorka::EditLinesValue(""), std::string(1, '\0'));
  EXPECT_EQ(vorka::EditLinesValue("a\r\nb"), "\x01" "a\x03" "b\x02");
  EXPECT_EQ(vorka::EditLinesValue("a\r\n\r\nb\r\n"), "\x01" "a\x03\x03" "b\x03\x02");
}

}  // namespace
