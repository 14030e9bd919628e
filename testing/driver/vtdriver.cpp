// vtdriver: runs a program with redirected standard handles and reports what
// happened. Used by scripts that need a real Windows parent for a program
// (a Unix shell gives a GUI program no usable standard handles).
//
//   vtdriver [--timeout MS] [--input FILE] [--cwd DIR] [--] PROGRAM ARGS...
//
// Copies the program's output to its own, lists each message box on stderr
// as "vtdriver: message box [title] text" (and dismisses it), prints
// "vtdriver: exit code N" on stderr and exits with the program's exit code
// (125 when the program could not start, 124 on time-out).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "process.h"

int main(int argc, char** argv) {
  vtest::ProcessOptions opt;
  opt.timeoutMs = 60000;
  int i = 1;
  for (; i < argc; ++i) {
    if (!strcmp(argv[i], "--timeout") && i + 1 < argc) opt.timeoutMs = strtoul(argv[++i], nullptr, 10);
    else if (!strcmp(argv[i], "--input") && i + 1 < argc) {
      std::ifstream f(argv[++i], std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      opt.input = ss.str();
    } else if (!strcmp(argv[i], "--cwd") && i + 1 < argc) opt.workingDirectory = argv[++i];
    else if (!strcmp(argv[i], "--")) { ++i; break; }
    else break;
  }
  if (i >= argc) {
    fprintf(stderr, "usage: vtdriver [--timeout MS] [--input FILE] [--cwd DIR] [--] PROGRAM ARGS...\n");
    return 2;
  }
  for (; i < argc; ++i) {
    if (!opt.commandLine.empty()) opt.commandLine += ' ';
    opt.commandLine += vtest::QuoteArgument(argv[i]);
  }
  vtest::ProcessResult r = vtest::RunProcess(opt);
  if (!r.started) {
    fprintf(stderr, "vtdriver: could not start (error %lu): %s\n", (unsigned long)r.startError, opt.commandLine.c_str());
    return 125;
  }
  fwrite(r.out.data(), 1, r.out.size(), stdout);
  fflush(stdout);
  // Keep our own status lines apart from output that ends mid-line.
  if (!r.out.empty() && r.out.back() != '\n') fputc('\n', stderr);
  fwrite(r.err.data(), 1, r.err.size(), stderr);
  for (const auto& b : r.boxes) fprintf(stderr, "vtdriver: message box [%s] %s\n", b.title.c_str(), b.text.c_str());
  if (r.timedOut) {
    fprintf(stderr, "vtdriver: timed out after %u ms\n", opt.timeoutMs);
    return 124;
  }
  fprintf(stderr, "vtdriver: exit code %lu\n", (unsigned long)r.exitCode);
  fflush(stdout);
  // Keep our own status lines apart from output that ends mid-line.
  if (!r.out.empty() && r.out.back() != '\n') fputc('\n', stderr);
  return (int)r.exitCode;
}
