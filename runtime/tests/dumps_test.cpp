// Dump files in real runtimes: a program sets a plain dump folder with Zf,
// raises an error in mode 1, and the files it leaves are parsed here.
#include <windows.h>
#include <dbghelp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorka_program.h"

namespace {

using vtest::Notation;
using vtest::PackMember0;
using vtest::ProcessResult;

std::string Lit(const std::string& text) {
  std::string s = "\"";
  for (char c : text) {
    if (c == '\\') s += "\\x5c";
    else s += c;
  }
  return s + "\"";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string FreshFolder(const std::string& name) {
  std::string folder = vtest::TempFolder() + name + "_" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(folder.c_str(), nullptr);
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do DeleteFileA((folder + "\\" + fd.cFileName).c_str());
    while (FindNextFileA(h, &fd));
    FindClose(h);
  }
  return folder;
}

// The top-level elements of a list value.
std::vector<std::string> Elements(const std::string& v) {
  std::vector<std::string> out;
  if (v.size() < 2 || v[0] != '\x01') return out;
  int depth = 0;
  size_t start = 1;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\x01') ++depth;
    else if (c == '\x02' && depth) --depth;
    else if ((c == '\x03' || c == '\x02') && depth == 0) {
      out.push_back(v.substr(start, i - start));
      start = i + 1;
      if (c == '\x02') break;
    }
  }
  return out;
}

// The end of the first list value in `v`.
size_t FirstListEnd(const std::string& v) {
  int depth = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\x01') ++depth;
    else if (v[i] == '\x02' && --depth == 0) return i + 1;
  }
  return std::string::npos;
}

std::vector<std::string> PairCodes(const std::string& list) {
  std::vector<std::string> codes;
  for (const std::string& pair : Elements(list)) {
    std::vector<std::string> e = Elements(pair);
    codes.push_back(e.empty() ? "?" : e[0]);
  }
  return codes;
}

std::string PairAnswer(const std::string& list, const std::string& code) {
  for (const std::string& pair : Elements(list)) {
    std::vector<std::string> e = Elements(pair);
    if (e.size() == 2 && e[0] == code) return e[1];
  }
  return "<none>";
}

ProcessResult RunWithFolder(const std::string& name, const std::string& code) {
  std::string program = PackMember0(name, code);
  return vtest::RunVorka(program);
}

