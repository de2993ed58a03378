/*
 * Makes this process the single owner of a well-known session-bus name, or hands its launch
 * request to the process that already owns it. `claim` tries to register the name. On success it
 * exports `FreedesktopApplicationAdaptor` on the object path and returns `owned`. If the name is
 * taken, it calls `ActivateAction`, `Activate` or `Open` on the owner and returns `handedOver`.
 * The adaptor checks each incoming call's sender uid, then queues the matching callback of
 * `ApplicationBus` (`activate`, `open`, `activateAction`) on the event loop.
 */
#include <VelkApp/ApplicationBus.hpp>

#include <Logging/Logging.hpp>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QTimer>

#include <unistd.h>

#include <string>

namespace velk::app
{

ApplicationBus::Claim ApplicationBus::claim(const QStringList& urls, const QString& action)
{
    auto bus = QDBusConnection::sessionBus();
    // Without a session bus nothing is registered or forwarded.
    if (!bus.isConnected())
        return Claim::noBus;
    // The adaptor is a child of this object, so it lives as long as the object, and
    // `registerObject`'s default options export it with the object.
    new FreedesktopApplicationAdaptor(this);
    // Only the first process to request the name gets it; a failure is taken to mean another
    // instance holds it.
    if (bus.registerService(QString::fromLatin1(BusName)))
    {
        bus.registerObject(QString::fromLatin1(BusObjectPath), this);
        return Claim::owned;
    }
    // The running instance's ActivateAction (an action given), Activate (no URLs) or Open.
    const auto member = !action.isEmpty() ? QStringLiteral("ActivateAction")
                        : urls.isEmpty()  ? QStringLiteral("Activate")
                                          : QStringLiteral("Open");
    auto message =
        QDBusMessage::createMethodCall(QString::fromLatin1(BusName), QString::fromLatin1(BusObjectPath),
                                       QStringLiteral("org.freedesktop.Application"), member);
    // Arguments follow each method's signature: `ActivateAction(action, parameters,
    // platform-data)` and `Open(uris, platform-data)`, while `Activate` takes only the
    // platform-data map appended below.
    if (!action.isEmpty())
        message << action << QVariantList();
    else if (!urls.isEmpty())
        message << urls;
    message << QVariantMap();
    // The reply is not inspected: `handedOver` is returned once the call answers or its 10-second
    // wait ends.
    bus.call(message, QDBus::Block, 10000);
    return Claim::handedOver;
}

FreedesktopApplicationAdaptor::FreedesktopApplicationAdaptor(ApplicationBus* bus)
    : QDBusAbstractAdaptor(bus), bus_(bus)
{
}

// Returns true when the call was refused and an `AccessDenied` error already sent. Only method
// calls are checked. The sender's uid comes from the bus daemon by its service name. The
// `allowsCaller` hook, when set, replaces the same-uid rule, and an unknown uid is always refused.
bool FreedesktopApplicationAdaptor::refuseCaller(const QDBusMessage& message) const
{
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    auto connection = QDBusConnection::sessionBus();
    const auto uid = connection.interface()->serviceUid(message.service());
    const bool allowed =
        uid.isValid() && (bus_->allowsCaller ? bus_->allowsCaller(uid.value()) : uid.value() == ::getuid());
    if (allowed)
        return false;
    logging::Logger("io.velkssh.shell-beta.application-bus")
        .warning("Refused {} from {} (uid {})", message.member().toStdString(),
                 message.service().toStdString(), uid.isValid() ? std::to_string(uid.value()) : "unknown");
    // Keeps Qt from sending its own reply after the slot returns, since the error reply is sent by
    // hand here.
    message.setDelayedReply(true);
    connection.send(message.createErrorReply(
        QDBusError::AccessDenied, QStringLiteral("Only processes of this user may use the application")));
    return true;
}

// Each call answers at once and runs from the event loop: a window opened inside a bus call would keep
// the caller waiting for as long as it takes.
void FreedesktopApplicationAdaptor::Activate(const QVariantMap&, const QDBusMessage& message)
{
    if (refuseCaller(message))
        return;
    QTimer::singleShot(0, bus_, [bus = bus_] {
        if (bus->activate)
            bus->activate();
    });
}

void FreedesktopApplicationAdaptor::Open(const QStringList& uris, const QVariantMap&,
                                         const QDBusMessage& message)
{
    if (refuseCaller(message))
        return;
    // URIs are copied into standard strings so the queued lambda owns its data.
    std::vector<std::string> list;
    for (const auto& uri : uris)
        list.push_back(uri.toStdString());
    QTimer::singleShot(0, bus_, [bus = bus_, list] {
        // With no `open` handler the URIs are dropped but the application is still activated.
        if (bus->open)
            bus->open(list);
        else if (bus->activate)
            bus->activate();
    });
}

void FreedesktopApplicationAdaptor::ActivateAction(const QString& actionName, const QVariantList&,
                                                   const QVariantMap&, const QDBusMessage& message)
{
    if (refuseCaller(message))
        return;
    QTimer::singleShot(0, bus_, [bus = bus_, actionName] {
        if (bus->activateAction)
            bus->activateAction(actionName);
    });
}

} // namespace velk::app
