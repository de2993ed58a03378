#pragma once
// Observer lists and tokens are Foundation's: an observation lasts as long as its token.

#include <Foundation/ObserverToken.hpp>

namespace derodata
{

using Subscription = foundation::ObserverToken;
template <class... Args>
using ObserverList = foundation::ObserverList<Args...>;

} // namespace derodata
