/*
 * Serves the application's scripting interface on D-Bus. ScriptingAdaptor's commands create
 * profiles, open shells, send text to terminals and list profiles and windows. Each command first
 * checks the caller's user id with refuseCaller, then reads its argument map through Arguments,
 * which keeps only the first refusal, so a bad call gets one InvalidArgs error before anything is
 * created. Windows are exported on demand by pathOf as ScriptingWindow objects under numbered
 * paths, kept in windows_ and dropped when the window is destroyed. Errors go out as delayed
 * replies, so the slot's own return value is not sent.
 */
#include <VelkApp/Scripting.hpp>

#include "ScriptingWindow.hpp"

#include <VelkApp/AppDelegate.hpp>
#include <VelkWindow/MainWindowController.hpp>
#include <VelkWindow/ShellViewController.hpp>

#include <VavuDudEngine/Terminal.hpp>
#include <VelkProfiles/ParameterBuilder.hpp>
#include <VelkProfiles/ProfileQueries.hpp>
#include <ZaviDodeZaz/ContextHelpers.hpp>

#include <Logging/Logging.hpp>

#include <QDBusConnectionInterface>
#include <QDBusMetaType>

#include <algorithm>
#include <optional>
#include <string_view>

#include <unistd.h>

namespace velk::app
{

namespace
{

const logging::Logger& log()
{
    static const logging::Logger Instance("io.velkssh.shell-beta.scripting");
    return Instance;
}

// The prefix of each exported window's path. pathOf appends a counter that only grows, so the
// adaptor never hands out the same path twice.
const QString WindowsPath = QStringLiteral("/io/velkssh/shell_beta/windows/");

// A command's arguments as a script gave them. A required argument that is missing, of the wrong type or
// empty, and an optional one of the wrong type, is refused: the first refusal is kept for the answer, so
// a bad call creates and runs nothing.
class Arguments
{
  public:
    // Holds a reference to the map, so the map must outlive this object. Each command builds one
    // from its own argument and drops it before returning.
    explicit Arguments(const QVariantMap& arguments) : arguments_(arguments) {}

    [[nodiscard]] bool refused() const { return !refusal_.isEmpty(); }
    [[nodiscard]] const QString& refusal() const { return refusal_; }

    // Only the first call sets the refusal, so the answer names the first problem in the order the
    // command checks. For example, a missing "User" followed by an empty "Address" answers: The
    // argument "User" is missing.
    void refuse(const char* key, const QString& why)
    {
        if (refusal_.isEmpty())
            refusal_ = QStringLiteral("The argument \"%1\" %2").arg(QLatin1String(key), why);
    }

    // A text that holds more than blanks.
    std::optional<std::string> requiredText(const char* key)
    {
        // A missing key is refused here. A value of the wrong type is refused inside optionalText,
        // and a text of only blanks, such as "   ", trims to empty and is refused as empty. Any
        // refusal returns nullopt.
        const auto found = arguments_.constFind(QLatin1String(key));
        if (found == arguments_.constEnd())
        {
            refuse(key, QStringLiteral("is missing"));
            return std::nullopt;
        }
        auto value = optionalText(key);
        if (value && QString::fromStdString(*value).trimmed().isEmpty())
        {
            refuse(key, QStringLiteral("is empty"));
            return std::nullopt;
        }
        return value;
    }

    // An absent key gives nullopt without any refusal, so the argument may be left out.
    std::optional<std::string> optionalText(const char* key)
    {
        const auto found = present(key, QMetaType::fromType<QString>(), "a text (s)");
        return found ? std::optional(found->toString().toStdString()) : std::nullopt;
    }

    std::optional<bool> optionalBoolean(const char* key)
    {
        const auto found = present(key, QMetaType::fromType<bool>(), "a Boolean (b)");
        return found ? std::optional(found->toBool()) : std::nullopt;
    }

    std::optional<std::vector<std::string>> optionalTexts(const char* key)
    {
        // A D-Bus "as" arrives as a QStringList.
        const auto found = present(key, QMetaType::fromType<QStringList>(), "a list of texts (as)");
        if (!found)
            return std::nullopt;
        std::vector<std::string> list;
        for (const auto& each : found->toStringList())
            list.push_back(each.toStdString());
        return list;
    }

