// The shell built-ins and the common dialogs in a real runtime. A dialog a
// program opens is found on the screen by a watcher thread of this test
// (a "#32770" window of a Vorka.exe process), filled in or cancelled, and
// the program writes what the built-in answered.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "process.h"
#include "vorka_program.h"

namespace {

std::string Literal(const std::string& text) {
  std::string s;
  for (char c : text) s += c == '\\' ? std::string("\\x5c") : std::string(1, c);
  return s;
}

std::string Substitute(const std::string& code, const std::string& a, const std::string& b) {
  std::string text;
  for (char c : code) text += c == '#' ? Literal(a) : c == '$' ? Literal(b) : std::string(1, c);
  return text;
}

std::string Folder() {
  static std::string f = [] {
    std::string d = vtest::TempFolder() + "vorka_shell_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(d.c_str(), nullptr);
    return d;
  }();
  return f;
}

void WriteText(const std::string& path, const std::string& text) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD done;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  CloseHandle(h);
}

std::string ReadText(const std::string& path) {
  std::string s;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  char b[4096];
  DWORD got;
  while (ReadFile(h, b, sizeof b, &got, nullptr) && got) s.append(b, got);
  CloseHandle(h);
  return s;
}

// The program runs without the harness's box dismissal, which would answer
// the dialogs itself.
vtest::ProcessResult RunWithDialogs(const std::string& name, const std::string& code) {
  std::string codeset = vtest::PackMember0("vorka_shell_" + name, code);
  EXPECT_FALSE(codeset.empty());
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(vtest::WinePath(VORKA_EXE_FOR_TESTS)) + " " + vtest::QuoteArgument(codeset);
  o.dismissMessageBoxes = false;
  o.timeoutMs = 60000;
  return vtest::RunProcess(o);
}

// A window of a runtime this test process started: tests running at the
// same time in other processes show dialogs with the same titles.
bool IsRuntimeWindow(HWND w) {
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32 e;
  e.dwSize = sizeof e;
  bool ours = false;
  for (BOOL more = Process32First(snap, &e); more; more = Process32Next(snap, &e))
    if (e.th32ProcessID == pid) ours = e.th32ParentProcessID == GetCurrentProcessId();
  CloseHandle(snap);
  return ours;
}

// Finds the runtime's dialog with the given title and acts on it once.
class DialogWatcher {
 public:
  DialogWatcher(std::string title, std::function<void(HWND)> act)
      : title_(std::move(title)), act_(std::move(act)), thread_([this] { Watch(); }) {}
  ~DialogWatcher() {
    stop_ = true;
    thread_.join();
  }
  bool found() const { return found_; }

 private:
  struct Scan {
    const std::string* title;
    HWND hit;
  };
  static BOOL CALLBACK Look(HWND w, LPARAM data) {
    Scan* s = reinterpret_cast<Scan*>(data);
    char cls[32] = {0}, text[256] = {0};
    GetClassNameA(w, cls, sizeof cls);
    if (std::string(cls) != "#32770" || !IsWindowVisible(w)) return TRUE;
    GetWindowTextA(w, text, sizeof text);
    if (*s->title != text || !IsRuntimeWindow(w)) return TRUE;
    s->hit = w;
    return FALSE;
  }
  void Watch() {
    for (int i = 0; i < 600 && !stop_; ++i) {
      Scan s = {&title_, nullptr};
      EnumWindows(Look, reinterpret_cast<LPARAM>(&s));
      if (s.hit) {
        // Let the dialog finish laying itself out.
        Sleep(300);
        found_ = true;
        // A message that comes before the dialog is ready is lost: act
        // again while the window stays.
        for (int tries = 0; tries < 10 && IsWindow(s.hit) && !stop_; ++tries) {
          act_(s.hit);
          for (int k = 0; k < 40 && IsWindow(s.hit); ++k) Sleep(50);
        }
        return;
      }
      Sleep(50);
    }
  }
  std::string title_;
  std::function<void(HWND)> act_;
  std::atomic<bool> stop_{false}, found_{false};
  std::thread thread_;
};

void Cancel(HWND d) { PostMessageA(d, WM_COMMAND, IDCANCEL, 0); }

