// vplughost: drives a plug-in DLL from the command line as the runtime would.
//
//   vplughost <dll> [--area <bytes>] [--slot <letter>] [--no-init] [--env-size <bytes>]
//             [--braces] [--services] [--out <file>] <step>...
//
// A step is <Letter>=<hex value>, #<ordinal>=<hex value>, .<ExportName>=<hex value>,
// the same with ':' and the value in brace notation ('{' '|' '}' for 0x01 0x03
// 0x02, backslash escapes), or with '@' and a file name to read the value from
// a file. Each step prints "call <what> answer <n> result <hex>" (the result in
// brace notation with --braces); --env-size hands Initialize a shorter block;
// --out writes the last result's raw bytes to a file; --services prints the
// host service calls. Exit code: 0 done, 2 usage, 3 load failure, 4 an entry
// is missing, 5 an answer beyond the data area.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "plughost.h"

namespace {
int Usage() {
  fprintf(stderr,
          "usage: vplughost <dll> [--area N] [--slot x] [--no-init] [--env-size N] [--braces] "
          "[--services] [--out file] <L=hex|L:braces|#n=hex|.Name=hex|L@file>...\n");
  return 2;
}

bool ReadFileBytes(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *out = s.str();
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  if (argc < 2) return Usage();
  vplug::HostOptions options;
  std::string dll = argv[1], outFile;
  bool showServices = false, braces = false;
  int i = 2;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    std::string o = argv[i];
    if (o == "--area" && i + 1 < argc) options.dataAreaSize = (uint32_t)strtoul(argv[++i], nullptr, 0);
    else if (o == "--slot" && i + 1 < argc) options.slot = argv[++i][0];
    else if (o == "--no-init") options.initialize = false;
    else if (o == "--services") showServices = true;
    else if (o == "--braces") braces = true;
    else if (o == "--env-size" && i + 1 < argc) options.envBlockSize = (uint32_t)strtoul(argv[++i], nullptr, 0);
    else if (o == "--out" && i + 1 < argc) outFile = argv[++i];
    else return Usage();
  }
  vplug::PluginHost host(options);
  std::string error;
  if (!host.Load(dll, &error)) {
    fprintf(stderr, "vplughost: cannot load %s: %s\n", dll.c_str(), error.c_str());
    return 3;
  }
  printf("init %u flags %08x\n", host.initAnswer(), host.threadFlags());
  int rc = 0;
  std::string last;
  for (; i < argc; ++i) {
    std::string step = argv[i];
    size_t sep = step.find_first_of("=@:");
    if (sep == std::string::npos || sep == 0) return Usage();
    std::string what = step.substr(0, sep), arg = step.substr(sep + 1), value;
    bool read = step[sep] == '@'   ? ReadFileBytes(arg, &value)
                : step[sep] == ':' ? vplug::FromBraces(arg, &value)
                                   : vplug::FromHex(arg, &value);
    if (!read) {
      fprintf(stderr, "vplughost: bad value in %s\n", step.c_str());
      return 2;
    }
    vplug::CallResult r;
    if (what[0] == '#')
      r = host.CallOrdinal((uint32_t)strtoul(what.c_str() + 1, nullptr, 10), value);
    else if (what[0] == '.')
      r = host.CallByName(what.substr(1), value);
    else if (what.size() == 1 && what[0] >= 'A' && what[0] <= 'Z')
      r = host.Call(what[0], value);
    else
      return Usage();
    if (!r.exported) {
      printf("call %s missing\n", what.c_str());
      rc = 4;
      continue;
    }
    if (r.hardFailure) {
      printf("call %s answer %u hard-failure\n", what.c_str(), r.answer);
      rc = 5;
      continue;
    }
    printf("call %s answer %u%s result %s\n", what.c_str(), r.answer, r.onGuiThread ? " gui" : "",
           braces ? vplug::ToBraces(r.result).c_str() : vplug::ToHex(r.result).c_str());
    last = r.result;
  }
  if (showServices)
    for (const auto& s : host.services())
      printf("service %u %d %d %d -> %d%s\n", s.service, s.a, s.b, s.c, s.answer,
             s.onGuiThread ? " gui" : "");
  if (!outFile.empty()) {
    std::ofstream f(outFile, std::ios::binary);
    f.write(last.data(), (std::streamsize)last.size());
  }
  fflush(stdout);
  return rc;
}
