// kxcrypto2_peer: the other side of a key exchange in a process of its own.
// Loads KxCrypto2.dll through the plug-in test host and runs one command per
// line of standard input ("<letter> <hex value>"), answering each with one
// line ("<answer> <hex result>").
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "plughost.h"

int main(int argc, char** argv) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  if (argc < 2) return 2;
  vplug::HostOptions o;
  o.dataAreaSize = 1u << 20;
  vplug::PluginHost host(o);
  std::string error;
  if (!host.Load(argv[1], &error)) {
    printf("load failed %s\n", error.c_str());
    return 3;
  }
  printf("ready\n");
  fflush(stdout);
  static char line[1 << 21];
  while (fgets(line, sizeof line, stdin)) {
    size_t n = strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    if (n < 2) continue;
    std::string value;
    if (!vplug::FromHex(line + 2, &value)) {
      printf("0 bad\n");
    } else {
      vplug::CallResult r = host.Call(line[0], value);
      printf("%u %s\n", r.answer, vplug::ToHex(r.result).c_str());
    }
    fflush(stdout);
  }
  return 0;
}
