// The edit layer with Unicode windows: the runtime's right-to-left code
// pages (Ix "A" 1256, "H" 1255) make the edit controls wide-character
// windows whose texts are converted with that code page, right-to-left
// items get the reading order and keyboard layout of their script, and
// Arabic input types Arabic-Indic digits.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

namespace vorka {

// Unicode windows are on while the runtime's code page is a right-to-left
// one.
bool UnicodeEditWindows();
uint32_t EditCodePage();
std::wstring EditWide(const std::string& text);
std::string EditNarrow(const std::wstring& text);
// '0'..'9' as U+0660..U+0669.
std::wstring ArabicIndicDigits(std::wstring text);

// The layout of the code page: 1256 "00000401" (charset 178), 1255
// "0000040d" (177), others "00000409" (0); nothing is loaded when the
// charset is already that one.
void LoadRtlKeyboardLayout(uint32_t codePage);
// The input charset (178 Arabic, 177 Hebrew, 0 other), as the last layout
// load or language change left it.
uint32_t EditInputCharset();
void NoteInputLanguage(uintptr_t charset);

// A control's text and setting it, wide for wide windows.
std::string ReadControlText(HWND control);
void WriteControlText(HWND control, const std::string& text);

}  // namespace vorka
