// Jobs (other programs started and controlled by name) and system-wide named
// mutexes.
#include <windows.h>
#include <sddl.h>

#include <vector>

#include "common.h"

namespace common {

namespace {

// The table entry owns the process handle: Forget and ReleaseJobs close it, and copying a Job does
// not duplicate it.
struct Job {
  DWORD processId = 0;
  HANDLE process = nullptr;
};

NameTable<Job>* gJobs = nullptr;
std::vector<HANDLE> gHeld;  // newest first

Job* FindJob(const std::string& name) { return gJobs ? gJobs->Find(name.c_str()) : nullptr; }

// Closes the handle before the entry goes, because the table frees its Job without closing
// anything. A Job pointer from FindJob is dangling afterwards.
void Forget(const std::string& name) {
  if (Job* j = FindJob(name)) {
    CloseHandle(j->process);
    gJobs->Remove(name.c_str());
  }
}

uint32_t VerbCreateJob(Call& c) {
  std::string name = c.arg(0).text();
  std::string line = c.arg(1).text();
  if (!gJobs || !c.arg(0).present || line.empty()) return 0;
  std::vector<char> mutableLine(line.begin(), line.end());
  mutableLine.push_back(0);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(nullptr, mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return 0;
  CloseHandle(pi.hThread);
  // Runs only after a successful start, so a failed CreateJob leaves the earlier job under this
  // name. Put alone would overwrite the old handle without closing it.
  Forget(name);  // a name in use now names the new process
  Job j;
  j.processId = pi.dwProcessId;
  j.process = pi.hProcess;
  gJobs->Put(name.c_str(), j);
  return c.Same();
}

// 1 running, 0 ended, -1 unreadable.
int Running(const Job& j) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(j.process, &created, &exited, &kernel, &user)) return -1;
  return exited.dwLowDateTime == 0 && exited.dwHighDateTime == 0 ? 1 : 0;
}

uint32_t VerbQueryJob(Call& c) {
  std::string name = c.arg(0).text();
  Job* j = FindJob(name);
  if (!j) return 0;
  int r = Running(*j);
  if (r < 0) return 0;
  // An ended job is reported once: the entry goes here, and the next query for the name returns 0
  // instead of answering "0".
  if (r == 0) {
    Forget(name);
    return c.Answer("0", 1);
  }
  return c.Answer("1", 1);
}

struct WindowSearch {
  DWORD processId;
  HWND found;
};

BOOL CALLBACK FirstWindowOf(HWND w, LPARAM l) {
  WindowSearch* s = (WindowSearch*)l;
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  if (pid == s->processId) {
    s->found = w;
    return FALSE;
  }
  return TRUE;
}

uint32_t VerbSetFocusJob(Call& c) {
  Job* j = FindJob(c.arg(0).text());
  if (!j || Running(*j) == 0) return 0;
  WindowSearch s = {j->processId, nullptr};
  // EnumWindows also returns FALSE when the callback stops it, so s.found tells the outcome.
  EnumWindows(FirstWindowOf, (LPARAM)&s);
  if (!s.found) return 0;
  ShowWindow(s.found, SW_SHOWNORMAL);
  return SetForegroundWindow(s.found) ? c.Same() : 0;
}

uint32_t VerbTerminateJob(Call& c) {
  std::string name = c.arg(0).text();
  Job* j = FindJob(name);
  if (!j) return 0;
  // The result is kept because Forget closes the handle next; the name goes even when termination
  // fails.
  bool ok = TerminateProcess(j->process, 0) != 0;
  Forget(name);
  return ok ? c.Same() : 0;
}

uint32_t VerbCloseJob(Call& c) {
  std::string name = c.arg(0).text();
  if (!FindJob(name)) return 0;
  Forget(name);
  return c.Same();
}

// ---- named mutexes -----------------------------------------------------------------------------

std::string MutexName(const std::string& name) {
  // For example, a\b/c becomes Global\a/b//c. After the prefix a kernel object name may hold no
  // backslash, and doubling '/' keeps a\b and a/b apart.
  std::string t;
  for (char ch : name) {
    if (ch == '\\')
      t.push_back('/');
    else if (ch == '/')
      t += "//";
    else
      t.push_back(ch);
  }
  // The system takes names of at most MAX_PATH - 1 characters, "Global\\"
  // included: a longer cut (258 bytes) would only make the calls fail.
  const size_t kRoom = MAX_PATH - 1 - 7;
  // 260 - 1 - 7 leaves 252 bytes, so names that agree in their first 252 converted bytes share one
  // mutex.
  if (t.size() > kRoom) t.resize(kRoom);
  return "Global\\" + t;
}

// Every authenticated user may wait on and release it, and nothing more, so
// that runtimes of other users and sessions share it.
HANDLE CreateShared(const std::string& name) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // 0x100001 is SYNCHRONIZE | MUTEX_MODIFY_STATE, the rights VerbAcquireMutex opens with.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;0x100001;;;AU)", SDDL_REVISION_1, &sd,
                                                            nullptr))
    return nullptr;
  SECURITY_ATTRIBUTES sa = {};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd;
  sa.bInheritHandle = FALSE;
  HANDLE h = CreateMutexA(&sa, FALSE, name.c_str());
  LocalFree(sd);
  return h;
}

