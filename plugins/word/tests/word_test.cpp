// ZAUTO.dll through the plug-in host, against the word-processor stand-in:
// a real local automation server started by COM, registered in the test
// prefix by this fixture, whose macros call the DLL's exports in their own
// process.
#include <windows.h>
#include <winspool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "plughost.h"
#include "test_common.h"
#include "vorka/talole.h"
#include "wordproc.h"

using namespace zauto_test;

namespace {

// '{', '|', '}' stand for the list bytes.
std::string L(std::string s) {
  // Each mark becomes one byte, so "{6|x}" turns into 01 '6' 03 'x' 02. There is no escape, so a
  // text passed through here cannot hold a literal brace or bar.
  for (char& c : s) {
    if (c == '{') c = '\x01';
    else if (c == '|') c = '\x03';
    else if (c == '}') c = '\x02';
  }
  return s;
}

// Filled once per suite, before its first test, and read by SetUp and the tests, which need its
// log path and program path.
vorka_wordproc::Install g_install;

class Word : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_install = vorka_wordproc::InstallStandin(WinPath(WINWORD_EXE));
    vorka_wordproc::RegisterStandin(g_install);
  }
  static void TearDownTestSuite() {
    vorka_wordproc::EndStandins();
    vorka_wordproc::UnregisterStandin();
  }
  void SetUp() override {
    vorka_wordproc::EndStandins();
    DeleteAtomsFully();
    vorka_wordproc::RegisterStandin(g_install);
    DeleteFileA(g_install.log.c_str());
    SetEnvironmentVariableA("VORKA_WORD_LOG", nullptr);
    Load(true);
  }
  void TearDown() override {
    host_.reset();
    vorka_wordproc::EndStandins();
    DeleteAtomsFully();
  }
  // Also called within a test to load the bridge again with or without initialisation. The old
  // host is released before the new one is made, since both use slot 'w'. A failed ASSERT leaves
  // only this function, but gtest skips the test body when that happens during SetUp.
  void Load(bool initialize) {
    host_.reset();
    vplug::HostOptions o;
    o.slot = 'w';
    o.initialize = initialize;
    host_ = std::make_unique<vplug::PluginHost>(o);
    std::string error;
    ASSERT_TRUE(host_->Load(WinPath(ZAUTO_DLL), &error)) << error;
  }
  // Sends one command list and returns the raw answer, which is why expected values go through L
  // too. The first element is the command number: 0 starts, 1 quits, 2 shows, 3 hides, 5 schedules
  // a macro, 6 serves a topic, 7 posts a value, 10 reports the flags.
  std::string D(const std::string& braces) {
    vplug::CallResult r = host_->Call('D', L(braces));
    EXPECT_TRUE(r.exported);
    return r.result;
  }
  std::string Log() { return vorka_wordproc::ReadLog(g_install); }
  bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }
  // FindWindowA compares the whole title, so "Word" does not match a window called "Doc1 - Word".
  static HWND StandinWindow(const char* title = "Word") { return FindWindowA("OpusApp", title); }
  // Looks up to 400 times with 50 ms between, about 20 seconds. Messages are dispatched meanwhile
  // so that windows belonging to this thread keep answering while it waits.
  static bool WaitForAtom(const char* name) {
    for (int i = 0; i < 400; ++i) {
      if (GlobalFindAtomA(name)) return true;
      MSG m;
      while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
      Sleep(50);
    }
    return false;
  }
  static HANDLE OpenStandin() {
    std::vector<DWORD> pids = vorka_wordproc::StandinProcesses();
    if (pids.size() != 1) return nullptr;
    return OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pids[0]);
  }
  std::string MacroLoad() { return "load\t" + WinPath(ZAUTO_DLL); }

  std::unique_ptr<vplug::PluginHost> host_;
};