TEST(Dumps, ErrorInMode1LeavesPlainDumpFiles) {
  std::string folder = FreshFolder("vorka_dumps_plain");
  // Left from an earlier dump: the set file goes, the minidump and the
  // call-stack file stay until written again.
  for (const char* old : {"s7.vcs", "vorka.dmp"}) {
    std::ofstream(folder + "\\" + old) << "old";
  }
  ProcessResult r = RunWithFolder(
      "vorka_dumps_plain", "IF{\"1\"@Zi {" + Lit(folder) + ",\"\",\"C\"}@Zf@Px,\"|\"@Px,\"the value\"@QQ;1 \"r\"@Px}");
  ASSERT_FALSE(r.timedOut);
  // Zf answers its argument; the program runs again after the error.
  EXPECT_EQ(Notation(r.out), "{" + folder + "||C}|r") << r.err;

  std::string error = ReadFile(folder + "\\error.cdb");
  ASSERT_FALSE(error.empty());
  EXPECT_EQ(FirstListEnd(error), error.size());
  const std::vector<std::string> errorCodes = {"RT", "GT", "ZT", "NZ", "OZ", "JZ", "Zc", "Zd", "Zh", "Zj",
                                               "Zl", "Zm", "Zs", "Zt", "Zz", "Qe", "ML", "MU", "NS", "NS#"};
  EXPECT_EQ(PairCodes(error), errorCodes);
  EXPECT_EQ(PairAnswer(error, "Zd"), "");  // no dump value was given
  EXPECT_EQ(PairAnswer(error, "Qe"), "Function does not exist");
  EXPECT_EQ(PairAnswer(error, "JZ"), std::to_string(r.processId));
  std::vector<std::string> module = Elements(PairAnswer(error, "Zh"));
  ASSERT_GT(module.size(), 1u);
  EXPECT_EQ(module[1], "1");  // error 1
  EXPECT_EQ(PairAnswer(error, "Zc"), "@QQ;");

  std::string debug = ReadFile(folder + "\\debug.cdb");
  size_t first = FirstListEnd(debug);
  ASSERT_NE(first, std::string::npos);
  const std::vector<std::string> debugCodes = {
      "RT", "GT", "ZT", "NZ", "OZ", "JZ", "Za", "Zc", "Zg", "Zh", "Zj", "Zk", "Zl", "Zm", "Zo", "Zp", "Zq", "Zr",
      "Zs", "Zt", "Zw", "Zx", "Zz", "Qx", "Qy", "Qe", "ML", "MU", "NS", "NS#", "DS", "SS", "Il", "Lj", "Lu"};
  EXPECT_EQ(PairCodes(debug.substr(0, first)), debugCodes);
  // The memory map: one element per set number; the start codeset holds
  // member 0.
  std::string map = debug.substr(first);
  EXPECT_EQ(FirstListEnd(map), map.size());
  size_t codeset = std::stoul(PairAnswer(error, "Zs"));
  std::vector<std::string> sets = Elements(map);
  ASSERT_GT(sets.size(), codeset) << Notation(map);
  std::vector<std::string> members = Elements(sets[codeset]);
  ASSERT_EQ(members.size(), 1u) << Notation(map);
  std::vector<std::string> figures = Elements(members[0]);
  ASSERT_GE(figures.size(), 4u) << Notation(map);
  EXPECT_EQ(figures[0], "0");
  EXPECT_EQ(figures[3], "c");  // a code member without frame variables

  EXPECT_EQ(ReadFile(folder + "\\stack.dmp"), "the value");
  EXPECT_FALSE(Exists(folder + "\\s7.vcs"));
  EXPECT_EQ(ReadFile(folder + "\\vorka.dmp"), "old");

  // The call-stack file: {NZ|W|{code|stack|restart|code base|library}|{threads}}
  // and at most 4,096 bytes of stack.
  std::string stack = ReadFile(folder + "\\cstackvorka_GUI32.dmp");
  size_t head = FirstListEnd(stack);
  ASSERT_NE(head, std::string::npos);
  std::vector<std::string> e = Elements(stack.substr(0, head));
  ASSERT_EQ(e.size(), 4u) << Notation(stack.substr(0, head));
  EXPECT_EQ(e[1], "W");
  EXPECT_EQ(Elements(e[2]).size(), 5u);
  EXPECT_EQ(Elements(e[3]).size(), 3u);
  EXPECT_GT(stack.size() - head, 0u);
  EXPECT_LE(stack.size() - head, 4096u);
}

// Set-file member records {u32 length, kind, bytes} of a whole file; an
// empty answer when the file does not divide into records.
std::vector<std::pair<char, std::string>> MemberRecords(const std::string& file) {
  std::vector<std::pair<char, std::string>> out;
  for (size_t at = 0; at < file.size();) {
    if (file.size() - at < 5) return {};
    uint32_t n;
    std::memcpy(&n, file.data() + at, 4);
    if (n > file.size() - at - 5) return {};
    out.emplace_back(file[at + 4], file.substr(at + 5, n));
    at += 5 + n;
  }
  return out;
}

// An error inside member 1 called from member 0: s0.vks holds the frame of
// member 1 (B) and then that of member 0 (A), 26 records each; the record
// set of the program is in x0.vks, one record per tag.
TEST(Dumps, VariableFramesAndRecordSetListFiles) {
  std::string folder = FreshFolder("vorka_dumps_frames");
  std::string source = "0 C IF{\"1\"@Zi {" + Lit(folder) +
                       ",\"\",\"C\"}@Zf,{0,\"T\",2}@TC(0)^d,{{\"a\",\"b\"},{\"x\"}}@CC(d),"
                       "\"outer\"^A,\"z\"^Z,@1;1 \"r\"@Px}\n"
                       "1 C \"inner\"^B,@QQ;\n";
  ProcessResult r = vtest::RunVorka(vtest::PackProgram("vorka_dumps_frames", source));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "r") << r.err;

  std::vector<std::pair<char, std::string>> frames = MemberRecords(ReadFile(folder + "\\s0.vks"));
  ASSERT_EQ(frames.size(), 52u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].first, 'L') << i;
    const char* expected = i == 1 ? "inner" : i == 26 ? "outer" : i == 51 ? "z" : "";
    EXPECT_EQ(frames[i].second, expected) << i;
  }

  std::vector<std::pair<char, std::string>> tags = MemberRecords(ReadFile(folder + "\\x0.vks"));
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].first, 'L');
  std::vector<std::string> body = Elements(tags[0].second);
  ASSERT_EQ(body.size(), 2u) << Notation(tags[0].second);
  EXPECT_EQ(Notation(body[0]), "{2|T|}");
  std::vector<std::string> records = Elements(body[1]);
  ASSERT_EQ(records.size(), 1u) << Notation(body[1]);
  EXPECT_EQ(Notation(Elements(records[0])[0]), "{{a|b}|{x}}");
}

