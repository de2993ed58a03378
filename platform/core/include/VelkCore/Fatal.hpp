#pragma once
// The one way to stop the program on a broken invariant: report the message through the installed hook,
// then abort.

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace velk
{

// Reports a fatal message; called on the failing thread just before abort. It must not return control
// elsewhere (no throw) and should not allocate much: the program is in a broken state.
using FatalHook = void (*)(std::string_view message);

// Installs `hook` (nullptr: the default, a line on standard error) and returns the previous one.
// platform/logging installs its own when a program sets up its handlers.
FatalHook setFatalHook(FatalHook hook) noexcept;

[[noreturn]] void fatal(std::string_view message) noexcept;

// Formats with fmt; at least one argument, so a plain message is never parsed as a format.
template <class Arg, class... Args>
[[noreturn]] void fatal(fmt::format_string<Arg, Args...> format, Arg&& arg, Args&&... args) noexcept
{
    fatal(std::string_view(fmt::format(format, std::forward<Arg>(arg), std::forward<Args>(args)...)));
}

} // namespace velk
