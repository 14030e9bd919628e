/*
 * Writes the code text to disk behind a small header, then starts the runtime on that file in a
 * child process.
 */
#include "program_run.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"

namespace zit {

vtest::ProcessResult RunProgram(const std::string& name, const std::string& code,
                                const std::vector<std::string>& environment) {
  std::string member(4, '\0');
  uint32_t n = uint32_t(code.size());
  // Length in native byte order: 5 bytes of code give 05 00 00 00 on x86.
  memcpy(&member[0], &n, 4);
  member += 'C';
  member += code;
  std::string vks = TempDir() + name + ".vks";
  // ASSERT_TRUE needs a void function, so a failed write is recorded and the run still happens.
  EXPECT_TRUE(WriteBytes(vks, member));
  std::string exe = VORKA_RUNTIME_EXE;
  // Wine maps Z: to the Unix root, so /a/b becomes Z:\a\b.
  for (char& c : exe)
    if (c == '/') c = '\\';
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument("Z:" + exe) + " " + vtest::QuoteArgument(vks);
  o.timeoutMs = 30000;
  o.environment = environment;
  return vtest::RunProcess(o);
}

}  // namespace zit
