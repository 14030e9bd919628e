// The '@' forms that are not built-ins: folds over an operator, the subject
// forms, apply-to-all, member calls by number and the calls after '@.'.
// Letters after '@' (built-ins, member functions, plug-in commands, toolset
// members) are handed on to AtLetterFormDispatch.
#pragma once
#include <cstdint>

#include "eval/operators.h"

namespace vorka {

// The round or element index of the innermost apply-to-all; 0xFFFFFFFF when
// none runs. ApplyStopFlag set to 1 ends the innermost apply-to-all after the
// current round. Both are saved and restored around every apply-to-all.
constexpr uint32_t kNoApplyIndex = 0xFFFFFFFFu;
extern uint32_t ApplyIndex;
extern uint32_t ApplyStopFlag;
// Back to "none runs" (start-up, and after an abandoned evaluation).
void ResetApplyState();

// 96 slots by the character after '@' minus 0x20. A slot runs with
// CodePosition just after that character. Unlisted characters raise error 1.
extern OperandRoutine AtFormTable[96];

// '@' + letter, with CodePosition on the letter. Default: error 1.
// InstallAtForms hands it the AtFormDispatch routine it replaces, so the
// built-in dispatch installed first keeps every lettered form.
extern OperandRoutine AtLetterFormDispatch;
// '@.' + an upper-case letter or '~' (a plug-in export by name), with
// CodePosition on that character. Default: error 76 (no plug-in in the slot).
extern OperandRoutine CallDllByNameDispatch;
// '@.' + a toolset name and '[' member ']', with CodePosition on the name.
// Default: error 22 (the toolset cannot be loaded).
extern OperandRoutine ToolsetCallByNameDispatch;

// Fills AtFormTable and makes it the evaluator's AtFormDispatch.
void InstallAtForms();
// The table routine that AtFormDispatch answers with: CodePosition on the
// character after '@'.
uint32_t AtFormTableDispatch(uint32_t byte);
// The same forms reached by punctuation index (vorka/opcodes.h), with
// CodePosition after the punctuation or after its opcode: for the built-in
// dispatch's punctuation row and the compiled forms.
void AtFormByPunctuationIndex(uint32_t index);

}  // namespace vorka
