/*
 * Translates between readable brace notation and the control bytes of list values, and runs
 * commands on a loaded common.dll. A command passes through B into the host and its result comes
 * back through Show, so a test can compare plain text. Host owns the plug-in host from its
 * constructor to its destructor.
 */
#include "brace.h"

#include <windows.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "process.h"

namespace ct {

std::string B(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A backquote at the very end has nothing to keep and goes out as itself.
    if (c == '`' && i + 1 < s.size()) {
      out.push_back(s[++i]);
      continue;
    }
    out.push_back(c == '{' ? '\x01' : c == '}' ? '\x02' : c == '|' ? '\x03' : c == '~' ? '\x00' : c);
  }
  return out;
}

// A literal brace comes out as \x7B, since a plain one already stands for byte 0x01.
std::string Show(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == 1) out.push_back('{');
    else if (c == 2) out.push_back('}');
    else if (c == 3) out.push_back('|');
    else if (c == 0) out.push_back('~');
    else if (c < 0x20 || c >= 0x7F || c == '{' || c == '}' || c == '|' || c == '~' || c == '`') {
      char t[8];
      snprintf(t, sizeof t, "\\x%02X", c);
      out += t;
    } else {
      out.push_back((char)c);
    }
  }
  return out;
}

std::string CommonDll() { return vtest::ExecutableFolder() + "common.dll"; }

std::string TempFolder() {
  char t[MAX_PATH];
  GetTempPathA(sizeof t, t);
  return t;
}

// The process id separates programs running at once, the counter separates calls within one.
std::string UniqueName(const std::string& stem) {
  static int n = 0;
  return stem + "_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++n);
}

Host::Host(uint32_t area) {
  vplug::HostOptions o;
  o.dataAreaSize = area;
  host.reset(new vplug::PluginHost(o));
  std::string error;
  bool ok = host->Load(CommonDll(), &error);
  EXPECT_TRUE(ok) << error;
}

Host::~Host() { host.reset(); }

vplug::CallResult Host::Raw(const std::string& bytes, char letter) { return host->Call(letter, bytes); }

std::string Host::C(const std::string& command) { return Show(host->Call('C', B(command)).result); }

}  // namespace ct
