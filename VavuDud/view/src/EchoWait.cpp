#include "EchoWait.hpp"

namespace vavudud::view
{

void EchoWait::expect() { sent_ = now_(); }

void EchoWait::arrived()
{
    if (!sent_)
        return;
    quick_ = now_() - *sent_ <= patience_;
    sent_.reset();
}

} // namespace vavudud::view
