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

std::string PackProgram(const std::string& name, const std::string& sourceLines) {
  // Test programs of one name may run at once (the same test under other
  // settings): each process packs into files of its own.
  std::string stem = TempFolder() + name + "_" + std::to_string(GetCurrentProcessId());
  std::string source = stem + ".txt";
  std::string codeset = stem + ".vks";
  FILE* f = fopen(source.c_str(), "wb");
  EXPECT_NE(f, nullptr) << source;
  if (!f) return "";
  fwrite(sourceLines.data(), 1, sourceLines.size(), f);
  fclose(f);
  ProcessOptions o;
  o.commandLine = QuoteArgument(WinePath(VORKA_PACK_PATH)) + " --digest " + QuoteArgument(codeset) + " --source " +
                  QuoteArgument(source);
  o.timeoutMs = 60000;
  ProcessResult r = RunProcess(o);
  EXPECT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  return r.started && r.exitCode == 0 ? codeset : "";
}

std::string PackMember0(const std::string& name, const std::string& code) {
  return PackProgram(name, "0 C " + code + "\n");
}

ProcessResult RunVorka(const std::string& codeset, const std::string& tail,
                       const std::vector<std::string>& environment, uint32_t timeoutMs) {
  ProcessOptions o;
  o.commandLine = QuoteArgument(WinePath(VORKA_EXE_PATH)) + " " + QuoteArgument(codeset) + tail;
  o.environment = environment;
  o.timeoutMs = timeoutMs;
  return RunProcess(o);
}

ProcessResult RunVorkaWith(const std::string& codeset, const std::string& tail, ProcessOptions options) {
  options.commandLine = QuoteArgument(WinePath(VORKA_EXE_PATH)) + " " + QuoteArgument(codeset) + tail;
  return RunProcess(options);
}

std::string Notation(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    switch (c) {
      case '\x01': out += '{'; break;
      case '\x02': out += '}'; break;
      case '\x03': out += '|'; break;
      case '\x00': out += '~'; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace vtest