// The working value at the failing statement is 200,005 bytes (a captured
// output of 200,000 bytes in its list): stack.dmp keeps the first 131,072.
TEST(Dumps, StackDumpIsCutAt131072Bytes) {
  std::string folder = FreshFolder("vorka_dumps_cut");
  std::string exe = vtest::WinePath(VORKA_VCONSOLE_EXE);
  ProcessResult r = RunWithFolder("vorka_dumps_cut", "IF{\"1\"@Zi {" + Lit(folder) + ",\"\",\"C\"}@Zf,{" +
                                                         Lit(exe + " 200000 0 0") + ",\"\",\"\",\"C\"}@XD@QQ;1 \"r\"@Px}");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "r");
  std::string stack = ReadFile(folder + "\\stack.dmp");
  ASSERT_EQ(stack.size(), 131072u);
  EXPECT_EQ(stack.substr(0, 11), std::string("\x01") + "0123456789");
  EXPECT_EQ(stack.substr(131062), "1234567890");
}

TEST(Dumps, MissingDebuggerFolderKeepsTheDumpFolder) {
  std::string folder = FreshFolder("vorka_dumps_nodebugger");
  ProcessResult r = RunWithFolder("vorka_dumps_nodebugger",
                                  "IF{\"1\"@Zi {" + Lit(folder) + "," + Lit("C:\\vorka_no_such_folder") +
                                      ",\"C\"}@Zf@Px,\"|\"@Px,@Zz@Px,@QQ;1 \"r\"@Px}");
  ASSERT_FALSE(r.timedOut);
  // Empty answer (CR LF) and Zz nil at the top level; the folder was kept.
  EXPECT_EQ(Notation(r.out), "\r\n|~r") << r.err;
  EXPECT_TRUE(Exists(folder + "\\error.cdb"));
}

TEST(Dumps, AFolderThatIsAFileGetsNoDumps) {
  std::string file = vtest::TempFolder() + "vorka_dumps_file_" + std::to_string(GetCurrentProcessId());
  std::ofstream(file) << "x";
  ProcessResult r = RunWithFolder("vorka_dumps_file", "IF{\"1\"@Zi {" + Lit(file) + ",\"\",\"C\"}@Zf,@QQ;1 \"r\"@Px}");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "r");
  EXPECT_EQ(ReadFile(file), "x");
  EXPECT_FALSE(Exists(file + "\\error.cdb"));
  DeleteFileA(file.c_str());
}

// The plug-ins hear of every dump: -1 in place of the dump buffer when no
// dumps were possible (here the folder is a file), the buffer otherwise.
TEST(Dumps, PluginsHearOfDumpsThatCouldNotBeWritten) {
  std::string file = vtest::TempFolder() + "vorka_dumps_alert_file_" + std::to_string(GetCurrentProcessId());
  std::ofstream(file) << "x";
  std::string folder = FreshFolder("vorka_dumps_alert");
  std::string dll = vtest::TempFolder() + "vpdumpalert.dll";
  ASSERT_TRUE(vtest::PlacePluginCopy(vtest::WinePath(VORKA_TEST_PLUGIN_DLL), dll));
  ProcessResult r = RunWithFolder("vorka_dumps_alert", Lit(dll) + "@Xa,@.A[LastDumpAlert]@Px,\"|\"@Px,{" + Lit(file) +
                                                           ",\"\",\"C\"}@Zf,\"\"@DZ@Px,\"|\"@Px,@.A[LastDumpAlert]@Px,\"|\"@Px,{" +
                                                           Lit(folder) + ",\"\",\"C\"}@Zf,\"\"@DZ,@.A[LastDumpAlert]@Px;");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "never|Debugging not enabled|none,0|buffer,0") << r.err;
  EXPECT_EQ(ReadFile(file), "x");
  EXPECT_TRUE(Exists(folder + "\\error.cdb"));
  DeleteFileA(file.c_str());
  DeleteFileA(dll.c_str());
}

// ---- Folders as a program names them: with or without a final "\" ----

std::string DebuggerFolder() {
  std::string exe = vtest::WinePath(VORKA_KXDEBUG_EXE);
  return exe.substr(0, exe.find_last_of('\\'));
}

