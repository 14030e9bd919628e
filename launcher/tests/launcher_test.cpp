// plix_startup.exe as its users meet it: copied into a folder that holds the
// real runtime as qv-system\vorka.exe and a packed start file that writes its
// first working value, then started by this test, by vtdriver, through cmd,
// from the Unix shell and by a parent that has already ended. Exit codes are
// read with GetExitCodeProcess; event-log entries are read where Wine writes
// them, its err:eventlog channel on the Unix standard error.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

constexpr uint32_t kFilesMissing = 0x8BAD0064;
constexpr uint32_t kModuleNotFound = 0x8BAD0065;
constexpr uint32_t kLaunchFailed = 0x8BAD0066;

std::string FullPath(const std::string& path) {
  char full[MAX_PATH];
  DWORD n = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
  return n > 0 && n < MAX_PATH ? std::string(full, n) : path;
}

// The build's own binaries, from this test's folder (build/launcher/tests).
std::string Here() { return vtest::ExecutableFolder(); }
std::string LauncherExe() { return FullPath(Here() + "..\\plix_startup.exe"); }
std::string SeamExe() { return Here() + "plix_startup_seam.exe"; }
std::string MiddleExe() { return Here() + "launcher_test_middle.exe"; }
std::string RuntimeExe() { return FullPath(Here() + "..\\..\\runtime\\Vorka.exe"); }
std::string PackerExe() { return FullPath(Here() + "..\\..\\runtime\\sets\\tools\\vorka_pack.exe"); }
std::string DriverExe() { return FullPath(Here() + "..\\..\\testing\\vtdriver.exe"); }

std::string OwnName() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  return p.substr(p.find_last_of("\\/") + 1);
}

std::string TempFolder() {
  char t[MAX_PATH];
  GetTempPathA(sizeof t, t);
  return t;
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return true;
}

// Packs member 0 from source text into `codeset` with vorka_pack --source.
void Pack(const std::string& member0, const std::string& codeset) {
  std::string source = codeset + ".txt";
  ASSERT_TRUE(WriteBytes(source, "0 C " + member0 + "\n"));
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(PackerExe()) + " " + vtest::QuoteArgument(codeset) + " --source " +
                  vtest::QuoteArgument(source);
  vtest::ProcessResult r = vtest::RunProcess(o);
  DeleteFileA(source.c_str());
  ASSERT_TRUE(r.started) << r.startError;
  ASSERT_EQ(r.exitCode, 0u) << r.err;
}

// Start programs: write the first working value (the caller's name as the
// launcher passes it) and end; the same and then run until ended.
const char kWritesFirstValue[] = "@Px;";
const char kWritesAndRuns[] = "^a,a@Px,a@Pr,DO{1 1};";

enum class Runtime { kProgram, kMissing, kNotAProgram, kFolder };

// A launcher folder: the launcher (or its seam build), qv-system\vorka.exe
// and main_extension.vxs. The folder's name has a blank, so every path the
// launcher builds needs its quotes.
struct LaunchFolder {
  std::string folder;
  std::string launcher;

  std::string RuntimePath() const { return folder + "\\qv-system\\vorka.exe"; }
  std::string StartPath() const { return folder + "\\main_extension.vxs"; }
  // The command line the launcher builds for a caller.
  std::string CommandLineFor(const std::string& caller) const {
    return "\"" + RuntimePath() + "\" \"" + StartPath() + "\" \"{" + caller + "}\"";
  }
};

void RemoveTree(const std::string& folder) {
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      std::string path = folder + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(path);
      else DeleteFileA(path.c_str());
    } while (FindNextFileA(h, &found));
    FindClose(h);
  }
  RemoveDirectoryA(folder.c_str());
}

