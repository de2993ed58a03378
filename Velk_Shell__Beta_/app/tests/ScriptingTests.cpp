// The scripting interface called over a real session bus (the test runs under dbus-run-session): the
// application object on a connection of its own, the calls from another, a profile store in a temporary
// folder, main windows on the offscreen platform and tabs with a recording session.

#include <VelkApp/AppDelegate.hpp>
#include <VelkApp/Scripting.hpp>

#include <VelkWindow/ShellViewController.hpp>

#include <VavuDud/View.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkProfiles/ProfileQueries.hpp>
#include <VelkProfiles/ProfileStack.hpp>

#include <VelkTestSupport/QtApplication.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QTest>

#include <algorithm>
#include <thread>

namespace
{

using velk::sessions::Bytes;
using velk::sessions::ShellDelegate;
using velk::sessions::ShellInterface;

// The well-known name the application's own connection claims in SetUp. call() addresses every
// message to it from the default session connection, so each call travels through the bus daemon
// between two connections in this one process.
const QString Service = QStringLiteral("io.velkssh.shell-beta.scripting-test");
const QString AppPath = QStringLiteral("/io/velkssh/shell_beta");
// Both interface names come from the library's own constants, so the calls follow whatever names
// the adaptor exports.
const QString Scripting = QString::fromLatin1(velk::app::ScriptingInterface);
const QString WindowInterface = QString::fromLatin1(velk::app::ScriptingWindowInterface);

// Like a real SSH session, it drops what is written before it started.
struct RecordingSession final : ShellInterface
{
    // Held weakly, so delegate() yields null once the tab's delegate is gone, and print() then
    // reports nothing.
    std::weak_ptr<ShellDelegate> delegate_;
    std::string written;
    bool started = false;
    std::shared_ptr<ShellDelegate> delegate() const override { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<ShellDelegate> delegate) override { delegate_ = std::move(delegate); }
    void write(Bytes bytes) override
    {
        // Bytes written before start() are dropped. A later check that written is still "" after
        // start therefore shows the application held its text back, not that the session discarded
        // it.
        if (started)
            written.append(bytes.begin(), bytes.end());
    }
    void changeGridSize(winsize) override {}
    // Only records that it was called. The grid size, the optional string and the flag are
    // ignored, and it always reports success.
    bool start(winsize, std::optional<std::string>, bool) override
    {
        started = true;
        return true;
    }
    void terminate() override {}
    // What the shell prints, reported from a reader thread as a real session does.
    void print(const std::string& text)
    {
        // Runs the delegate call on a fresh thread and joins it, so print() returns only after
        // shellDidReceive has returned on that thread. The test still waits afterwards with
        // qWaitFor for the written text.
        std::thread([this, text] {
            if (auto target = delegate())
                target->shellDidReceive(*this, Bytes(text.begin(), text.end()));
        }).join();
    }
};

class ScriptingTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The fixture needs a session bus that is already running; it asserts this rather than
        // starting one.
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
        vavudud::view::install(velk::app::LocalizedStrings::undoTyping());
        // Registers the string-to-string map with QtDBus so an Options record built with
        // QVariant::fromValue can be marshalled into a call.
        qDBusRegisterMetaType<QMap<QString, QString>>();
        // The store lives inside the temporary home, so each test starts with an empty profile
        // store.
        auto opened = velk::profiles::ProfileStack::open(storePath());
        ASSERT_TRUE(opened);
        stack = std::move(*opened);
        context = stack->viewContext();
        // Every tab's session becomes a RecordingSession with its delegate already set. Tests
        // count opened tabs by sessions.size() and read what each tab was sent.
        velk::window::ShellViewController::setSessionFactory([this](velk::profiles::Profile&,
                                                                    const std::optional<std::string>&,
                                                                    std::weak_ptr<ShellDelegate> d) {
            auto made = std::make_shared<RecordingSession>();
            made->setDelegate(std::move(d));
            sessions.push_back(made);
            return made;
        });
        // The delegate and the adaptor (below) both hand out the fixture's context, so profiles
        // made over the bus are the ones names() and the fetches see.
        velk::app::AppDelegate::Environment environment;
        environment.viewContext = [this] { return context; };
        delegate = std::make_unique<velk::app::AppDelegate>(environment);

