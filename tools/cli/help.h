// The help texts of the tool and its commands.
#pragma once

#include <string>

namespace zq {

// The help of a command ("process", "analyze", "demo"), else the tool's.
const char* helpText(const std::string& command);

}  // namespace zq
