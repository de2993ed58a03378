#pragma once
// A URL as attribute values keep it: a reference in the generic syntax of RFC 3986, absolute
// ("https://example.com/a?b#c") or relative ("docs/read%20me.txt"), checked once and kept as written.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zavidodezaz
{

class Url
{
  public:
    // None for empty text, a byte a URL cannot hold as it is (a blank, a non-ASCII byte, a control
    // character, a lone "%"), a second "#", or a first segment with a ":" that is no scheme.
    [[nodiscard]] static std::optional<Url> parse(std::string_view text);

    // The URL's text, as parsed.
    [[nodiscard]] const std::string& absoluteString() const { return text_; }
    // "https" of "https://…"; none for a relative reference.
    [[nodiscard]] std::optional<std::string_view> scheme() const;

    bool operator==(const Url&) const = default;

  private:
    explicit Url(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

} // namespace zavidodezaz

template <>
struct std::hash<zavidodezaz::Url>
{
    std::size_t operator()(const zavidodezaz::Url& url) const noexcept
    {
        return std::hash<std::string>{}(url.absoluteString());
    }
};
