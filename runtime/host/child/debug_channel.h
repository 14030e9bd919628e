// The debugger channel: built-in DZ, and the runtime's side of the channel
// that the main loop serves when the request event is set.
#pragma once

namespace vorka {

// Main thread: reads the command pipe's records (each read bounded in time)
// and, unless the request only switched minidumps or the service state,
// writes the dumps with the evaluator suspended. With waitingOnly, nothing
// is done unless a debugger's command pipe can be opened at once. Answers
// whether a command pipe was read.
bool ReadDebugCommands(bool waitingOnly);
// Writes the 1024-byte state record into the debugger's reply pipe.
void WriteDebugState();

// DZ into the built-in tables.
void RegisterDebugChannelBuiltins();

}  // namespace vorka