// The file-name box of the explorer-style dialogs, then OK.
std::function<void(HWND)> Answer(const std::string& name) {
  return [name](HWND d) {
    SetDlgItemTextA(d, 0x47C, name.c_str());
    PostMessageA(d, WM_COMMAND, IDOK, 0);
  };
}

struct DialogCase {
  const char* name;
  const char* title;     // of the dialog on the screen
  std::string code;      // '#' the fixture folder
  std::string typed;     // typed into the name box; empty: cancelled
  std::string expected;  // '#' the fixture folder
};

class FileDialogsInRuntime : public ::testing::TestWithParam<DialogCase> {};

TEST_P(FileDialogsInRuntime, AnsweredOrCancelled) {
  const DialogCase& c = GetParam();
  std::string dir = Folder();
  WriteText(dir + "\\a.txt", "a");
  WriteText(dir + "\\b.txt", "b");
  DeleteFileA((dir + "\\new.txt").c_str());
  vtest::ProcessResult r;
  bool found;
  {
    DialogWatcher w(c.title, c.typed.empty() ? std::function<void(HWND)>(Cancel) : Answer(c.typed));
    r = RunWithDialogs(c.name, Substitute(c.code, dir, dir));
    found = w.found();
  }
  ASSERT_TRUE(found) << "no \"" << c.title << "\" dialog; output " << r.out;
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  std::string expected = c.expected;
  for (size_t at; (at = expected.find('#')) != std::string::npos;) expected.replace(at, 1, dir);
  EXPECT_EQ(vtest::Notation(r.out), expected);
  // A save dialog only names the file; nothing is written.
  EXPECT_EQ(GetFileAttributesA((dir + "\\new.txt").c_str()), INVALID_FILE_ATTRIBUTES);
}

