// What users of Skenvo.dll can rely on beyond its exports.
#pragma once

// A source that has not returned from closing after this long is reported
// in the log ("CloseSource hang detected").
#define SKENVO_CLOSE_WAIT_MS 5000u
// A source still inside its close after this further time leaves the GUI
// thread lost for good: the plug-in writes one event-log error and ends the
// process with SKENVO_EXIT_CLOSE_HANG, so the runtime never hangs for ever.
#define SKENVO_CLOSE_HANG_LIMIT_MS 60000u
#define SKENVO_EXIT_CLOSE_HANG 0x534B0001u
// Longest source name (TW_STR32 less its terminator) and file path
// (TW_STR255 less its terminator); longer arguments are refused, never cut.
#define SKENVO_MAX_SOURCE_NAME 33u
#define SKENVO_MAX_FILE_PATH 255u
