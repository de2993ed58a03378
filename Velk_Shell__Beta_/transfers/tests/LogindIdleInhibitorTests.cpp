// The logind hold against a stand-in logind on the session bus of dbus-run-session (the tests pass that
// bus as the system bus): the call's arguments, the descriptor held while wanted and closed after, an
// answer that arrives after the hold ended, and no bus at all.

#include <VelkTransfers/LogindIdleInhibitor.hpp>

#include <Logging/Logging.hpp>
#include <VelkTestSupport/QtApplication.hpp>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusUnixFileDescriptor>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>

// Answers Inhibit with the writing end of a pipe whose reading end the test keeps: the hold is released
// once every copy of the writing end is closed, which the reading end sees as a hang-up.
class FakeLogind : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
  public:
    std::vector<QStringList> calls;
    std::vector<int> readEnds;
    ~FakeLogind() override
    {
        for (int fd : readEnds)
            ::close(fd);
    }

  public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode)
    {
        calls.push_back({what, who, why, mode});
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return {};
        readEnds.push_back(ends[0]);
        QDBusUnixFileDescriptor answer(ends[1]); // keeps a copy of its own
        ::close(ends[1]);
        return answer;
    }
};

namespace
{

using velk::transfers::ui::LogindIdleInhibitor;

bool releasedEverywhere(int readEnd)
{
    pollfd p{readEnd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

class LogindHold : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        service = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-logind"));
        ASSERT_TRUE(service.isConnected()) << "runs under dbus-run-session";
        ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/login1"), &logind,
                                           QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.login1")));
    }
    void TearDown() override
    {
        service.unregisterService(QStringLiteral("org.freedesktop.login1"));
        service.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
    }
    static bool answered(int& count)
    {
        const int before = count;
        return QTest::qWaitFor([&] { return count > before; }, 10000);
    }

    FakeLogind logind;
    QDBusConnection service{QStringLiteral("unset")};
};

TEST_F(LogindHold, TheDescriptorIsHeldWhileWantedAndClosedAfter)
{
    LogindIdleInhibitor inhibitor(QDBusConnection::sessionBus());
    int answers = 0;
    QObject::connect(&inhibitor, &LogindIdleInhibitor::answered, [&] { answers++; });
    inhibitor.begin("SFTP transferring files");
    ASSERT_TRUE(answered(answers));
    ASSERT_EQ(logind.calls.size(), 1u);
    EXPECT_EQ(logind.calls[0], (QStringList{"idle", "Velk Shell", "SFTP transferring files", "block"}));
    EXPECT_TRUE(inhibitor.isHolding());
    EXPECT_FALSE(inhibitor.hasFailed());
    // Held: the reply's own copies go with its watcher, deleted later; the hold stays.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(releasedEverywhere(logind.readEnds[0]));

    inhibitor.end();
    EXPECT_FALSE(inhibitor.isHolding());
    EXPECT_TRUE(QTest::qWaitFor([&] { return releasedEverywhere(logind.readEnds[0]); }, 10000));
}

TEST_F(LogindHold, AnAnswerAfterTheHoldEndedIsLetGo)
{
    LogindIdleInhibitor inhibitor(QDBusConnection::sessionBus());
    int answers = 0;
    QObject::connect(&inhibitor, &LogindIdleInhibitor::answered, [&] { answers++; });
    inhibitor.begin("SFTP transferring files");
    inhibitor.end(); // before the answer came
    inhibitor.begin("SFTP transferring files");
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers == 2; }, 10000));
    ASSERT_EQ(logind.readEnds.size(), 2u);
    EXPECT_TRUE(inhibitor.isHolding());
    EXPECT_TRUE(QTest::qWaitFor([&] { return releasedEverywhere(logind.readEnds[0]); }, 10000))
        << "the first answer is not kept";
    EXPECT_FALSE(releasedEverywhere(logind.readEnds[1]));
    inhibitor.end();
}

TEST_F(LogindHold, WithoutABusOrLogindTransfersGoOnAndItIsLoggedOnce)
{
    std::mutex mutex;
    std::vector<std::string> lines;
    auto previous = logging::processHandler();
    logging::bootstrap(std::make_shared<logging::CallbackHandler>([&](const logging::Record& record) {
        std::lock_guard lock(mutex);
        lines.push_back(record.message);
    }));
    auto noBus =
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("none"));
    LogindIdleInhibitor inhibitor(noBus);
    for (int i = 0; i < 3; ++i)
    {
        inhibitor.begin("SFTP transferring files");
        inhibitor.end();
    }
    EXPECT_TRUE(inhibitor.hasFailed());

    // A bus without logind: the call fails, once logged as well.
    service.unregisterService(QStringLiteral("org.freedesktop.login1"));
    LogindIdleInhibitor noLogind(QDBusConnection::sessionBus());
    int answers = 0;
    QObject::connect(&noLogind, &LogindIdleInhibitor::answered, [&] { answers++; });
    noLogind.begin("SFTP transferring files");
    noLogind.end();
    noLogind.begin("SFTP transferring files");
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers == 2; }, 10000));
    EXPECT_TRUE(noLogind.hasFailed());
    EXPECT_FALSE(noLogind.isHolding());
    logging::bootstrap(previous);
    QDBusConnection::disconnectFromBus(QStringLiteral("none"));
    std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("no system bus"), std::string::npos) << lines[0];
}

} // namespace

#include "LogindIdleInhibitorTests.moc"
