#pragma once
// The question asked before a profile that was not written here takes effect: the programs it would run
// on this computer, or the other options that act on it (the server reaching into it, listeners, weaker
// host-key checks, processes left behind), each with its exact value and what it does. Cancel is the
// answer Return and Escape give. Main thread.

#include <VelkProfiles/LocalCommands.hpp>

#include <QMessageBox>

#include <memory>
#include <string>
#include <vector>

namespace velk::app::ui
{

enum class ProfileValues
{
    commands,
    loosenedChecks,
};

struct ProfileValuesQuestion
{
    ProfileValues kind = ProfileValues::commands;
    // The profile's name, or its address.
    std::string profileTitle;
    // A local shell runs its command when it opens, not to connect.
    bool localShell = false;
    std::vector<profiles::LocalCommand> values;
    // The names of the environment ssh runs with, for what a "SendEnv" pattern sends.
    std::vector<std::string> environmentNames;
};

// The alert, not yet shown; `proceed` is its affirmative button.
[[nodiscard]] std::unique_ptr<QMessageBox> makeProfileValuesAlert(QWidget* parent,
                                                                  const ProfileValuesQuestion& question,
                                                                  QAbstractButton*& proceed);

} // namespace velk::app::ui
