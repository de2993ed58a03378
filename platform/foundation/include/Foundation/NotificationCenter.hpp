#pragma once
// Named notifications posted to whoever observes them.

#include "Foundation/ObserverToken.hpp"

#include <Dispatch/Dispatch.hpp>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace foundation
{

// The object a notification is about (usually its sender): an identity that observers filter on and,
// typed, the object itself. Built from a plain pointer (the poster keeps the object alive until every
// observer is done with it) or from a shared pointer (the notification keeps it alive).
class ObjectRef
{
  public:
    ObjectRef() = default;
    ObjectRef(std::nullptr_t) {} // NOLINT(google-explicit-constructor): a null object reads naturally
    template <class T>
    ObjectRef(T* object) // NOLINT(google-explicit-constructor)
        : identity_(static_cast<const void*>(object)), value_(object)
    {
    }
    template <class T>
    ObjectRef(std::shared_ptr<T> object) // NOLINT(google-explicit-constructor)
        : identity_(static_cast<const void*>(object.get())), value_(std::move(object))
    {
    }

    // The address the object was posted with; observers' filters compare it.
    [[nodiscard]] const void* identity() const { return identity_; }
    explicit operator bool() const { return identity_ != nullptr; }

    // The object when it was posted as a T (pointer or shared pointer), else null. A const object asks
    // for get<const T>().
    template <class T>
    [[nodiscard]] T* get() const
    {
        if (const auto* raw = std::any_cast<T*>(&value_))
            return *raw;
        if (const auto* shared = std::any_cast<std::shared_ptr<T>>(&value_))
            return shared->get();
        return nullptr;
    }

  private:
    const void* identity_ = nullptr;
    std::any value_;
};

using UserInfo = std::map<std::string, std::any>;

struct Notification
{
    std::string name;
    ObjectRef object;
    UserInfo userInfo;

    // The user-info value under `key` when it holds a T, else null.
    template <class T>
    [[nodiscard]] const T* info(const std::string& key) const
    {
        auto found = userInfo.find(key);
        return found == userInfo.end() ? nullptr : std::any_cast<T>(&found->second);
    }
};

// Delivers posted notifications to the observers whose name and object filters match. Posting and
// observing work from any thread. An observer without a queue runs synchronously on the posting thread
// before post() returns; one with a queue gets the notification asynchronously on that queue. Observers
// of one post are called in the order they were added.
//
// Removal: once an observer's token is gone, its handler is not running on any other thread and is never
// called again (a queued delivery that had not started yet is dropped). Removing a token waits for a call
// running on another thread, so a handler must never wait for the thread that may remove it.
class NotificationCenter
{
  public:
    using Handler = std::function<void(const Notification&)>;

    // The process-wide center; it lives until the program exits.
    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // `name` empty: every notification. `object` null: from any object, else only those whose object has
    // this address (post and observe with the same pointer type). `queue` null: on the posting thread.
    // The observation lasts as long as the returned token, which may outlive the center.
    [[nodiscard]] ObserverToken addObserver(std::string name, const void* object, dispatch::QueuePtr queue,
                                            Handler handler);

    void post(Notification notification) const;
    void post(std::string name, ObjectRef object = {}, UserInfo userInfo = {}) const;

  private:
    struct Observer;
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace foundation
