// The word-processor stand-in of the tests: its class id, and the helpers a
// test uses to install and register it in the test prefix, to find and end
// its processes, and to read its log.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace vorka_wordproc {

// {6A3C1E52-9B1D-4F7E-A2C4-5D8E0F1B7A93}
static const CLSID kClsid = {0x6a3c1e52, 0x9b1d, 0x4f7e, {0xa2, 0xc4, 0x5d, 0x8e, 0x0f, 0x1b, 0x7a, 0x93}};

// Where the stand-in is installed, and its log.
struct Install {
  std::string folder;  // with a trailing backslash
  std::string exe;
  std::string log;
};

// Copies the built stand-in to C:\Program Files\VorkaWordTest\winword.exe and
// empties its log.
Install InstallStandin(const std::string& builtExe);
// The automation class under HKLM\Software\Classes (ProgID, CLSID,
// LocalServer32), App Paths (quoted, upper case) and Word.Document\CurVer with
// its shell commands.
void RegisterStandin(const Install& in);
void UnregisterStandin();
// Writes a macro script <folder>\<name>.mac.
void WriteMacro(const Install& in, const std::string& name, const std::vector<std::string>& lines);
// Process ids of the windows of class "OpusApp".
std::vector<DWORD> StandinProcesses();
// Ends every stand-in process (the tests start them all) and waits for it.
void EndStandins();
std::string ReadLog(const Install& in);
std::vector<std::string> LogLines(const Install& in);
// Waits until the log holds a line starting with prefix; answers it or "".
std::string WaitForLogLine(const Install& in, const std::string& prefix, DWORD timeoutMs = 20000);
// Starts a process and answers its handle (closed by the caller).
HANDLE Start(const std::string& commandLine);

}  // namespace vorka_wordproc
