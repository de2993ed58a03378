#pragma once
// The one place that names the expected type, so a later move to std::expected is one edit.

#include <cerrno>
#include <cstring>
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace velk
{

// An expected failure: the native code of the layer that failed and what was being done.
struct Error
{
    enum class Domain
    {
        Posix,   // code is an errno value
        Sqlite,  // code is an SQLite result code
        OpenSSL, // code is an OpenSSL error code
        Decode,  // malformed input (IPC frame, JSON, property list); code is 0
        Logic,   // a caller asked for something that cannot be done; code is 0
        Store,   // code is an object-store code (validation 1550-1620, merge conflict 133020)
    };

    Domain domain = Domain::Logic;
    int code = 0;
    std::string what;   // what was being done, e.g. "open /tmp/x"
    std::string detail; // the native message, if any

    // "what: detail", as shown to users and logs.
    [[nodiscard]] std::string description() const
    {
        if (detail.empty())
            return what;
        if (what.empty())
            return detail;
        return what + ": " + detail;
    }

    static Error posix(std::string what, int err = errno)
    {
        return Error{Domain::Posix, err, std::move(what), std::strerror(err)};
    }
    static Error decode(std::string what, std::string detail = {})
    {
        return Error{Domain::Decode, 0, std::move(what), std::move(detail)};
    }
    static Error logic(std::string what, std::string detail = {})
    {
        return Error{Domain::Logic, 0, std::move(what), std::move(detail)};
    }
};

// tl::expected marked [[nodiscard]] as a type: a result nobody looks at is a compile error under -Werror.
// A layer with a richer error (derived from Error) names it as E. Results of tl::expected's own
// combinators (map, or_else, …) convert back implicitly.
template <class T, class E = Error>
class [[nodiscard]] Expected : public tl::expected<T, E>
{
    using Base = tl::expected<T, E>;

  public:
    using Base::Base;
    Expected() = default;
    Expected(const Base& other) : Base(other) {}       // NOLINT(google-explicit-constructor)
    Expected(Base&& other) : Base(std::move(other)) {} // NOLINT(google-explicit-constructor)
};

using Unexpected = tl::unexpected<Error>;

inline Unexpected fail(Error error) { return Unexpected(std::move(error)); }

inline Unexpected failPosix(std::string what, int err = errno)
{
    return Unexpected(Error::posix(std::move(what), err));
}

} // namespace velk
