// The read and write file stacks and the whole-file built-ins. The runtime
// has no file numbers: one current read file and one current write file,
// each with up to 8 files opened before it, so that a routine can open a
// file, use it and close it and its caller's file is current again. Every
// file call goes through the ZTool interface, so "KxEF\" paths are encrypted
// files and all sizes and positions are logical ones.
#pragma once
#include <cstdint>

#include "files/path_join.h"
#include "io_failure.h"

namespace vorka {

constexpr uint32_t kSavedFileLimit = 8;
constexpr uint32_t kReadBufferSize = 8192;

// 0-2: which bytes Gc and Gu keep and where their lines end.
extern uint8_t LineOptionGc;
extern uint8_t LineOptionGu;

// Shut-down and error recovery: every file closed, the line options back to
// 0, and the files and folders registered for removal at exit removed.
void CloseAllFiles();

// One folder level, made as ID makes it; false also when it exists already.
bool EnsureDirectory(const uint8_t* path, const uint8_t* pathEnd);
// The working value (a name, {name} or nil) becomes what JD answers.
void GetAppDataFolder();

// Files dropped on the main window (its window procedure, on the GUI
// thread): the previous drop is finished and this one kept for GD.
void KeepDroppedFiles(void* drop);
// Shut-down: the kept drop is finished.
void FinishPendingDrop();

// Registers the file, folder and shell built-ins in the built-in dispatch.
void RegisterFileBuiltins();

}  // namespace vorka
