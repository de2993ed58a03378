#pragma once
// What the stream fuzzers check after feeding a terminal: its engines hold exactly what their storages
// show, one line per view row; and two feedings of one stream show the same screen. A broken check
// prints what differs and aborts, which libFuzzer keeps as a crash.

#include "ViewlessTerminal.hpp"

#include <VavuDudEngineTestSupport/ScreenDump.hpp>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vavudud::fuzzing
{

// The stream being fed, printed when a check fails (as C string escapes), so that a find can become a
// test case. Set by the target for each input.
inline std::string_view& streamFed()
{
    static std::string_view stream;
    return stream;
}

[[noreturn]] inline void fail(const std::string& what, std::size_t offset, const std::string& detail)
{
    std::string escaped;
    for (const char c : streamFed())
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '\\' && c != '"')
            escaped += c;
        else
        {
            static const char* const hex = "0123456789abcdef";
            escaped += std::string("\\x") + hex[byte >> 4] + hex[byte & 15] + "\"\"";
        }
    }
    std::fprintf(stderr, "%s (at byte %zu):\n%s\nstream: \"%s\"\n", what.c_str(), offset, detail.c_str(),
                 escaped.c_str());
    std::abort();
}

inline void checkModel(const ViewlessTerminal& terminal, const char* feeding, std::size_t offset)
{
    for (const auto* engine : {&terminal.primary(), &terminal.alternate()})
    {
        const std::string mismatch = vavudud::testing::modelMismatch(*engine);
        if (!mismatch.empty())
            fail(feeding, offset,
                 std::string(engine == &terminal.primary() ? "primary: " : "alternate: ") + mismatch);
    }
}

// `other` must show `expected`, the dump of the whole feeding (rows, cursor, resolved attributes).
inline void compareScreens(const std::string& expected, const ViewlessTerminal& other,
                           const std::string& name, std::size_t offset)
{
    const std::string shown = vavudud::testing::dump(other.shown());
    if (shown != expected)
        fail(name + " shows another screen than whole", offset,
             "whole:\n" + expected + "\n" + name + ":\n" + shown);
}

} // namespace vavudud::fuzzing
