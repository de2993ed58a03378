#pragma once
// Locale names and the locale settings handed to a local shell. The probe asks the C library with a
// locale object of its own (newlocale), so the process's locale never changes, not even for a moment.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace misc
{

// A locale by identifier, e.g. "de_CH": language code and region code when it has them.
class Locale
{
  public:
    // Accepts POSIX names ("de_CH.UTF-8@euro": encoding and modifier dropped) and "de-CH".
    explicit Locale(std::string_view identifier);

    // The user's locale as the environment gives it: the first non-empty of LC_ALL, LC_MESSAGES and
    // LANG, else "C". Read anew on every call, so it follows changes.
    static Locale current();

    [[nodiscard]] const std::string& identifier() const { return identifier_; }
    [[nodiscard]] const std::optional<std::string>& languageCode() const { return languageCode_; }
    [[nodiscard]] const std::optional<std::string>& regionCode() const { return regionCode_; }

    // "en_US" when the locale has a language and a region, otherwise its identifier.
    [[nodiscard]] std::string languageRegionIdentifier() const;

    using Environment = std::map<std::string, std::string>;
    // {"LANG": "<language>_<region>.<encoding>"} when the C library knows that locale, otherwise
    // {"LC_CTYPE": "<encoding>"} when it knows the encoding alone, otherwise nothing.
    [[nodiscard]] std::optional<Environment> localeEnvironment(std::string_view encoding) const;
    [[nodiscard]] std::optional<Environment> localeEnvironment(
        std::string_view encoding, const std::function<bool(const std::string&)>& isAvailable) const;

  private:
    std::string identifier_;
    std::optional<std::string> languageCode_;
    std::optional<std::string> regionCode_;
};

// True when the C library accepts `name` for the character-type category. Changes no locale setting
// of the process or of any thread. The empty name (meaning "from the environment") is not a name.
[[nodiscard]] bool isCTypeLocaleAvailable(const std::string& name);

} // namespace misc
