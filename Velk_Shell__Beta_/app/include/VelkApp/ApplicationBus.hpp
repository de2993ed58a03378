#pragma once
// One application instance per session bus: the first start owns the name "io.velkssh.shell-beta" and
// serves org.freedesktop.Application at "/io/velkssh/shell_beta"; a later start hands its wish (activate,
// or open URLs) to it and exits. Main thread.

#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <string>
#include <vector>

namespace velk::app
{

inline constexpr const char* BusName = "io.velkssh.shell-beta";
inline constexpr const char* BusObjectPath = "/io/velkssh/shell_beta";

class ApplicationBus final : public QObject
{
    Q_OBJECT

  public:
    enum class Claim
    {
        owned,      // this process is the instance
        handedOver, // another instance took the wish: exit
        noBus,      // no session bus: run alone
    };

    // Tries to own the name; when another instance owns it, calls its ActivateAction (an action given),
    // Activate (no URLs) or Open.
    Claim claim(const QStringList& urls, const QString& action = {});

    std::function<void()> activate;
    std::function<void(const std::vector<std::string>& urls)> open;
    // "new-window" and "new-window-with-profile" (the dock menu's items).
    std::function<void(const QString& name)> activateAction;
    // Whose calls are obeyed: a bus may admit other users, whose calls would open shells and
    // connections as ours. Unset: only processes of this user.
    std::function<bool(uint uid)> allowsCaller;
};

// The adaptor of org.freedesktop.Application on the bus object.
class FreedesktopApplicationAdaptor final : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

  public:
    explicit FreedesktopApplicationAdaptor(ApplicationBus* bus);

  public Q_SLOTS:
    // NOLINTBEGIN(readability-identifier-naming): the interface's method names, which the bus calls.
    void Activate(const QVariantMap& platformData, const QDBusMessage& message);
    void Open(const QStringList& uris, const QVariantMap& platformData, const QDBusMessage& message);
    void ActivateAction(const QString& actionName, const QVariantList& parameter,
                        const QVariantMap& platformData, const QDBusMessage& message);
    // NOLINTEND(readability-identifier-naming)

  private:
    // Answers an access error to a caller of another user; true when the call is refused.
    bool refuseCaller(const QDBusMessage& message) const;

    ApplicationBus* bus_;
};

} // namespace velk::app