const DialogCase kDialogCases[] = {
    {"open_cancelled", "Open", "{\"\",\"#\"}@OD@Px;", "", "\r\n"},
    {"open_single", "Open", "{\"\",\"#\",{\"Text\",\"*.txt\"},\"txt\",\"E\"}@OD@Px;", "a.txt", "{#\\a.txt}"},
    {"open_two_files", "Open", "{\"\",\"#\"}@OD@Px;", "\"a.txt\" \"b.txt\"", "{#\\a.txt|#\\b.txt}"},
    {"open_one_of_many", "Open", "{\"\",\"#\"}@OD@Px;", "b.txt", "{#\\b.txt}"},
    {"save_named", "Save As", "{\"x.txt\",\"#\",{\"Text\",\"*.txt\"},\"txt\"}@FD@Px;", "new", "#\\new.txt"},
    {"save_cancelled", "Save As", "{\"x.txt\",\"#\"}@FD@Px;", "", "\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, FileDialogsInRuntime, ::testing::ValuesIn(kDialogCases),
                         [](const ::testing::TestParamInfo<DialogCase>& i) { return std::string(i.param.name); });

// The browser opens with the start folder selected; OK answers it with a
// trailing '\'.
TEST(FolderBrowserInRuntime, AnswersTheStartFolderOrNothing) {
  std::string dir = Folder();
  for (bool cancel : {false, true}) {
    vtest::ProcessResult r;
    bool found;
    {
      DialogWatcher w("Browse for Folder", [cancel](HWND d) {
        PostMessageA(d, WM_COMMAND, cancel ? IDCANCEL : IDOK, 0);
      });
      r = RunWithDialogs("browse", Substitute("{\"Pick one\",\"#\"}@BD@Px;", dir, dir));
      found = w.found();
    }
    ASSERT_TRUE(found) << "no browser dialog; output " << vtest::Notation(r.out);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(vtest::Notation(r.out), cancel ? std::string("\r\n") : dir + "\\");
  }
}

// CD copies each source to its target, making the missing folders; a source
// without a target is error 4.
TEST(ShellInRuntime, CopiesThroughTheShell) {
  std::string dir = Folder();
  WriteText(dir + "\\src1.txt", "one");
  WriteText(dir + "\\src2.txt", "two");
  vtest::ProcessResult r = vtest::RunVorka(vtest::PackMember0(
      "vorka_shell_cd",
      Substitute("{\"Copying\",\"#\\x5csrc1.txt\",\"#\\x5cnew\\x5cdeep\\x5cone.txt\",\"#\\x5csrc2.txt\",\"#\\x5ctwo.txt\"}"
                 "@CD@Px,\"|\"@Px,{\"Copying\",\"#\\x5cnone.txt\",\"#\\x5cx.txt\"}@CD@Px,\"|\"@Px,"
                 "{\"Copying\",\"#\\x5csrc1.txt\"}@CD@Px;",
                 dir, dir)));
  EXPECT_EQ(ReadText(dir + "\\new\\deep\\one.txt"), "one");
  EXPECT_EQ(ReadText(dir + "\\two.txt"), "two");
  // The answer is the argument; empty when the shell fails.
  EXPECT_EQ(r.out.substr(0, 8), "\x01" "Copying");
  EXPECT_EQ(r.out.substr(r.out.find('|')), "|\r\n|");
  EXPECT_FALSE(r.boxes.empty());  // error 4 for the source without a target
  for (const char* f : {"\\new\\deep\\one.txt", "\\two.txt", "\\src1.txt", "\\src2.txt"})
    DeleteFileA((dir + f).c_str());
  RemoveDirectoryA((dir + "\\new\\deep").c_str());
  RemoveDirectoryA((dir + "\\new").c_str());
}

// ED starts a second runtime through the shell with parameters; a file
// that does not exist answers empty.
TEST(ShellInRuntime, OpensThroughTheShell) {
  std::string dir = Folder();
  std::string marker = dir + "\\marker.txt";
  DeleteFileA(marker.c_str());
  std::string child = vtest::PackMember0("vorka_shell_child", Substitute("\"#\"@Oc,\"started\"@Pn,@Cw;", marker, marker));
  ASSERT_FALSE(child.empty());
  std::string exe = vtest::WinePath(VORKA_EXE_FOR_TESTS);
  std::string folder = exe.substr(0, exe.rfind('\\'));
  vtest::ProcessResult r = vtest::RunVorka(vtest::PackMember0(
      "vorka_shell_ed", Substitute("{\"#\",\"Vorka.exe\",\"" + Literal(child) + "\"}@ED@Px,\"|\"@Px,\"$\"@ED@Px;",
                                   folder, dir + "\\no_such_file.xyz")));
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out.substr(0, 1), "\x01");
  EXPECT_EQ(r.out.substr(r.out.find('|')), "|\r\n");
  for (int i = 0; i < 200 && ReadText(marker) != "started"; ++i) Sleep(50);
  EXPECT_EQ(ReadText(marker), "started");
  DeleteFileA(marker.c_str());
}

}  // namespace

namespace {

// TD nil makes the named event through which another runtime learns that
// this one takes drops; TD with the empty value closes it again.
TEST(DropsInRuntime, TheAcceptEventIsSeenByAnotherProcess) {
  std::atomic<bool> seen{false}, stop{false};
  std::thread watcher([&] {
    while (!stop && !seen) {
      HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
      PROCESSENTRY32 e;
      e.dwSize = sizeof e;
      for (BOOL more = Process32First(snap, &e); more; more = Process32Next(snap, &e)) {
        if (e.th32ParentProcessID != GetCurrentProcessId()) continue;
        std::string name = "TALVORIN.VORKA.DDOK." + std::to_string(e.th32ProcessID);
        HANDLE ev = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str());
        if (ev) {
          seen = true;
          CloseHandle(ev);
        }
      }
      CloseHandle(snap);
      Sleep(20);
    }
  });
  vtest::ProcessResult r = vtest::RunVorka(vtest::PackMember0(
      "vorka_shell_td", "\"\\x00\"@TD,\"x\"@TD,1000@PT,1000@PT,1000@PT,\"\"@TD,@GD@Px,\"|\"@Px,{\"x\"}@TD,\"no\"@Px;"));
  stop = true;
  watcher.join();
  EXPECT_TRUE(seen);
  // No drop yet: GD is empty; a list is error 4.
  EXPECT_EQ(r.out, "\r\n|");
  EXPECT_FALSE(r.boxes.empty());
}

}  // namespace
