// The debugger program a runtime starts at the end of a dump, under its file
// name: it writes its whole command line to "KxDebug.args" beside the list
// file it was given (the last argument), and, when a file "slow" lies there
// too, waits 11 seconds (past the runtime's wait) before it adds "ended".
#include <windows.h>

#include <cstring>
#include <string>

namespace {

void Append(const std::string& path, const std::string& text) {
  HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD put = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
  CloseHandle(h);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string list = argv[argc - 1];
  size_t slash = list.find_last_of('\\');
  std::string folder = slash == std::string::npos ? "." : list.substr(0, slash);
  std::string args = folder + "\\KxDebug.args";
  Append(args, std::string(GetCommandLineA()) + "\n");
  if (GetFileAttributesA((folder + "\\slow").c_str()) != INVALID_FILE_ATTRIBUTES) {
    Sleep(11000);
    Append(args, "ended\n");
  }
  return 0;
}
