// Runs a program the way a user's shell or a parent runtime would, with its
// standard handles redirected to pipes, and watches it: standard input fed,
// output captured, exit code read with GetExitCodeProcess (a Unix shell keeps
// only 8 bits), a time-out enforced, and every message box the program shows
// recorded and dismissed so that a run never blocks under Xvfb.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vtest {

struct MessageBoxSeen {
  std::string title;
  std::string text;
};

// A piece of scripted standard input: written after a pause, in one write,
// so that the program's reads see it arrive as a piece of its own.
struct InputPiece {
  uint32_t delayMs;
  std::string text;
};

struct ProcessOptions {
  std::string commandLine;      // full command line, program first
  std::string input;            // written to standard input, then closed
  // Written after `input`, each in one write after its pause.
  std::vector<InputPiece> inputPieces;
  // Standard input stays open (no end of input) until the program ends.
  bool keepInputOpen = false;
  std::string workingDirectory; // empty: inherit
  uint32_t timeoutMs = 30000;
  bool dismissMessageBoxes = true;
  // Also the boxes of processes the program started (child runtimes).
  bool dismissDescendantBoxes = false;
  // Extra environment entries "NAME=value" added to the inherited ones.
  std::vector<std::string> environment;
};

struct ProcessResult {
  bool started = false;
  uint32_t processId = 0;  // while started
  bool timedOut = false;
  uint32_t exitCode = 0;
  uint32_t startError = 0;  // GetLastError when the start failed
  std::string out;
  std::string err;
  std::vector<MessageBoxSeen> boxes;
};

ProcessResult RunProcess(const ProcessOptions& options);

// Starts a program the way a Unix shell does (`wine PROGRAM ARGS...`), so
// that it has no Windows parent, and captures what the Wine process writes
// on the Unix standard error: Wine's debug channels, which are not the
// Windows standard error handle a Windows parent could read. The shell keeps
// only 8 bits of the exit code; read full codes with a Windows parent (for
// example vtdriver started this way). Standard output is complete once every
// process holding it has ended. Only under Wine: elsewhere started is false.
struct UnixStartOptions {
  std::vector<std::string> arguments;  // program first, Windows paths
  std::string winedebug = "-all";      // WINEDEBUG of the started program
  uint32_t timeoutMs = 30000;
};

struct UnixStartResult {
  bool started = false;
  bool timedOut = false;
  int shellExitCode = -1;  // low 8 bits of the program's exit code
  std::string out;
  std::string err;
};

UnixStartResult RunFromUnixShell(const UnixStartOptions& options);

// Quotes one argument for a Windows command line.
std::string QuoteArgument(const std::string& arg);

// Folder of the running executable, with a trailing backslash.
std::string ExecutableFolder();

// Places a copy of the file at `to` for programs to load (a plug-in under
// a name of its own). Tests running in parallel may be loading the same
// copy: it is written under a name of this process and renamed into place,
// never over a copy that is already there (within one run every copy of a
// name comes from the same file). False when no copy is in place.
bool PlacePluginCopy(const std::string& from, const std::string& to);

}  // namespace vtest