        // The application's side: its own connection, name and object, the adaptor added after the
        // object was registered, as the application does.
        connection = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("scripting-app")));
        // An ASSERT here ends SetUp; registration fails if the name is still held, for instance by
        // a connection a previous test left open.
        ASSERT_TRUE(connection->registerService(Service));
        ASSERT_TRUE(connection->registerObject(AppPath, &busObject));
        velk::app::ScriptingAdaptor::Services services;
        services.delegate = delegate.get();
        services.viewContext = [this] { return context; };
        // Built on busObject after registration; TearDown deletes it itself before unregistering
        // the object.
        adaptor = new velk::app::ScriptingAdaptor(&busObject, *connection, services);
    }
    void TearDown() override
    {
        // One at a time, each gone before the next closes; the first tab of a group goes first.
        auto open = delegate->holder();
        for (const auto& controller : open)
            if (controller->window())
            {
                // qWait(0) lets each close run its queued work before the next window is closed.
                controller->window()->closeWindow();
                QTest::qWait(0);
            }
        // Teardown order: adaptor, then object, name and connection, then the delegate. The
        // factory is reset so later tests do not record into this fixture; the last qWait
        // processes deferred deletions.
        delete adaptor;
        connection->unregisterObject(AppPath);
        connection->unregisterService(Service);
        QDBusConnection::disconnectFromBus(connection->name());
        delegate.reset();
        velk::window::ShellViewController::setSessionFactory({});
        QTest::qWait(0);
    }

    // The same file the SQLite lock test opens directly with sqlite3_open.
    std::filesystem::path storePath() const { return home.data() / "store" / "VelkSSH.sqlite"; }

    // A call from another connection, as a script makes it; the event loop runs meanwhile.
    static QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                             const QVariantList& arguments = {})
    {
        // The message is sent from the default session connection, not the application's, so it
        // arrives as an outside script's call would.
        auto message = QDBusMessage::createMethodCall(Service, path, interface, method);
        message.setArguments(arguments);
        // asyncCall with a 30-second timeout, then qWaitFor keeps the event loop turning, so the
        // application connection in this same process can receive and answer the call.
        QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(message, 30000);
        EXPECT_TRUE(QTest::qWaitFor([&] { return pending.isFinished(); }, 30000));
        // Returns error replies as well; callers check type() or errorName() themselves.
        return pending.reply();
    }
    static QVariant first(const QDBusMessage& reply)
    {
        // A non-reply type fails the test with the error text. value(0) returns an empty QVariant
        // when the reply carries no arguments.
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply.arguments().value(0);
    }
    static QString create(const QVariantMap& arguments, const char* method = "CreateSSHProfile")
    {
        // Returns the name the application gave the new profile. An error reply yields an empty
        // string, which the address test relies on.
        return first(call(AppPath, Scripting, QString::fromLatin1(method), {arguments})).toString();
    }
    std::vector<std::string> names()
    {
        // Profile names in searchQuery order; "-" stands in for a profile without a name.
        auto all = context->fetchAs<velk::profiles::Profile>(velk::profiles::searchQuery({}));
        std::vector<std::string> list;
        for (const auto& profile : *all)
            list.push_back(profile->name().value_or("-"));
        return list;
    }
    // The smallest set of arguments the SSH tests treat as valid.
    static QVariantMap web() { return {{"ProfileName", "web"}, {"User", "admin"}, {"Address", "example"}}; }

    // Declared first, so it is destroyed last: the temporary folder outlives the store, context
    // and sessions.
    velk::test::TempHome home;
    std::unique_ptr<velk::profiles::ProfileStack> stack;
    std::shared_ptr<derodata::Context> context;
    std::vector<std::shared_ptr<RecordingSession>> sessions;
    std::unique_ptr<velk::app::AppDelegate> delegate;
    QObject busObject;
    std::unique_ptr<QDBusConnection> connection;
    velk::app::ScriptingAdaptor* adaptor = nullptr;
};

