#pragma once
// When the touch-bar controls are validated again: after application updates, coalesced through one
// timer, skipped for the frequent pointer, key-down and scroll events. Linux has no touch bar and
// nothing creates a validator; the rule stays for the touch-bar model's identifiers. Main thread.

#include <Dispatch/Dispatch.hpp>
#include <Dispatch/Source.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace velk::window
{

// The delay before a validation pass after an event of this type (the platform's raw event types):
// none for mouse moves and drags, enter and exit, key down, cursor updates and the scroll wheel;
// 0.85 s after key up and modifier changes; 0.1 s otherwise.
[[nodiscard]] std::optional<dispatch::Duration> touchBarValidationDelay(int eventType);

class TouchBarValidator
{
  public:
    // `validate` runs one pass over the bars; on the main queue.
    explicit TouchBarValidator(std::function<void()> validate);
    ~TouchBarValidator();
    TouchBarValidator(const TouchBarValidator&) = delete;
    TouchBarValidator& operator=(const TouchBarValidator&) = delete;

    bool isEnabled = false;

    // `currentEventType`: none when the application has no current event. A pending timer is moved to
    // 0.1 s from now whatever the delay.
    void applicationDidUpdate(std::optional<int> currentEventType);
    // Runs a pass at once and drops the pending timer.
    void validateTouchBarWithTimer();

    [[nodiscard]] bool hasPendingTimer() const { return bool(timer_); }
    [[nodiscard]] std::optional<dispatch::TimePoint> fireDate() const { return fireDate_; }
    [[nodiscard]] dispatch::Duration tolerance() const { return tolerance_; }

  private:
    void schedule(dispatch::Duration delay);

    std::function<void()> validate_;
    std::shared_ptr<dispatch::TimerSource> timer_;
    std::optional<dispatch::TimePoint> fireDate_;
    dispatch::Duration tolerance_{};
};

} // namespace velk::window
