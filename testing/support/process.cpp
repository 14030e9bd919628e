#include "process.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace vtest {
namespace {

// A Win32 thread, not std::thread: the waits and the cancel below need a
// thread handle, and with posix threads std::thread's native handle is no
// Win32 handle (every wait on it failed at once, and a child still holding
// the pipe then hung the join).
struct Reader {
  HANDLE pipe = nullptr;
  std::string* sink = nullptr;
  HANDLE thread = nullptr;
  static DWORD WINAPI Run(void* p) {
    auto* r = static_cast<Reader*>(p);
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(r->pipe, buf, sizeof buf, &got, nullptr) && got > 0) r->sink->append(buf, got);
    return 0;
  }
  void Start() { thread = CreateThread(nullptr, 0, Run, this, 0, nullptr); }
};

struct BoxScan {
  DWORD pid;
  std::vector<HWND> found;
  std::vector<DWORD> descendants;  // processes the program started, and theirs
};

// Every process below `root` (a child runtime that shows a box must not
// hang the run either).
std::vector<DWORD> Descendants(DWORD root) {
  std::vector<DWORD> all;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return all;
  std::vector<std::pair<DWORD, DWORD>> pairs;
  PROCESSENTRY32 e;
  e.dwSize = sizeof e;
  for (BOOL ok = Process32First(snap, &e); ok; ok = Process32Next(snap, &e))
    pairs.push_back({e.th32ProcessID, e.th32ParentProcessID});
  CloseHandle(snap);
  std::vector<DWORD> frontier = {root};
  while (!frontier.empty()) {
    DWORD p = frontier.back();
    frontier.pop_back();
    for (const auto& pr : pairs)
      if (pr.second == p && pr.first != root && std::find(all.begin(), all.end(), pr.first) == all.end()) {
        all.push_back(pr.first);
        frontier.push_back(pr.first);
      }
  }
  return all;
}

BOOL CALLBACK CollectBoxes(HWND hwnd, LPARAM lp) {
  auto* scan = reinterpret_cast<BoxScan*>(lp);
  DWORD owner = 0;
  GetWindowThreadProcessId(hwnd, &owner);
  if (owner != scan->pid && std::find(scan->descendants.begin(), scan->descendants.end(), owner) ==
                               scan->descendants.end())
    return TRUE;
  char cls[64] = {0};
  GetClassNameA(hwnd, cls, sizeof cls);
  if (strcmp(cls, "#32770") == 0 && IsWindowVisible(hwnd)) scan->found.push_back(hwnd);
  return TRUE;
}

// Records and dismisses the boxes of the program (and of what it started).
void DismissBoxes(DWORD pid, const ProcessOptions& options, std::vector<DWORD>* seen, ProcessResult* result) {
  BoxScan scan{pid, {}, {}};
  if (options.dismissDescendantBoxes) {
    // Children of a parent that already ended keep its pid as theirs.
    for (DWORD d : Descendants(pid))
      if (std::find(seen->begin(), seen->end(), d) == seen->end()) seen->push_back(d);
    scan.descendants = *seen;
  }
  EnumWindows(CollectBoxes, reinterpret_cast<LPARAM>(&scan));
  for (HWND box : scan.found) {
    char title[512] = {0}, text[8192] = {0};
    // A hung program must not hang the test: ask for the texts with a
    // bounded wait.
    DWORD_PTR got = 0;
    SendMessageTimeoutA(box, WM_GETTEXT, sizeof title, reinterpret_cast<LPARAM>(title), SMTO_ABORTIFHUNG, 2000, &got);
    HWND label = GetDlgItem(box, 0xFFFF);
    if (label)
      SendMessageTimeoutA(label, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000, &got);
    result->boxes.push_back({title, text});
    PostMessageA(box, WM_COMMAND, IDOK, 0);
    // Give the program time to take the answer before the next scan.
    for (int i = 0; i < 40 && IsWindow(box) && IsWindowVisible(box); ++i) Sleep(25);
  }
}

