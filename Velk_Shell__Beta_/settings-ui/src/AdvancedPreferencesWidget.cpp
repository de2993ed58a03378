#include <VelkSettingsUI/AdvancedPreferencesWidget.hpp>

#include <VelkAppUI/QtUserInteraction.hpp>
#include <VelkAppUI/TextFields.hpp>

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace velk::settings::ui
{

namespace
{

QString qText(const std::string& text) { return QString::fromStdString(text); }

std::optional<std::string> fieldValue(const QLineEdit* field)
{
    const auto text = field->text().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text.toStdString();
}

} // namespace

AdvancedPreferencesWidget::AdvancedPreferencesWidget(PreferencesServices& services, QWidget* parent)
    : QWidget(parent), pane_({services.preferences, services.store, services.interaction, services.openURL}),
      bindings_(services.preferences)
{
    setWindowTitle(tr("Advanced"));
    auto& preferences = services.preferences;
    auto* layout = new QVBoxLayout(this);

    firstRow = new QWidget(this);
    auto* accessRow = new QHBoxLayout(firstRow);
    accessRow->setContentsMargins(0, 0, 0, 0);
    toggleCanAccessSystemResourceButton = new QCheckBox(tr("Allow access to system resources"), firstRow);
    accessRow->addWidget(toggleCanAccessSystemResourceButton);
    layout->addWidget(firstRow);

    auto* form = new QFormLayout;
    layout->addLayout(form);
    authAgentSockTextField = new QLineEdit(this);
    authAgentSockTextField->setObjectName("authAgentSockTextField");
    form->addRow(tr("SSH agent socket:"), authAgentSockTextField);
    auto* configRow = new QHBoxLayout;
    configPathTextField = new app::ui::ReserveSpaceTextField(this);
    configPathTextField->setObjectName("configPathTextField");
    chooseConfigFileButton = new QPushButton(tr("Choose\u2026"), this);
    manualPageButton = new QPushButton(tr("ssh_config(5)"), this);
    configRow->addWidget(configPathTextField, 1);
    configRow->addWidget(chooseConfigFileButton);
    configRow->addWidget(manualPageButton);
    form->addRow(tr("SSH config file:"), configRow);
    layout->addStretch();

    // Written when the user ends an edit, as a bound field does; empty removes the setting.
    bindings_.follow(authAgentSockTextField, "customAuthAgentUnixSock", [this, &preferences] {
        authAgentSockTextField->setText(qText(preferences.customAuthAgentUnixSock().value_or("")));
    });
    connect(authAgentSockTextField, &QLineEdit::editingFinished, this, [this, &preferences] {
        if (fieldValue(authAgentSockTextField) != preferences.customAuthAgentUnixSock())
            preferences.setCustomAuthAgentUnixSock(fieldValue(authAgentSockTextField));
    });
    bindings_.follow(configPathTextField, "customConfigFilePath", [this, &preferences] {
        configPathTextField->setText(qText(preferences.customConfigFilePath().value_or("")));
    });
    connect(configPathTextField, &QLineEdit::editingFinished, this, [this, &preferences] {
        if (fieldValue(configPathTextField) != preferences.customConfigFilePath())
            preferences.setCustomConfigFilePath(fieldValue(configPathTextField));
    });

    const auto controls = pane_.viewDidLoad();
    toggleCanAccessSystemResourceButton->setChecked(controls.canAccessSystemResource);
    authAgentSockTextField->setPlaceholderText(qText(controls.authAgentSockPlaceholder.value_or("")));
    configPathTextField->setPlaceholderText(qText(controls.configPathPlaceholder));
    firstRow->hide();

    connect(toggleCanAccessSystemResourceButton, &QCheckBox::clicked, this, [this] {
        pane_.toggleCanAccessSystemResource();
        toggleCanAccessSystemResourceButton->setChecked(pane_.controls().canAccessSystemResource);
    });
    connect(chooseConfigFileButton, &QPushButton::clicked, this,
            &AdvancedPreferencesWidget::openConfigFileSelectionPanel);
    connect(manualPageButton, &QPushButton::clicked, this, [this] { pane_.openSSHConfigManpage(); });
}

void AdvancedPreferencesWidget::openConfigFileSelectionPanel()
{
    configPathTextField->setFocus(Qt::OtherFocusReason);
    configPathTextField->selectAll();
    pane_.openConfigFileSelectionPanel(app::ui::windowHandle(window()));
}

} // namespace velk::settings::ui