TEST_F(Word, StartShowVersionHideQuit) {
  // The size stands in a nested list, and the answer repeats it. A plain Start answers 1 instead.
  EXPECT_EQ(D("{0|{40000}}"), L("{40000}"));
  EXPECT_NE(GlobalFindAtomA(TALOLE_ATOM_SESSION), 0);
  HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, TALOLE_MAPPING_NAME);
  EXPECT_NE(m, nullptr);
  // Released at once, because an open handle would keep the named mapping alive and the check
  // after Quit would still find it.
  if (m) CloseHandle(m);
  HANDLE standin = OpenStandin();
  ASSERT_NE(standin, nullptr);
  EXPECT_TRUE(LogHas("start pid="));
  EXPECT_TRUE(LogHas("embedding=1"));

  EXPECT_EQ(D("{2}"), L("{1}"));
  EXPECT_TRUE(IsWindowVisible(StandinWindow()));
  EXPECT_TRUE(LogHas("GetIDsOfNames Application.Visible lcid=0x400"));
  // A property is set through Invoke with flags 4 (DISPATCH_PROPERTYPUT) and its value as the one
  // named argument, -3 (DISPID_PROPERTYPUT). The name lookup uses the user's default locale 0x400,
  // the call itself the system default 0x800.
  EXPECT_TRUE(LogHas("Invoke Application.Visible lcid=0x800 flags=4 named=1 named0=-3 [0]=BOOL:1"));
  EXPECT_EQ(D("{9}"), L("{16.0}"));
  // The answer is a sum of bits: 1 for the session, 2 for TALOLE_ATOM_RUNTIME_WAITS and 4 for
  // TALOLE_ATOM_WORD_WAITS. Here only the session exists.
  EXPECT_EQ(D("{10}"), L("{1}"));
  EXPECT_EQ(D("{3}"), L("{1}"));
  EXPECT_FALSE(IsWindowVisible(StandinWindow()));
  EXPECT_TRUE(LogHas("[0]=BOOL:0"));

  EXPECT_EQ(D("{1}"), L("{1}"));
  ASSERT_EQ(WaitForSingleObject(standin, 10000), WAIT_OBJECT_0);
  // Starts as 1, so that a failed query cannot pass for a clean exit.
  DWORD code = 1;
  GetExitCodeProcess(standin, &code);
  CloseHandle(standin);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(LogHas("Invoke Documents.Close lcid=0x800 flags=1 named=0 [0]=I4:0"));
  EXPECT_TRUE(LogHas("Invoke Application.Quit lcid=0x800 flags=1 named=0 [0]=I4:0"));
  EXPECT_EQ(GlobalFindAtomA(TALOLE_ATOM_SESSION), 0);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, TALOLE_MAPPING_NAME), nullptr);
  EXPECT_EQ(D("{1}"), L("{0}"));  // no session any more
}

TEST_F(Word, ShowGreysCloseInTheSystemMenu) {
  EXPECT_EQ(D("{2}"), L("{2}"));  // no session: started and shown
  HWND w = StandinWindow();
  ASSERT_TRUE(w && IsWindowVisible(w));
  if (!GetSystemMenu(w, FALSE))
    GTEST_SKIP() << "GetSystemMenu on another process's window answers NULL under Wine (error "
                 << GetLastError() << "), so the Close item cannot be greyed";
  HMENU menu = GetSystemMenu(w, FALSE);
  EXPECT_TRUE(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED);
}

TEST_F(Word, SizesOfStart) {
  EXPECT_EQ(D("{0|40000}"), L("{1}"));  // an atom in element 1: the default size
  // A second Start answers as asked but keeps the block it made.
  EXPECT_EQ(D("{0|{100000}}"), L("{100000}"));
  EXPECT_EQ(D("{7|" + std::string(100000, 'v') + "}"), L("{1}"));
  HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, TALOLE_MAPPING_NAME);
  ASSERT_NE(m, nullptr);
  const char* view = static_cast<const char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  // The value begins 64 bytes into the block, after the topic, and one byte is kept for the
  // terminator, which leaves the default size minus 65. The 100000 characters are cut to that,
  // which also shows that the second Start did not enlarge the block.
  EXPECT_EQ(strnlen(view + 64, 65536 - 64), TALOLE_DEFAULT_SIZE - 65u);
  UnmapViewOfFile(view);
  CloseHandle(m);
  // A negative size is refused, yet the running session survives it: the Quit that follows still
  // answers 1.
  EXPECT_EQ(D("{0|{-5}}"), L("{0}"));
  EXPECT_EQ(D("{1}"), L("{1}"));
}