TEST_F(ScriptingTest, CreateSSHProfileNamesUniquelyAndTakesOptionsAndTags)
{
    // A taken name gets a number appended: the second "web" comes back as "web 2", the third as
    // "web 3".
    EXPECT_EQ(create(web()), "web");
    auto second = web();
    // Options may be a string-to-string map, or (third) a flat list read as key/value pairs. The
    // odd "Trailing" has no value and is dropped, as scriptingRecord shows at the end.
    second["Options"] = QVariant::fromValue(QMap<QString, QString>{{"Compression", "yes"}, {"Port", "2022"}});
    second["Tags"] = QStringList{"prod", "eu"};
    EXPECT_EQ(create(second), "web 2");
    auto third = web();
    third["Options"] = QStringList{"ServerAliveInterval", "30", "Compression", "no", "Trailing"};
    EXPECT_EQ(create(third), "web 3");

    // Fetched in creation order here, so all[1] is "web 2" and all[2] is "web 3".
    auto all = *context->fetchAs<velk::profiles::Profile>(velk::profiles::searchQuery({}));
    ASSERT_EQ(all.size(), 3U);
    EXPECT_EQ(all[1]->name(), "web 2");
    EXPECT_EQ(all[1]->user(), "admin");
    EXPECT_EQ(all[1]->address(), "example");
    EXPECT_EQ(all[1]->safeOptions().at("Compression"), "yes");
    EXPECT_EQ(all[1]->safeOptions().at("Port"), "2022");
    // Given as prod, eu; stored and read back as eu, prod.
    EXPECT_EQ(all[1]->tagNames(), (std::vector<std::string>{"eu", "prod"}));
    EXPECT_EQ(all[2]->safeOptions().at("ServerAliveInterval"), "30");
    EXPECT_EQ(all[2]->safeOptions().at("Compression"), "no");
    EXPECT_FALSE(all[2]->safeOptions().contains("Trailing"));

    // Profiles in the shared order with upper-case uuids.
    const auto reply = call(AppPath, Scripting, "Profiles");
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    QList<velk::app::ScriptProfile> profiles;
    // Unpacks the bus argument into the library's ScriptProfile list through its streaming
    // operator.
    reply.arguments().value(0).value<QDBusArgument>() >> profiles;
    ASSERT_EQ(profiles.size(), 3);
    EXPECT_EQ(profiles[0].name, "web");
    EXPECT_EQ(profiles[0].uuid, QString::fromStdString(all[0]->uuid()->uuidString()));
    // The uuid matches the store's string and is already upper case, since uppercasing changes
    // nothing.
    EXPECT_EQ(profiles[0].uuid, profiles[0].uuid.toUpper());
}

// Addresses of every form ssh takes as a host are kept as given: IPv6 addresses hold colons too, and only
// a port after a host is refused (see the refusals below).
TEST_F(ScriptingTest, CreateSSHProfileKeepsEveryFormOfHostAddress)
{
    // The list includes a trailing colon with no port ("host:", "[::1]:"), which is kept, while a
    // colon followed by a port is refused in the next test.
    const std::vector<std::string> addresses = {"example.com", "127.0.0.1",    "::1",   "fe80::1%eth0",
                                                "[::1]",       "2001:db8::22", "host:", "[::1]:"};
    for (const auto& address : addresses)
    {
        auto arguments = web();
        arguments["Address"] = QString::fromStdString(address);
        // create() returns an empty string on an error reply, so a non-empty answer means the
        // address was accepted.
        EXPECT_FALSE(create(arguments).isEmpty()) << address;
    }
    const auto all = context->fetchAs<velk::profiles::Profile>(velk::profiles::searchQuery({}));
    ASSERT_TRUE(all);
    std::vector<std::string> stored;
    for (const auto& profile : *all)
        stored.push_back(profile->address().value_or("-"));
    // Both sides are sorted, so only the set of stored addresses is compared, not the fetch order.
    std::sort(stored.begin(), stored.end());
    auto expected = addresses;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored, expected);
}

