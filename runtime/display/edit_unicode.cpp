/*
 * Moves text between byte strings in the runtime's code page and the wide strings of Unicode edit
 * windows, and keeps the input language in step. Reading and writing a control both branch on the
 * window's own kind, so callers handle byte strings either way. The layout loader and the language
 * notice share one charset value, which decides whether a layout has to be loaded.
 */
#include "edit_unicode.h"

#include <vector>

#include "display_settings.h"

namespace vorka {

namespace {

volatile LONG g_charset = 0;

}  // namespace

bool UnicodeEditWindows() { return Display.rightToLeft && (Display.codePage == 1256 || Display.codePage == 1255); }

uint32_t EditCodePage() { return Display.codePage ? Display.codePage : CP_ACP; }

std::wstring EditWide(const std::string& text) {
  if (text.empty()) return std::wstring();
  // The first call only measures. Given an explicit length it counts no terminator, and since a
  // length of 0 is an error, empty text returns earlier.
  int n = MultiByteToWideChar(EditCodePage(), 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(EditCodePage(), 0, text.data(), static_cast<int>(text.size()), &w[0], n);
  return w;
}

std::string EditNarrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(EditCodePage(), 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(EditCodePage(), 0, text.data(), static_cast<int>(text.size()), &s[0], n, nullptr, nullptr);
  return s;
}

std::wstring ArabicIndicDigits(std::wstring text) {
  // '7' (0x37) becomes 0x0660 + 7 = U+0667; other characters pass unchanged.
  for (wchar_t& c : text)
    if (c >= L'0' && c <= L'9') c = static_cast<wchar_t>(0x0660 + (c - L'0'));
  return text;
}

void LoadRtlKeyboardLayout(uint32_t codePage) {
  const char* name = "00000409";
  LONG charset = 0;
  if (codePage == 1256) {
    name = "00000401";
    charset = ARABIC_CHARSET;
  } else if (codePage == 1255) {
    name = "0000040d";
    charset = HEBREW_CHARSET;
  }
  // The charset starts at 0, so a first call for a code page other than 1256 or 1255 loads
  // nothing.
  if (g_charset == charset) return;
  LoadKeyboardLayoutA(name, KLF_ACTIVATE | KLF_SUBSTITUTE_OK);
  InterlockedExchange(&g_charset, charset);
}

uint32_t EditInputCharset() { return static_cast<uint32_t>(g_charset); }

void NoteInputLanguage(uintptr_t charset) {
  // Other charsets fold to 0, so a later load for 1256 or 1255 activates its layout again.
  InterlockedExchange(&g_charset, charset == ARABIC_CHARSET || charset == HEBREW_CHARSET ? static_cast<LONG>(charset) : 0);
}

std::string ReadControlText(HWND c) {
  if (!IsWindowUnicode(c)) {
    int n = GetWindowTextLengthA(c);
    if (n <= 0) return "";
    // One extra place holds the terminator; the resize then trims to the characters actually
    // copied.
    std::string s(static_cast<size_t>(n) + 1, '\0');
    int got = GetWindowTextA(c, &s[0], n + 1);
    s.resize(static_cast<size_t>(got > 0 ? got : 0));
    return s;
  }
  int n = GetWindowTextLengthW(c);
  if (n <= 0) return "";
  std::wstring w(static_cast<size_t>(n) + 1, L'\0');
  int got = GetWindowTextW(c, &w[0], n + 1);
  w.resize(static_cast<size_t>(got > 0 ? got : 0));
  return EditNarrow(w);
}

void WriteControlText(HWND c, const std::string& text) {
  if (IsWindowUnicode(c)) SetWindowTextW(c, EditWide(text).c_str());
  else SetWindowTextA(c, text.c_str());
}

}  // namespace vorka