uint32_t VerbAcquireMutex(Call& c) {
  if (!c.arg(0).present) return 0;
  std::string name = MutexName(c.arg(0).text());
  uint32_t ms = c.arg(1).decimal();
  DWORD timeout = ms == 0 ? INFINITE : ms;
  // Opening comes first: CreateMutexA on an existing name asks for full access, which the mutex's
  // access list does not grant.
  HANDLE h = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
  if (!h) h = CreateShared(name);
  if (!h) return 0;
  DWORD w = WaitForSingleObject(h, timeout);
  // An abandoned mutex, whose owner thread ended without releasing it, also belongs to the waiter
  // now.
  if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
    std::string text = Decimal((uint32_t)(uintptr_t)h);
    uint32_t answer = c.Answer(text);
    // The caller needs the number to release the mutex, so a failed answer gives it back at once.
    if (!answer) {
      ReleaseMutex(h);
      CloseHandle(h);
      return 0;
    }
    gHeld.insert(gHeld.begin(), h);
    return answer;
  }
  if (w == WAIT_FAILED) {
    TheState().lastOwnCode = 1;
    // Read before CloseHandle, which may change the last error. A timeout sets neither code.
    TheState().lastWin32Code = GetLastError();
  }
  CloseHandle(h);
  return 0;
}

// Takes only numbers found in gHeld, so no other handle of the process can be released or closed
// here. Windows ties ownership to the thread, so this must run on the thread that acquired.
uint32_t VerbReleaseMutex(Call& c) {
  if (!c.arg(0).present) return 0;
  HANDLE h = (HANDLE)(uintptr_t)c.arg(0).decimal();
  auto it = gHeld.begin();
  while (it != gHeld.end() && *it != h) ++it;
  if (it == gHeld.end()) return 0;
  gHeld.erase(it);
  bool ok = ReleaseMutex(h) != 0;
  CloseHandle(h);
  if (!ok) return 0;
  return c.Answer(c.element1.p, c.element1.n);
}

}  // namespace

void CreateJobTables() {
  delete gJobs;
  gJobs = new NameTable<Job>(8);
}

void ReleaseJobs() {
  if (!gJobs) return;
  // The processes keep running; only the handles go.
  gJobs->ForEach([](const std::string&, Job& j) { CloseHandle(j.process); });
  delete gJobs;
  gJobs = nullptr;
}

void ReleaseMutexes() {
  for (HANDLE h : gHeld) {
    ReleaseMutex(h);
    CloseHandle(h);
  }
  gHeld.clear();
}

void RegisterJobVerbs(NameTable<VerbHandler>& t) {
  t.Put("CreateJob", VerbCreateJob);
  t.Put("QueryJob", VerbQueryJob);
  t.Put("SetFocusJob", VerbSetFocusJob);
  t.Put("TerminateJob", VerbTerminateJob);
  t.Put("CloseJob", VerbCloseJob);
  t.Put("AcquireMutex", VerbAcquireMutex);
  t.Put("ReleaseMutex", VerbReleaseMutex);
}

}  // namespace common
