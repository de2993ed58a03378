#pragma once
// Observer lists and tokens are Foundation's: an observation lasts as long as its token.

#include <Foundation/ObserverToken.hpp>

namespace derodata
{

// Foundation's token under the names this library gave it first.
class Subscription : public foundation::ObserverToken
{
  public:
    Subscription() = default;
    Subscription(foundation::ObserverToken&& token) : foundation::ObserverToken(std::move(token)) {} // NOLINT
    explicit Subscription(std::function<void()> cancel) : foundation::ObserverToken(std::move(cancel)) {}

    [[nodiscard]] bool isActive() const { return active(); }
    void cancel() { reset(); }
};

template <class... Args>
using ObserverList = foundation::ObserverList<Args...>;

} // namespace derodata