// The dump files and the debugger's arguments name each file with one
// separator, whichever way the two folders were given. The program, run
// again after the error, reads what the debugger stand-in wrote: the
// runtime waited for its end.
TEST(Dumps, FoldersWithAndWithoutAFinalBackslashNameTheSameFiles) {
  struct Form {
    const char* name;
    const char* dumpEnd;
    const char* debuggerEnd;
  };
  for (const Form& f : {Form{"vorka_dumps_bare", "", ""}, Form{"vorka_dumps_slash", "\\", "\\"}}) {
    std::string folder = FreshFolder(f.name);
    DeleteFileA((folder + "\\KxDebug.args").c_str());
    ProcessResult r = RunWithFolder(f.name, "IF{\"1\"@Zi {" + Lit(folder + f.dumpEnd) + "," +
                                                Lit(DebuggerFolder() + f.debuggerEnd) +
                                                ",\"C\"}@Zf,{0,\"T\",1}@TC(0)^d,{{\"a\"},{\"x\"}}@CC(d),"
                                                "\"v\"@QQ;1 " + Lit(folder + "\\KxDebug.args") + "@Or,@Ga@Px}");
    ASSERT_FALSE(r.timedOut) << f.name;
    EXPECT_EQ(r.out, "\"" + DebuggerFolder() + "\\KxDebug.exe\" -noproc \"" + folder + "\\KXDEBUG.VKS\"\n")
        << f.name << " " << r.err;
    for (const char* file : {"error.cdb", "debug.cdb", "stack.dmp", "x0.vks"})
      EXPECT_TRUE(Exists(folder + "\\" + file)) << f.name << " " << file;
  }
}

// Without the plain option the stack dump is an encrypted file under its
// name: not readable as it lies, read back through a "KxEF\" path.
TEST(Dumps, EncryptedDumpsInAFolderEndingInABackslash) {
  std::string folder = FreshFolder("vorka_dumps_encrypted");
  ProcessResult r = RunWithFolder("vorka_dumps_encrypted",
                                  "IF{\"1\"@Zi " + Lit(folder + "\\") + "@Zf,\"the value\"@QQ;1 " +
                                      Lit("KxEF\\" + folder + "\\stack.dmp") + "@Or,@Ga@Px}");
  ASSERT_FALSE(r.timedOut);
  std::string stored = ReadFile(folder + "\\stack.dmp");
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.find("the value"), std::string::npos);
  EXPECT_EQ(r.out, "the value") << r.err;
}

// A debugger program that does not end within the runtime's 10-second wait:
// the runtime goes on without it. The program, run again after the error,
// reads the stand-in's file before the stand-in writes "ended" into it.
TEST(Dumps, ADebuggerThatDoesNotEndIsLeftRunning) {
  std::string folder = FreshFolder("vorka_dumps_slow_debugger");
  std::ofstream(folder + "\\slow") << "x";
  std::string args = folder + "\\KxDebug.args";
  ProcessResult r = RunWithFolder("vorka_dumps_slow_debugger", "IF{\"1\"@Zi {" + Lit(folder) + "," +
                                                                   Lit(DebuggerFolder()) + ",\"C\"}@Zf,\"v\"@QQ;1 " +
                                                                   Lit(args) + "@Or,@Ga@Px}");
  ASSERT_FALSE(r.timedOut);
  EXPECT_NE(r.out.find("-noproc"), std::string::npos) << r.out << " " << r.err;
  EXPECT_EQ(r.out.find("ended"), std::string::npos) << r.out;
  // The stand-in ends on its own; wait for it so that nothing outlives the test.
  for (int i = 0; i < 300 && ReadFile(args).find("ended") == std::string::npos; ++i) Sleep(50);
  EXPECT_NE(ReadFile(args).find("ended"), std::string::npos);
}

