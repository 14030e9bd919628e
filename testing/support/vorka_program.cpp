/*
 * Builds the command lines for the packer and the runtime and runs them through RunProcess. A test
 * usually calls PackProgram or PackMember0, which write the source text and pack it, and hands the
 * codeset path to RunVorka or RunVorkaWith. Packing failures are recorded as test failures and
 * also show in the result, so a test can stop on an empty path.
 */
#include "vorka_program.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace vtest {

std::string WinePath(std::string unixPath) {
  for (char& c : unixPath)
    if (c == '/') c = '\\';
  return "Z:" + unixPath;
}

std::string TempFolder() {
  char t[MAX_PATH];
  GetTempPathA(sizeof t, t);
  return t;
}

std::string VorkaExePath() { return WinePath(VORKA_EXE_PATH); }
std::string VorkaPackPath() { return WinePath(VORKA_PACK_PATH); }

void WriteText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  // EXPECT_NE records the failure but does not leave the function, so the check below is still
  // needed.
  EXPECT_NE(f, nullptr) << path;
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

ProcessResult RunCommand(const std::string& commandLine, uint32_t timeoutMs) {
  ProcessOptions o;
  o.commandLine = commandLine;
  o.timeoutMs = timeoutMs;
  return RunProcess(o);
}

bool PackSource(const std::string& sourcePath, const std::string& codeset) {
  ProcessResult r = RunCommand(QuoteArgument(VorkaPackPath()) + " --digest " + QuoteArgument(codeset) + " --source " +
                               QuoteArgument(sourcePath));
  EXPECT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  return r.started && r.exitCode == 0;
}

namespace {
// Packed programs are removed when the test program ends, so that runs do not
// fill the temporary folder.
struct PackedFiles {
  std::vector<std::string> paths;
  // Runs when static objects are destroyed at the normal end of the program. DeleteFileA simply
  // fails for a path that was never written.
  ~PackedFiles() {
    for (const std::string& p : paths) DeleteFileA(p.c_str());
  }
} g_packed;
}  // namespace

std::string PackProgram(const std::string& name, const std::string& sourceLines) {
  // Test programs of one name may run at once (the same test under other
  // settings): each process packs into files of its own.
  std::string stem = TempFolder() + name + "_" + std::to_string(GetCurrentProcessId());
  std::string source = stem + ".txt";
  std::string codeset = stem + ".vks";
  WriteText(source, sourceLines);
  // Both paths are noted before packing starts, so a source whose packing fails is removed too.
  g_packed.paths.push_back(source);
  g_packed.paths.push_back(codeset);
  return PackSource(source, codeset) ? codeset : "";
}

std::string PackMember0(const std::string& name, const std::string& code) {
  // The code becomes the text of a single source line, so it must not contain a line break of its
  // own.
  return PackProgram(name, "0 C " + code + "\n");
}

ProcessResult RunVorka(const std::string& codeset, const std::string& tail,
                       const std::vector<std::string>& environment, uint32_t timeoutMs) {
  ProcessOptions o;
  o.commandLine = QuoteArgument(VorkaExePath()) + " " + QuoteArgument(codeset) + tail;
  o.environment = environment;
  o.timeoutMs = timeoutMs;
  return RunProcess(o);
}

ProcessResult RunVorkaWith(const std::string& codeset, const std::string& tail, ProcessOptions options) {
  // The options were taken by value, so the caller's own command line stays as it is.
  options.commandLine = QuoteArgument(VorkaExePath()) + " " + QuoteArgument(codeset) + tail;
  return RunProcess(options);
}

}  // namespace vtest