void MakeFolder(LaunchFolder* out, const std::string& name, Runtime runtime, bool withStartFile = true,
                const char* program = kWritesFirstValue, bool seam = false) {
  LaunchFolder f;
  f.folder = TempFolder() + "plix " + name;
  RemoveTree(f.folder);
  ASSERT_TRUE(CreateDirectoryA(f.folder.c_str(), nullptr)) << f.folder;
  f.launcher = f.folder + (seam ? "\\plix_startup_seam.exe" : "\\plix_startup.exe");
  ASSERT_TRUE(CopyFileA((seam ? SeamExe() : LauncherExe()).c_str(), f.launcher.c_str(), FALSE)) << f.launcher;
  ASSERT_TRUE(CreateDirectoryA((f.folder + "\\qv-system").c_str(), nullptr));
  switch (runtime) {
    case Runtime::kProgram:
      ASSERT_TRUE(CopyFileA(RuntimeExe().c_str(), f.RuntimePath().c_str(), FALSE)) << RuntimeExe();
      break;
    case Runtime::kMissing:
      break;
    case Runtime::kNotAProgram:
      ASSERT_TRUE(WriteBytes(f.RuntimePath(), "this is not a program\r\n"));
      break;
    case Runtime::kFolder:
      ASSERT_TRUE(CreateDirectoryA(f.RuntimePath().c_str(), nullptr));
      break;
  }
  if (withStartFile) {
    Pack(program, f.StartPath());
    if (::testing::Test::HasFatalFailure()) return;
  }
  *out = f;
}

std::string Quoted(const std::string& value) { return "\"" + value + "\""; }
std::string FirstValueFor(const std::string& caller) { return "\"{" + caller + "}\""; }

vtest::ProcessResult RunCommand(const std::string& commandLine, std::vector<std::string> environment = {}) {
  vtest::ProcessOptions o;
  o.commandLine = commandLine;
  o.environment = std::move(environment);
  o.timeoutMs = 60000;
  return vtest::RunProcess(o);
}

