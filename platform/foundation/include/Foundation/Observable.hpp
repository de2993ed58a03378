#pragma once
// A typed observable property: the stand-in for key-value observation of one property.

#include "Foundation/ObserverToken.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace foundation
{

// Holds a value and tells its observers about every change. An Observable belongs to its owner's queue
// like any other field; value() and set() are nevertheless safe from any thread. Observers run
// synchronously on the thread that called set(), after the value changed, with no lock held.
template <class T>
class Observable
{
  public:
    using Handler = std::function<void(const T& oldValue, const T& newValue)>;

    Observable() = default;
    explicit Observable(T initial) : value_(std::move(initial)) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    [[nodiscard]] T value() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }

    // Stores the value; observers hear of it only when it differs from the old one.
    void set(T newValue)
    {
        std::optional<T> oldValue;
        {
            std::lock_guard lock(mutex_);
            if (value_ == newValue)
                return;
            oldValue.emplace(std::exchange(value_, newValue));
        }
        observers_.notify(*oldValue, newValue);
    }

    // The observation ends when the token goes.
    [[nodiscard]] ObserverToken observe(Handler handler) { return observers_.add(std::move(handler)); }

  private:
    mutable std::mutex mutex_;
    T value_{};
    ObserverList<T, T> observers_;
};

} // namespace foundation