// A fault after the stop request DZ {{0}}: the minidump "vorka.dmp" in the
// dump folder, its exception stream naming an access violation on one of
// the threads the dump lists. The test plug-in's command U faults on the
// calling thread, the evaluator's.
TEST(Dumps, AFaultAfterTheStopRequestWritesAMinidump) {
  std::string folder = FreshFolder("vorka_dumps_minidump");
  std::string dll = vtest::TempFolder() + "vpminidump.dll";
  ASSERT_TRUE(vtest::PlacePluginCopy(vtest::WinePath(VORKA_TEST_PLUGIN_DLL), dll));
  // The dump holds the whole memory (over 300 MB): writing it takes Wine
  // half a minute, and more on a loaded machine.
  vtest::ProcessOptions o;
  o.timeoutMs = 140000;
  ProcessResult r = vtest::RunVorkaWith(PackMember0("vorka_dumps_minidump", "IF{\"1\"@Zi {" + Lit(folder) +
                                                                                ",\"\",\"C\"}@Zf,{{0}}@DZ," +
                                                                                Lit(dll) + "@Xa,@aU;1 \"r\"@Px}"),
                                        "", o);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "r") << r.err;
  std::string dump = ReadFile(folder + "\\vorka.dmp");
  ASSERT_GE(dump.size(), sizeof(MINIDUMP_HEADER));
  MINIDUMP_HEADER header;
  std::memcpy(&header, dump.data(), sizeof header);
  EXPECT_EQ(header.Signature, static_cast<ULONG32>(MINIDUMP_SIGNATURE));  // "MDMP"
  ASSERT_LE(header.StreamDirectoryRva + header.NumberOfStreams * sizeof(MINIDUMP_DIRECTORY), dump.size());
  const MINIDUMP_EXCEPTION_STREAM* exception = nullptr;
  std::vector<ULONG32> threads;
  for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
    MINIDUMP_DIRECTORY d;
    std::memcpy(&d, dump.data() + header.StreamDirectoryRva + i * sizeof d, sizeof d);
    if (d.Location.Rva + d.Location.DataSize > dump.size()) continue;
    const char* at = dump.data() + d.Location.Rva;
    if (d.StreamType == ExceptionStream && d.Location.DataSize >= sizeof(MINIDUMP_EXCEPTION_STREAM))
      exception = reinterpret_cast<const MINIDUMP_EXCEPTION_STREAM*>(at);
    if (d.StreamType == ThreadListStream && d.Location.DataSize >= 4) {
      ULONG32 n;
      std::memcpy(&n, at, 4);
      for (ULONG32 k = 0; k < n && 4 + (k + 1) * sizeof(MINIDUMP_THREAD) <= d.Location.DataSize; ++k) {
        MINIDUMP_THREAD t;
        std::memcpy(&t, at + 4 + k * sizeof t, sizeof t);
        threads.push_back(t.ThreadId);
      }
    }
  }
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->ExceptionRecord.ExceptionCode, static_cast<ULONG32>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_NE(std::find(threads.begin(), threads.end(), exception->ThreadId), threads.end());
  // A dump of the whole memory: hundreds of megabytes.
  DeleteFileA((folder + "\\vorka.dmp").c_str());
  DeleteFileA(dll.c_str());
}

// ---- The debugger channel ----

// A target runtime with a dump folder: it writes its pid to a file, then
// loops (`pause` between checks, or none) until the test takes its running
// file away, and prints `last` at the end.
struct DebugTarget {
  std::string folder, pidFile, running;
  ProcessResult r;
  std::thread run;
  DWORD pid = 0;
  DebugTarget(const std::string& name, const std::string& pause, const std::string& last = "") {
    folder = FreshFolder(name);
    pidFile = folder + "\\pid";
    running = folder + "\\running";
    std::ofstream(running) << "x";
    std::string code = "{" + Lit(folder) + ",\"\",\"C\"}@Zf," + Lit(pidFile) + "@Oc,@JZ@Pn,@Cw,DO{" + Lit(running) +
                       "@QF" + (pause.empty() ? "" : " " + pause) + "}" + (last.empty() ? "" : ",\"" + last + "\"@Px") +
                       ";";
    std::string program = PackMember0(name, code);
    run = std::thread([this, program] { r = vtest::RunVorka(program); });
    for (int i = 0; i < 600 && !pid; ++i) {
      Sleep(50);
      std::ifstream in(pidFile);
      in >> pid;
    }
  }
  void Stop() {
    DeleteFileA(running.c_str());
    if (run.joinable()) run.join();
  }
  ~DebugTarget() { Stop(); }
  std::string RequestName() const { return "TALVORIN.VORKA.DEBUG." + std::to_string(pid); }
  // The request and reply events, once the target's main loop made them.
  bool OpenEvents(HANDLE* request, HANDLE* reply) const {
    *request = *reply = nullptr;
    for (int i = 0; i < 200 && pid && !(*request && *reply); ++i) {
      if (!*request) *request = OpenEventA(EVENT_MODIFY_STATE, FALSE, RequestName().c_str());
      if (!*reply) *reply = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, ("R" + RequestName()).c_str());
      if (!(*request && *reply)) Sleep(50);
    }
    return *request && *reply;
  }
};

