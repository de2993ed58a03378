#include "Foundation/NotificationCenter.hpp"

#include <mutex>
#include <vector>

namespace foundation
{

struct NotificationCenter::Observer
{
    std::string name;
    const void* object = nullptr;
    dispatch::QueuePtr queue;
    Handler handler;
    detail::Subscription subscription;

    [[nodiscard]] bool matches(const Notification& notification) const
    {
        return (name.empty() || name == notification.name) &&
               (object == nullptr || object == notification.object.identity());
    }
};

struct NotificationCenter::State
{
    std::mutex mutex;
    std::vector<std::shared_ptr<Observer>> entries;
};

NotificationCenter& NotificationCenter::defaultCenter()
{
    // Never destroyed: observers may be removed by static objects after main returns.
    static auto* center = new NotificationCenter();
    return *center;
}

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}

NotificationCenter::~NotificationCenter() = default;

ObserverToken NotificationCenter::addObserver(std::string name, const void* object, dispatch::QueuePtr queue,
                                              Handler handler)
{
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->object = object;
    observer->queue = std::move(queue);
    observer->handler = std::move(handler);
    {
        std::lock_guard lock(state_->mutex);
        state_->entries.push_back(observer);
    }
    return detail::removalToken(state_, std::move(observer));
}

void NotificationCenter::post(Notification notification) const
{
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& observer : state_->entries)
        {
            if (observer->matches(notification))
                matching.push_back(observer);
        }
    }
    if (matching.empty())
        return;
    // Queued observers share one immutable copy.
    auto shared = std::make_shared<const Notification>(std::move(notification));
    for (const auto& observer : matching)
    {
        if (observer->queue)
        {
            observer->queue->async(
                [observer, shared] { observer->subscription.run([&] { observer->handler(*shared); }); });
        }
        else
        {
            observer->subscription.run([&] { observer->handler(*shared); });
        }
    }
}

void NotificationCenter::post(std::string name, ObjectRef object, UserInfo userInfo) const
{
    post(Notification{std::move(name), std::move(object), std::move(userInfo)});
}

} // namespace foundation
