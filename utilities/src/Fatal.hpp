#pragma once

#include <string>

namespace misc::detail
{
// A broken invariant: logs the message and ends the process.
[[noreturn]] void fatal(const std::string& message);
} // namespace misc::detail
