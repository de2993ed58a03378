#include <VelkApp/Scripting.hpp>

#include "ScriptingWindow.hpp"

#include <VelkApp/AppDelegate.hpp>
#include <VelkWindow/MainWindowController.hpp>
#include <VelkWindow/ShellViewController.hpp>

#include <VavuDudEngine/Terminal.hpp>
#include <VelkProfiles/ProfileQueries.hpp>
#include <ZaviDodeZaz/ContextHelpers.hpp>

#include <Logging/Logging.hpp>

#include <QDBusConnectionInterface>
#include <QDBusMetaType>

#include <algorithm>
#include <optional>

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

const QString WindowsPath = QStringLiteral("/io/velkssh/shell_beta/windows/");

// The argument's text; none when absent or not a text.
std::optional<std::string> text(const QVariantMap& arguments, const char* key)
{
    const auto found = arguments.constFind(QLatin1String(key));
    if (found == arguments.constEnd() || found->metaType().id() != QMetaType::QString)
        return std::nullopt;
    return found->toString().toStdString();
}

std::optional<bool> boolean(const QVariantMap& arguments, const char* key)
{
    const auto found = arguments.constFind(QLatin1String(key));
    if (found == arguments.constEnd() || found->metaType().id() != QMetaType::Bool)
        return std::nullopt;
    return found->toBool();
}

std::optional<std::vector<std::string>> texts(const QVariantMap& arguments, const char* key)
{
    const auto found = arguments.constFind(QLatin1String(key));
    if (found == arguments.constEnd() || found->metaType().id() != QMetaType::QStringList)
        return std::nullopt;
    std::vector<std::string> list;
    for (const auto& each : found->toStringList())
        list.push_back(each.toStdString());
    return list;
}

// "Options": a{ss}, or a flat list of texts paired into a record.
std::optional<std::map<std::string, std::string>> record(const QVariantMap& arguments, const char* key)
{
    if (auto list = texts(arguments, key))
        return scriptingRecord(*list);
    const auto found = arguments.constFind(QLatin1String(key));
    if (found == arguments.constEnd() || found->metaType() != QMetaType::fromType<QDBusArgument>())
        return std::nullopt;
    const auto argument = found->value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("a{ss}"))
        return std::nullopt;
    QMap<QString, QString> map;
    argument >> map;
    std::map<std::string, std::string> result;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        result[it.key().toStdString()] = it.value().toStdString();
    return result;
}

std::optional<QString> objectPath(const QVariantMap& arguments, const char* key)
{
    const auto found = arguments.constFind(QLatin1String(key));
    if (found == arguments.constEnd() || found->metaType() != QMetaType::fromType<QDBusObjectPath>())
        return std::nullopt;
    return found->value<QDBusObjectPath>().path();
}

// An ssh option's name is one word of letters and digits; its value one line of text.
bool isPlainOption(const std::string& name, const std::string& value)
{
    const bool plainName = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
    const bool plainValue = std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
    return plainName && plainValue;
}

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
    return front && window_ && front->window() == window_ && controllerOf(delegate, window_);
}

void ScriptingWindow::SetFrontmost(bool front, const QDBusMessage& message)
{
    if (owner_.refuseCaller(message) || !window_)
        return;
    if (front)
        window_->makeKeyAndOrderFront();
    else if (auto* frame = window_->frame())
        frame->lower();
}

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

QString ScriptingWindow::History(const QDBusMessage& message) { return Contents(message); }

std::shared_ptr<vavudud::Terminal> ScriptingWindow::checkedTerminal(const QDBusMessage& message)
{
    if (owner_.refuseCaller(message))
        return nullptr;
    return terminalOf(controllerOf(owner_.services().delegate, window_));
}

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
    qDBusRegisterMetaType<ScriptProfile>();
    qDBusRegisterMetaType<QList<ScriptProfile>>();
    qDBusRegisterMetaType<QMap<QString, QString>>();
    if (!services_.allowsCaller)
        services_.allowsCaller = [](uint uid) { return uid == ::getuid(); };
}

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
    if (message.type() != QDBusMessage::MethodCallMessage)
        return;
    // The error is the answer: the slot's own return value is not sent.
    message.setDelayedReply(true);
    bus_.send(message.createErrorReply(type, text));
}

