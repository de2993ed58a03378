#pragma once
// Observer lists with tokens: a Subscription removes its observer when it is destroyed or cancelled.
// Observers run on the thread that notifies; an observer may cancel subscriptions while it runs.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace derodata
{

class Subscription
{
  public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::move(other.cancel_)) { other.cancel_ = nullptr; }
    Subscription& operator=(Subscription&& other) noexcept
    {
        if (this != &other)
        {
            cancel();
            cancel_ = std::move(other.cancel_);
            other.cancel_ = nullptr;
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel()
    {
        if (cancel_)
        {
            auto cancel = std::move(cancel_);
            cancel_ = nullptr;
            cancel();
        }
    }
    [[nodiscard]] bool isActive() const { return static_cast<bool>(cancel_); }

  private:
    std::function<void()> cancel_;
};

template <class... Args>
class ObserverList
{
  public:
    using Callback = std::function<void(Args...)>;

    ObserverList() : state_(std::make_shared<State>()) {}

    [[nodiscard]] Subscription add(Callback callback)
    {
        std::lock_guard lock(state_->mutex);
        auto id = state_->next++;
        state_->callbacks.emplace(id, std::make_shared<Callback>(std::move(callback)));
        return Subscription([weak = std::weak_ptr<State>(state_), id] {
            if (auto state = weak.lock())
            {
                std::lock_guard guard(state->mutex);
                state->callbacks.erase(id);
            }
        });
    }

    // Calls every observer registered now, in registration order; one removed meanwhile is skipped.
    void notify(Args... args) const
    {
        std::vector<std::pair<std::uint64_t, std::shared_ptr<Callback>>> callbacks;
        {
            std::lock_guard lock(state_->mutex);
            callbacks.assign(state_->callbacks.begin(), state_->callbacks.end());
        }
        for (auto& [id, callback] : callbacks)
        {
            bool present = false;
            {
                std::lock_guard lock(state_->mutex);
                present = state_->callbacks.count(id) != 0;
            }
            if (present)
                (*callback)(args...);
        }
    }

    [[nodiscard]] bool empty() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->callbacks.empty();
    }

  private:
    struct State
    {
        std::mutex mutex;
        std::uint64_t next = 1;
        std::map<std::uint64_t, std::shared_ptr<Callback>> callbacks;
    };
    std::shared_ptr<State> state_;
};

} // namespace derodata
