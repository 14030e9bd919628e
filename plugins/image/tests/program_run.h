// A compiled code member run by Vorka.exe, for the tests that meet the
// plug-in as a program does.
#pragma once
#include <string>
#include <vector>

#include "process.h"

namespace zit {

// Runs one compiled code member (its text as the runtime stores it) from a
// codeset written under `name`; `environment` adds "NAME=value" entries.
// The test checks start, exit code and boxes.
vtest::ProcessResult RunProgram(const std::string& name, const std::string& code,
                                const std::vector<std::string>& environment = {});

}  // namespace zit