    // "Options": a{ss}, or a flat list of texts paired into a record.
    std::optional<std::map<std::string, std::string>> optionalRecord(const char* key)
    {
        const auto found = arguments_.constFind(QLatin1String(key));
        if (found == arguments_.constEnd())
            return std::nullopt;
        // A flat list is paired into a record: ["Port","22","User","x"] becomes {Port: 22, User:
        // x}, and a trailing unpaired element is dropped.
        if (found->metaType() == QMetaType::fromType<QStringList>())
        {
            std::vector<std::string> list;
            for (const auto& each : found->toStringList())
                list.push_back(each.toStdString());
            return scriptingRecord(list);
        }
        // A dictionary arrives still marshalled as a QDBusArgument. Only the signature a{ss} is
        // accepted; it is then demarshalled into a QMap.
        if (found->metaType() != QMetaType::fromType<QDBusArgument>() ||
            found->value<QDBusArgument>().currentSignature() != QLatin1String("a{ss}"))
        {
            refuse(key, QStringLiteral("is not a record of texts (a{ss}) or a list of texts (as)"));
            return std::nullopt;
        }
        QMap<QString, QString> map;
        found->value<QDBusArgument>() >> map;
        std::map<std::string, std::string> result;
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            result[it.key().toStdString()] = it.value().toStdString();
        return result;
    }

    std::optional<QString> optionalObjectPath(const char* key)
    {
        const auto found = present(key, QMetaType::fromType<QDBusObjectPath>(), "a window's object path (o)");
        return found ? std::optional(found->value<QDBusObjectPath>().path()) : std::nullopt;
    }

  private:
    // The value under the key when it has the type; a value of another type is refused.
    const QVariant* present(const char* key, QMetaType type, const char* what)
    {
        // A missing key gives nullptr without a refusal, so optional arguments may be left out.
        const auto found = arguments_.constFind(QLatin1String(key));
        if (found == arguments_.constEnd())
            return nullptr;
        // The type must match exactly. For example, an int32 given where a Boolean is expected is
        // refused rather than converted.
        if (found->metaType() != type)
        {
            refuse(key, QStringLiteral("is not %1").arg(QLatin1String(what)));
            return nullptr;
        }
        return &*found;
    }