QDBusObjectPath ScriptingAdaptor::pathOf(appkit::Window& window)
{
    if (auto found = windows_.find(&window); found != windows_.end() && found->second)
        return QDBusObjectPath(found->second->path());
    auto* object = new ScriptingWindow(*this, window, WindowsPath + QString::number(nextWindow_++));
    windows_[&window] = object;
    bus_.registerObject(object->path(), object, QDBusConnection::ExportAllSlots);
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

appkit::Window* ScriptingAdaptor::windowAt(const QString& path) const
{
    for (const auto& [window, object] : windows_)
        if (object && object->path() == path)
            return object->window();
    return nullptr;
}

QString ScriptingAdaptor::CreateSSHProfile(const QVariantMap& arguments, const QDBusMessage& message)
{
    if (refuseCaller(message))
        return {};
    const auto name = text(arguments, "ProfileName");
    const auto user = text(arguments, "User");
    const auto address = text(arguments, "Address");
    if (!name || !user || !address)
        return {};
    const auto options = record(arguments, "Options");
    if (options)
        for (const auto& [key, value] : *options)
            if (!isPlainOption(key, value))
            {
                replyError(message, QDBusError::InvalidArgs,
                           QStringLiteral("An option is not one word with a value of one line"));
                return {};
            }
    const auto tags = texts(arguments, "Tags");
    auto context = services_.viewContext ? services_.viewContext() : nullptr;
    if (!context)
    {
        replyError(message, QDBusError::Failed, QStringLiteral("The profile store is not open"));
        return {};
    }
    const auto before = context->insertedObjects();
    auto profile = profiles::Profile::insert(*context);
    const auto given = profiles::uniqueName(*name, *context, profile.get());
    profile->setName(given);
    profile->setAddress(*address);
    profile->setUser(*user);
    if (tags)
        (void)profiles::setTagNames(*profile, *tags, *context);
    if (options)
    {
        auto merged = profile->safeOptions();
        for (const auto& [key, value] : *options)
            merged[key] = value;
        profile->setSafeOptions(merged);
    }
    if (!saveCreated(*this, *context, before, message))
        return {};
    return QString::fromStdString(given);
}

QString ScriptingAdaptor::CreateLocalProfile(const QVariantMap& arguments, const QDBusMessage& message)
{
    if (refuseCaller(message))
        return {};
    const auto name = text(arguments, "ProfileName");
    if (!name)
        return {};
    const auto runCommand = text(arguments, "RunCommand");
    const auto workingDirectory = text(arguments, "WorkingDirectory");
    const auto tags = texts(arguments, "Tags");
    auto context = services_.viewContext ? services_.viewContext() : nullptr;
    if (!context)
    {
        replyError(message, QDBusError::Failed, QStringLiteral("The profile store is not open"));
        return {};
    }
    const auto before = context->insertedObjects();
    auto profile = profiles::Profile::insert(*context);
    profile->setAddress(std::string(profiles::Profile::LocalShellAddress));
    profile->setShouldSetLocale(true);
    profile->setColorScheme("Solarized");
    const auto given = profiles::uniqueName(*name, *context, profile.get());
    profile->setName(given);
    profile->setRunCommand(runCommand);
    profile->setWorkingDirectory(workingDirectory);
    if (tags)
        (void)profiles::setTagNames(*profile, *tags, *context);
    if (!saveCreated(*this, *context, before, message))
        return {};
    return QString::fromStdString(given);
}

QDBusObjectPath ScriptingAdaptor::OpenShell(const QVariantMap& arguments, const QDBusMessage& message)
{
    QDBusObjectPath nothing(QStringLiteral("/"));
    if (refuseCaller(message))
        return nothing;
    const bool inNewTab = boolean(arguments, "InNewTab").value_or(false);
    const auto hostName = text(arguments, "HostName");
    auto* delegate = services_.delegate;
    auto context = services_.viewContext ? services_.viewContext() : nullptr;
    if (!delegate || !context)
        return nothing;
    appkit::Window* tabWindow = nullptr;
    if (inNewTab)
        if (auto front = delegate->frontmostMainWindowController())
            tabWindow = front->window();
    profiles::ProfilePtr profile;
    if (hostName)
    {
        auto all = context->fetchAs<profiles::Profile>(profiles::searchQuery({}));
        if (!all)
            return nothing;
        for (const auto& each : *all)
            if (each->name() == *hostName)
            {
                profile = each;
                break;
            }
    }
    else
        profile = profiles::defaultProfile(*context);
    if (!profile)
        return nothing;
    // Near the descriptor limit the script hears why; no alert waits for a user who may not be there.
    if (auto room = window::ShellTab::roomForANewTab(); !room)
    {
        replyError(message, QDBusError::LimitsExceeded, QString::fromStdString(room.error().description()));
        return nothing;
    }
    auto controller = window::MainWindowController::instantiate(delegate->factories());
    if (!controller->showShell(profile))
        return nothing;
    delegate->presentMainWindowController(controller, tabWindow, true);
    return controller->window() ? pathOf(*controller->window()) : nothing;
}

void ScriptingAdaptor::DoScript(const QString& script, const QVariantMap& arguments,
                                const QDBusMessage& message)
{
    if (refuseCaller(message))
        return;
    auto* delegate = services_.delegate;
    if (!delegate)
        return;
    auto text = script.toStdString() + "\n";
    auto* target = [&]() -> appkit::Window* {
        const auto path = objectPath(arguments, "Target");
        return path ? windowAt(*path) : nullptr;
    }();
    if (target)
    {
        if (auto terminal = terminalOf(controllerOf(delegate, target)))
            terminal->send(text);
        return;
    }
    delegate->perform(MenuAction::newTabWithLocalShell);
    auto front = delegate->frontmostMainWindowController();
    auto* tab = front ? front->shellViewController() : nullptr;
    if (!tab)
        return;
    // A new tab's session takes no writes before it has started: the text waits for its first output,
    // as a profile's run command does.
    tab->runAfterFirstOutput([tab = QPointer<window::ShellViewController>(tab), text = std::move(text)] {
        if (tab && tab->terminal())
            tab->terminal()->send(text);
    });
}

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
