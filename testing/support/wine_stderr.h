// Event-log entries of child processes, read from Wine's Unix standard error.
//
// Wine keeps no event log: ReportEventW prints each string on its debug
// channel instead (errors on err:eventlog, warnings on warn:eventlog,
// information on trace:eventlog), cut after about 300 characters. A test
// program run through testing/support/wine-stderr-log.sh (vorka_add_gtest
// with CAPTURE_WINE_STDERR) finds that stream, its own and that of every
// process it starts, in a file. Each test program has a file of its own, so
// what a child wrote is what was added to the file while it ran (run
// children one at a time and read with EventLogEntriesSince).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vtest {

// Environment entry for a child whose entries are read.
extern const char kEventLogWineDebug[];

struct EventLogEntry {
  char kind;         // 'E' error, 'W' warning, 'I' information
  std::string text;  // as printed: cut after about 300 characters
};

// True when this program runs with Wine's standard error captured.
bool WineStderrCaptured();

// Where the captured stream ends now (0 when nothing is captured).
uint64_t WineStderrEnd();

// Everything written behind `offset`, as it was printed.
std::string WineStderrSince(uint64_t offset);

// The entries written behind `offset`, in order.
std::vector<EventLogEntry> EventLogEntriesSince(uint64_t offset);

}  // namespace vtest
