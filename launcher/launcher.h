// plix_startup: finds the runtime and the start file beside its own file,
// names the program that called it, and starts the runtime with both and the
// caller's name, sharing its standard handles. Failures end the launcher with
// one of the exit codes below and one entry in the application event log.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

namespace plix {

// The launcher's exit code. Internally a step that worked answers
// kStatusSucceeded; a value with the top bit set is a failure.
using LauncherStatus = uint32_t;
constexpr LauncherStatus kStatusStarted = 0;
constexpr LauncherStatus kStatusSucceeded = 0x0BAD0000;
constexpr LauncherStatus kStatusFilesMissing = 0x8BAD0064;   // runtime or start file
constexpr LauncherStatus kStatusModuleNotFound = 0x8BAD0065; // the launcher's own file
constexpr LauncherStatus kStatusLaunchFailed = 0x8BAD0066;   // CreateProcessW failed

inline bool IsFailure(LauncherStatus status) { return (status & 0x80000000u) != 0; }

// How the launcher learns its own file's path; the program passes
// GetModuleFileNameW.
using ModuleFileNameReader = DWORD(WINAPI*)(HMODULE, LPWSTR, DWORD);

// The module that holds the launcher's code, without taking a reference.
HMODULE currentModuleHandle();

// For the process `processId`, writes its parent's id back into it and the
// parent's full image path into `imagePath`. Answers ERROR_SUCCESS or the
// Win32 error of the step that failed.
DWORD getParentProcessImage(std::wstring& imagePath, DWORD& processId);

// The runtime's command line: "<runtime>" "<start file>" "{<caller>}".
LauncherStatus computeCommandLine(std::wstring& commandLine, ModuleFileNameReader readModuleFileName);

// The whole program: answers the exit code.
LauncherStatus runLauncher(ModuleFileNameReader readModuleFileName);

// The one event source of the process, registered on first use and
// deregistered at exit.
class EventLog {
 public:
  static EventLog& instance(const wchar_t* sourceName, const wchar_t* logName);
  // One error entry; a non-zero code is appended as "\n Error Code 0x<hex>".
  void reportError(const std::wstring& message, DWORD code);

  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

 private:
  EventLog(const wchar_t* sourceName, const wchar_t* logName);
  ~EventLog();

  HMODULE services_ = nullptr;  // advapi32, loaded by the first report
  HANDLE source_ = nullptr;
  std::wstring sourceName_;
  std::wstring logName_;
};

}  // namespace plix