TEST(Debugger, RequestsToThisRuntime) {
  std::string folder = FreshFolder("vorka_debugger_self");
  ProcessResult r = RunWithFolder("vorka_debugger_self", "\"\"@DZ@Px,\"|\"@Px,{" + Lit(folder) +
                                                             ",\"\",\"C\"}@Zf,\"\"@DZ@Px,\"|\"@Px,{{0}}@DZ@Px,\"|\"@Px,"
                                                             "\"4000000000\"@DZ@Px;");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0u);
  // No folder: no dumps; then the folder; the stop form answers true; a pid
  // of no runtime answers empty.
  EXPECT_EQ(Notation(r.out), "Debugging not enabled|" + folder + "|\x7f|\r\n");
  EXPECT_TRUE(Exists(folder + "\\error.cdb"));
}

TEST(Debugger, ARuntimeAsksAnotherForDumps) {
  std::string folder = FreshFolder("vorka_debugger_target");
  std::string target = PackMember0("vorka_debugger_target",
                                   "{" + Lit(folder) + ",\"\",\"C\"}@Zf,\"T\"@Px,DO{1 50@PT};");
  int answered = 0;
  for (int round = 0; round < 3; ++round) {
    std::string parent = PackMember0(
        "vorka_debugger_client",
        "{\"\"," + Lit(target) + ",1,1}@OX^p,1000@PT,p@DZ^a,\"[\"@Px,a@Px,\"]\"@Px,{{0}}@DZ^b,1@CX@Px;");
    vtest::ProcessOptions o;
    o.timeoutMs = 60000;
    o.dismissDescendantBoxes = true;
    ProcessResult r = vtest::RunVorkaWith(parent, "", o);
    ASSERT_FALSE(r.timedOut) << r.out;
    // The target answers with its folder once its program set it, before
    // that with the text for no dumps; a target whose main loop has not
    // started yet has no channel (empty answer). Every request completes.
    bool folderAnswer = r.out.find("[" + folder + "]") != std::string::npos;
    bool noDumps = r.out.find("[Debugging not enabled]") != std::string::npos;
    bool noChannel = r.out.find("[\r\n]") != std::string::npos;
    EXPECT_TRUE(folderAnswer || noDumps || noChannel) << Notation(r.out);
    EXPECT_EQ(r.out.find("Request timed out"), std::string::npos) << Notation(r.out);
    if (folderAnswer) EXPECT_TRUE(Exists(folder + "\\error.cdb"));
    answered += folderAnswer || noDumps;
  }
  EXPECT_GT(answered, 0);
}

// This test plays the debugger against a running runtime: a record whose
// body is over the 1024-byte limit is not read, its first 8 body bytes count
// as the next header, and the request still ends in dumps and an answer
// well before the requester's 30 s budget.
TEST(Debugger, ABodyOverTheLimitIsSkippedWithoutAHang) {
  DebugTarget t("vorka_debugger_long_body", "50@PT");
  const std::string& folder = t.folder;
  DWORD pid = t.pid;
  std::string request = t.RequestName();
  HANDLE requestEvent, replyEvent;
  t.OpenEvents(&requestEvent, &replyEvent);
  std::string replyPipe = "\\\\.\\PIPE\\R" + request;
  HANDLE in = CreateNamedPipeA(replyPipe.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                               20, 1024, 1024, 0, nullptr);
  HANDLE out = CreateNamedPipeA((replyPipe + "x").c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 20, 1024, 1024, 0, nullptr);
  HANDLE io = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  bool connected = false, answered = false;
  std::string text;
  if (requestEvent && replyEvent && in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE) {
    ResetEvent(replyEvent);
    SetEvent(requestEvent);
    OVERLAPPED ov = {};
    ov.hEvent = io;
    DWORD n = 0;
    connected = ConnectNamedPipe(out, &ov) || GetLastError() == ERROR_PIPE_CONNECTED ||
                (GetLastError() == ERROR_IO_PENDING && WaitForSingleObject(io, 30000) == WAIT_OBJECT_0 &&
                 GetOverlappedResult(out, &ov, &n, FALSE));
    if (connected) {
      // Two records: a set list of 2000 bytes, then whatever its body's
      // first 8 bytes say (zeros: a record of no known kind, no body).
      uint32_t start[2] = {100, 2};
      std::vector<char> record(8 + 2000, '\0');
      uint32_t head[2] = {101, 2000};
      std::memcpy(record.data(), head, 8);
      OVERLAPPED w = {};
      w.hEvent = io;
      ResetEvent(io);
      bool pending = false;
      if (WriteFile(out, start, 8, &n, &w) || (GetLastError() == ERROR_IO_PENDING && WaitForSingleObject(io, 30000) == WAIT_OBJECT_0)) {
        w = {};
        w.hEvent = io;
        ResetEvent(io);
        // The runtime reads only the header of this one: the write may stay
        // pending until the runtime closes its end.
        pending = !WriteFile(out, record.data(), static_cast<DWORD>(record.size()), &n, &w) &&
                  GetLastError() == ERROR_IO_PENDING;
      }
      answered = WaitForSingleObject(replyEvent, 30000) == WAIT_OBJECT_0;
      if (answered) {
        char reply[1025] = {0};
        DWORD got = 0;
        if (!::ReadFile(in, reply, 1024, &got, nullptr) && GetLastError() != ERROR_MORE_DATA) got = 0;
        reply[got] = 0;
        text = reply;
      }
      if (pending) {
        CancelIo(out);
        GetOverlappedResult(out, &w, &n, TRUE);
      }
    }
  }
  for (HANDLE h : {in, out}) if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  for (HANDLE h : {io, requestEvent, replyEvent}) if (h) CloseHandle(h);
  t.Stop();
  const ProcessResult& r = t.r;
  ASSERT_NE(pid, 0u) << r.err;
  ASSERT_TRUE(connected) << "the runtime never opened the command pipe";
  EXPECT_TRUE(answered) << "no answer within the requester's budget";
  EXPECT_EQ(text, folder);
  EXPECT_TRUE(Exists(folder + "\\error.cdb"));
  EXPECT_FALSE(r.timedOut);
}

}  // namespace

