#include "GuiTest.hpp"

#include <VelkAppUI/ProfileValuesAlert.hpp>

#include <QAbstractButton>
#include <QPushButton>

using namespace velk::app::ui;
using velk::app::ui::test::GuiTest;
using velk::profiles::LocalCommand;

namespace
{

class ProfileValuesAlertTest : public GuiTest
{
};

struct AlertCase
{
    const char* name;
    ProfileValues kind;
    std::vector<LocalCommand> values;
    QString title;
    std::vector<QString> lines;
};

// The question is worded for what the values do, and names each option with its exact value.
TEST_F(ProfileValuesAlertTest, NamesEachValueAndWhatItDoes)
{
    const std::vector<AlertCase> cases = {
        {"Commands",
         ProfileValues::commands,
         {{"ProxyCommand", "nc h 22"}},
         QStringLiteral("Run a command on this computer to connect?"),
         {QStringLiteral("ProxyCommand nc h 22\n")}},
        {"HostKeysAndListeners",
         ProfileValues::loosenedChecks,
         {{"StrictHostKeyChecking", "no"}, {"DynamicForward", "0.0.0.0:1080"}},
         QStringLiteral("Connect with weaker host-key checks or open listeners?"),
         {QStringLiteral("StrictHostKeyChecking no \u2014 weakens the host-key check\n"),
          QStringLiteral("DynamicForward 0.0.0.0:1080 \u2014 opens a listener other computers can reach\n")}},
        {"ReachIntoThisComputer",
         ProfileValues::loosenedChecks,
         {{"ForwardAgent", "yes"},
          {"RemoteForward", "22347 /tmp/s"},
          {"ControlPersist", "yes"},
          {"UserKnownHostsFile", "/dev/null"}},
         QStringLiteral("Connect with options that reach into this computer?"),
         {QStringLiteral("ForwardAgent yes \u2014 lets the server reach into this computer\n"),
          QStringLiteral("RemoteForward 22347 /tmp/s \u2014 lets the server reach into this computer\n"),
          QStringLiteral(
              "ControlPersist yes \u2014 keeps ssh running after this window closes and after Quit, "
              "without end, until it is stopped or this computer restarts\n"),
          QStringLiteral("UserKnownHostsFile /dev/null \u2014 weakens the host-key check\n")}},
        // How long a lingering master lasts, which variables a pattern sends, a listener on a name.
        {"WhatEachValueDoes",
         ProfileValues::loosenedChecks,
         {{"ControlPersist", "10m"}, {"SendEnv", "SSH_*"}, {"LocalForward", "localhost:8080 127.0.0.1:80"}},
         QStringLiteral("Connect with options that reach into this computer?"),
         {QStringLiteral(
              "ControlPersist 10m \u2014 keeps ssh running after this window closes and after Quit, "
              "for 10 minutes after its last session ends\n"),
          QStringLiteral("SendEnv SSH_* \u2014 sends these variables of this computer's environment to the "
                         "server: SSH_ASKPASS, SSH_AUTH_SOCK\n"),
          QStringLiteral("LocalForward localhost:8080 127.0.0.1:80 \u2014 opens a listener other computers "
                         "can reach\n")}},
    };
    for (const auto& c : cases)
    {
        QAbstractButton* proceed = nullptr;
        auto alert = makeProfileValuesAlert(
            nullptr, {c.kind, "team server", false, c.values, {"LANG", "SSH_ASKPASS", "SSH_AUTH_SOCK"}},
            proceed);
        EXPECT_EQ(alert->text(), c.title) << c.name;
        for (const auto& line : c.lines)
            EXPECT_TRUE(alert->informativeText().contains(line))
                << c.name << ": " << line.toStdString() << " in " << alert->informativeText().toStdString();
        ASSERT_TRUE(proceed);
        EXPECT_NE(static_cast<QAbstractButton*>(alert->defaultButton()), proceed)
            << c.name << ": Return cancels";
    }
}

} // namespace