// The strings of the error entries in Wine's err:eventlog lines, decoded from
// Wine's escaped form (L"...\n...\"...\\...").
std::vector<std::string> EventEntries(const std::string& err) {
  static const std::string kMark = "err:eventlog:ReportEventW L\"";
  std::vector<std::string> entries;
  for (size_t at = err.find(kMark); at != std::string::npos; at = err.find(kMark, at)) {
    at += kMark.size();
    std::string text;
    for (; at < err.size() && err[at] != '"' && err[at] != '\n'; ++at) {
      if (err[at] != '\\' || at + 1 >= err.size()) {
        text += err[at];
        continue;
      }
      char c = err[++at];
      text += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    entries.push_back(text);
  }
  return entries;
}

// Runs the launcher under vtdriver started from the Unix shell with the
// eventlog channel on: vtdriver reads the full exit code with
// GetExitCodeProcess and the launcher's Unix standard error is the shell's.
struct LoggedRun {
  bool available = false;
  uint32_t exitCode = 0;
  std::vector<std::string> entries;
  std::string out;
};

LoggedRun RunLogged(const std::string& launcher) {
  LoggedRun run;
  vtest::UnixStartOptions o;
  o.arguments = {DriverExe(), launcher};
  o.winedebug = "-all,err+eventlog";
  o.timeoutMs = 60000;
  vtest::UnixStartResult r = vtest::RunFromUnixShell(o);
  if (!r.started) return run;
  EXPECT_FALSE(r.timedOut);
  run.available = true;
  run.entries = EventEntries(r.err);
  run.out = r.out;
  static const std::string kExit = "vtdriver: exit code ";
  size_t at = r.err.find(kExit);
  EXPECT_NE(at, std::string::npos) << r.err;
  if (at != std::string::npos) run.exitCode = static_cast<uint32_t>(strtoul(r.err.c_str() + at + kExit.size(), nullptr, 10));
  return run;
}

// ---- The caller's name on the roads where a Windows process starts it ----

struct CallerCase {
  const char* name;
  // The command line that starts the launcher at `launcher`.
  std::string (*commandLine)(const std::string& launcher);
  std::string (*caller)();
};

std::string Direct(const std::string& l) { return Quoted(l); }
std::string WithArguments(const std::string& l) { return Quoted(l) + " one \"two words\" \"{x}\" /c"; }
std::string ThroughDriver(const std::string& l) { return Quoted(DriverExe()) + " " + Quoted(l); }
std::string ThroughCmd(const std::string& l) { return "cmd /c " + Quoted(l); }
std::string DriverThenCmd(const std::string& l) { return Quoted(DriverExe()) + " cmd /c " + Quoted(l); }
std::string CmdInCmd(const std::string& l) { return "cmd /c cmd /c " + Quoted(l); }

std::string DriverName() { return "vtdriver.exe"; }
std::string CmdName() { return "cmd.exe"; }

class LauncherCaller : public ::testing::TestWithParam<CallerCase> {};

TEST_P(LauncherCaller, FirstWorkingValueIsTheCallersNameInQuotesAndBraces) {
  const CallerCase& c = GetParam();
  LaunchFolder f;
  ASSERT_NO_FATAL_FAILURE(MakeFolder(&f, c.name, Runtime::kProgram));
  vtest::ProcessResult r = RunCommand(c.commandLine(f.launcher));
  ASSERT_TRUE(r.started) << r.startError;
  ASSERT_FALSE(r.timedOut);
  // The runtime keeps the rest of its command line as it stands, so the
  // program sees the quotes and braces the launcher put around the name.
  EXPECT_EQ(r.out, FirstValueFor(c.caller()));
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_TRUE(r.boxes.empty());
  RemoveTree(f.folder);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, LauncherCaller,
    ::testing::Values(CallerCase{"test", Direct, OwnName},
                      // The launcher's own arguments never reach the runtime.
                      CallerCase{"arguments", WithArguments, OwnName},
                      CallerCase{"vtdriver", ThroughDriver, DriverName},
                      // The command prompt is skipped to its own parent ...
                      CallerCase{"cmd", ThroughCmd, OwnName},
                      CallerCase{"vtdriver_cmd", DriverThenCmd, DriverName},
                      // ... once: a prompt started by a prompt is the caller.
                      CallerCase{"cmd_in_cmd", CmdInCmd, CmdName}),
    [](const ::testing::TestParamInfo<CallerCase>& i) { return std::string(i.param.name); });

// ---- Started from the Unix shell: no Windows parent ----

struct UnixCase {
  const char* name;
  std::vector<std::string> prefix;  // before the launcher's path
  const char* caller;
};

class LauncherUnixStart : public ::testing::TestWithParam<UnixCase> {};

TEST_P(LauncherUnixStart, CallerNameOfAStartFromTheShell) {
  const UnixCase& c = GetParam();
  LaunchFolder f;
  ASSERT_NO_FATAL_FAILURE(MakeFolder(&f, std::string("unix ") + c.name, Runtime::kProgram));
  vtest::UnixStartOptions o;
  o.arguments = c.prefix;
  o.arguments.push_back(f.launcher);
  o.winedebug = "-all,err+eventlog";
  o.timeoutMs = 60000;
  vtest::UnixStartResult r = vtest::RunFromUnixShell(o);
  if (!r.started) GTEST_SKIP() << "no Unix shell to start from (not running under Wine)";
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, FirstValueFor(c.caller));
  EXPECT_EQ(r.shellExitCode, 0);
  EXPECT_TRUE(EventEntries(r.err).empty()) << r.err;
  RemoveTree(f.folder);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, LauncherUnixStart,
    // Measured: a process the shell starts has parent id 0, and OpenProcess(0)
    // fails; `wine cmd` runs cmd under Wine's own start program.
    ::testing::Values(UnixCase{"shell", {}, "unk"}, UnixCase{"shell_cmd", {"cmd", "/c"}, "start.exe"}),
    [](const ::testing::TestParamInfo<UnixCase>& i) { return std::string(i.param.name); });

// ---- A parent that has ended before the launcher looks it up ----

// Reads a pipe to its end on a thread; stops after the time-out.
std::string ReadToEnd(HANDLE pipe, DWORD timeoutMs) {
  std::string text;
  std::thread reader([&] {
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got) text.append(buf, got);
  });
  HANDLE h = reinterpret_cast<HANDLE>(reader.native_handle());
  if (WaitForSingleObject(h, timeoutMs) != WAIT_OBJECT_0) CancelSynchronousIo(h);
  reader.join();
  return text;
}

