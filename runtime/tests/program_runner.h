// Source text packed with vorka_pack --source and run by Vorka.exe, as a
// program's author runs it.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "process.h"

namespace vtest {

inline std::string TestFolder() { return ExecutableFolder(); }

inline std::string TempFolder() {
  char t[MAX_PATH];
  GetTempPathA(sizeof t, t);
  return t;
}

inline void WriteText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

inline ProcessResult RunCommand(const std::string& commandLine, uint32_t timeoutMs = 60000) {
  ProcessOptions o;
  o.commandLine = commandLine;
  o.timeoutMs = timeoutMs;
  return RunProcess(o);
}

// Packs source text (vorka_pack --source) into `codeset`.
inline void Pack(const std::string& source, const std::string& codeset) {
  ProcessResult r = RunCommand(QuoteArgument(TestFolder() + "sets\\tools\\vorka_pack.exe") + " --digest " +
                               QuoteArgument(codeset) + " --source " + QuoteArgument(source));
  ASSERT_TRUE(r.started) << r.startError;
  ASSERT_EQ(r.exitCode, 0u) << r.err;
}

// Packs one member 0 given as source text; answers the codeset's path.
inline std::string PackMember0(const std::string& name, const std::string& code) {
  std::string source = TempFolder() + name + ".txt";
  std::string codeset = TempFolder() + name + ".vks";
  WriteText(source, "0 C " + code + "\n");
  Pack(source, codeset);
  return codeset;
}

inline ProcessResult RunRuntime(const std::string& codeset, const std::string& tail = "") {
  return RunCommand(QuoteArgument(TestFolder() + "Vorka.exe") + " " + QuoteArgument(codeset) + tail);
}

}  // namespace vtest
