#include <VelkWindowCore/TouchBarValidation.hpp>

#include <chrono>

namespace velk::window
{

using namespace std::chrono_literals;

std::optional<dispatch::Duration> touchBarValidationDelay(int eventType)
{
    switch (eventType)
    {
        case 5:  // mouse moved
        case 6:  // left mouse dragged
        case 7:  // right mouse dragged
        case 8:  // mouse entered
        case 9:  // mouse exited
        case 10: // key down
        case 17: // cursor update
        case 22: // scroll wheel
        case 27: // other mouse dragged
            return std::nullopt;
        case 11: // key up
        case 12: // flags changed
            return std::chrono::duration_cast<dispatch::Duration>(850ms);
        default: return std::chrono::duration_cast<dispatch::Duration>(100ms);
    }
}

TouchBarValidator::TouchBarValidator(std::function<void()> validate) : validate_(std::move(validate)) {}

TouchBarValidator::~TouchBarValidator()
{
    if (timer_)
        timer_->cancel();
}

void TouchBarValidator::applicationDidUpdate(std::optional<int> currentEventType)
{
    if (!isEnabled || !currentEventType)
        return;
    auto delay = touchBarValidationDelay(*currentEventType);
    if (!delay)
        return;
    if (timer_)
    {
        fireDate_ = dispatch::now() + std::chrono::duration_cast<dispatch::Duration>(100ms);
        timer_->schedule(*fireDate_, dispatch::Duration::zero(), tolerance_);
        return;
    }
    schedule(*delay);
}

void TouchBarValidator::schedule(dispatch::Duration delay)
{
    tolerance_ = delay / 10;
    fireDate_ = dispatch::now() + delay;
    timer_ = dispatch::TimerSource::create(dispatch::Queue::mainPtr());
    std::weak_ptr<dispatch::TimerSource> weakTimer = timer_;
    timer_->setEventHandler([this, weakTimer] {
        if (auto timer = weakTimer.lock(); timer && timer == timer_)
            validateTouchBarWithTimer();
    });
    timer_->schedule(*fireDate_, dispatch::Duration::zero(), tolerance_);
    timer_->resume();
}

void TouchBarValidator::validateTouchBarWithTimer()
{
    if (timer_)
    {
        timer_->cancel();
        timer_.reset();
    }
    fireDate_.reset();
    if (validate_)
        validate_();
}

} // namespace velk::window