TEST_F(Word, AddInFromTheBridgesOwnFolder) {
  EXPECT_EQ(D("{4|x.dot}"), L("{0}"));  // no session
  EXPECT_EQ(D("{0}"), L("{1}"));
  // The bridge replaces <zauto> by the folder its own DLL was loaded from, so the expected path is
  // built from the module's file name.
  EXPECT_EQ(D("{4|<zauto>\\Macros.dot}"), L("{1}"));
  char path[MAX_PATH] = {};
  GetModuleFileNameA(static_cast<HMODULE>(host_->module()), path, MAX_PATH);
  std::string folder = path;
  folder = folder.substr(0, folder.find_last_of('\\'));
  std::string escaped;
  // The log writes each backslash twice, so the path is doubled the same way before the search:
  // c:\a is looked for as c:\\a.
  for (char c : folder + "\\Macros.dot") escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_TRUE(LogHas("Invoke AddIns.Add lcid=0x800 flags=1 named=0 [0]=BSTR:" + escaped)) << Log();
}

TEST_F(Word, MacrosExchangeTopicsAndValues) {
  // waitreq posts a topic and blocks until a reply comes, while postpoke delivers topic and value
  // without waiting for one. The 300 ms pause leaves the test time to be inside the second Serve
  // when the post arrives.
  vorka_wordproc::WriteMacro(g_install, "Exchange",
                             {MacroLoad(), "isvorka", "waitreq\thello", "sleep\t300", "postpoke\tinfo\t\\xC9t"});
  EXPECT_EQ(D("{0|{8192}}"), L("{8192}"));
  EXPECT_EQ(D("{5|Exchange}"), L("{1}"));
  EXPECT_TRUE(LogHas("Invoke Application.OnTime lcid=0x800 flags=1 named=0 [0]=BSTR:Exchange [1]=BSTR:"));
  // Command 5 only schedules the macro, so the flags are read after it is known to wait. Without
  // this the next answer could still be 1.
  ASSERT_TRUE(WaitForAtom(TALOLE_ATOM_WORD_WAITS));
  EXPECT_EQ(D("{10}"), L("{5}"));  // TALOLE and WordHung
  // A topic is already pending, so Serve returns it at once with an empty value. The macro stays
  // blocked until command 7 posts the reply.
  EXPECT_EQ(D("{6|unused}"), L("{hello|}"));
  EXPECT_EQ(D("{7|reply}"), L("{1}"));
  EXPECT_EQ(vorka_wordproc::WaitForLogLine(g_install, "waitreq "), "waitreq reply");
  // Serve waits; the macro's post wakes it and goes on at once.
  EXPECT_EQ(D("{6|posted}"), L("{info|\xC9t}"));
  EXPECT_EQ(vorka_wordproc::WaitForLogLine(g_install, "postpoke "), "postpoke done");
  EXPECT_EQ(vorka_wordproc::WaitForLogLine(g_install, "macro end"), "macro end");
  EXPECT_TRUE(LogHas("isvorka 1"));
  EXPECT_EQ(D("{10}"), L("{1}"));  // nobody waits
  EXPECT_EQ(D("{1}"), L("{1}"));
}

