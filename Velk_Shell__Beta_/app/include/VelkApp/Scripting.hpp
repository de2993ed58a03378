#pragma once
// Scripts drive the application over the session bus: the interface "io.velkssh.shell_beta.Scripting" on
// the application's object ("/io/velkssh/shell_beta") with the four commands, the profiles and the main
// windows, and one object per main window ("io.velkssh.shell_beta.Window" at
// "/io/velkssh/shell_beta/windows/N") with its front state, grid and contents.
//
// Callers are outside input: every call from a process of another user is refused, and each command
// reads only its own keys of the argument dictionary. A required argument that is missing, of the wrong
// type or empty, an optional one of the wrong type, and an address or user ssh could not take as one word
// are answered with "org.freedesktop.DBus.Error.InvalidArgs" naming the argument; nothing is made or run.
// Main thread (the bus delivers calls from the event loop). Each call carries its message (the caller).

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QPointer>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace appkit
{
class Window;
}

namespace derodata
{
class Context;
}

namespace velk::app
{

class AppDelegate;
class ScriptingWindow;

inline constexpr const char* ScriptingInterface = "io.velkssh.shell_beta.Scripting";
inline constexpr const char* ScriptingWindowInterface = "io.velkssh.shell_beta.Window";

// A flat list of fields as a record: items at odd positions (1st, 3rd, …) are keys, each following item
// its value; a later pair replaces an earlier one with the same key; a trailing key is dropped.
[[nodiscard]] std::map<std::string, std::string> scriptingRecord(const std::vector<std::string>& fields);

// One profile as scripts see it: its upper-case uuid and its name.
struct ScriptProfile
{
    QString uuid;
    QString name;
};

class ScriptingAdaptor final : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "io.velkssh.shell_beta.Scripting")

  public:
    struct Services
    {
        AppDelegate* delegate = nullptr;
        std::function<std::shared_ptr<derodata::Context>()> viewContext;
        // Whether a caller of this uid may script us; the standard one admits our own uid only.
        std::function<bool(uint uid)> allowsCaller;
    };

    // Attaches to `busObject`, the object the application registered at "/io/velkssh/shell_beta" on `bus`.
    ScriptingAdaptor(QObject* busObject, QDBusConnection bus, Services services);
    ~ScriptingAdaptor() override;

    // The path of the window's object, registering it on first use.
    [[nodiscard]] QDBusObjectPath pathOf(appkit::Window& window);
    // The window behind one of our window paths; null for any other path or a closed window.
    [[nodiscard]] appkit::Window* windowAt(const QString& path) const;
    // Refuses (with an error reply) a bus caller the services do not admit; true when refused.
    bool refuseCaller(const QDBusMessage& message) const;
    // Answers the call with an error instead of its result.
    void replyError(const QDBusMessage& message, QDBusError::ErrorType type, const QString& text) const;

    [[nodiscard]] const Services& services() const { return services_; }

  public Q_SLOTS:
    // NOLINTBEGIN(readability-identifier-naming): exported by these names, which scripts call.
    // "ProfileName", "User", "Address" (texts, required), "Options" (a{ss}, or a flat list of texts
    // paired as scriptingRecord says), "Tags" (as). Answers the name given; an error when the store cannot
    // save (nothing is left behind).
    QString CreateSSHProfile(const QVariantMap& arguments, const QDBusMessage& message);
    // "ProfileName" (required), "RunCommand", "WorkingDirectory", "Tags".
    QString CreateLocalProfile(const QVariantMap& arguments, const QDBusMessage& message);
    // "InNewTab" (b), "HostName" (s): a new terminal window for the named profile, or for the default
    // local one; answers its window's path, an error when no such profile exists.
    QDBusObjectPath OpenShell(const QVariantMap& arguments, const QDBusMessage& message);
    // Sends the text and a newline to the terminal of "Target" (a window path), or of a new local-shell
    // tab when there is no target; a target that is no open terminal window is an error, and nothing runs.
    void DoScript(const QString& text, const QVariantMap& arguments, const QDBusMessage& message);
    // Every profile in the shared order.
    QList<ScriptProfile> Profiles(const QDBusMessage& message);
    // The main windows' paths, in the order they were presented.
    QList<QDBusObjectPath> Windows(const QDBusMessage& message);
    // NOLINTEND(readability-identifier-naming)

  private:
    QDBusConnection bus_;
    Services services_;
    std::map<appkit::Window*, QPointer<ScriptingWindow>> windows_;
    unsigned nextWindow_ = 1;
};

} // namespace velk::app

QDBusArgument& operator<<(QDBusArgument& argument, const velk::app::ScriptProfile& profile);
const QDBusArgument& operator>>(const QDBusArgument& argument, velk::app::ScriptProfile& profile);
Q_DECLARE_METATYPE(velk::app::ScriptProfile)
