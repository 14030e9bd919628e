// Helpers of the KxCrypto2 tests.
#pragma once
#include <cstdint>
#include <string>

namespace kxc {

// Brace notation: '{' 0x01, '}' 0x02, '|' 0x03, '~' 0x00; '`' keeps the next
// character as itself.
std::string L(const std::string& s);
// A command value {word|payload} with the payload's bytes raw.
std::string Cmd(const std::string& word, const std::string& payload);
std::string Cmd(const std::string& word);
std::string Hex(const std::string& bytes);
std::string Unhex(const std::string& hex);
std::string Reversed(std::string s);
// Folder of the test program (trailing backslash) and of its fixtures.
std::string Folder();
std::string Fixture(const std::string& name);
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& bytes);

}  // namespace kxc