TEST_F(Word, DestroyFileCycleAnswersAndAwaitsTheNextTopic) {
  std::string a = TempFolder() + "zauto_wipe_a.txt", b = TempFolder() + "zauto_wipe_b.txt";
  DeleteFileA(b.c_str());
  FILE* f = fopen(a.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("secret", f);
  fclose(f);
  // A second name for the same bytes shows what the wipe wrote before the
  // deletion (a handle held open would make the wipe refuse the file: it
  // shares only deletion).
  std::string link = a + ".link";
  DeleteFileA(link.c_str());
  ASSERT_TRUE(CreateHardLinkA(link.c_str(), a.c_str(), nullptr));
  vorka_wordproc::WriteMacro(g_install, "Wipe",
                             {MacroLoad(), "waitpoke\tZAUTODESTROYFILE\t\\x01" + a + "\\x03" + b + "\\x02",
                              "waitreq\tnext"});
  EXPECT_EQ(D("{0}"), L("{1}"));
  EXPECT_EQ(D("{5|Wipe}"), L("{1}"));
  // Serve carries out the ZAUTODESTROYFILE topic itself and goes on waiting, so the caller sees
  // only the next topic. The value still holds the per-file results: 1 for the wiped file, 0 for
  // the absent one.
  EXPECT_EQ(D("{6|}"), L("{next|{1|0}}"));
  EXPECT_TRUE(LogHas("waitpoke done"));
  EXPECT_EQ(GetFileAttributesA(a.c_str()), INVALID_FILE_ATTRIBUTES);
  FILE* wiped = fopen(link.c_str(), "rb");
  ASSERT_NE(wiped, nullptr);
  // Filled with ones, so zeros found later must have been read from the file.
  char bytes[6] = {1, 1, 1, 1, 1, 1};
  size_t got = fread(bytes, 1, sizeof bytes, wiped);
  fclose(wiped);
  DeleteFileA(link.c_str());
  ASSERT_EQ(got, 6u);
  EXPECT_EQ(std::string(bytes, 6), std::string(6, '\0'));
  EXPECT_EQ(D("{7|done}"), L("{1}"));
  EXPECT_EQ(vorka_wordproc::WaitForLogLine(g_install, "waitreq "), "waitreq done");
}

TEST_F(Word, StandinEndedDuringServeGivesErrorAtOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(D("{0}"), L("{1}"));  // a session whose process is gone is closed first
    HANDLE standin = OpenStandin();
    ASSERT_NE(standin, nullptr);
    // The runtime's wait atom appears once Serve is waiting, so the process is ended during the
    // wait and not before it. If the atom never shows, the thread ends the process anyway after
    // about 20 seconds and Serve is not left hanging.
    std::thread killer([standin] {
      for (int i = 0; i < 400 && !GlobalFindAtomA(TALOLE_ATOM_RUNTIME_WAITS); ++i) Sleep(50);
      TerminateProcess(standin, 1);
    });
    EXPECT_EQ(D("{6|waiting}"), L("{ERROR|waiting}"));
    // Joined before the handle is closed, because the thread still uses it.
    killer.join();
    WaitForSingleObject(standin, 10000);
    CloseHandle(standin);
    EXPECT_EQ(GlobalFindAtomA(TALOLE_ATOM_RUNTIME_WAITS), 0);
  }
  EXPECT_EQ(D("{1}"), L("{1}"));
}

