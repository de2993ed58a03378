#include <VelkSettingsUI/GeneralTabWidget.hpp>

#include "EditorFields.hpp"
#include <VelkSettingsUI/AppearanceChoosers.hpp>
#include <VelkSettingsUI/ShellOptionsGroup.hpp>

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace velk::settings::ui
{

namespace
{

// A 32-bit port number as a number formatter reads it: blanks around it allowed, nothing else.
std::optional<std::int32_t> portNumber(const QString& text)
{
    bool ok = false;
    const auto value = text.trimmed().toInt(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace

GeneralTabWidget::GeneralTabWidget(GeneralEditing& editing, vavudud::view::ThemeManager& themes,
                                   QWidget* parent)
    : QWidget(parent), editing_(editing)
{
    editing_.setView(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scrollArea = new QScrollArea(this);
    scrollArea->setObjectName("BaseScrollView");
    scrollArea->setWidgetResizable(true);
    // Tab goes from field to field; the area scrolls to the field that has the focus.
    scrollArea->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(scrollArea);
    auto* form = new QWidget(scrollArea);
    auto* layout = new QFormLayout(form);

    const auto withMarker = [form](QLineEdit* field, QLabel* marker) {
        auto* row = new QHBoxLayout;
        row->addWidget(field);
        row->addWidget(marker);
        auto* holder = new QWidget(form);
        holder->setLayout(row);
        row->setContentsMargins(0, 0, 0, 0);
        return holder;
    };
    addressField = makeField(form, QString(GeneralEditing::AddressFieldIdentifier.data()));
    addressMarker = makeInvalidDataMarker(form, "AddressMarker");
    portField = makeField(form, QString(GeneralEditing::PortFieldIdentifier.data()));
    portMarker = makeInvalidDataMarker(form, "PortMarker");
    // Digits only, as they are typed or pasted: letters never reach the field. An empty or out-of-range
    // number is marked when the profile is saved.
    portField->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\s*[0-9]*\\s*")), portField));
    portMarker->setToolTip(tr("The port is a number from 1 to 65535."));
    portField->setToolTip(portMarker->toolTip());
    userField = makeField(form, "UserTextField");
    layout->addRow(tr("Address:"), withMarker(addressField, addressMarker));
    layout->addRow(tr("Port:"), withMarker(portField, portMarker));
    layout->addRow(tr("User:"), userField);

    choosers_ = std::make_unique<AppearanceChoosers>(form, themes);
    choosers = choosers_.get();
    layout->addRow(tr("Theme:"), choosers_->themePopUp);
    layout->addRow(tr("Icon:"), choosers_->iconPopUp);

    shellOptions_ = std::make_unique<ShellOptionsGroup>(form, layout);
    shellOptions = shellOptions_.get();
    // No tunnel group: connections never pass forwardings to ssh, so a table of them would promise what
    // nothing does. The profile keeps the rows it holds (sync and backups carry them).
    scrollArea->setWidget(form);

    connect(addressField, &QLineEdit::textEdited, this, [this](const QString& text) {
        editing_.controlTextDidChange(GeneralEditing::AddressFieldIdentifier);
        if (auto profile = editing_.profile())
            profile->setAddress(optionalText(text));
    });
    connect(portField, &QLineEdit::textEdited, this, [this](const QString& text) {
        editing_.controlTextDidChange(GeneralEditing::PortFieldIdentifier);
        if (auto profile = editing_.profile(); profile && portNumber(text))
            profile->setPort(*portNumber(text));
    });
    connect(userField, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (auto profile = editing_.profile())
            profile->setUser(optionalText(text));
    });
    tokens_.push_back(
        editing_.isAddressOK.observe([this](bool, bool ok) { addressMarker->setVisible(!ok); }));
    tokens_.push_back(editing_.isPortOK.observe([this](bool, bool ok) { portMarker->setVisible(!ok); }));
}

void GeneralTabWidget::reload()
{
    const auto profile = editing_.profile();
    addressField->setText(profile ? qs(profile->address().value_or("")) : QString());
    portField->setText(profile ? QString::number(profile->port()) : QString());
    userField->setText(profile ? qs(profile->user().value_or("")) : QString());
    subscriptions_.clear();
    if (profile)
    {
        for (const char* property : {"address", "port", "user", "colorScheme", "iconName"})
            subscriptions_.push_back(profile->observeProperty(property, [this] { refreshFields(); }));
        // Saves of other contexts merge in without the change hooks: their notice comes from the context.
        if (auto context = profile->managedObjectContext())
            subscriptions_.push_back(context->observeObjectsDidChange(
                [this](const derodata::ObjectsDidChange&) { refreshFields(); }));
    }
    choosers_->load(profile);
    shellOptions_->load(profile);
}

void GeneralTabWidget::refreshFields()
{
    const auto profile = editing_.profile();
    if (!profile)
        return;
    const auto show = [](QLineEdit* field, const QString& text) {
        if (field->text() != text)
            field->setText(text);
    };
    show(addressField, qs(profile->address().value_or("")));
    show(userField, qs(profile->user().value_or("")));
    // A port field holding letters keeps them: the next save reports them.
    if (const auto typed = portNumber(portField->text()); typed && *typed != profile->port())
        portField->setText(QString::number(profile->port()));
    choosers_->load(profile);
}

void GeneralTabWidget::endEditing()
{
    // The port field's formatter: a text that is no 32-bit number is refused, whatever has the focus.
    if (!portNumber(portField->text()))
        editing_.didFailToFormatString();
    if (auto* focused = QApplication::focusWidget(); focused && isAncestorOf(focused))
        focused->clearFocus();
}

void GeneralTabWidget::focusAddressField() { addressField->setFocus(Qt::OtherFocusReason); }

void GeneralTabWidget::focusPortField() { portField->setFocus(Qt::OtherFocusReason); }

void GeneralTabWidget::scrollToTop()
{
    scrollArea->verticalScrollBar()->setValue(0);
    scrollArea->horizontalScrollBar()->setValue(0);
}

} // namespace velk::settings::ui
