/*
 * Keeps the system from going idle while transfers want it, by holding a logind "idle" inhibitor
 * over D-Bus. begin() sends an asynchronous Inhibit call in "block" mode; the hold lasts while the
 * descriptor from the reply stays open in fd_, so end() releases it by resetting fd_. A generation
 * counter and the wanted_ flag let a late reply be ignored when end() or a newer begin() came in
 * between. Every outcome of begin(), failure included, emits answered(). Both calls must run on
 * the main thread.
 */
#include <VelkTransfers/LogindIdleInhibitor.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Logging/Logging.hpp>
#include <VelkCore/Fatal.hpp>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>

namespace velk::transfers::ui
{
namespace
{

void requireMain(const char* what)
{
    if (!dispatch::isMainThread())
        velk::fatal("{} must run on the main thread", what);
}

const logging::Logger& logger()
{
    static const logging::Logger Shared("io.velkssh.transfers.inhibitor");
    return Shared;
}

} // namespace

LogindIdleInhibitor::LogindIdleInhibitor() : LogindIdleInhibitor(QDBusConnection::systemBus()) {}

LogindIdleInhibitor::LogindIdleInhibitor(QDBusConnection bus) : bus_(std::move(bus)) {}

void LogindIdleInhibitor::fail(const QString& why)
{
    // Only the first failure is logged; failed_ then stays set for the object's life.
    if (!failed_)
        logger().warning("The system cannot be kept awake during transfers: {}", why.toStdString());
    failed_ = true;
}

void LogindIdleInhibitor::begin(const std::string& reason)
{
    requireMain("LogindIdleInhibitor::begin");
    wanted_ = true;
    // Each begin() takes a new generation, so only the reply to the newest call may set fd_.
    const std::uint64_t generation = ++generation_;
    if (!bus_.isConnected())
    {
        fail(QStringLiteral("no system bus"));
        Q_EMIT answered();
        return;
    }
    auto call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("idle") << QStringLiteral("Velk Shell") << QString::fromStdString(reason)
         << QStringLiteral("block");
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, generation](QDBusPendingCallWatcher* w) {
                // The watcher is inside its own signal here, so it is deleted later rather than at
                // once.
                w->deleteLater();
                QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
                if (reply.isError())
                    fail(reply.error().message());
                // A hold that is no longer wanted is dropped with the reply's own descriptor.
                else if (wanted_ && generation == generation_ && reply.value().isValid())
                    fd_.reset(::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0));
                Q_EMIT answered();
            });
}

void LogindIdleInhibitor::end()
{
    requireMain("LogindIdleInhibitor::end");
    wanted_ = false;
    fd_.reset();
}

} // namespace velk::transfers::ui