std::string ReadWholeFile(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return text;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  return text;
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

UnixStartResult RunFromUnixShell(const UnixStartOptions& options) {
  UnixStartResult result;
  // Wine's own exports translate between its drive letters and Unix paths.
  using ToUnix = char*(CDECL*)(LPCWSTR);
  using ToDos = WCHAR*(CDECL*)(const char*);
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  auto toUnix = reinterpret_cast<ToUnix>(GetProcAddress(kernel, "wine_get_unix_file_name"));
  auto toDos = reinterpret_cast<ToDos>(GetProcAddress(kernel, "wine_get_dos_file_name"));
  if (!toUnix || !toDos || options.arguments.empty()) return result;

  static std::atomic<unsigned> serial{0};
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  char name[96];
  snprintf(name, sizeof name, "vtest_unix_%lu_%u", (unsigned long)GetCurrentProcessId(), serial++);
  std::string folder = std::string(temp) + name;
  CreateDirectoryA(folder.c_str(), nullptr);
  for (const char* f : {"\\out", "\\err", "\\rc", "\\done"}) DeleteFileA((folder + f).c_str());

  wchar_t wideFolder[MAX_PATH];
  MultiByteToWideChar(CP_ACP, 0, folder.c_str(), -1, wideFolder, MAX_PATH);
  char* unixFolder = toUnix(wideFolder);
  WCHAR* dosShell = toDos("/bin/sh");
  if (!unixFolder || !dosShell) {
    HeapFree(GetProcessHeap(), 0, unixFolder);
    HeapFree(GetProcessHeap(), 0, dosShell);
    return result;
  }
  std::string program = "wine";
  for (const auto& a : options.arguments) program += " " + ShellQuote(a);
  // The shell's own handles lead nowhere; the program's go to files, its
  // standard output through cat so that the file is complete only when the
  // last process holding it (a runtime it started, say) has ended.
  std::string script = "exec </dev/null >/dev/null 2>&1; cd " + ShellQuote(unixFolder) +
                       " || exit 1; export WINEDEBUG=" + ShellQuote(options.winedebug) +
                       " WINEDLLOVERRIDES='mscoree,mshtml='; { " + program +
                       " 2>err; echo $? >rc; } | cat >out; : >done";
  HeapFree(GetProcessHeap(), 0, unixFolder);
  char shell[MAX_PATH];
  WideCharToMultiByte(CP_ACP, 0, dosShell, -1, shell, MAX_PATH, nullptr, nullptr);
  HeapFree(GetProcessHeap(), 0, dosShell);

  std::string cmd = QuoteArgument(shell) + " -c " + QuoteArgument(script);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // A Unix program started this way gives back no process handle: the
  // marker file tells when the shell is done.
  if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return result;
  if (pi.hThread) CloseHandle(pi.hThread);
  if (pi.hProcess) CloseHandle(pi.hProcess);
  result.started = true;
  DWORD start = GetTickCount();
  while (GetFileAttributesA((folder + "\\done").c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (GetTickCount() - start > options.timeoutMs) {
      result.timedOut = true;
      return result;
    }
    Sleep(10);
  }
  result.out = ReadWholeFile(folder + "\\out");
  result.err = ReadWholeFile(folder + "\\err");
  std::string rc = ReadWholeFile(folder + "\\rc");
  if (!rc.empty()) result.shellExitCode = atoi(rc.c_str());
  for (const char* f : {"\\out", "\\err", "\\rc", "\\done"}) DeleteFileA((folder + f).c_str());
  RemoveDirectoryA(folder.c_str());
  return result;
}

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
  // Set when the program has ended: a feeder that keeps standard input open
  // or waits before a piece gives up then.
  HANDLE ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread feeder([&] {
    auto writeAll = [&](const std::string& text) {
      DWORD written = 0;
      size_t at = 0;
      while (at < text.size()) {
        if (!WriteFile(inWrite, text.data() + at, (DWORD)(text.size() - at), &written, nullptr)) return false;
        at += written;
      }
      return true;
    };
    bool open = writeAll(options.input);
    for (const InputPiece& piece : options.inputPieces) {
      if (!open || WaitForSingleObject(ended, piece.delayMs) == WAIT_OBJECT_0) break;
      open = writeAll(piece.text);
    }
    if (options.keepInputOpen) WaitForSingleObject(ended, INFINITE);
    CloseHandle(inWrite);
  });

  DWORD start = GetTickCount();
  std::vector<DWORD> seen;
  for (;;) {
    DWORD wait = WaitForSingleObject(pi.hProcess, 50);
    if (wait == WAIT_OBJECT_0) break;
    if (options.dismissMessageBoxes) DismissBoxes(pi.dwProcessId, options, &seen, &result);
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
  SetEvent(ended);
  feeder.join();
  CloseHandle(ended);
  // A child that shows a box after its parent ended still holds the pipes:
  // its boxes are dismissed while the output is read to its end.
  if (options.dismissDescendantBoxes && options.dismissMessageBoxes) {
    HANDLE h = out.thread;
    while (WaitForSingleObject(h, 50) == WAIT_TIMEOUT && GetTickCount() - start <= options.timeoutMs)
      DismissBoxes(pi.dwProcessId, options, &seen, &result);
  }
  // Grandchildren may still hold the pipes; wait for them a little, then
  // stop reading so that a forgotten process cannot hang the test.
  for (Reader* r : {&out, &err}) {
    HANDLE h = r->thread;
    if (WaitForSingleObject(h, 5000) != WAIT_OBJECT_0) CancelSynchronousIo(h);
    // A reader still blocked in ReadFile after the cancel holds no lock.
    if (WaitForSingleObject(h, 5000) != WAIT_OBJECT_0) TerminateThread(h, 1);
    CloseHandle(h);
    CloseHandle(r->pipe);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return result;
}

bool PlacePluginCopy(const std::string& from, const std::string& to) {
  if (GetFileAttributesA(to.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  std::string part = to + "." + std::to_string(GetCurrentProcessId()) + ".part";
  if (!CopyFileA(from.c_str(), part.c_str(), FALSE)) return false;
  if (MoveFileA(part.c_str(), to.c_str())) return true;
  DeleteFileA(part.c_str());
  return GetFileAttributesA(to.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace vtest
