// The edit controls over the focus item of a display image, their
// type-ahead ring and paste splitting, and the values of edit events.
#pragma once
#include <cstdint>
#include <string>

namespace vorka {

// Main thread, once the main window exists: the paint of edit items,
// request kinds 2 (edit values) and 15 (type-ahead replay) and the
// evaluator's hooks.
void InstallEditControls(void* main_window);

// Main thread: the region window whose focus item holds the active
// control; null without one.
void* ActiveEditWindow();

// Main thread, from the region windows' procedure: the colour messages of
// the active control; true with the brush in *answer when handled.
bool EditColorMessage(void* parent, uint32_t message, uintptr_t wparam, intptr_t lparam, intptr_t* answer);

// Main thread, from the region windows' procedure: a control's notice
// that its text limit refused a character; true when handled.
bool EditNotifyMessage(uint32_t message, uintptr_t wparam);

// Paste splitting (built-in BK) and the separators still to be typed.
void SetPasteSplitting(bool on);
bool PasteSplitting();
uint32_t PendingPasteSeparators();

// The value rules of the kinds, on a control's text.
std::string EditTextValue(const std::string& text);    // characters below 32 dropped
std::string EditLinesValue(const std::string& text);   // nil when empty, else one element per line
std::string EditNumberValue(const std::string& text, bool decimalComma);
// The numeric control's helpers: '-' in front, and a pasted text reduced to
// digits, a leading '-', one decimal separator and the grouping separator.
std::string ToggledMinus(const std::string& text);
std::string NormalizedNumber(const std::string& text, bool decimalComma);

// A control's text, and the value of an edit event by the control's kind
// (2 and 5 text, 3 lines, 4 number).
std::string EditControlText(void* control);
std::string EditControlValue(void* control, int kind, bool decimalComma);

}  // namespace vorka
