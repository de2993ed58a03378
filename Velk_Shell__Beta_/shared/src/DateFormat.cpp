/*
 * Formats a time point in ICU's medium date and time style for the default locale, converting
 * through milliseconds since the epoch to a UDate and then to UTF-8.
 */
#include "VelkAppCore/DateFormat.hpp"

#include <unicode/datefmt.h>
#include <unicode/unistr.h>

#include <memory>

namespace velk::app
{

std::string mediumDateTimeString(std::chrono::system_clock::time_point when)
{
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kMedium));
    if (!format)
        return {};
    // duration_cast truncates, so 1500.9 ms becomes 1500.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    icu::UnicodeString text;
    format->format(static_cast<UDate>(millis), text);
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

} // namespace velk::app
