// List bytes written with { | } ~ for the opening, separator, closing and
// nil bytes, so that test tables and failure messages stay readable.
#pragma once
#include <string>

namespace vtest {

std::string Notation(const std::string& bytes);
std::string FromNotation(const std::string& notation);

}  // namespace vtest
