#include "process.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace vtest {
namespace {

struct Reader {
  HANDLE pipe = nullptr;
  std::string* sink = nullptr;
  std::thread thread;
  void Start() {
    thread = std::thread([this] {
      char buf[65536];
      DWORD got = 0;
      while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) sink->append(buf, got);
    });
  }
};

struct BoxScan {
  DWORD pid;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectBoxes(HWND hwnd, LPARAM lp) {
  auto* scan = reinterpret_cast<BoxScan*>(lp);
  DWORD owner = 0;
  GetWindowThreadProcessId(hwnd, &owner);
  if (owner != scan->pid) return TRUE;
  char cls[64] = {0};
  GetClassNameA(hwnd, cls, sizeof cls);
  if (strcmp(cls, "#32770") == 0 && IsWindowVisible(hwnd)) scan->found.push_back(hwnd);
  return TRUE;
}

}  // namespace

std::string QuoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string ExecutableFolder() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  size_t slash = p.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

ProcessResult RunProcess(const ProcessOptions& options) {
  ProcessResult result;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite, errRead, errWrite;
  CreatePipe(&inRead, &inWrite, &sa, 0);
  CreatePipe(&outRead, &outWrite, &sa, 0);
  CreatePipe(&errRead, &errWrite, &sa, 0);
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

  std::string envBlock;
  if (!options.environment.empty()) {
    // A given entry replaces an inherited one of the same name (the first of
    // two would win: WINEDEBUG, for one, is always inherited under Wine).
    auto named = [](const char* entry, const std::string& e) {
      size_t eq = e.find('=', 1);
      return eq != std::string::npos && _strnicmp(entry, e.c_str(), eq + 1) == 0;
    };
    char* current = GetEnvironmentStringsA();
    for (const char* p = current; *p; p += strlen(p) + 1) {
      bool replaced = false;
      for (const auto& e : options.environment) replaced = replaced || named(p, e);
      if (replaced) continue;
      envBlock.append(p);
      envBlock.push_back('\0');
    }
    FreeEnvironmentStringsA(current);
    for (const auto& e : options.environment) {
      envBlock.append(e);
      envBlock.push_back('\0');
    }
    envBlock.push_back('\0');
  }

  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi{};
  std::string cmd = options.commandLine;
  BOOL ok = CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0,
                           envBlock.empty() ? nullptr : &envBlock[0],
                           options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str(),
                           &si, &pi);
  CloseHandle(inRead);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (!ok) {
    result.startError = GetLastError();
    CloseHandle(inWrite);
    CloseHandle(outRead);
    CloseHandle(errRead);
    return result;
  }
  result.started = true;
  result.processId = pi.dwProcessId;

  Reader out{outRead, &result.out, {}}, err{errRead, &result.err, {}};
  out.Start();
  err.Start();
  std::thread feeder([&] {
    DWORD written = 0;
    size_t at = 0;
    while (at < options.input.size()) {
      if (!WriteFile(inWrite, options.input.data() + at, (DWORD)(options.input.size() - at), &written, nullptr)) break;
      at += written;
    }
    CloseHandle(inWrite);
  });

  DWORD start = GetTickCount();
  for (;;) {
    DWORD wait = WaitForSingleObject(pi.hProcess, 50);
    if (wait == WAIT_OBJECT_0) break;
    if (options.dismissMessageBoxes) {
      BoxScan scan{pi.dwProcessId, {}};
      EnumWindows(CollectBoxes, reinterpret_cast<LPARAM>(&scan));
      for (HWND box : scan.found) {
        char title[512] = {0}, text[8192] = {0};
        GetWindowTextA(box, title, sizeof title);
        GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
        result.boxes.push_back({title, text});
        PostMessageA(box, WM_COMMAND, IDOK, 0);
        // Give the program time to take the answer before the next scan.
        for (int i = 0; i < 40 && IsWindow(box) && IsWindowVisible(box); ++i) Sleep(25);
      }
    }
    if (GetTickCount() - start > options.timeoutMs) {
      result.timedOut = true;
      TerminateProcess(pi.hProcess, 0xDEAD);
      WaitForSingleObject(pi.hProcess, 5000);
      break;
    }
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  result.exitCode = code;
  feeder.join();
  // Grandchildren may still hold the pipes; wait for them a little, then
  // stop reading so that a forgotten process cannot hang the test.
  for (Reader* r : {&out, &err}) {
    HANDLE h = (HANDLE)r->thread.native_handle();
    if (WaitForSingleObject(h, 5000) != WAIT_OBJECT_0) CancelSynchronousIo(h);
    r->thread.join();
    CloseHandle(r->pipe);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return result;
}

}  // namespace vtest
