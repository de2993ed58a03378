#include <VelkSettingsUI/ConnectionTabWidget.hpp>

#include "EditorFields.hpp"
#include <VelkAppUI/QtUserInteraction.hpp>
#include <VelkSettingsCore/IdentitiesPane.hpp>

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QRadioButton>

namespace velk::settings::ui
{

namespace
{
const QString ImportItem = QStringLiteral("io.velkssh.import");
const QString NoneItem = QStringLiteral("io.velkssh.none");
} // namespace

ConnectionTabWidget::ConnectionTabWidget(ConnectionEditing& editing, QWidget* parent)
    : QWidget(parent), editing_(editing)
{
    auto* layout = new QFormLayout(this);
    auto* family = new QHBoxLayout;
    familyIPv4Radio = new QRadioButton(tr("IPv4"), this);
    familyIPv6Radio = new QRadioButton(tr("IPv6"), this);
    familyAnyRadio = new QRadioButton(tr("Any"), this);
    auto* group = new QButtonGroup(this);
    int id = 0;
    for (auto* radio : {familyIPv4Radio, familyIPv6Radio, familyAnyRadio})
    {
        group->addButton(radio, id++);
        family->addWidget(radio);
    }
    layout->addRow(tr("Address family:"), family);
    connect(group, &QButtonGroup::idClicked, this,
            [this](int index) { editing_.selectAddressFamily(index); });

    privateKeyPopUp = new QComboBox(this);
    privateKeyPopUp->setObjectName("PrivateKeyPopUp");
    certificatePopUp = new QComboBox(this);
    certificatePopUp->setObjectName("CertificatePopUp");
    layout->addRow(tr("Private key:"), privateKeyPopUp);
    layout->addRow(tr("Certificate:"), certificatePopUp);
    connect(privateKeyPopUp, &QComboBox::activated, this, [this](int index) {
        chooserActivated(privateKeyPopUp, profiles::IdentityKind::privateKey, index);
    });
    connect(certificatePopUp, &QComboBox::activated, this, [this](int index) {
        chooserActivated(certificatePopUp, profiles::IdentityKind::certificate, index);
    });

    // The choosers follow the identity folders.
    auto& container = const_cast<profiles::AppGroupContainer&>(editing_.container());
    tokens_.push_back(container.privateKeys.observe([this](const auto&, const auto&) { reload(); }));
    tokens_.push_back(container.certificates.observe([this](const auto&, const auto&) { reload(); }));
}

void ConnectionTabWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    reload();
}

void ConnectionTabWidget::fillChooser(QComboBox* chooser,
                                      const profiles::AppGroupContainer::Identities& identities,
                                      const std::optional<std::string>& selected)
{
    chooser->clear();
    chooser->addItem(tr("None"), NoneItem);
    chooser->insertSeparator(chooser->count());
    for (const auto& record : identities)
        chooser->addItem(qs(record.name), qs(record.name));
    // A name the profile holds that this computer lacks (it came by sync or a link): shown, marked, so the
    // box never looks empty and the user sees what to import.
    const bool missing = selected && chooser->findData(qs(*selected)) < 0;
    const QString why =
        missing ? tr("\u201C%1\u201D is not on this computer.").arg(qs(*selected)) : QString();
    if (missing)
    {
        chooser->addItem(QStringLiteral("\u26A0 ") + tr("%1 (missing)").arg(qs(*selected)), qs(*selected));
        chooser->setItemData(chooser->count() - 1, misc::ui::alertRed(), Qt::ForegroundRole);
        chooser->setItemData(chooser->count() - 1, why, Qt::ToolTipRole);
    }
    chooser->insertSeparator(chooser->count());
    chooser->addItem(tr("Import\u2026"), ImportItem);
    chooser->setCurrentIndex(selected ? chooser->findData(qs(*selected)) : 0);
    chooser->setToolTip(why);
    auto palette = QApplication::palette(chooser);
    if (missing)
        for (auto role : {QPalette::ButtonText, QPalette::Text})
            palette.setColor(role, misc::ui::alertRed());
    chooser->setPalette(palette);
}

void ConnectionTabWidget::reload()
{
    reloading_ = true;
    const auto profile = editing_.profile();
    switch (editing_.addressFamilyIndex())
    {
        case 0: familyIPv4Radio->setChecked(true); break;
        case 1: familyIPv6Radio->setChecked(true); break;
        default: familyAnyRadio->setChecked(true); break;
    }
    const auto& container = editing_.container();
    fillChooser(privateKeyPopUp, container.privateKeys.value(),
                profile ? profile->privateKeyName() : std::nullopt);
    fillChooser(certificatePopUp, container.certificates.value(),
                profile ? profile->certificateName() : std::nullopt);
    reloading_ = false;
}

void ConnectionTabWidget::chooserActivated(QComboBox* chooser, profiles::IdentityKind kind, int index)
{
    const auto profile = editing_.profile();
    if (reloading_ || !profile || index < 0)
        return;
    const auto choice = chooser->itemData(index).toString();
    if (choice == NoneItem)
    {
        if (kind == profiles::IdentityKind::privateKey)
            editing_.disablePrivateKey();
        else
            editing_.disableCertificate();
    }
    else if (choice == ImportItem)
        editing_.importIdentity(kind, app::ui::windowHandle(QWidget::window()));
    else if (kind == profiles::IdentityKind::privateKey)
        profile->setPrivateKeyName(choice.toStdString());
    else
        profile->setCertificateName(choice.toStdString());
    reload();
}

} // namespace velk::settings::ui
