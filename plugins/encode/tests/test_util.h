// Helpers shared by the encoder tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kxencode.h"

namespace kxt {

// List notation of the tests: '{' 0x01, '}' 0x02, '|' 0x03, '^' 0x07 (type
// marker), '~' 0x00 (nil), '`' before a character keeps it as itself; every
// other character is itself.
std::string L(const std::string& s);

struct Report {
  int level;
  std::string module, function, text;
  uint32_t thread;
};

// Captures the library's reports (all threads) while alive; sets the log level.
class Capture {
 public:
  explicit Capture(int level = 3);
  ~Capture();
  std::vector<Report> reports() const;
  std::vector<std::string> texts() const;
  void clear();
};

struct Coded {
  uint32_t length = 0;
  bool null = true;  // the result pointer was null
  std::string bytes;
};
Coded Encode(std::vector<KxEncode_Encoding> ids, const std::string& data);
Coded Decode(std::vector<KxEncode_Encoding> ids, const std::string& data);

// The list interface over a buffer with room behind the value.
std::string JX(bool encode, const std::string& value, uint32_t* answer = nullptr);

std::string Hex(const std::string& bytes);
// Runs fn on a new thread and waits for it.
void OnWorkerThread(void (*fn)(void*), void* arg);

}  // namespace kxt
