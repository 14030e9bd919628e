// Brace notation of list values in the common plug-in's tests: '{' 0x01,
// '}' 0x02, '|' 0x03, '~' 0x00, '`' before a character keeps it as itself
// (`{ is a brace byte in the text); \xHH in Show for other control bytes.
#pragma once
#include <memory>
#include <string>

#include "plughost.h"

namespace ct {

std::string B(const std::string& notation);
std::string Show(const std::string& bytes);

std::string CommonDll();  // common.dll beside the test program
std::string TempFolder();
std::string UniqueName(const std::string& stem);

// A plug-in host with common.dll loaded and initialised.
struct Host {
  explicit Host(uint32_t area = 1u << 20);
  ~Host();
  // Letter C with the command in brace notation; the answer in brace notation.
  std::string C(const std::string& command);
  vplug::CallResult Raw(const std::string& bytes, char letter = 'C');
  std::unique_ptr<vplug::PluginHost> host;
};

}  // namespace ct
