// A parent that is gone before its child runs: starts the command line given
// as its second argument suspended, with its own standard handles, hands the
// child's main thread to the process whose id is the first argument, and
// ends at once. The exit code is the handle's value in that process (0 when
// anything failed); the test resumes the child once this process is gone.
#include <windows.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 0;
  DWORD receiverId = strtoul(argv[1], nullptr, 10);
  HANDLE receiver = OpenProcess(PROCESS_DUP_HANDLE, FALSE, receiverId);
  if (!receiver) return 0;
  std::string commandLine = argv[2];
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child = {};
  if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                      &startup, &child))
    return 0;
  HANDLE handed = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), child.hThread, receiver, &handed, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    TerminateProcess(child.hProcess, 1);
    return 0;
  }
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  CloseHandle(receiver);
  return static_cast<int>(reinterpret_cast<uintptr_t>(handed));
}