// Two runtimes ask one target through DZ at the same moment, a few times
// over: both get the target's folder, and the target serves a later request
// and ends normally.
TEST(Debugger, TwoRequestsAtOnceEachEndAndTheTargetServesOn) {
  DebugTarget t("vorka_debugger_busy", "50@PT", "T");
  const std::string& folder = t.folder;
  DWORD pid = t.pid;
  std::string client =
      PackMember0("vorka_debugger_busy_client", "\"" + std::to_string(pid) + "\"@DZ^a,\"[\"@Px,a@Px,\"]\"@Px;");
  // Each of a pair marks that it runs, then asks once the test takes the
  // hold file away: both at the same moment.
  std::string hold = folder + "\\hold";
  auto pairClient = [&](const char* name) {
    return PackMember0(std::string("vorka_debugger_busy_") + name,
                       Lit(folder + "\\" + name) + "@Oc,@Cw,DO{" + Lit(hold) + "@QF 5@PT},\"" + std::to_string(pid) +
                           "\"@DZ^a,\"[\"@Px,a@Px,\"]\"@Px;");
  };
  std::string pairA = pairClient("a"), pairB = pairClient("b");
  vtest::ProcessOptions o;
  o.timeoutMs = 90000;
  ProcessResult first, second, later;
  std::vector<std::string> answers;
  if (pid) {
    // The target's channel exists once its main loop runs.
    HANDLE request, reply;
    if (t.OpenEvents(&request, &reply)) {
      CloseHandle(request);
      CloseHandle(reply);
    }
    for (int round = 0; round < 3; ++round) {
      std::ofstream(hold) << "x";
      DeleteFileA((folder + "\\a").c_str());
      DeleteFileA((folder + "\\b").c_str());
      std::thread a([&] { first = vtest::RunVorkaWith(pairA, "", o); });
      std::thread b([&] { second = vtest::RunVorkaWith(pairB, "", o); });
      for (int i = 0; i < 600 && !(Exists(folder + "\\a") && Exists(folder + "\\b")); ++i) Sleep(20);
      DeleteFileA(hold.c_str());
      a.join();
      b.join();
      answers.push_back(first.out + second.out);
    }
    later = vtest::RunVorkaWith(client, "", o);
  }
  t.Stop();
  const ProcessResult& r = t.r;
  ASSERT_NE(pid, 0u) << r.err;
  std::string served = "[" + folder + "]";
  ASSERT_EQ(answers.size(), 3u);
  for (const std::string& both : answers) EXPECT_EQ(both, served + served) << Notation(both);
  EXPECT_EQ(later.out, served) << Notation(later.out);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "T");
}

