// A program that behaves as the driver's tests ask: echo input, write to
// stderr, show a message box, exit with a given code, or hang.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "echo")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) fwrite(buf, 1, n, stdout);
    } else if (!strcmp(argv[i], "err") && i + 1 < argc) {
      fputs(argv[++i], stderr);
    } else if (!strcmp(argv[i], "box") && i + 2 < argc) {
      const char* title = argv[++i];
      const char* text = argv[++i];
      MessageBoxA(nullptr, text, title, MB_OK | MB_ICONEXCLAMATION | MB_TASKMODAL);
      printf("box closed\n");
    } else if (!strcmp(argv[i], "exit") && i + 1 < argc) {
      fflush(stdout);
      ExitProcess(strtoul(argv[++i], nullptr, 10));
    } else if (!strcmp(argv[i], "hang")) {
      Sleep(INFINITE);
    }
  }
  return 0;
}
