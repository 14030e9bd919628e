// Programs for the runtime under test: member source packed into a codeset
// by vorka_pack, run by Vorka.exe with redirected standard handles.
#pragma once
#include <string>
#include <vector>

#include "notation.h"
#include "process.h"

namespace vtest {

// A path of the Unix side as Wine names it (Z: and backslashes).
std::string WinePath(std::string unixPath);
std::string TempFolder();  // with a trailing backslash

// The runtime and the packer under test, as Windows paths.
std::string VorkaExePath();
std::string VorkaPackPath();

// Writes bytes to a file (the failure is reported to the test).
void WriteText(const std::string& path, const std::string& text);

// A command line run to its end (60 s unless given).
ProcessResult RunCommand(const std::string& commandLine, uint32_t timeoutMs = 60000);

// Packs a member source file (vorka_pack --digest --source) into codeset;
// false when packing failed (the failure is reported to the test).
bool PackSource(const std::string& sourcePath, const std::string& codeset);

// Packs member source lines ("<number> <kind> <text>" each) with vorka_pack
// --source --digest into %TEMP%\<name>_<process id>.vks; answers its path, empty when
// packing failed (the failure is reported to the test).
std::string PackProgram(const std::string& name, const std::string& sourceLines);
// Packs one code member 0.
std::string PackMember0(const std::string& name, const std::string& code);

// Runs Vorka.exe on a start codeset; `tail` follows the codeset on the
// command line as given (start it with a blank).
ProcessResult RunVorka(const std::string& codeset, const std::string& tail = "",
                       const std::vector<std::string>& environment = {}, uint32_t timeoutMs = 60000);

// As RunVorka, with the other options taken from `options` (scripted
// standard input and the rest; its command line is replaced).
ProcessResult RunVorkaWith(const std::string& codeset, const std::string& tail, ProcessOptions options);

}  // namespace vtest
