#pragma once
// The profile editor's Connection tab: the address family and the identity choosers. Main thread.

#include <VelkSettingsCore/ConnectionEditing.hpp>

#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QRadioButton;

namespace velk::settings::ui
{

class ConnectionTabWidget : public QWidget
{
  public:
    ConnectionTabWidget(ConnectionEditing& editing, QWidget* parent = nullptr);
    // Radios and choosers from the profile (the tab is about to show it).
    void reload();

    QRadioButton* familyIPv4Radio = nullptr;
    QRadioButton* familyIPv6Radio = nullptr;
    QRadioButton* familyAnyRadio = nullptr;
    QComboBox* privateKeyPopUp = nullptr;
    QComboBox* certificatePopUp = nullptr;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void fillChooser(QComboBox* chooser, const profiles::AppGroupContainer::Identities& identities,
                     const std::optional<std::string>& selected);
    void chooserActivated(QComboBox* chooser, profiles::IdentityKind kind, int index);

    ConnectionEditing& editing_;
    std::vector<foundation::ObserverToken> tokens_;
    bool reloading_ = false;
};

} // namespace velk::settings::ui