// Quit while a macro waits: the calls reach the word processor through the
// macro's message pumping, the block goes away and the macro ends.
TEST_F(Word, QuitFreesAWaitingMacro) {
  vorka_wordproc::WriteMacro(g_install, "Stuck", {MacroLoad(), "waitreq\tnever answered"});
  EXPECT_EQ(D("{0}"), L("{1}"));
  HANDLE standin = OpenStandin();
  ASSERT_NE(standin, nullptr);
  EXPECT_EQ(D("{5|Stuck}"), L("{1}"));
  ASSERT_TRUE(WaitForAtom(TALOLE_ATOM_WORD_WAITS));
  EXPECT_EQ(D("{1}"), L("{1}"));
  ASSERT_EQ(WaitForSingleObject(standin, 10000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(standin, &code);
  CloseHandle(standin);
  EXPECT_EQ(code, 0u);
  // The blank after waitreq is followed directly by the line end: the freed macro got an empty
  // reply and then ran to its end.
  EXPECT_TRUE(LogHas("waitreq \nmacro end"));
  EXPECT_EQ(D("{10}"), L("{0}"));
}

// The last clean-up ends a session the program left open.
TEST_F(Word, UnloadClosesTheSession) {
  EXPECT_EQ(D("{0}"), L("{1}"));
  HANDLE standin = OpenStandin();
  ASSERT_NE(standin, nullptr);
  host_.reset();
  ASSERT_EQ(WaitForSingleObject(standin, 10000), WAIT_OBJECT_0);
  CloseHandle(standin);
  EXPECT_TRUE(LogHas("Invoke Application.Quit"));
  EXPECT_EQ(GlobalFindAtomA(TALOLE_ATOM_SESSION), 0);
}

// A session made on one thread is gone for another thread (its automation
// reference belongs to the first thread's apartment): no remote call, a new
// Start is needed.
TEST_F(Word, AnotherThreadTreatsTheSessionAsGone) {
  EXPECT_EQ(D("{0}"), L("{1}"));
  std::string version;
  std::thread other([&] { version = host_->Call('D', L("{9}")).result; });
  // The join comes before the comparison, since the other thread writes version.
  other.join();
  EXPECT_EQ(version, L("{16.0.4266.1001}"));  // the installed one: the session was dropped
  EXPECT_EQ(GlobalFindAtomA(TALOLE_ATOM_SESSION), 0);
  EXPECT_FALSE(LogHas("Application.Version"));
}

// Two slots share the DLL: the encrypted-file layer runs until the last clean-up.
TEST_F(Word, InitialisationIsCountedAcrossSlots) {
  vplug::HostOptions o;
  o.slot = 'v';
  auto second = std::make_unique<vplug::PluginHost>(o);
  ASSERT_TRUE(second->Load(WinPath(ZAUTO_DLL)));
  host_.reset();
  std::string path = TempFolder() + "zauto_wipe_shared.txt";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("x", f);
  fclose(f);
  // Wiping answers 0 when the bridge is not initialised, so a 1 here shows that releasing the
  // first slot did not shut the layer down.
  EXPECT_EQ(second->Call('D', L("{12|" + path + "}")).result, L("{1}"));
  EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
  second.reset();
}

TEST_F(Word, KillEndsTheStandinAndShowRestartsIt) {
  EXPECT_EQ(D("{0}"), L("{1}"));
  HANDLE first = OpenStandin();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(D("{11}"), L("{1}"));
  ASSERT_EQ(WaitForSingleObject(first, 10000), WAIT_OBJECT_0);
  CloseHandle(first);
  EXPECT_EQ(GlobalFindAtomA(TALOLE_ATOM_SESSION), 0);

  EXPECT_EQ(D("{0}"), L("{1}"));
  HANDLE second = OpenStandin();
  ASSERT_NE(second, nullptr);
  TerminateProcess(second, 1);  // ended from outside
  WaitForSingleObject(second, 10000);
  CloseHandle(second);
  // Show answers 2 when it had to start a new instance and 1 when a session was already running.
  EXPECT_EQ(D("{2}"), L("{2}"));
  HWND w = StandinWindow();
  EXPECT_TRUE(w && IsWindowVisible(w));
  EXPECT_EQ(D("{1}"), L("{1}"));
}

TEST_F(Word, WithoutRegistrationStartFailsAndLeavesNoAtom) {
  vorka_wordproc::UnregisterStandin();
  EXPECT_EQ(D("{0|{4000}}"), L("{0}"));
  EXPECT_EQ(GlobalFindAtomA(TALOLE_ATOM_SESSION), 0);
  EXPECT_EQ(D("{9}"), L("{}"));  // nothing installed either
  EXPECT_EQ(D("{2}"), L("{0}"));
}

TEST_F(Word, StaleAtomsAreClearedBeforeTheSessionStarts) {
  GlobalAddAtomA(TALOLE_ATOM_SESSION);
  GlobalAddAtomA(TALOLE_ATOM_SESSION);  // two references, as a crashed runtime can leave
  GlobalAddAtomA(TALOLE_ATOM_RUNTIME_WAITS);
  GlobalAddAtomA(TALOLE_ATOM_RUNTIME_WAITS);
  EXPECT_EQ(D("{0}"), L("{1}"));
  EXPECT_EQ(D("{10}"), L("{1}"));
  EXPECT_EQ(D("{1}"), L("{1}"));
  // Global atoms are reference counted, and one deletion removes one reference. A 0 after Quit
  // shows that the doubled references were all gone, not just reduced.
  EXPECT_EQ(D("{10}"), L("{0}"));
}

// Wait atoms left without any session would end the new session's first
// waits early or never: a new session starts without them.
TEST_F(Word, StaleWaitAtomsWithoutASessionAreCleared) {
  GlobalAddAtomA(TALOLE_ATOM_RUNTIME_WAITS);
  GlobalAddAtomA(TALOLE_ATOM_RUNTIME_WAITS);
  GlobalAddAtomA(TALOLE_ATOM_WORD_WAITS);
  // Both wait bits, 2 + 4. The runtime atom was added twice but counts once, since only its
  // presence is reported.
  EXPECT_EQ(D("{10}"), L("{6}"));
  EXPECT_EQ(D("{0}"), L("{1}"));
  EXPECT_EQ(D("{10}"), L("{1}"));
  EXPECT_EQ(D("{1}"), L("{1}"));
}

TEST_F(Word, AnotherSessionsAtomWithAWindowRefusesStart) {
  HANDLE other = vorka_wordproc::Start("\"" + g_install.exe + "\" -title Word");
  ASSERT_NE(other, nullptr);
  for (int i = 0; i < 200 && !StandinWindow(); ++i) Sleep(50);
  GlobalAddAtomA(TALOLE_ATOM_SESSION);
  // The atom together with a window titled "Word" counts as a live session of someone else. Start
  // refuses and leaves the atom in place, unlike a stale atom with no such window.
  EXPECT_EQ(D("{0}"), L("{0}"));
  EXPECT_NE(GlobalFindAtomA(TALOLE_ATOM_SESSION), 0);
  // This only gives up the handle. The process itself is ended by TearDown.
  CloseHandle(other);
}

TEST_F(Word, ADocumentWindowIsNotTakenForTheNewInstance) {
  HANDLE doc = vorka_wordproc::Start("\"" + g_install.exe + "\" -title Doc1 - Word");
  ASSERT_NE(doc, nullptr);
  for (int i = 0; i < 200 && !StandinWindow("Doc1 - Word"); ++i) Sleep(50);
  ASSERT_NE(StandinWindow("Doc1 - Word"), nullptr);
  EXPECT_EQ(D("{0}"), L("{1}"));
  EXPECT_EQ(D("{2}"), L("{1}"));
  EXPECT_TRUE(IsWindowVisible(StandinWindow("Word")));
  EXPECT_FALSE(IsWindowVisible(StandinWindow("Doc1 - Word")));
  EXPECT_EQ(D("{1}"), L("{1}"));
  // A zero timeout just asks for the state: WAIT_TIMEOUT means the process is still running.
  EXPECT_EQ(WaitForSingleObject(doc, 0), DWORD(WAIT_TIMEOUT));  // not ours: left running
  CloseHandle(doc);
}

TEST_F(Word, InstalledVersionComesFromTheRegisteredProgram) {
  // With no session the version comes from the installed program file, in four parts. A running
  // session answers with the shorter 16.0 of the application itself.
  EXPECT_EQ(D("{9}"), L("{16.0.4266.1001}"));
  const char appPaths[] = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Winword.exe";
  EXPECT_EQ(zauto::ReadRegisteredPath(HKEY_LOCAL_MACHINE, appPaths, "winword.exe"),
            "c:\\program files\\vorkawordtest\\winword.exe");
  EXPECT_EQ(zauto::FileVersionText(g_install.exe.c_str()), "16.0.4266.1001");
  // An unquoted value with arguments names no program file.
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, appPaths, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  std::string unquoted = g_install.exe + " /n";
  RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(unquoted.c_str()), DWORD(unquoted.size() + 1));
  EXPECT_EQ(zauto::ReadRegisteredPath(HKEY_LOCAL_MACHINE, appPaths, "winword.exe"), "");
  EXPECT_EQ(D("{9}"), L("{16.0.4266.1001}"));  // from Word.Document.8's open command
  // A text stored without its terminator is read within its size.
  std::string bare = "\"" + g_install.exe + "\"";
  // The size leaves out the terminating zero, so the stored data ends at the closing quote.
  RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(bare.c_str()), DWORD(bare.size()));
  RegCloseKey(k);
  EXPECT_EQ(zauto::ReadRegisteredPath(HKEY_LOCAL_MACHINE, appPaths, "winword.exe"),
            "c:\\program files\\vorkawordtest\\winword.exe");
  // The registered program has another file name than the one asked for, so the path is not
  // accepted.
  EXPECT_EQ(zauto::ReadRegisteredPath(HKEY_LOCAL_MACHINE, appPaths, "other.exe"), "");
}

