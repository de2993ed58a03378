#include <VelkApp/ApplicationBus.hpp>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QTimer>

namespace velk::app
{

ApplicationBus::Claim ApplicationBus::claim(const QStringList& urls, const QString& action)
{
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return Claim::noBus;
    new FreedesktopApplicationAdaptor(this);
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
    if (!action.isEmpty())
        message << action << QVariantList();
    else if (!urls.isEmpty())
        message << urls;
    message << QVariantMap();
    bus.call(message, QDBus::Block, 10000);
    return Claim::handedOver;
}

FreedesktopApplicationAdaptor::FreedesktopApplicationAdaptor(ApplicationBus* bus)
    : QDBusAbstractAdaptor(bus), bus_(bus)
{
}

// Each call answers at once and runs from the event loop: a window opened inside a bus call would keep
// the caller waiting for as long as it takes.
void FreedesktopApplicationAdaptor::Activate(const QVariantMap&)
{
    QTimer::singleShot(0, bus_, [bus = bus_] {
        if (bus->activate)
            bus->activate();
    });
}

void FreedesktopApplicationAdaptor::Open(const QStringList& uris, const QVariantMap&)
{
    std::vector<std::string> list;
    for (const auto& uri : uris)
        list.push_back(uri.toStdString());
    QTimer::singleShot(0, bus_, [bus = bus_, list] {
        if (bus->open)
            bus->open(list);
        else if (bus->activate)
            bus->activate();
    });
}

void FreedesktopApplicationAdaptor::ActivateAction(const QString& actionName, const QVariantList&,
                                                   const QVariantMap&)
{
    QTimer::singleShot(0, bus_, [bus = bus_, actionName] {
        if (bus->activateAction)
            bus->activateAction(actionName);
    });
}

} // namespace velk::app