// Every command refuses a bad argument with InvalidArgs naming it, and makes, opens and runs nothing: a
// blank profile would sync to every installation, an address with blanks would reach ssh's command line,
// and a script meant for one host would run somewhere else.
TEST_F(ScriptingTest, EveryCommandRefusesABadArgumentByNameAndDoesNothing)
{
    // with and without return modified copies of a map, leaving web() untouched for the next row.
    const auto with = [](QVariantMap arguments, const char* key, const QVariant& value) {
        arguments[QLatin1String(key)] = value;
        return arguments;
    };
    const auto without = [](QVariantMap arguments, const char* key) {
        arguments.remove(QLatin1String(key));
        return arguments;
    };
    // record wraps a map as the dict type registered in SetUp; path wraps text as a bus object
    // path.
    const auto record = [](QMap<QString, QString> map) { return QVariant::fromValue(map); };
    const auto path = [](const char* text) { return QVariant::fromValue(QDBusObjectPath(text)); };
    const QVariantMap local{{"ProfileName", "shell"}};
    struct Case
    {
        const char* method;
        QVariantList arguments;
        const char* argument; // named in the error
    };
    // Per argument, the rows cover a missing key, a wrong type, empty or blank text, control
    // characters, a leading dash, a port suffix, a comma in a tag, and object paths that name no
    // window.
    const Case cases[] = {
        {"CreateSSHProfile", {without(web(), "ProfileName")}, "ProfileName"},
        {"CreateSSHProfile", {with(web(), "ProfileName", 7)}, "ProfileName"},
        {"CreateSSHProfile", {with(web(), "ProfileName", "")}, "ProfileName"},
        {"CreateSSHProfile", {with(web(), "ProfileName", "  ")}, "ProfileName"},
        {"CreateSSHProfile", {with(web(), "ProfileName", "two\nlines")}, "ProfileName"},
        {"CreateSSHProfile", {without(web(), "User")}, "User"},
        {"CreateSSHProfile", {with(web(), "User", QStringList{"a"})}, "User"},
        {"CreateSSHProfile", {with(web(), "User", "")}, "User"},
        {"CreateSSHProfile", {with(web(), "User", "ad min")}, "User"},
        {"CreateSSHProfile", {with(web(), "User", "admin\n")}, "User"},
        {"CreateSSHProfile", {with(web(), "User", "-oProxyCommand=x")}, "User"},
        {"CreateSSHProfile", {without(web(), "Address")}, "Address"},
        {"CreateSSHProfile", {with(web(), "Address", true)}, "Address"},
        {"CreateSSHProfile", {with(web(), "Address", "")}, "Address"},
        {"CreateSSHProfile", {with(web(), "Address", "host -oProxyCommand=x")}, "Address"},
        {"CreateSSHProfile", {with(web(), "Address", "-oProxyCommand=x")}, "Address"},
        {"CreateSSHProfile", {with(web(), "Address", "host\t")}, "Address"},
        {"CreateSSHProfile", {with(web(), "Address", "/dev/tty")}, "Address"},
        {"CreateSSHProfile", {with(web(), "Address", "127.0.0.1:22241")}, "Address"},
        {"CreateSSHProfile", {with(web(), "Address", "example.com:22")}, "Address"},
        {"CreateSSHProfile", {with(web(), "Address", "[::1]:22241")}, "Address"},
        {"CreateSSHProfile", {with(web(), "Options", 5)}, "Options"},
        {"CreateSSHProfile", {with(web(), "Options", record({{"Proxy Command", "x"}}))}, "Options"},
        {"CreateSSHProfile",
         {with(web(), "Options", record({{"Compression", "yes\nProxyCommand sh"}}))},
         "Options"},
        {"CreateSSHProfile", {with(web(), "Options", record({{"", "x"}}))}, "Options"},
        {"CreateSSHProfile", {with(web(), "Tags", "not a list")}, "Tags"},
        {"CreateSSHProfile", {with(web(), "Tags", QStringList{""})}, "Tags"},
        {"CreateSSHProfile", {with(web(), "Tags", QStringList{"team", " \t"})}, "Tags"},
        {"CreateSSHProfile", {with(web(), "Tags", QStringList{"a\nb"})}, "Tags"},
        {"CreateSSHProfile", {with(web(), "Tags", QStringList{"team", "a,b"})}, "Tags"},
        {"CreateLocalProfile", {QVariantMap{}}, "ProfileName"},
        {"CreateLocalProfile", {with(local, "ProfileName", 7)}, "ProfileName"},
        {"CreateLocalProfile", {with(local, "ProfileName", "")}, "ProfileName"},
        {"CreateLocalProfile", {with(local, "RunCommand", 7)}, "RunCommand"},
        {"CreateLocalProfile", {with(local, "WorkingDirectory", true)}, "WorkingDirectory"},
        {"CreateLocalProfile", {with(local, "WorkingDirectory", "/srv\nx")}, "WorkingDirectory"},
        {"CreateLocalProfile", {with(local, "WorkingDirectory", "/srv\t")}, "WorkingDirectory"},
        {"CreateLocalProfile", {with(local, "RunCommand", "echo a\necho b")}, "RunCommand"},
        {"CreateLocalProfile", {with(local, "RunCommand", "echo a\r")}, "RunCommand"},
        {"CreateLocalProfile", {with(local, "Tags", 5)}, "Tags"},
        {"CreateLocalProfile", {with(local, "Tags", QStringList{""})}, "Tags"},
        {"CreateLocalProfile", {with(local, "Tags", QStringList{"a\nb"})}, "Tags"},
        {"CreateLocalProfile", {with(local, "Tags", QStringList{"a,b"})}, "Tags"},
        {"OpenShell", {QVariantMap{{"HostName", 7}}}, "HostName"},
        {"OpenShell", {QVariantMap{{"HostName", ""}}}, "HostName"},
        {"OpenShell", {QVariantMap{{"HostName", "nowhere"}}}, "HostName"},
        {"OpenShell", {QVariantMap{{"InNewTab", "yes"}}}, "InNewTab"},
        {"DoScript", {QString("touch x"), QVariantMap{{"Target", "not a path"}}}, "Target"},
        {"DoScript",
         {QString("touch x"), QVariantMap{{"Target", path("/io/velkssh/shell_beta/windows/99")}}},
         "Target"},
        {"DoScript", {QString("touch x"), QVariantMap{{"Target", path("/")}}}, "Target"},
    };
    // A default local profile, so that a refused OpenShell or DoScript would have had something to open.
    velk::profiles::Profile::makeDefaultLocalProfile(*context)->setName("Local");
    // Saved first, so hasChanges() at the end reflects only what the refused calls might have left
    // behind.
    ASSERT_TRUE(context->save());
    for (const auto& c : cases)
    {
        const auto reply = call(AppPath, Scripting, QString::fromLatin1(c.method), c.arguments);
        const auto label =
            std::string(c.method) + " " + c.argument + ": " + reply.errorMessage().toStdString();
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage) << label;
        EXPECT_EQ(reply.errorName(), "org.freedesktop.DBus.Error.InvalidArgs") << label;
        // The argument must appear in double quotes in the message, e.g. "User" for the "ad min"
        // row.
        EXPECT_TRUE(reply.errorMessage().contains(QStringLiteral("\"%1\"").arg(c.argument))) << label;
    }
    // After every refusal: only the default profile exists, nothing is unsaved, no window is held
    // and no session was made.
    EXPECT_EQ(names(), std::vector<std::string>{"Local"});
    EXPECT_FALSE(context->hasChanges());
    EXPECT_TRUE(delegate->holder().empty());
    EXPECT_TRUE(sessions.empty());

    // Arguments of the wrong form for the method itself are refused by the bus layer, as errors too.
    for (const auto& [method, arguments] :
         {std::pair{"DoScript", QVariantList{7, QVariantMap{}}},
          std::pair{"CreateSSHProfile", QVariantList{}}, std::pair{"OpenShell", QVariantList{QString("x")}}})
        EXPECT_EQ(call(AppPath, Scripting, QString::fromLatin1(method), arguments).type(),
                  QDBusMessage::ErrorMessage)
            << method;
    // Refusals by the bus layer also leave no window and no session.
    EXPECT_TRUE(delegate->holder().empty());
    EXPECT_TRUE(sessions.empty());
}

