/*
 * Builds and decodes the byte strings the crypto tests exchange with the plug-in, and finds and
 * moves fixture files as raw bytes, locating them from the running executable rather than the
 * working directory.
 */
#include "crypto_test_util.h"

#include <windows.h>

#include <cstdio>

namespace kxc {

std::string L(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A backtick in last place has nothing to keep, so it falls through and is copied as itself.
    if (c == '`' && i + 1 < s.size()) {
      r.push_back(s[++i]);
      continue;
    }
    r.push_back(c == '{' ? '\x01' : c == '}' ? '\x02' : c == '|' ? '\x03' : c == '~' ? '\x00' : c);
  }
  return r;
}

std::string Cmd(const std::string& word, const std::string& payload) {
  return "\x01" + word + "\x03" + payload + "\x02";
}

// Without the 0x03 this differs from an empty payload: the tests expect {IP|} to clear the prime
// but {IP} to be refused.
std::string Cmd(const std::string& word) { return "\x01" + word + "\x02"; }

std::string Hex(const std::string& bytes) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  // Unsigned, so bytes from 0x80 up cannot give a negative index.
  for (unsigned char c : bytes) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

std::string Unhex(const std::string& hex) {
  std::string r;
  // OR with 32 folds case: 'F' (0x46) becomes 'f', giving 15. Other characters are not rejected.
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 32) - 'a' + 10; };
  // An odd last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) r.push_back((char)(v(hex[i]) << 4 | v(hex[i + 1])));
  return r;
}

std::string Reversed(std::string s) { return std::string(s.rbegin(), s.rend()); }

std::string Folder() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string p(path, n);
  return p.substr(0, p.find_last_of('\\') + 1);
}

std::string Fixture(const std::string& name) { return Folder() + "crypto_fixtures\\" + name; }

std::string ReadAll(const std::string& path) {
  std::string r;
  FILE* f = fopen(path.c_str(), "rb");
  // A file that cannot be opened reads the same as an empty one.
  if (!f) return r;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) r.append(b, n);
  fclose(f);
  return r;
}

void WriteAll(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

}  // namespace kxc