struct Pipes {
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  Pipes() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    CreatePipe(&outRead, &outWrite, &sa, 0);
    CreatePipe(&errRead, &errWrite, &sa, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  }
  void CloseWriteEnds() {
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    outWrite = errWrite = nullptr;
  }
  ~Pipes() {
    for (HANDLE h : {outRead, outWrite, errRead, errWrite})
      if (h) CloseHandle(h);
  }
};

PROCESS_INFORMATION StartWithPipes(const std::string& commandLine, Pipes& pipes) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = pipes.outWrite;
  si.hStdError = pipes.errWrite;
  PROCESS_INFORMATION pi{};
  std::string line = commandLine;
  if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) pi = {};
  return pi;
}

struct EndedParentCase {
  const char* name;
  std::string (*commandLine)(const std::string& launcher);
};

class LauncherEndedParent : public ::testing::TestWithParam<EndedParentCase> {};

TEST_P(LauncherEndedParent, CallerIsUnkAndTheRuntimeStillStarts) {
  const EndedParentCase& c = GetParam();
  LaunchFolder f;
  ASSERT_NO_FATAL_FAILURE(MakeFolder(&f, std::string("ended ") + c.name, Runtime::kProgram));
  Pipes pipes;
  // The middle process starts the child suspended, hands its thread to this
  // process and ends.
  PROCESS_INFORMATION middle = StartWithPipes(Quoted(MiddleExe()) + " " + std::to_string(GetCurrentProcessId()) +
                                                  " " + vtest::QuoteArgument(c.commandLine(f.launcher)),
                                              pipes);
  ASSERT_NE(middle.hProcess, nullptr);
  pipes.CloseWriteEnds();
  ASSERT_EQ(WaitForSingleObject(middle.hProcess, 30000), WAIT_OBJECT_0);
  DWORD handed = 0;
  GetExitCodeProcess(middle.hProcess, &handed);
  DWORD middleId = middle.dwProcessId;
  CloseHandle(middle.hThread);
  CloseHandle(middle.hProcess);
  ASSERT_NE(handed, 0u) << "the middle process could not start its child";
  HANDLE thread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handed));
  HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE,
                             GetProcessIdOfThread(thread));
  ASSERT_NE(child, nullptr);
  // Measured: Wine keeps an ended process open to OpenProcess for a while
  // after its last handle is closed (gone within 3 s); resume the child only
  // once the parent can no longer be opened, as on Windows.
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    HANDLE again = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, middleId);
    if (again) {
      CloseHandle(again);
      Sleep(50);
    } else {
      gone = true;
    }
  }
  if (!gone) TerminateProcess(child, 1);
  ASSERT_TRUE(gone) << "the ended parent can still be opened";
  ASSERT_NE(ResumeThread(thread), static_cast<DWORD>(-1));
  CloseHandle(thread);
  std::string out = ReadToEnd(pipes.outRead, 60000);
  ASSERT_EQ(WaitForSingleObject(child, 30000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(child, &code);
  CloseHandle(child);
  EXPECT_EQ(out, FirstValueFor("unk"));
  // cmd /c answers the launcher's exit code as its own.
  EXPECT_EQ(code, 0u);
  RemoveTree(f.folder);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, LauncherEndedParent,
    ::testing::Values(EndedParentCase{"parent", Direct},
                      // The prompt is alive, the prompt's parent is gone.
                      EndedParentCase{"prompts_parent", ThroughCmd}),
    [](const ::testing::TestParamInfo<EndedParentCase>& i) { return std::string(i.param.name); });

// ---- The runtime runs on its own with the launcher's standard handles ----

std::vector<DWORD> ChildrenOf(DWORD parent) {
  std::vector<DWORD> children;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 e;
  e.dwSize = sizeof e;
  for (BOOL more = Process32First(snapshot, &e); more; more = Process32Next(snapshot, &e))
    if (e.th32ParentProcessID == parent) children.push_back(e.th32ProcessID);
  CloseHandle(snapshot);
  return children;
}

TEST(LauncherStart, EndsWithoutWaitingAndTheRuntimeWritesToItsCallersPipes) {
  LaunchFolder f;
  ASSERT_NO_FATAL_FAILURE(MakeFolder(&f, "no wait", Runtime::kProgram, true, kWritesAndRuns));
  Pipes pipes;
  PROCESS_INFORMATION launcher = StartWithPipes(Quoted(f.launcher), pipes);
  ASSERT_NE(launcher.hProcess, nullptr);
  pipes.CloseWriteEnds();
  // The runtime's program never ends, so the launcher ending shows it does
  // not wait; its handle stays open so that its id is not given away.
  ASSERT_EQ(WaitForSingleObject(launcher.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(launcher.hProcess, &code);
  EXPECT_EQ(code, 0u);

  std::vector<DWORD> children = ChildrenOf(launcher.dwProcessId);
  ASSERT_EQ(children.size(), 1u);
  HANDLE runtime = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, children[0]);
  ASSERT_NE(runtime, nullptr);
  char image[MAX_PATH];
  DWORD length = MAX_PATH;
  ASSERT_TRUE(QueryFullProcessImageNameA(runtime, 0, image, &length));
  EXPECT_EQ(std::string(image, length), f.RuntimePath());
  EXPECT_EQ(WaitForSingleObject(runtime, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the runtime ended";

  // Read after the launcher has gone: the pipes reach the runtime through
  // the handles the launcher passed on.
  std::string expected = FirstValueFor(OwnName());
  std::string out, err;
  char buf[256];
  DWORD got = 0;
  while (out.size() < expected.size() && ReadFile(pipes.outRead, buf, sizeof buf, &got, nullptr) && got)
    out.append(buf, got);
  while (err.size() < expected.size() && ReadFile(pipes.errRead, buf, sizeof buf, &got, nullptr) && got)
    err.append(buf, got);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(err, expected);

  TerminateProcess(runtime, 0);
  WaitForSingleObject(runtime, 10000);
  CloseHandle(runtime);
  CloseHandle(launcher.hThread);
  CloseHandle(launcher.hProcess);
  RemoveTree(f.folder);
}

// ---- Exit codes and event-log entries ----

struct FailureCase {
  const char* name;
  Runtime runtime;
  bool startFile;
  uint32_t exitCode;
  DWORD error;  // 0: the files were missing
};

class LauncherFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LauncherFailure, ExitCodeAndOneErrorEntry) {
  const FailureCase& c = GetParam();
  LaunchFolder f;
  ASSERT_NO_FATAL_FAILURE(MakeFolder(&f, c.name, c.runtime, c.startFile));
  vtest::ProcessResult r = RunCommand(Quoted(f.launcher));
  ASSERT_TRUE(r.started) << r.startError;
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.boxes.empty());  // nothing is shown on screen

  LoggedRun logged = RunLogged(f.launcher);
  if (!logged.available) GTEST_SKIP() << "no Unix shell to read Wine's event-log channel from";
  EXPECT_EQ(logged.exitCode, c.exitCode);
  std::string text = c.error == 0 ? "Could not compute commandline\n Error Code 0x8bad0064"
                                  : "Could not launch commandline: " + f.CommandLineFor("vtdriver.exe") +
                                        "\n Error Code 0x" + (c.error == 193 ? "c1" : "5");
  ASSERT_EQ(logged.entries.size(), 1u);
  EXPECT_EQ(logged.entries[0], text);
  RemoveTree(f.folder);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, LauncherFailure,
    ::testing::Values(FailureCase{"no start file", Runtime::kProgram, false, kFilesMissing, 0},
                      FailureCase{"no runtime", Runtime::kMissing, true, kFilesMissing, 0},
                      FailureCase{"nothing", Runtime::kMissing, false, kFilesMissing, 0},
                      // Measured: CreateProcessW fails with 193 and with 5.
                      FailureCase{"not a program", Runtime::kNotAProgram, true, kLaunchFailed, 193},
                      FailureCase{"runtime folder", Runtime::kFolder, true, kLaunchFailed, 5}),
    [](const ::testing::TestParamInfo<FailureCase>& i) {
      std::string n = i.param.name;
      for (char& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST(LauncherStart, StartedRuntimeWritesNoEntry) {
  LaunchFolder f;
  ASSERT_NO_FATAL_FAILURE(MakeFolder(&f, "logged start", Runtime::kProgram));
  LoggedRun logged = RunLogged(f.launcher);
  if (!logged.available) GTEST_SKIP() << "no Unix shell to read Wine's event-log channel from";
  EXPECT_EQ(logged.exitCode, 0u);
  EXPECT_EQ(logged.out, FirstValueFor("vtdriver.exe"));
  EXPECT_TRUE(logged.entries.empty());
  RemoveTree(f.folder);
}

// ---- The launcher's own path, through the seam build ----

struct ModulePathCase {
  const char* name;
  // The path the seam answers, from the real folder of the seam build.
  std::string (*path)(const LaunchFolder& f);
  Runtime runtime;
  uint32_t exitCode;
  const char* entry;  // the one event text; "" for a start
};

std::string OfLength(const LaunchFolder& f, size_t length) {
  std::string p = f.folder + "\\";
  while (p.size() + 1 < length) p += 'p';
  return (p + "\\").substr(0, length);
}
std::string Exactly260(const LaunchFolder& f) { return OfLength(f, 260); }
std::string Longer(const LaunchFolder& f) { return OfLength(f, 400); }
std::string Just259(const LaunchFolder& f) { return OfLength(f, 259); }
std::string NoPath(const LaunchFolder&) { return ""; }
std::string MixedSeparators(const LaunchFolder& f) { return f.folder + "\\/\\/plix_startup_seam.exe"; }

class LauncherModulePath : public ::testing::TestWithParam<ModulePathCase> {};

TEST_P(LauncherModulePath, PathOfTheLaunchersOwnFile) {
  const ModulePathCase& c = GetParam();
  LaunchFolder f;
  ASSERT_NO_FATAL_FAILURE(MakeFolder(&f, std::string("seam ") + c.name, c.runtime, true, kWritesFirstValue, true));
  std::string path = c.path(f);
  SetEnvironmentVariableA("PLIX_SEAM_MODULE_PATH", path.c_str());
  vtest::ProcessResult r = RunCommand(Quoted(f.launcher));
  ASSERT_TRUE(r.started) << r.startError;
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, c.exitCode) << path.size() << " characters: " << path;
  EXPECT_EQ(r.out, c.exitCode == 0 ? FirstValueFor(OwnName()) : "");

  LoggedRun logged = RunLogged(f.launcher);
  SetEnvironmentVariableA("PLIX_SEAM_MODULE_PATH", nullptr);
  if (!logged.available) GTEST_SKIP() << "no Unix shell to read Wine's event-log channel from";
  EXPECT_EQ(logged.exitCode, c.exitCode);
  std::string entry = c.entry;
  if (entry == "launch") entry = "Could not launch commandline: " + f.CommandLineFor("vtdriver.exe") + "\n Error Code 0xc1";
  if (entry.empty()) {
    EXPECT_TRUE(logged.entries.empty());
  } else {
    ASSERT_EQ(logged.entries.size(), 1u);
    EXPECT_EQ(logged.entries[0], entry);
  }
  RemoveTree(f.folder);
}

INSTANTIATE_TEST_SUITE_P(
    Seam, LauncherModulePath,
    ::testing::Values(
        // A path that fills all 260 characters was cut by the system.
        ModulePathCase{"fills_buffer", Exactly260, Runtime::kProgram, kModuleNotFound,
                       "Could not compute commandline\n Error Code 0x8bad0065"},
        ModulePathCase{"longer", Longer, Runtime::kProgram, kModuleNotFound,
                       "Could not compute commandline\n Error Code 0x8bad0065"},
        ModulePathCase{"none", NoPath, Runtime::kProgram, kModuleNotFound,
                       "Could not compute commandline\n Error Code 0x8bad0065"},
        // One character less is a path: its folder holds nothing.
        ModulePathCase{"just_fits", Just259, Runtime::kProgram, kFilesMissing,
                       "Could not compute commandline\n Error Code 0x8bad0064"},
        // Every separator before the file name goes, "/" as "\".
        ModulePathCase{"separators", MixedSeparators, Runtime::kProgram, 0, ""},
        ModulePathCase{"separators_in_entry", MixedSeparators, Runtime::kNotAProgram, kLaunchFailed, "launch"}),
    [](const ::testing::TestParamInfo<ModulePathCase>& i) { return std::string(i.param.name); });

}  // namespace
