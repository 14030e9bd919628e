// Compiled code rendered back as source gives the source it came from, for
// every opcode value.
#include <string>
#include <vector>

#include "dispatch/compile.h"
#include "dispatch_fixture.h"
#include "text.h"

namespace vorka {
namespace testing_support {
namespace {

using namespace opcodes;

std::vector<std::string> SourceForms() {
  std::vector<std::string> forms;
  for (uint32_t slot = 0; slot < kBuiltinSlots; ++slot) {
    char l[2];
    BuiltinLetters(slot, l);
    forms.push_back(std::string("@") + l[0] + l[1]);
  }
  for (char x = 'a'; x <= 'z'; ++x)
    for (int y = 0; y < 26; ++y) {
      forms.push_back(std::string("@") + x + static_cast<char>('A' + y));
      forms.push_back(std::string("@") + x + static_cast<char>('a' + y));
    }
  for (int l = 0; l < 26; ++l)
    for (char base : {'A', 'a'}) {
      std::string letter(1, static_cast<char>(base + l));
      forms.push_back("@" + letter + "0");
      forms.push_back("@" + letter + "65535");
      forms.push_back("@" + letter + "#");
      forms.push_back("@" + letter + "(x)");
    }
  for (uint32_t k = 0; k < 26; ++k) {
    char c = AtPunctuationChar(k);
    if (!c) continue;
    std::string body = c == '(' ? "x,y)" : c == '[' ? "x,y]" : c == '{' ? "x,y}" : "";
    forms.push_back(std::string("@") + c + body);
  }
  forms.push_back("@IF{a b;c}");
  forms.push_back("@DO{a @{b c} d}");
  return forms;
}

TEST_F(DispatchTest, EveryOpcodeRendersBackToItsSource) {
  std::vector<std::string> forms = SourceForms();
  // 1352 slots, 26 x 26 for each of two letter rows, four forms per letter
  // and case, 21 punctuation forms, two blocks.
  ASSERT_EQ(forms.size(), 1352u + 2 * 676 + 4 * 52 + 21 + 2);
  std::vector<uint8_t> text(64);
  for (const std::string& form : forms) {
    std::string source = form + ";";
    Outcome o = Guard([&] {
      Byte* p = DataStackTop;
      PutOnStack(source);
      CompileCodeMember(CurrentCodeset, 1, p, static_cast<uint32_t>(source.size()), 'C');
    });
    ASSERT_FALSE(o.raised) << source;
    SetMember* m = GetSetMember(CurrentCodeset, 1);
    if (form.find('{') == std::string::npos && form.size() > 2 && form[1] != '(' && form[1] != '[')
    {
      EXPECT_EQ(m->data[0], 0x07) << source;  // it did compile to an opcode
    }
    uint8_t* end = CodeToSourceText(m->data, m->data + m->length, text.data());
    EXPECT_EQ(std::string(text.begin(), text.begin() + (end - text.data())), source);
  }
}

}  // namespace
}  // namespace testing_support
}  // namespace vorka
