#pragma once
// The local-shell profile's editor tab: the run command, the working folder, appearance and the shell
// group. Main thread.

#include <VelkSettingsCore/GeneralEditing.hpp>

#include <VavuDud/ThemeManager.hpp>

#include <QWidget>

#include <memory>

class QLineEdit;

namespace velk::settings::ui
{

class AppearanceChoosers;
class ShellOptionsGroup;

class LocalShellTabWidget : public QWidget
{
  public:
    LocalShellTabWidget(LocalShellEditing& editing, vavudud::view::ThemeManager& themes,
                        QWidget* parent = nullptr);
    void reload();

    QLineEdit* runCommandField = nullptr;
    QLineEdit* workingDirectoryField = nullptr;
    ShellOptionsGroup* shellOptions = nullptr;

  private:
    LocalShellEditing& editing_;
    std::unique_ptr<AppearanceChoosers> choosers_;
    std::unique_ptr<ShellOptionsGroup> shellOptions_;
};

} // namespace velk::settings::ui