TEST_F(ScriptingTest, CreateLocalProfileSetsTheShellDefaults)
{
    EXPECT_EQ(create({{"ProfileName", "Local"}}, "CreateLocalProfile"), "Local");
    // The same name again becomes "Local 2"; the run command and working directory are stored as
    // given.
    EXPECT_EQ(create({{"ProfileName", "Local"}, {"RunCommand", "top"}, {"WorkingDirectory", "/tmp"}},
                     "CreateLocalProfile"),
              "Local 2");
    auto all = *context->fetchAs<velk::profiles::Profile>(velk::profiles::searchQuery({}));
    ASSERT_EQ(all.size(), 2U);
    // A profile created without RunCommand stores none, and gets the local-shell defaults checked
    // here.
    EXPECT_TRUE(all[0]->isLocalShell());
    EXPECT_TRUE(all[0]->shouldSetLocale());
    EXPECT_EQ(all[0]->colorScheme(), "Solarized");
    EXPECT_EQ(all[0]->runCommand(), std::nullopt);
    EXPECT_EQ(all[1]->runCommand(), "top");
    EXPECT_EQ(all[1]->workingDirectory(), "/tmp");
}

// The store is locked by another connection, so the save fails: an error, and nothing left in the view
// context for its next save to fail on.
TEST_F(ScriptingTest, FailedCreateAnswersAnErrorAndLeavesNoProfile)
{
    // Each pass adds a tag that does not exist yet, so a half-finished save would leave a Tag row
    // behind.
    for (auto [method, tagged] : {std::pair{"CreateSSHProfile", web()},
                                  std::pair{"CreateLocalProfile", QVariantMap{{"ProfileName", "web"}}}})
    {
        // A second SQLite connection holds an exclusive transaction on the store file while the
        // call runs, so the application's save cannot write.
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(storePath().c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        tagged["Tags"] = QStringList{"new-tag"};
        const auto reply = call(AppPath, Scripting, QString::fromLatin1(method), {tagged});
        // The lock is released right after the reply, so the create after the loop can save.
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage) << method;
        // Failed rather than InvalidArgs: the arguments were acceptable and only the save went
        // wrong.
        EXPECT_EQ(reply.errorName(), "org.freedesktop.DBus.Error.Failed") << method;
        EXPECT_FALSE(context->hasChanges()) << method;
        EXPECT_TRUE(names().empty()) << method;
    }

    EXPECT_EQ(create(web()), "web");
    EXPECT_EQ(names(), std::vector<std::string>{"web"});
    // No tag survives from the failed attempts: the one successful create carries no tags and the
    // count is 0.
    EXPECT_EQ(*context->count(velk::profiles::Tag::fetchRequest()), 0U);
}

