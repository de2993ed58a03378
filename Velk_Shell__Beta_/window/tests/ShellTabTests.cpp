// A terminal tab in a real main window on the offscreen platform, its session a recording fake.

#include <VelkWindow/MainWindowController.hpp>
#include <VelkWindow/ShellViewController.hpp>

#include <VavuDud/View.hpp>
#include <VelkProfiles/ProfileStack.hpp>

#include <Dispatch/Dispatch.hpp>
#include <VelkTestSupport/QtApplication.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <QPointer>
#include <QTest>

namespace
{

using namespace velk::window;
using velk::sessions::Bytes;
using velk::sessions::ShellDelegate;
using velk::sessions::ShellInterface;

struct FakeSession final : ShellInterface
{
    std::weak_ptr<ShellDelegate> delegate_;
    std::vector<std::string> calls;
    std::string written;
    std::shared_ptr<ShellDelegate> delegate() const override { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<ShellDelegate> delegate) override { delegate_ = std::move(delegate); }
    void write(Bytes bytes) override { written.append(bytes.begin(), bytes.end()); }
    void changeGridSize(winsize) override { calls.push_back("grid"); }
    bool start(winsize size, std::optional<std::string> termInfo, bool) override
    {
        calls.push_back("start " + std::to_string(size.ws_col) + "x" + std::to_string(size.ws_row) + " " +
                        termInfo.value_or("-"));
        return true;
    }
    void terminate() override { calls.push_back("terminate"); }
};

class ShellTab : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        vavudud::view::install();
        auto opened = velk::profiles::ProfileStack::open(home.data() / "store" / "VelkSSH.sqlite");
        ASSERT_TRUE(opened);
        stack = std::move(*opened);
        context = stack->viewContext();
        ShellViewController::setSessionFactory([this](velk::profiles::Profile&,
                                                      const std::optional<std::string>&,
                                                      std::weak_ptr<ShellDelegate> d) {
            auto made = std::make_shared<FakeSession>();
            made->setDelegate(std::move(d));
            session = made;
            return made;
        });
    }
    void TearDown() override
    {
        ShellViewController::setSessionFactory({});
        controller.reset();
        QTest::qWait(0);
    }

    std::shared_ptr<velk::profiles::Profile> profile(const char* name, const char* closeOnExit = nullptr)
    {
        auto made = velk::profiles::Profile::insert(*context);
        made->setName(name);
        made->setAddress("example.com");
        if (closeOnExit)
            made->setShellOptionsDictionary({{"CloseOnExit", closeOnExit}});
        return made;
    }

    ShellViewController* open(std::shared_ptr<velk::profiles::Profile> p)
    {
        controller = MainWindowController::instantiate();
        auto* tab = controller->showShell(std::move(p));
        controller->showWindow();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
        EXPECT_TRUE(dispatch::runMainUntil([&] { return session && !session->calls.empty(); },
                                           std::chrono::seconds(10)));
        return tab;
    }

    velk::test::TempHome home;
    std::unique_ptr<velk::profiles::ProfileStack> stack;
    std::shared_ptr<derodata::Context> context;
    std::shared_ptr<FakeSession> session;
    std::shared_ptr<MainWindowController> controller;
};

TEST_F(ShellTab, StartsItsSessionWithTheViewsGridAndShowsTheHostName)
{
    auto* tab = open(profile("web"));
    ASSERT_NE(tab, nullptr);
    const auto grid = tab->terminal()->gridSize();
    EXPECT_EQ(session->calls.front(),
              "start " + std::to_string(grid.ws_col) + "x" + std::to_string(grid.ws_row) + " xterm-256color");
    EXPECT_TRUE(tab->toolBox()->isVisibleTo(tab));
    EXPECT_EQ(controller->window()->tabTitle().toStdString(), "web");
    // Typing goes to the session.
    tab->terminal()->send(std::string_view("ls\r"));
    EXPECT_TRUE(dispatch::runMainUntil([&] { return session->written == "ls\r"; }, std::chrono::seconds(5)));
}

TEST_F(ShellTab, CloseOnExitFollowsTheOptionAndTheReconnectFlag)
{
    struct Case
    {
        const char* option;
        bool cleanly, reconnecting, closes;
    };
    const Case cases[] = {{"always", false, false, true},
                          {"always", true, true, false},
                          {"onlyExitedCleanly", true, false, true},
                          {"onlyExitedCleanly", false, false, false},
                          {"never", true, false, false}};
    for (const auto& c : cases)
    {
        auto* tab = open(profile("web", c.option));
        QPointer<appkit::Window> window = controller->window();
        QPointer<ShellViewController> guard = tab;
        auto terminal = tab->terminal();
        tab->setIsReconnecting(c.reconnecting);
        session->delegate()->shellDidTerminateCleanly(*session, c.cleanly);
        if (guard)
        {
            EXPECT_FALSE(tab->isReconnecting());
        }
        const std::string line = c.cleanly ? "[Disconnected " : "[Abnormal Disconnect ";
        EXPECT_TRUE(dispatch::runMainUntil(
            [&] { return terminal->contents().find(line) != std::string::npos; }, std::chrono::seconds(5)))
            << terminal->contents();
        EXPECT_EQ(!window || !window->isVisible(), c.closes) << c.option << c.cleanly << c.reconnecting;
        controller.reset();
        session.reset();
    }
}

} // namespace
