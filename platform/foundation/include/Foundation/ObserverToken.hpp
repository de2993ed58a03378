#pragma once
// Observer tokens: an observation lives exactly as long as its token, so an owner that keeps the token
// in a field stops observing when it goes.

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace foundation
{

// Ends one observation when it is destroyed or reset. Once reset() (or the destructor) has returned,
// the observer's handler is not running on any other thread and will not be called again. Move-only.
class ObserverToken
{
  public:
    ObserverToken() = default;
    explicit ObserverToken(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;
    ObserverToken(ObserverToken&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    ObserverToken& operator=(ObserverToken&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    ~ObserverToken() { reset(); }

    // Ends the observation now. Called from inside the observer's own handler it returns at once (the
    // running call finishes normally); from any other thread it waits for a running call to finish, so
    // a handler must never wait for the thread that removes it.
    void reset()
    {
        if (auto cancel = std::exchange(cancel_, nullptr))
            cancel();
    }

    [[nodiscard]] bool active() const { return static_cast<bool>(cancel_); }
    explicit operator bool() const { return active(); }

  private:
    std::function<void()> cancel_;
};

namespace detail
{

// The calls of one observer. Handlers run without any lock held (so observers may post, observe and
// remove freely); cancel() marks the observer dead and waits for calls running on other threads.
class Subscription
{
  public:
    // Calls f() unless the observer was cancelled. Returns whether it ran.
    template <class F>
    bool run(F&& f)
    {
        const auto self = std::this_thread::get_id();
        {
            std::lock_guard lock(mutex_);
            if (!active_)
                return false;
            callers_.push_back(self);
        }
        struct Leave
        {
            Subscription& s;
            std::thread::id id;
            ~Leave()
            {
                std::lock_guard lock(s.mutex_);
                s.callers_.erase(std::find(s.callers_.begin(), s.callers_.end(), id));
                s.idle_.notify_all();
            }
        } leave{*this, self};
        std::forward<F>(f)();
        return true;
    }

    void cancel()
    {
        const auto self = std::this_thread::get_id();
        std::unique_lock lock(mutex_);
        active_ = false;
        // Calls on this thread (the handler removing itself, perhaps nested) are left to finish.
        idle_.wait(lock, [&] {
            return std::all_of(callers_.begin(), callers_.end(),
                               [&](std::thread::id id) { return id == self; });
        });
    }

    [[nodiscard]] bool active() const
    {
        std::lock_guard lock(mutex_);
        return active_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool active_ = true;
    std::vector<std::thread::id> callers_; // one entry per running call
};

// A token that cancels `entry` (which has a `subscription`) and takes it out of `state->entries` (guarded
// by `state->mutex`). The token may outlive the state: it holds it weakly.
template <class State, class Entry>
ObserverToken removalToken(const std::shared_ptr<State>& state, std::shared_ptr<Entry> entry)
{
    return ObserverToken([weakState = std::weak_ptr<State>(state), entry = std::move(entry)] {
        entry->subscription.cancel();
        if (auto strong = weakState.lock())
        {
            std::lock_guard lock(strong->mutex);
            std::erase(strong->entries, entry);
        }
    });
}

} // namespace detail

// A list of handlers called synchronously, on the notifying thread, in the order they were added.
// Safe to add, remove and notify from any thread; each handler is removed by its token.
template <class... Args>
class ObserverList
{
  public:
    using Handler = std::function<void(const Args&...)>;

    ObserverList() = default;
    ObserverList(const ObserverList&) = delete;
    ObserverList& operator=(const ObserverList&) = delete;

    [[nodiscard]] ObserverToken add(Handler handler)
    {
        auto entry = std::make_shared<Entry>();
        entry->handler = std::move(handler);
        {
            std::lock_guard lock(state_->mutex);
            state_->entries.push_back(entry);
        }
        return detail::removalToken(state_, std::move(entry));
    }

    void notify(const Args&... args) const
    {
        std::vector<std::shared_ptr<Entry>> snapshot;
        {
            std::lock_guard lock(state_->mutex);
            snapshot = state_->entries;
        }
        for (const auto& entry : snapshot)
            entry->subscription.run([&] { entry->handler(args...); });
    }

    [[nodiscard]] bool empty() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->entries.empty();
    }

  private:
    struct Entry
    {
        detail::Subscription subscription;
        Handler handler;
    };
    struct State
    {
        std::mutex mutex;
        std::vector<std::shared_ptr<Entry>> entries;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace foundation
