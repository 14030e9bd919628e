// Folders for the stand-ins of the locale and client/server libraries, and
// the programs that use them.
#pragma once
#include <string>

#include "vorka_program.h"

namespace loctest {

std::string WinPath(const char* unixPath);
// %TEMP%\vorka_<kind>_<variant>_<pid> (no trailing backslash), made afresh
// with `file` copied in as `name`; the variant word in the folder's name
// chooses the stand-in's behaviour.
std::string FolderWith(const std::string& kind, const std::string& variant, const std::string& file,
                       const char* name);
// A folder holding a copy of the runtime and, unless variant is "none", the
// locale stand-in as "Kxlocale.dll"; answers the copy's path.
std::string RuntimeWithLocale(const std::string& variant);
// A folder holding the client/server stand-in as "csvorka.dll".
std::string ClientServerFolder(const std::string& variant);
// A value literal of program source for a text.
std::string Quoted(const std::string& text);
std::string ReadFile(const std::string& path);

// Runs member 0 with `exe`; environment entries as RunProcess takes them.
vtest::ProcessResult RunWith(const std::string& exe, const std::string& name, const std::string& code,
                             const std::vector<std::string>& environment = {});
// The restart pattern: error mode 1, the first run prints {0}| and the
// restarted run {<error number>}| before running `code` again.
std::string ErrorNumbersOf(const vtest::ProcessResult& r);
std::string WithErrorNumber(const std::string& code);

}  // namespace loctest
