// Revealing files on a private session bus (the test runs under dbus-run-session): a file manager of
// the test's own, on a connection of its own, takes ShowItems; without one the folder is opened.

#include <MiscUI/Workspace.hpp>

#include <VelkTestSupport/QtApplication.hpp>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QTest>

namespace
{

using misc::ui::Workspace;

class FakeFileManager final : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

  public:
    QStringList shown;
    int calls = 0;

  public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString& /*startupId*/)
    {
        ++calls;
        shown = uris;
    }
};

class RevealTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "no session bus (run under dbus-run-session)";
        Workspace::shared().setOpener([this](const QUrl& url) {
            opened.push_back(url);
            return true;
        });
    }
    void TearDown() override { Workspace::shared().reset(); }

    std::vector<QUrl> opened;
};

TEST_F(RevealTest, WithoutAFileManagerTheFolderOpens)
{
    auto* bus = QDBusConnection::sessionBus().interface();
    ASSERT_FALSE(bus->isServiceRegistered("org.freedesktop.FileManager1"));
    if (bus->activatableServiceNames().value().contains("org.freedesktop.FileManager1"))
        GTEST_SKIP() << "a file manager is installed: the bus would start it";
    Workspace::shared().revealItems(
        {QUrl::fromLocalFile("/tmp/some folder/a.txt"), QUrl::fromLocalFile("/b")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.empty(); }, 30000));
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl::fromLocalFile("/tmp/some folder")});
}

TEST_F(RevealTest, TheFileManagerShowsTheItems)
{
    QDBusConnection own = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-file-manager");
    ASSERT_TRUE(own.isConnected());
    FakeFileManager manager;
    ASSERT_TRUE(
        own.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(own.registerService("org.freedesktop.FileManager1"));

    Workspace::shared().revealItems({QUrl::fromLocalFile("/tmp/a b.txt"), QUrl::fromLocalFile("/tmp/c#d")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.calls > 0; }, 30000));
    EXPECT_EQ(manager.shown, (QStringList{"file:///tmp/a%20b.txt", "file:///tmp/c%23d"}));
    // The answer arrives too (its watcher, a child of the application, goes once it has been handled);
    // nothing else opens.
    ASSERT_TRUE(QTest::qWaitFor(
        [] { return QCoreApplication::instance()->findChildren<QDBusPendingCallWatcher*>().isEmpty(); },
        30000));
    EXPECT_TRUE(opened.empty());

    own.unregisterService("org.freedesktop.FileManager1");
    own.unregisterObject("/org/freedesktop/FileManager1");
    QDBusConnection::disconnectFromBus("fake-file-manager");
}

TEST_F(RevealTest, AnInjectedRevealerTakesEveryItem)
{
    QList<QUrl> revealed;
    Workspace::shared().setRevealer([&](const QList<QUrl>& items) { revealed = items; });
    Workspace::shared().revealFile("/tmp/x");
    EXPECT_EQ(revealed, QList<QUrl>{QUrl::fromLocalFile("/tmp/x")});
    Workspace::shared().revealItems({});
    EXPECT_EQ(revealed.size(), 1);
}

} // namespace

#include "RevealTests.moc"