// Two debuggers whose command pipes both wait before the target wakes once:
// the target serves both in that one turn, each through its own command
// pipe, and writes a state record for each.
TEST(Debugger, BothDebuggersWaitingAtOneWakeAreServed) {
  DebugTarget t("vorka_debugger_one_wake", "50@PT");
  const std::string& folder = t.folder;
  DWORD pid = t.pid;
  std::string request = t.RequestName();
  HANDLE requestEvent, replyEvent;
  t.OpenEvents(&requestEvent, &replyEvent);
  std::string replyPipe = "\\\\.\\PIPE\\R" + request;
  struct Debugger {
    HANDLE in, out, io;
    OVERLAPPED connect;
    bool wrote;
  } d[2] = {};
  for (Debugger& g : d) {
    g.in = CreateNamedPipeA(replyPipe.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 20, 1024,
                            1024, 0, nullptr);
    g.out = CreateNamedPipeA((replyPipe + "x").c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 20, 1024, 1024, 0, nullptr);
    g.io = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  int served = 0;
  bool ready = requestEvent && replyEvent;
  for (Debugger& g : d) ready = ready && g.in != INVALID_HANDLE_VALUE && g.out != INVALID_HANDLE_VALUE && g.io;
  if (ready) {
    for (Debugger& g : d) {
      g.connect.hEvent = g.io;
      ConnectNamedPipe(g.out, &g.connect);
    }
    ResetEvent(replyEvent);
    SetEvent(requestEvent);
    // Whichever command pipe the target opens gets the start record; it
    // asks for nothing but the state, so no other record follows.
    DWORD deadline = GetTickCount() + 30000;
    while ((!d[0].wrote || !d[1].wrote) && static_cast<int32_t>(deadline - GetTickCount()) > 0) {
      for (Debugger& g : d) {
        DWORD n;
        if (g.wrote || !HasOverlappedIoCompleted(&g.connect)) continue;
        if (!GetOverlappedResult(g.out, &g.connect, &n, FALSE) && GetLastError() != ERROR_PIPE_CONNECTED) continue;
        uint32_t start[2] = {100, 0};
        OVERLAPPED w = {};
        w.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (WriteFile(g.out, start, 8, &n, &w) || GetLastError() == ERROR_IO_PENDING) GetOverlappedResult(g.out, &w, &n, TRUE);
        CloseHandle(w.hEvent);
        g.wrote = true;
      }
      Sleep(10);
    }
    // A state record reaches each reply pipe.
    for (int i = 0; i < 300 && served < 2; ++i) {
      served = 0;
      for (Debugger& g : d) {
        DWORD waiting = 0;
        if (PeekNamedPipe(g.in, nullptr, 0, nullptr, &waiting, nullptr) && waiting) ++served;
      }
      if (served < 2) Sleep(50);
    }
    for (Debugger& g : d) {
      char text[1025] = {0};
      DWORD got = 0;
      DWORD waiting = 0;
      if (PeekNamedPipe(g.in, nullptr, 0, nullptr, &waiting, nullptr) && waiting &&
          (::ReadFile(g.in, text, 1024, &got, nullptr) || GetLastError() == ERROR_MORE_DATA))
        EXPECT_EQ(std::string(text), folder);
    }
  }
  for (Debugger& g : d) {
    CancelIo(g.out);
    for (HANDLE h : {g.in, g.out}) if (h != INVALID_HANDLE_VALUE && h) CloseHandle(h);
    if (g.io) CloseHandle(g.io);
  }
  for (HANDLE h : {requestEvent, replyEvent}) if (h) CloseHandle(h);
  t.Stop();
  const ProcessResult& r = t.r;
  ASSERT_NE(pid, 0u) << r.err;
  ASSERT_TRUE(ready);
  EXPECT_TRUE(d[0].wrote && d[1].wrote) << "the target opened only one of the two command pipes";
  EXPECT_EQ(served, 2);
  EXPECT_FALSE(r.timedOut);
}

// A target whose evaluator never pauses (a loop without a wait) still
// answers a second runtime's DZ with its dumps, well within the budget.
TEST(Debugger, ATargetInATightLoopAnswers) {
  DebugTarget t("vorka_debugger_tight", "", "T");
  const std::string& folder = t.folder;
  DWORD pid = t.pid;
  ProcessResult client;
  if (pid) {
    HANDLE request, reply;
    if (t.OpenEvents(&request, &reply)) {
      CloseHandle(request);
      CloseHandle(reply);
    }
    client = vtest::RunVorka(PackMember0("vorka_debugger_tight_client", "\"" + std::to_string(pid) +
                                                                           "\"@DZ^a,\"[\"@Px,a@Px,\"]\"@Px;"));
  }
  t.Stop();
  const ProcessResult& r = t.r;
  ASSERT_NE(pid, 0u) << r.err;
  EXPECT_EQ(client.out, "[" + folder + "]") << Notation(client.out);
  EXPECT_TRUE(Exists(folder + "\\error.cdb"));
  EXPECT_EQ(r.out, "T");
}
