#include <VelkAppUI/ProfileValuesAlert.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkProfiles/SSHOptionClasses.hpp>

#include <QAbstractButton>
#include <QPushButton>

#include <algorithm>

namespace velk::app::ui
{

std::unique_ptr<QMessageBox> makeProfileValuesAlert(QWidget* parent, const ProfileValuesQuestion& question,
                                                    QAbstractButton*& proceed)
{
    const bool commands = question.kind == ProfileValues::commands;
    // Host keys and listeners keep their own words; anything else that acts here gets the general ones.
    const bool checksOnly =
        std::all_of(question.values.begin(), question.values.end(), [](const profiles::LocalCommand& value) {
            const auto reach = profiles::reachOf(value.option, value.value);
            return reach == profiles::OptionReach::weakensHostKeys ||
                   reach == profiles::OptionReach::listensForOthers;
        });
    auto alert = std::make_unique<QMessageBox>(parent);
    alert->setObjectName(commands ? QStringLiteral("localCommandAlert")
                                  : QStringLiteral("loosenedChecksAlert"));
    alert->setIcon(QMessageBox::Warning);
    alert->setText(commands     ? QStringLiteral("Run a command on this computer to connect?")
                   : checksOnly ? QStringLiteral("Connect with weaker host-key checks or open listeners?")
                                : QStringLiteral("Connect with options that reach into this computer?"));
    QString details;
    for (const auto& value : question.values)
    {
        details += QString::fromStdString(value.option + " " + value.value);
        if (!commands)
            details += QStringLiteral(" \u2014 ") +
                       QString::fromStdString(
                           profiles::valueEffect(value.option, value.value, question.environmentNames));
        details += QLatin1Char('\n');
    }
    const QString origin =
        QStringLiteral("The profile \u201C") + QString::fromStdString(question.profileTitle) +
        QStringLiteral("\u201D was not written on this computer: it came from an import, a "
                       "paste or sync. ");
    QString effect;
    if (commands)
        effect =
            question.localShell ? QStringLiteral("Opening it runs:") : QStringLiteral("Connecting runs:");
    else if (checksOnly)
        effect = QStringLiteral("Its options change which host keys are trusted or let other computers reach "
                                "a listener here:");
    else
        effect = QStringLiteral("Its options act on this computer:");
    const QString advice = question.localShell
                               ? QStringLiteral("Open it only if you trust where the profile came from.")
                               : QStringLiteral("Connect only if you trust where the profile came from.");
    // Joined, never substituted: a profile's name may hold "%1".
    alert->setInformativeText(origin + effect + QStringLiteral("\n\n") + details + QLatin1Char('\n') +
                              advice);
    proceed = alert->addButton(question.localShell ? QStringLiteral("Run") : QStringLiteral("Connect"),
                               QMessageBox::AcceptRole);
    auto* cancel = alert->addButton(QString::fromStdString(LocalizedStrings::commonActionCancel()),
                                    QMessageBox::RejectRole);
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    return alert;
}

} // namespace velk::app::ui
