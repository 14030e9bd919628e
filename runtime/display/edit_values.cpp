// The value rules of the edit kinds and the numeric control's text
// helpers: pure text, shared by the controls and their tests.
#include <windows.h>

#include <string>

#include "edit_controls.h"
#include "edit_unicode.h"

namespace vorka {

namespace {

// In place, one pass.
void DropControlCharacters(std::string* s) {
  size_t w = 0;
  for (size_t r = 0; r < s->size(); ++r)
    if (static_cast<unsigned char>((*s)[r]) >= 32) (*s)[w++] = (*s)[r];
  s->resize(w);
}

}  // namespace

std::string ToggledMinus(const std::string& text) {
  if (text.empty() || text[0] == '-') return text;
  std::string out = "-";
  for (char ch : text)
    if (ch != '-') out += ch;
  return out;
}

std::string NormalizedNumber(const std::string& text, bool decimalComma) {
  char decimal = decimalComma ? ',' : '.', other = decimalComma ? '.' : ',';
  std::string out;
  bool seen = false;
  for (size_t k = 0; k < text.size(); ++k) {
    char ch = text[k];
    if ((ch >= '0' && ch <= '9') || ch == other) out += ch;
    else if (ch == '-' && out.empty()) out += ch;
    else if (ch == decimal && !seen) {
      out += ch;
      seen = true;
    }
  }
  return out;
}

std::string EditNumberValue(const std::string& text, bool decimalComma) {
  char decimal = decimalComma ? ',' : '.';
  std::string out;
  bool seen = false;
  for (size_t k = 0; k < text.size(); ++k) {
    char ch = text[k];
    if (ch == '-' && out.empty()) out += ch;
    else if (ch >= '0' && ch <= '9') out += ch;
    else if (ch == decimal && !seen) {
      out += '.';
      seen = true;
    }
  }
  return out;
}

std::string EditLinesValue(const std::string& text) {
  if (text.empty()) return std::string(1, '\0');
  std::string out = "\x01";
  for (char ch : text) {
    if (ch == '\n') out += '\x03';
    else if (static_cast<unsigned char>(ch) >= 32) out += ch;
  }
  out += '\x02';
  return out;
}

std::string EditTextValue(const std::string& text) {
  std::string out = text;
  DropControlCharacters(&out);
  return out;
}

// The whole text, however long: the buffer is sized from the control's
// length, and a text that grew meanwhile is cut at what was asked for.
std::string EditControlText(void* control) { return ReadControlText(static_cast<HWND>(control)); }

std::string EditControlValue(void* control, int kind, bool decimalComma) {
  std::string t = EditControlText(control);
  switch (kind) {
    case 3: return EditLinesValue(t);
    case 4: return EditNumberValue(t, decimalComma);
    default:
      DropControlCharacters(&t);
      return t;
  }
}

}  // namespace vorka