// A result longer than the room left before the data area's end is refused
// (empty) instead of written past it.
TEST_F(Word, ResultsStayInsideTheDataArea) {
  host_.reset();
  vplug::HostOptions o;
  o.slot = 'w';
  // Small enough to tell two results apart. With a 63-byte topic the answer needs 1 + 63 + 1 +
  // 7050 + 1 = 7116 bytes and cannot fit; with a topic of one letter it needs 7054.
  o.dataAreaSize = 7100;
  host_ = std::make_unique<vplug::PluginHost>(o);
  ASSERT_TRUE(host_->Load(WinPath(ZAUTO_DLL)));
  EXPECT_EQ(D("{0|{8192}}"), L("{8192}"));
  EXPECT_EQ(D("{7|" + std::string(7050, 'v') + "}"), L("{1}"));
  HANDLE m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, TALOLE_MAPPING_NAME);
  ASSERT_NE(m, nullptr);
  char* view = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  memset(view, 't', 63);  // a pending topic: Serve answers at once
  vplug::CallResult r = host_->Call('D', L("{6|x}"));
  EXPECT_FALSE(r.hardFailure);
  EXPECT_EQ(r.answer, 0u);
  // The whole topic field is cleared first, so that nothing of the long topic remains behind the
  // short one.
  memset(view, 0, 64);
  strcpy(view, "t");
  r = host_->Call('D', L("{6|x}"));
  EXPECT_EQ(r.result, L("{t|" + std::string(7050, 'v') + "}"));
  UnmapViewOfFile(view);
  CloseHandle(m);
  EXPECT_EQ(D("{1}"), L("{1}"));
}

