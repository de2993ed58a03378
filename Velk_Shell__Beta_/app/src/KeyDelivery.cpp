#include <VelkApp/KeyDelivery.hpp>

#include <QAbstractEventDispatcher>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <dlfcn.h>

namespace velk::app
{

namespace
{

// QWindowSystemInterface::setSynchronousWindowSystemEvents(bool) and
// QWindowSystemInterface::flushWindowSystemEvents(QEventLoop::ProcessEventsFlags), as QtGui exports them.
constexpr const char* SetSynchronousSymbol =
    "_ZN22QWindowSystemInterface32setSynchronousWindowSystemEventsEb";
constexpr const char* FlushQueuedSymbol =
    "_ZN22QWindowSystemInterface23flushWindowSystemEventsE6QFlagsIN10QEventLoop17ProcessEventsFlagEE";

bool isKey(const void* message)
{
    // The top bit marks events another client sent; a key is a key either way.
    const auto kind = static_cast<const xcb_generic_event_t*>(message)->response_type & 0x7f;
    return kind == XCB_KEY_PRESS || kind == XCB_KEY_RELEASE;
}

} // namespace

std::optional<KeyDelivery::Toolkit> KeyDelivery::lookUp()
{
    Toolkit toolkit;
    toolkit.setSynchronous = reinterpret_cast<void (*)(bool)>(::dlsym(RTLD_DEFAULT, SetSynchronousSymbol));
    toolkit.flushQueued =
        reinterpret_cast<bool (*)(QEventLoop::ProcessEventsFlags)>(::dlsym(RTLD_DEFAULT, FlushQueuedSymbol));
    if (!toolkit.setSynchronous || !toolkit.flushQueued)
        return std::nullopt;
    return toolkit;
}

KeyDelivery::KeyDelivery(Toolkit toolkit, std::function<bool()> typingTarget)
    : toolkit_(toolkit), typingTarget_(std::move(typingTarget))
{
    // Only keys are delivered at once: delivery at once ends with the loop's pass that read them, at the
    // latest as the next pass starts, so events Qt queues from elsewhere after the read wait as before. The
    // loop reports its passes anyway; a posted call would cost each key a wake-up of the loop, a system
    // call made before the key's own write to the program.
    if (auto* loop = QAbstractEventDispatcher::instance())
    {
        QObject::connect(loop, &QAbstractEventDispatcher::awake, &receiver_, [this] { endBatch(); });
        QObject::connect(loop, &QAbstractEventDispatcher::aboutToBlock, &receiver_, [this] { endBatch(); });
    }
}

KeyDelivery::~KeyDelivery() { endBatch(); }

bool KeyDelivery::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t" || !message)
        return false;
    if (!isKey(message))
    {
        if (atOnce_)
        {
            toolkit_.setSynchronous(false);
            atOnce_ = false;
        }
        return false;
    }
    if (atOnce_)
        return false;
    // What Qt queued before this key goes first; it may also move the focus the key goes to.
    toolkit_.flushQueued(QEventLoop::AllEvents);
    if (!typingTarget_ || !typingTarget_())
        return false;
    toolkit_.setSynchronous(true);
    atOnce_ = true;
    return false;
}

void KeyDelivery::endBatch()
{
    if (!atOnce_)
        return;
    toolkit_.setSynchronous(false);
    atOnce_ = false;
}

std::unique_ptr<KeyDelivery> installKeyDelivery(QCoreApplication& application,
                                                std::function<bool()> typingTarget)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    const auto toolkit = KeyDelivery::lookUp();
    if (!toolkit)
        return nullptr;
    auto delivery = std::make_unique<KeyDelivery>(*toolkit, std::move(typingTarget));
    application.installNativeEventFilter(delivery.get());
    return delivery;
}

} // namespace velk::app