    const QVariantMap& arguments_;
    QString refusal_;
};

// Answers a call whose arguments were refused with the refusal; true when it was.
bool refused(const ScriptingAdaptor& adaptor, const Arguments& arguments, const QDBusMessage& message)
{
    // Logs the method name with the refusal and answers InvalidArgs, so the command can return at
    // once.
    if (!arguments.refused())
        return false;
    log().info("Refused a script call of {}: {}", message.member().toStdString(),
               arguments.refusal().toStdString());
    adaptor.replyError(message, QDBusError::InvalidArgs, arguments.refusal());
    return true;
}

// Control characters are the bytes 0x00 to 0x1F and 0x7F. Bytes from 0x80 up, as in UTF-8 text,
// pass.
bool holdsControlCharacter(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// A profile's name, its run command and its working directory are one line each; an address and a user are
// what ssh can take as one word.
void checkName(Arguments& arguments, const char* key, const std::optional<std::string>& name)
{
    // An absent value passes. Only a present one is checked.
    if (name && holdsControlCharacter(*name))
        arguments.refuse(key, QStringLiteral("holds a control character"));
}

// Each tag is named, on one line, as the tag pane asks of a name typed there; without a comma, which the
// profile editor's tags field reads as the end of one tag name.
void checkTagNames(Arguments& arguments, const std::optional<std::vector<std::string>>& names)
{
    if (!names)
        return;
    for (const auto& name : *names)
    {
        // Every tag is checked, but only the first refusal is kept for the answer.
        if (QString::fromStdString(name).trimmed().isEmpty())
            arguments.refuse("Tags", QStringLiteral("holds a blank tag name"));
        else if (holdsControlCharacter(name))
            arguments.refuse("Tags", QStringLiteral("holds a tag name with a control character"));
        else if (name.find(',') != std::string::npos)
            arguments.refuse("Tags", QStringLiteral("holds a tag name with a comma"));
    }
}

// "host:port" or "[address]:port": the port goes in the option "Port". An address with one colon would be
// taken for an IPv6 address (which has two or more) and never reach the port. A colon with nothing after
// it names no port.
bool holdsPort(std::string_view address)
{
    // In the bracketed form, a port exists only when something follows ']' and the text does not
    // end in "]:". "[fe80::1]:22" holds a port. "[fe80::1]" does not, since close + 1 equals the
    // size. "[fe80::1]:" does not either, since it ends in "]:".
    if (address.starts_with('['))
    {
        const auto close = address.find(']');
        return close != std::string_view::npos && close + 1 < address.size() && !address.ends_with("]:");
    }
    // In the unbracketed form, a port needs exactly one colon with text after it. "host:22" holds
    // one; "fe80::1" has two colons and holds none; "host:" ends in the colon and holds none.
    return std::count(address.begin(), address.end(), ':') == 1 && !address.ends_with(':');
}

void checkDestination(Arguments& arguments, const char* key, const char* what,
                      const std::optional<std::string>& value)
{
    if (!value)
        return;
    // First comes the shared check for an unsafe user or host. Then the local shell's address is
    // refused, so a profile made by this command never points at this computer's terminal.
    if (auto reason = profiles::unsafeDestinationReason(what, *value))
        arguments.refuse(key, QStringLiteral("is refused: %1").arg(QString::fromStdString(*reason)));
    else if (*value == profiles::Profile::LocalShellAddress)
        arguments.refuse(key, QStringLiteral("names this computer's terminal, not a host"));
}

// An ssh option's name is one word of letters and digits; its value one line of text.
bool isPlainOption(const std::string& name, const std::string& value)
{
    // ASCII letters and digits only, and never empty. "ServerAliveInterval" passes; "Port=22" and
    // "-o" fail.
    const bool plainName = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
    return plainName && !holdsControlCharacter(value);
}

// Matches by window pointer among the delegate's open controllers. Returns null for a null input
// or a window the delegate no longer holds.
std::shared_ptr<window::MainWindowController> controllerOf(const AppDelegate* delegate,
                                                           const appkit::Window* window)
{
    if (!delegate || !window)
        return nullptr;
    for (const auto& controller : delegate->holder())
        if (controller->window() == window)
            return controller;
    return nullptr;
}

// Null when there is no controller, or when the controller shows no shell tab.
std::shared_ptr<vavudud::Terminal> terminalOf(const std::shared_ptr<window::MainWindowController>& controller)
{
    auto* tab = controller ? controller->shellViewController() : nullptr;
    return tab ? tab->terminal() : nullptr;
}

// Saves what a create command made; when the store refuses, takes it out again and answers the error.
bool saveCreated(const ScriptingAdaptor& adaptor, derodata::Context& context,
                 const std::vector<derodata::ObjectPtr>& before, const QDBusMessage& message)
{
    auto saved = zavidodezaz::saveIfNeeded(context);
    if (saved)
        return true;
    // What the command inserted goes again, or the next save of the view context would fail on it.
    for (const auto& object : context.insertedObjects())
        if (std::find(before.begin(), before.end(), object) == before.end())
            context.deleteObject(object);
    adaptor.replyError(message, QDBusError::Failed,
                       QStringLiteral("The profile could not be saved: %1")
                           .arg(QString::fromStdString(saved.error().description())));
    return false;
}

} // namespace

// The adaptor that owns this object deletes it in its own destructor or when the window is
// destroyed.
ScriptingWindow::ScriptingWindow(ScriptingAdaptor& owner, appkit::Window& window, QString path)
    : owner_(owner), window_(&window), path_(std::move(path))
{
}

bool ScriptingWindow::Frontmost(const QDBusMessage& message)
{
    if (owner_.refuseCaller(message))
        return false;
    auto* delegate = owner_.services().delegate;
    auto front = delegate ? delegate->frontmostMainWindowController() : nullptr;
    // True only when the front controller's window is this one and the delegate still holds a
    // controller for it.
    return front && window_ && front->window() == window_ && controllerOf(delegate, window_);
}

// A refused caller or a window that is gone changes nothing. Lowering goes through the delegate,
// or, without one, lowers the window's frame directly.
void ScriptingWindow::SetFrontmost(bool front, const QDBusMessage& message)
{
    if (owner_.refuseCaller(message) || !window_)
        return;
    auto* delegate = owner_.services().delegate;
    if (front)
    {
        window_->makeKeyAndOrderFront();
        // At once, and also when the window system reports no change (it never lost its activation).
        if (delegate)
            delegate->windowDidBecomeKey(*window_);
    }
    else if (delegate)
        delegate->orderBack(*window_);
    else if (auto* frame = window_->frame())
        frame->lower();
}

// Taken from the terminal's grid size. The answer is 0 when the caller is refused or the window
// shows no terminal.
qlonglong ScriptingWindow::Rows(const QDBusMessage& message)
{
    auto terminal = checkedTerminal(message);
    return terminal ? terminal->gridSize().ws_row : 0;
}

qlonglong ScriptingWindow::Columns(const QDBusMessage& message)
{
    auto terminal = checkedTerminal(message);
    return terminal ? terminal->gridSize().ws_col : 0;
}

QString ScriptingWindow::Contents(const QDBusMessage& message)
{
    auto terminal = checkedTerminal(message);
    return terminal ? QString::fromStdString(terminal->contents()) : QString();
}

// Answers the same text as Contents.
QString ScriptingWindow::History(const QDBusMessage& message) { return Contents(message); }

// A refused caller and a window without a terminal both yield null, so each getter answers its
// empty value.
std::shared_ptr<vavudud::Terminal> ScriptingWindow::checkedTerminal(const QDBusMessage& message)
{
    if (owner_.refuseCaller(message))
        return nullptr;
    return terminalOf(controllerOf(owner_.services().delegate, window_));
}

// Pairs consecutive fields as key then value. A trailing unpaired field is dropped, and a repeated
// key keeps its last value: ["A","1","B","2","A","3","C"] gives {A: 3, B: 2}.
std::map<std::string, std::string> scriptingRecord(const std::vector<std::string>& fields)
{
    std::map<std::string, std::string> result;
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2)
        result[fields[i]] = fields[i + 1];
    return result;
}

ScriptingAdaptor::ScriptingAdaptor(QObject* busObject, QDBusConnection bus, Services services)
    : QDBusAbstractAdaptor(busObject), bus_(std::move(bus)), services_(std::move(services))
{
    // These registrations let QtDBus marshal the list of ScriptProfile and the string map used for
    // a{ss}.
    qDBusRegisterMetaType<ScriptProfile>();
    qDBusRegisterMetaType<QList<ScriptProfile>>();
    qDBusRegisterMetaType<QMap<QString, QString>>();
    // Without a caller policy, only callers with this process's user id are allowed.
    if (!services_.allowsCaller)
        services_.allowsCaller = [](uint uid) { return uid == ::getuid(); };
}

// Unregisters from the bus and deletes every window object that is still alive.
ScriptingAdaptor::~ScriptingAdaptor()
{
    for (auto& [window, object] : windows_)
        if (object)
        {
            bus_.unregisterObject(object->path());
            delete object.data();
        }
}

bool ScriptingAdaptor::refuseCaller(const QDBusMessage& message) const
{
    // A call made in process (no message) needs no check.
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    // The bus daemon reports the uid of the sending connection. If it cannot, the answer is
    // invalid and the call is refused.
    const auto uid = bus_.interface()->serviceUid(message.service());
    if (uid.isValid() && services_.allowsCaller(uid.value()))
        return false;
    log().warning("Refused a script call of {} from {}", message.member().toStdString(),
                  message.service().toStdString());
    replyError(message, QDBusError::AccessDenied,
               QStringLiteral("Only processes of this user may script the application"));
    return true;
}

void ScriptingAdaptor::replyError(const QDBusMessage& message, QDBusError::ErrorType type,
                                  const QString& text) const
{
    // A call made in process has no reply to send.
    if (message.type() != QDBusMessage::MethodCallMessage)
        return;
    // The error is the answer: the slot's own return value is not sent.
    message.setDelayedReply(true);
    bus_.send(message.createErrorReply(type, text));
}

QDBusObjectPath ScriptingAdaptor::pathOf(appkit::Window& window)
{
    // Reuses the window's object while it is still alive. Otherwise a new ScriptingWindow is made
    // under the next number and exported with all its slots.
    if (auto found = windows_.find(&window); found != windows_.end() && found->second)
        return QDBusObjectPath(found->second->path());
    auto* object = new ScriptingWindow(*this, window, WindowsPath + QString::number(nextWindow_++));
    windows_[&window] = object;
    bus_.registerObject(object->path(), object, QDBusConnection::ExportAllSlots);
    // When the window is destroyed, its bus object is unregistered, its deletion is deferred to
    // the event loop, and its entry is removed.
    connect(&window, &QObject::destroyed, this, [this, key = &window] {
        auto found = windows_.find(key);
        if (found == windows_.end())
            return;
        if (found->second)
        {
            bus_.unregisterObject(found->second->path());
            found->second->deleteLater();
        }
        windows_.erase(found);
    });
    return QDBusObjectPath(object->path());
}

// Scans every exported window. Returns null for a path that was never exported or whose object is
// gone.
appkit::Window* ScriptingAdaptor::windowAt(const QString& path) const
{
    for (const auto& [window, object] : windows_)
        if (object && object->path() == path)
            return object->window();
    return nullptr;
}

// Every argument is read and checked before the store is touched. ProfileName, User and Address
// are required, and Options and Tags are optional.
QString ScriptingAdaptor::CreateSSHProfile(const QVariantMap& given, const QDBusMessage& message)
{
    if (refuseCaller(message))
        return {};
    Arguments arguments(given);
    const auto name = arguments.requiredText("ProfileName");
    const auto user = arguments.requiredText("User");
    const auto address = arguments.requiredText("Address");
    const auto options = arguments.optionalRecord("Options");
    const auto tags = arguments.optionalTexts("Tags");
    checkName(arguments, "ProfileName", name);
    checkDestination(arguments, "User", "user", user);
    checkDestination(arguments, "Address", "host", address);
    if (address && holdsPort(*address))
        arguments.refuse("Address", QStringLiteral("holds a port: give it as the option \"Port\""));
    checkTagNames(arguments, tags);
    if (options)
        for (const auto& [key, value] : *options)
            if (!isPlainOption(key, value))
                arguments.refuse("Options",
                                 QStringLiteral("holds an option that is not one word with a value "
                                                "of one line"));
    if (refused(*this, arguments, message))
        return {};
    // Without an open store, the call fails with an error instead of refusing the arguments.
    auto context = services_.viewContext ? services_.viewContext() : nullptr;
    if (!context)
    {
        replyError(message, QDBusError::Failed, QStringLiteral("The profile store is not open"));
        return {};
    }
    // This snapshot of objects already inserted lets saveCreated take out only what this command
    // inserts.
    const auto before = context->insertedObjects();
    auto profile = profiles::Profile::insert(*context);
    // The name returned here, which may differ from the one requested, is set on the profile and
    // is also what the call answers.
    const auto unique = profiles::uniqueName(*name, *context, profile.get());
    profile->setName(unique);
    profile->setAddress(*address);
    profile->setUser(*user);
    // The result of setting the tag names is not checked.
    if (tags)
        (void)profiles::setTagNames(*profile, *tags, *context);
    if (options)
    {
        // The given options are merged over the profile's existing safe options, and a given key
        // overwrites an existing one.
        auto merged = profile->safeOptions();
        for (const auto& [key, value] : *options)
            merged[key] = value;
        profile->setSafeOptions(merged);
    }
    if (!saveCreated(*this, *context, before, message))
        return {};
    return QString::fromStdString(unique);
}

// Only ProfileName is required. RunCommand, WorkingDirectory and Tags are optional and must each
// be one line of text.
QString ScriptingAdaptor::CreateLocalProfile(const QVariantMap& given, const QDBusMessage& message)
{
    if (refuseCaller(message))
        return {};
    Arguments arguments(given);
    const auto name = arguments.requiredText("ProfileName");
    const auto runCommand = arguments.optionalText("RunCommand");
    const auto workingDirectory = arguments.optionalText("WorkingDirectory");
    const auto tags = arguments.optionalTexts("Tags");
    checkName(arguments, "ProfileName", name);
    checkName(arguments, "RunCommand", runCommand);
    checkName(arguments, "WorkingDirectory", workingDirectory);
    checkTagNames(arguments, tags);
    if (refused(*this, arguments, message))
        return {};
    auto context = services_.viewContext ? services_.viewContext() : nullptr;
    if (!context)
    {
        replyError(message, QDBusError::Failed, QStringLiteral("The profile store is not open"));
        return {};
    }
    const auto before = context->insertedObjects();
    auto profile = profiles::Profile::insert(*context);
    // A local profile points at the local shell's address, sets the locale and takes a fixed color
    // scheme before its name is made unique.
    profile->setAddress(std::string(profiles::Profile::LocalShellAddress));
    profile->setShouldSetLocale(true);
    profile->setColorScheme("Solarized");
    const auto unique = profiles::uniqueName(*name, *context, profile.get());
    profile->setName(unique);
    profile->setRunCommand(runCommand);
    profile->setWorkingDirectory(workingDirectory);
    if (tags)
        (void)profiles::setTagNames(*profile, *tags, *context);
    if (!saveCreated(*this, *context, before, message))
        return {};
    return QString::fromStdString(unique);
}

// An object path cannot be empty, so "/" serves as the answer when no window opened.
QDBusObjectPath ScriptingAdaptor::OpenShell(const QVariantMap& given, const QDBusMessage& message)
{
    QDBusObjectPath nothing(QStringLiteral("/"));
    if (refuseCaller(message))
        return nothing;
    Arguments arguments(given);
    const bool inNewTab = arguments.optionalBoolean("InNewTab").value_or(false);
    const auto hostName = arguments.optionalText("HostName");
    // An empty host name is refused, while a missing one selects the default profile.
    if (hostName && hostName->empty())
        arguments.refuse("HostName", QStringLiteral("is empty"));
    if (refused(*this, arguments, message))
        return nothing;
    auto* delegate = services_.delegate;
    auto context = services_.viewContext ? services_.viewContext() : nullptr;
    if (!delegate || !context)
    {
        replyError(message, QDBusError::Failed, QStringLiteral("The profile store is not open"));
        return nothing;
    }
    // A new tab goes into the frontmost window. Without one, tabWindow stays null.
    appkit::Window* tabWindow = nullptr;
    if (inNewTab)
        if (auto front = delegate->frontmostMainWindowController())
            tabWindow = front->window();
    profiles::ProfilePtr profile;
    if (hostName)
    {
        // The profile is found by an exact match of its name among all profiles, and the first
        // match wins.
        auto all = context->fetchAs<profiles::Profile>(profiles::searchQuery({}));
        if (!all)
        {
            replyError(message, QDBusError::Failed, QStringLiteral("The profiles could not be read"));
            return nothing;
        }
        for (const auto& each : *all)
            if (each->name() == *hostName)
            {
                profile = each;
                break;
            }
        if (!profile)
        {
            // A name that no profile has counts as a bad argument and is answered as InvalidArgs.
            arguments.refuse("HostName", QStringLiteral("names no profile"));
            refused(*this, arguments, message);
            return nothing;
        }
    }
    else
        profile = profiles::defaultProfile(*context);
    if (!profile)
    {
        replyError(message, QDBusError::Failed, QStringLiteral("There is no default local profile"));
        return nothing;
    }
    // Near the descriptor limit the script hears why; no alert waits for a user who may not be there.
    if (auto room = window::ShellTab::roomForANewTab(); !room)
    {
        replyError(message, QDBusError::LimitsExceeded, QString::fromStdString(room.error().description()));
        return nothing;
    }
    auto controller = window::MainWindowController::instantiate(delegate->factories());
    if (!controller->showShell(profile))
    {
        replyError(message, QDBusError::Failed, QStringLiteral("The terminal could not be opened"));
        return nothing;
    }
    // The window exists only after the controller is presented, so its path is exported last.
    delegate->presentMainWindowController(controller, tabWindow, true);
    if (!controller->window())
    {
        replyError(message, QDBusError::Failed, QStringLiteral("The window could not be opened"));
        return nothing;
    }
    return pathOf(*controller->window());
}

// A newline is appended so the text runs as one command line: "ls" is sent as "ls\n".
void ScriptingAdaptor::DoScript(const QString& script, const QVariantMap& given, const QDBusMessage& message)
{
    if (refuseCaller(message))
        return;
    Arguments arguments(given);
    const auto targetPath = arguments.optionalObjectPath("Target");
    if (refused(*this, arguments, message))
        return;
    auto* delegate = services_.delegate;
    if (!delegate)
    {
        replyError(message, QDBusError::Failed, QStringLiteral("There is no window to run the script in"));
        return;
    }
    auto text = script.toStdString() + "\n";
    // A target is where the caller meant the text to run: when it is not a terminal that is there to take
    // it, nothing runs anywhere else.
    if (targetPath)
    {
        auto* target = windowAt(*targetPath);
        if (!target)
            arguments.refuse("Target", QStringLiteral("is not an open window"));
        else if (!terminalOf(controllerOf(delegate, target)))
            arguments.refuse("Target", QStringLiteral("is a window that shows no terminal"));
        if (refused(*this, arguments, message))
            return;
        // The checks above make sure this terminal exists.
        terminalOf(controllerOf(delegate, target))->send(text);
        return;
    }
    // Refused near the descriptor limit: the text must not go to the tab that happens to be in front.
    if (auto room = window::ShellTab::roomForANewTab(); !room)
    {
        replyError(message, QDBusError::LimitsExceeded, QString::fromStdString(room.error().description()));
        return;
    }
    // Without a target, a new local shell tab is opened and the text goes to whichever tab is
    // frontmost afterwards.
    delegate->perform(MenuAction::newTabWithLocalShell);
    auto front = delegate->frontmostMainWindowController();
    auto* tab = front ? front->shellViewController() : nullptr;
    if (!tab)
    {
        replyError(message, QDBusError::Failed,
                   QStringLiteral("No local shell could be opened for the script"));
        return;
    }
    // The text waits for the new shell's first output (its prompt), as a profile's run command does: an
    // SSH session takes no writes before it has connected, and a local shell shows the command after
    // its prompt rather than before it.
    tab->runAfterFirstOutput([tab = QPointer<window::ShellViewController>(tab), text = std::move(text)] {
        if (tab && tab->terminal())
            tab->terminal()->send(text);
    });
}

// With no open store, the answer is an empty list rather than an error. A profile without a UUID
// or a name gets an empty string for it.
QList<ScriptProfile> ScriptingAdaptor::Profiles(const QDBusMessage& message)
{
    QList<ScriptProfile> list;
    if (refuseCaller(message))
        return list;
    auto context = services_.viewContext ? services_.viewContext() : nullptr;
    auto all =
        context ? context->fetchAs<profiles::Profile>(profiles::searchQuery({}))
                : derodata::Expected<std::vector<profiles::ProfilePtr>>(std::vector<profiles::ProfilePtr>{});
    if (!all)
    {
        replyError(message, QDBusError::Failed, QStringLiteral("The profiles could not be read"));
        return list;
    }
    for (const auto& profile : *all)
        list.push_back({profile->uuid() ? QString::fromStdString(profile->uuid()->uuidString()) : QString(),
                        QString::fromStdString(profile->name().value_or(""))});
    return list;
}

// Listing the windows also exports each one through pathOf.
QList<QDBusObjectPath> ScriptingAdaptor::Windows(const QDBusMessage& message)
{
    QList<QDBusObjectPath> list;
    if (refuseCaller(message) || !services_.delegate)
        return list;
    for (const auto& controller : services_.delegate->holder())
        if (auto* window = controller->window())
            list.push_back(pathOf(*window));
    return list;
}

} // namespace velk::app

// A ScriptProfile travels as a structure of two strings, the UUID and then the name. The reading
// operator below must keep the same order.
QDBusArgument& operator<<(QDBusArgument& argument, const velk::app::ScriptProfile& profile)
{
    argument.beginStructure();
    argument << profile.uuid << profile.name;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, velk::app::ScriptProfile& profile)
{
    argument.beginStructure();
    argument >> profile.uuid >> profile.name;
    argument.endStructure();
    return argument;
}
