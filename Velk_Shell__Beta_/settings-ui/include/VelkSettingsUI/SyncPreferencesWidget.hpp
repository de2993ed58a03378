#pragma once
// The preferences window's Sync pane. Main thread.

#include <VelkSettingsCore/SyncPreferences.hpp>

#include <VelkSettingsUI/PreferenceBindings.hpp>
#include <VelkSettingsUI/PreferencesServices.hpp>

#include <Foundation/ObserverToken.hpp>

#include <QWidget>

#include <memory>
#include <string>

class QComboBox;
class QLabel;

namespace velk::settings::ui
{

class SyncPreferencesWidget : public QWidget, private SyncPreferencesView
{
  public:
    explicit SyncPreferencesWidget(PreferencesServices& services, QWidget* parent = nullptr);
    ~SyncPreferencesWidget() override;

    [[nodiscard]] SyncPreferences& pane() { return *pane_; }

    QComboBox* syncServiceTypeButton = nullptr;
    QLabel* folderPathControl = nullptr;
    QLabel* lastSyncedLabel = nullptr;
    QWidget* lastSyncedLabelTopSpacer = nullptr; // its height is the label's top spacing

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void selectServiceTag(int tag) override;
    void showControls(const SyncControls& controls) override;
    void showLastSyncedMoment(const std::string& text) override;
    profiles::WindowHandle window() const override;

    void showFolderPath();

    PreferenceBindings bindings_;
    PreferencesServices& services_;
    QWidget* lastSyncedRow_ = nullptr;
    std::unique_ptr<SyncPreferences> pane_;
    foundation::ObserverToken folderAvailableObserver_;
};

} // namespace velk::settings::ui
