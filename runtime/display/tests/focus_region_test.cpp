// Qk in programs run by Vorka.exe: the letter of the region whose EO focus
// item holds the edit control, nothing without one.
#include <string>

#include <gtest/gtest.h>

#include "notation.h"
#include "process.h"
#include "vorka_program.h"

namespace {

struct FocusCase {
  const char* name;
  const char* images;  // published before the first layout
  const char* answer;  // between the brackets
};

TEST(FocusRegion, QkAnswersTheLetterOfTheFocusItemsRegion) {
  const FocusCase cases[] = {
      {"header", "\"b\"@Wb,\"\"@LO@EO@Wh,", "h"},
      {"body", "\"h\"@Wh,\"\"@LO@EO@Wb,", "b"},
      {"footer", "\"b\"@Wb,\"\"@LO@EO@Wf,", "f"},
      {"none", "\"b\"@Wb,\"h\"@Wh,", "\r\n"},  // Px writes the empty value as a line end
  };
  for (const FocusCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string code = std::string("@OW,") + c.images + "@TW,300@PT,\"[\"@Px,@Qk@Px,\"]\"@Px,@CW;";
    std::string codeset = vtest::PackMember0(std::string("vorka_focus_") + c.name, code);
    ASSERT_FALSE(codeset.empty());
    vtest::ProcessResult r = vtest::RunVorka(codeset);
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(r.out, std::string("[") + c.answer + "]") << r.err;
  }
}

}  // namespace