TEST_F(ScriptingTest, OpenShellAndDoScriptReachTheTerminal)
{
    // No default local profile and no such host: an error, and nothing opens.
    EXPECT_EQ(call(AppPath, Scripting, "OpenShell", {QVariantMap{}}).errorName(),
              "org.freedesktop.DBus.Error.Failed");
    // An unknown host is an argument error, while a missing default profile above is a plain
    // failure.
    EXPECT_EQ(call(AppPath, Scripting, "OpenShell", {QVariantMap{{"HostName", "nowhere"}}}).errorName(),
              "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_TRUE(delegate->holder().empty());

    // With a default local profile saved, OpenShell without a host name has something to open.
    auto local = velk::profiles::Profile::makeDefaultLocalProfile(*context);
    local->setName("Local");
    ASSERT_TRUE(context->save());
    // InNewTab with no main window: a window of its own.
    const auto path = first(call(AppPath, Scripting, "OpenShell", {QVariantMap{{"InNewTab", true}}}))
                          .value<QDBusObjectPath>()
                          .path();
    // Each window is published as an object under the windows path the application returns.
    ASSERT_TRUE(path.startsWith("/io/velkssh/shell_beta/windows/")) << path.toStdString();
    ASSERT_EQ(delegate->holder().size(), 1U);
    ASSERT_EQ(sessions.size(), 1U);
    EXPECT_TRUE(first(call(path, WindowInterface, "Frontmost")).toBool());
    // Rows stays 0 until the terminal has a grid, so the test waits rather than reading it once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return first(call(path, WindowInterface, "Rows")).toLongLong() > 0; }));
    EXPECT_GT(first(call(path, WindowInterface, "Columns")).toLongLong(), 0);

    call(AppPath, Scripting, "DoScript",
         {QString("echo one"), QVariantMap{{"Target", QVariant::fromValue(QDBusObjectPath(path))}}});
    // The script text arrives at the session followed by a newline.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sessions[0]->written == "echo one\n"; }));

    // What the host printed reads back.
    auto terminal = delegate->holder().front()->shellViewController()->terminal();
    // Text fed to the terminal as host output is what Contents later reads back.
    terminal->receive("hello from the host\r\n");
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return first(call(path, WindowInterface, "Contents")).toString().contains("hello from the host");
    }));

    // Without a target: a new local-shell tab in the front window. The text waits for the shell's first
    // output.
    call(AppPath, Scripting, "DoScript", {QString("echo two"), QVariantMap{}});
    ASSERT_EQ(sessions.size(), 2U);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sessions[1]->started; }));
    // Even after start and a pass of the event loop, nothing is written: the text is only sent
    // after print() supplies the shell's first output.
    QCoreApplication::processEvents();
    EXPECT_EQ(sessions[1]->written, "");
    sessions[1]->print("$ ");
    EXPECT_TRUE(QTest::qWaitFor([&] { return sessions[1]->written == "echo two\n"; }));
    // The new tab joined the front window, which now holds two tabbed windows.
    EXPECT_EQ(delegate->holder().front()->window()->tabbedWindows().size(), 2U);

    // The windows as objects; one in front, the other sent back and brought forward again.
    const auto windows = first(call(AppPath, Scripting, "Windows"));
    QList<QDBusObjectPath> paths;
    windows.value<QDBusArgument>() >> paths;
    // Two window objects, one per tab; the first is the earlier path, which is no longer in front
    // since the new tab is.
    ASSERT_EQ(paths.size(), 2);
    EXPECT_EQ(paths[0].path(), path);
    EXPECT_FALSE(first(call(path, WindowInterface, "Frontmost")).toBool());
    call(path, WindowInterface, "SetFrontmost", {true});
    EXPECT_TRUE(QTest::qWaitFor([&] { return first(call(path, WindowInterface, "Frontmost")).toBool(); }));

    // A hosts window shows no terminal: the script is refused and runs nowhere, its grid reads 0.
    auto hosts = velk::window::MainWindowController::instantiateWithProfileManager(delegate->factories());
    delegate->presentMainWindowController(hosts, nullptr, true);
    // pathOf gives the object path the adaptor published for the hosts window.
    const auto hostsPath = adaptor->pathOf(*hosts->window()).path();
    const auto refused = call(
        AppPath, Scripting, "DoScript",
        {QString("echo three"), QVariantMap{{"Target", QVariant::fromValue(QDBusObjectPath(hostsPath))}}});
    EXPECT_EQ(refused.errorName(), "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(first(call(hostsPath, WindowInterface, "Rows")).toLongLong(), 0);
    EXPECT_EQ(first(call(hostsPath, WindowInterface, "Contents")).toString(), "");
    // The refused script opened no session and added nothing to either existing session.
    EXPECT_EQ(sessions.size(), 2U);
    EXPECT_EQ(sessions[0]->written, "echo one\n");
    EXPECT_EQ(sessions[1]->written, "echo two\n");

    // Sent to the back, a window is no longer in front: the other window is, and answers so.
    const auto frontmost = [&](const QString& window) {
        return first(call(window, WindowInterface, "Frontmost")).toBool();
    };
    call(path, WindowInterface, "SetFrontmost", {true});
    EXPECT_TRUE(frontmost(path));
    EXPECT_FALSE(frontmost(hostsPath));
    // Sending the terminal window back leaves the hosts window as the front one.
    call(path, WindowInterface, "SetFrontmost", {false});
    EXPECT_FALSE(frontmost(path));
    EXPECT_TRUE(frontmost(hostsPath));
    call(path, WindowInterface, "SetFrontmost", {true});
    EXPECT_TRUE(frontmost(path));

    // A closed window's object goes with it.
    hosts->window()->closeWindow();
    QTest::qWait(0);
    // The closed window's object is gone: property calls fail and DoScript treats its path as an
    // unknown target.
    EXPECT_EQ(call(hostsPath, WindowInterface, "Rows").type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(
        call(AppPath, Scripting, "DoScript",
             {QString("echo four"), QVariantMap{{"Target", QVariant::fromValue(QDBusObjectPath(hostsPath))}}})
            .errorName(),
        "org.freedesktop.DBus.Error.InvalidArgs");

    // The last window sent back: none of ours is in front until it is brought forward again.
    call(path, WindowInterface, "SetFrontmost", {false});
    EXPECT_FALSE(frontmost(path));
    call(path, WindowInterface, "SetFrontmost", {true});
    EXPECT_TRUE(frontmost(path));
    // None of the window calls since the second tab opened a session.
    EXPECT_EQ(sessions.size(), 2U);
}

TEST_F(ScriptingTest, CallersOfAnotherUserAreRefused)
{
    // A second adaptor on a path of its own, whose allowsCaller refuses every caller; the main
    // adaptor at AppPath keeps its default rule.
    QObject strictObject;
    const QString strictPath = QStringLiteral("/io/velkssh/shell_beta_strict");
    ASSERT_TRUE(connection->registerObject(strictPath, &strictObject));
    velk::app::ScriptingAdaptor::Services services;
    services.delegate = delegate.get();
    services.viewContext = [this] { return context; };
    services.allowsCaller = [](uint) { return false; };
    new velk::app::ScriptingAdaptor(&strictObject, *connection, services);

    for (const char* method : {"CreateSSHProfile", "CreateLocalProfile", "OpenShell"})
    {
        // Every method answers AccessDenied whatever the arguments, OpenShell included.
        const auto reply = call(strictPath, Scripting, QString::fromLatin1(method), {web()});
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage) << method;
        EXPECT_EQ(reply.errorName(), "org.freedesktop.DBus.Error.AccessDenied") << method;
    }
    EXPECT_EQ(call(strictPath, Scripting, "Profiles").errorName(), "org.freedesktop.DBus.Error.AccessDenied");
    // The refused calls created no profile and opened no window.
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(delegate->holder().empty());
    // The standard rule admits our own user.
    EXPECT_EQ(create(web()), "web");
    // Unregistered before strictObject leaves scope at the end of the test.
    connection->unregisterObject(strictPath);
}

TEST(ScriptingRecord, PairsFieldsInOrder)
{
    using Record = std::map<std::string, std::string>;
    // Fields are read as key/value pairs in order; a trailing key without a value is dropped.
    EXPECT_EQ(velk::app::scriptingRecord({"a", "1", "b"}), (Record{{"a", "1"}}));
    // A repeated key keeps the later value: a=1 then a=2 gives a=2.
    EXPECT_EQ(velk::app::scriptingRecord({"a", "1", "a", "2"}), (Record{{"a", "2"}}));
    // No fields give an empty record.
    EXPECT_EQ(velk::app::scriptingRecord({}), Record{});
}

} // namespace