struct PlainCase {
  const char* command;
  const char* result;
};

// Takes only the parameter interface, because Word already derives from ::testing::Test and
// TestWithParam would bring in a second copy of that base.
class WordPlain : public Word, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(WordPlain, AnswersWithoutASession) {
  EXPECT_EQ(D(GetParam().command), L(GetParam().result));
  EXPECT_TRUE(vorka_wordproc::StandinProcesses().empty());
}

// Unknown and negative numbers answer 0, and {0x0d} shows that hexadecimal is read too, as 13.
// Posting a value with command 7 answers 1 even without a session.
const PlainCase kPlainCases[] = {{"{13}", "{1.9.0.0}"}, {"{10}", "{0}"}, {"{99}", "{0}"}, {"{-1}", "{0}"},
                                 {"{0x0d}", "{1.9.0.0}"}, {"{8}", "{0}"}, {"{3}", "{0}"}, {"{5|m}", "{0}"},
                                 {"{7|x}", "{1}"}, {"{12|}", "{0}"}};
INSTANTIATE_TEST_SUITE_P(Word, WordPlain, ::testing::ValuesIn(kPlainCases));

TEST_F(Word, TextThatIsNoNumberStarts) {
  // A text that is no number counts as 0, the number of Start.
  EXPECT_EQ(D("{abc}"), L("{1}"));
  EXPECT_EQ(vorka_wordproc::StandinProcesses().size(), 1u);
  EXPECT_EQ(D("{1}"), L("{1}"));
}

TEST_F(Word, MalformedListsAnswerWithoutHarm) {
  std::string deep(100000, '\x01');
  vplug::CallResult r = host_->Call('D', deep);
  EXPECT_TRUE(r.exported);
  EXPECT_EQ(r.result, L("{1}"));  // element 0 is a list: no number, so Start
  EXPECT_EQ(D("{1}"), L("{1}"));
  // L has already put in the list bytes, so this is an encoded list that lacks only its closing
  // byte, and its elements are still read.
  EXPECT_EQ(D("{13|x"), L("{1.9.0.0}"));  // ends early
  EXPECT_EQ(host_->Call('D', "13").result, L("{1.9.0.0}"));  // a bare number
}

