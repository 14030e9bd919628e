#include "launcher.h"

#include <tlhelp32.h>

#include <cwchar>
#include <vector>

namespace plix {
namespace {

constexpr DWORD kPathCapacity = MAX_PATH;  // 260 characters, as the system's file names
constexpr wchar_t kSourceName[] = L"PLIXLauncher";
constexpr wchar_t kLogName[] = L"Application";
constexpr wchar_t kUnknownCaller[] = L"unk";
constexpr wchar_t kCommandPrompt[] = L"cmd.exe";

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The path without its last component and without the separators before it.
std::wstring FolderOf(const std::wstring& path) {
  size_t end = path.size();
  while (end > 0 && !IsSeparator(path[end - 1])) --end;
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  return path.substr(0, end);
}

std::wstring FileNameOf(const std::wstring& path) {
  size_t start = path.size();
  while (start > 0 && !IsSeparator(path[start - 1])) --start;
  return path.substr(start);
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The caller's file name: the parent's, or the parent's parent when the
// parent is the command prompt; "unk" when any lookup fails. The process id
// of an ended parent may have been given to another process since; the name
// is then that process's. It only tells the program who called, it grants
// nothing.
std::wstring CallerName() {
  DWORD id = GetCurrentProcessId();
  std::wstring image;
  if (getParentProcessImage(image, id) != ERROR_SUCCESS) return kUnknownCaller;
  std::wstring name = FileNameOf(image);
  if (name != kCommandPrompt) return name;
  if (getParentProcessImage(image, id) != ERROR_SUCCESS) return kUnknownCaller;
  return FileNameOf(image);
}

}  // namespace

HMODULE currentModuleHandle() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&currentModuleHandle), &module))
    return nullptr;
  return module;
}

DWORD getParentProcessImage(std::wstring& imagePath, DWORD& processId) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return GetLastError();
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == processId) {
      parent = entry.th32ParentProcessID;
      found = true;
      break;
    }
  }
  CloseHandle(snapshot);
  if (!found) return ERROR_NOT_FOUND;
  processId = parent;

  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, parent);
  if (!process) return GetLastError();
  wchar_t path[kPathCapacity];
  DWORD length = kPathCapacity;
  DWORD status = ERROR_SUCCESS;
  if (QueryFullProcessImageNameW(process, 0, path, &length)) imagePath.assign(path, length);
  else status = GetLastError();
  CloseHandle(process);
  return status;
}

LauncherStatus computeCommandLine(std::wstring& commandLine, ModuleFileNameReader readModuleFileName) {
  HMODULE module = currentModuleHandle();
  if (!module) return kStatusModuleNotFound;
  wchar_t path[kPathCapacity];
  DWORD length = readModuleFileName(module, path, kPathCapacity);
  // A path that fills the whole buffer was cut.
  if (length == 0 || length >= kPathCapacity) return kStatusModuleNotFound;

  std::wstring folder = FolderOf(std::wstring(path, length));
  std::wstring runtime = folder + L"\\qv-system\\vorka.exe";
  std::wstring startFile = folder + L"\\main_extension.vxs";
  std::wstring caller = CallerName();

  if (!Exists(runtime) || !Exists(startFile)) return kStatusFilesMissing;
  commandLine = L"\"" + runtime + L"\" \"" + startFile + L"\" \"{" + caller + L"}\"";
  return kStatusSucceeded;
}

LauncherStatus runLauncher(ModuleFileNameReader readModuleFileName) {
  std::wstring commandLine;
  LauncherStatus status = computeCommandLine(commandLine, readModuleFileName);
  if (IsFailure(status)) {
    EventLog::instance(kSourceName, kLogName).reportError(L"Could not compute commandline", status);
    return status;
  }

  STARTUPINFOW startup = {};
  static_assert(sizeof(STARTUPINFOW) == 68, "the start-up record of a 32-bit process");
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write into the command line it is given.
  std::vector<wchar_t> writable(commandLine.begin(), commandLine.end());
  writable.push_back(L'\0');
  if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    DWORD error = GetLastError();
    EventLog::instance(kSourceName, kLogName).reportError(L"Could not launch commandline: " + commandLine, error);
    return kStatusLaunchFailed;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return kStatusStarted;
}

EventLog& EventLog::instance(const wchar_t* sourceName, const wchar_t* logName) {
  // Constructed once, thread-safely, on the first report; destroyed at exit.
  static EventLog log(sourceName, logName);
  return log;
}

// The event-log calls live in advapi32, which only a failure needs: linking
// it would make every start load it (measured under Wine: 7 ms of a 40 ms
// program start, on a road whose whole cost is the user's wait).
namespace {
using RegisterEventSourceFn = HANDLE(WINAPI*)(LPCWSTR, LPCWSTR);
using DeregisterEventSourceFn = BOOL(WINAPI*)(HANDLE);
using ReportEventFn = BOOL(WINAPI*)(HANDLE, WORD, WORD, DWORD, PSID, WORD, DWORD, LPCWSTR*, LPVOID);

// The entry's one string: a non-zero code follows on its own line in
// lower-case hexadecimal.
std::wstring EventText(const std::wstring& message, DWORD code) {
  if (code == 0) return message;
  wchar_t hex[16];
  swprintf(hex, sizeof hex / sizeof hex[0], L"%lx", static_cast<unsigned long>(code));
  return message + L"\n Error Code 0x" + hex;
}

template <typename Fn>
Fn Entry(HMODULE module, const char* name) {
  return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}
}  // namespace

EventLog::EventLog(const wchar_t* sourceName, const wchar_t* logName)
    // A known DLL: the name always loads the system's own copy.
    : services_(LoadLibraryW(L"advapi32.dll")), sourceName_(sourceName), logName_(logName) {
  if (auto registerSource = Entry<RegisterEventSourceFn>(services_, "RegisterEventSourceW"))
    source_ = registerSource(nullptr, sourceName_.c_str());
}

EventLog::~EventLog() {
  if (auto deregister = Entry<DeregisterEventSourceFn>(services_, "DeregisterEventSource"))
    if (source_) deregister(source_);
  // The module stays loaded: the process is ending.
}

void EventLog::reportError(const std::wstring& message, DWORD code) {
  if (!source_) return;
  std::wstring text = EventText(message, code);
  LPCWSTR strings[1] = {text.c_str()};
  if (auto report = Entry<ReportEventFn>(services_, "ReportEventW"))
    report(source_, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
}

}  // namespace plix