TEST_F(Word, FlagsAreReportedAndCleared) {
  GlobalAddAtomA(TALOLE_ATOM_WORD_WAITS);
  EXPECT_EQ(D("{10}"), L("{4}"));
  GlobalAddAtomA(TALOLE_ATOM_RUNTIME_WAITS);
  EXPECT_EQ(D("{10}"), L("{6}"));
  // Clears both wait flags in one call and answers 1. With no flag set, the same command answers
  // 0.
  EXPECT_EQ(D("{8}"), L("{1}"));
  EXPECT_EQ(D("{10}"), L("{0}"));
}

TEST_F(Word, WipeFileNeedsTheInitialisedBridge) {
  std::string path = TempFolder() + "zauto_wipe_one.txt";
  auto write = [&] {
    FILE* f = fopen(path.c_str(), "wb");
    fputs("private", f);
    fclose(f);
  };
  // Loaded without initialisation, the bridge must refuse to wipe and leave the file on disk.
  Load(false);
  write();
  EXPECT_EQ(D("{12|" + path + "}"), L("{0}"));
  EXPECT_NE(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
  Load(true);
  // The second name keeps the file's bytes reachable after the first is deleted, so the
  // overwriting can be checked.
  std::string link = path + ".link";
  DeleteFileA(link.c_str());
  ASSERT_TRUE(CreateHardLinkA(link.c_str(), path.c_str(), nullptr));
  EXPECT_EQ(D("{12|" + path + "}"), L("{1}"));
  EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
  FILE* wiped = fopen(link.c_str(), "rb");
  ASSERT_NE(wiped, nullptr);
  char bytes[7] = {1, 1, 1, 1, 1, 1, 1};
  size_t got = fread(bytes, 1, sizeof bytes, wiped);
  fclose(wiped);
  DeleteFileA(link.c_str());
  EXPECT_EQ(std::string(bytes, got), std::string(7, '\0'));
  EXPECT_EQ(D("{12|" + path + "}"), L("{0}"));  // gone now
}

TEST_F(Word, PrintersMatchTheSpooler) {
  DWORD needed = 0, returned = 0;
  // The first call passes no buffer and only learns the size needed.
  EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 4, nullptr, 0, &needed, &returned);
  std::vector<BYTE> buf(needed ? needed : 1);
  // With no printers nothing is needed, and the result of the call then does not matter.
  ASSERT_TRUE(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 4, buf.data(), needed, &needed, &returned) || needed == 0);
  std::string list = "{";
  // The names these entries point to lie in buf as well, so buf must outlive the loop.
  const PRINTER_INFO_4A* info = reinterpret_cast<const PRINTER_INFO_4A*>(buf.data());
  for (DWORD i = 0; i < returned; ++i) list += std::string(i ? "|" : "") + info[i].pPrinterName;
  list += "}";
  // The printer list is itself the one element of the answer: two printers A and B give {{A|B}}.
  EXPECT_EQ(D("{14}"), L("{" + list + "}"));
}

// The raw door: command 6 reads a leading byte of 0x80 or above as the limit.
TEST_F(Word, RawDoorReadsTheTimeoutByte) {
  using RawFn = int32_t(__stdcall*)(int32_t, char*, char*);
  // The pointer is valid only while host_ keeps the DLL loaded.
  RawFn raw = reinterpret_cast<RawFn>(
      reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(host_->module()), "OWOleDispatch")));
  ASSERT_NE(raw, nullptr);
  std::vector<char> value(TALOLE_DEFAULT_SIZE, 0), topic(64, 0);
  EXPECT_EQ(raw(13, value.data(), topic.data()), 7);
  EXPECT_STREQ(value.data(), "1.9.0.0");
  // No session: the wait ends at once with ERROR, and the posted value was
  // the text after the byte.
  strcpy(value.data(), "\x80" "after");
  int32_t r = raw(6, value.data(), topic.data());
  EXPECT_STREQ(topic.data(), "ERROR");
  // The topic's length sits in the upper 16 bits and the value's in the lower. "ERROR" has 5
  // characters, so a value of 5 characters would give 5 * 65536 + 5 = 327685.
  EXPECT_EQ(r, int32_t(5 * 65536 + strlen(value.data())));
}

}  // namespace
