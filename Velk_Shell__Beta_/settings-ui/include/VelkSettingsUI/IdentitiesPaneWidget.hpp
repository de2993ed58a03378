#pragma once
// The Identities pane of the preferences window: the identity files of the application-group folder in a
// table (rows are the indexes of the identity list), import, delete and show in the file manager. The
// preferences window hosts it. Main thread.

#include <VelkSettingsCore/IdentitiesPane.hpp>

#include <Foundation/ObserverToken.hpp>

#include <QWidget>

#include <optional>

class QTableWidget;
class QPushButton;

namespace velk::settings::ui
{

// Reveals files through the desktop's workspace helper (misc::ui::Workspace): one file-manager window.
class DesktopWorkspace final : public Workspace
{
  public:
    void activateFileViewerSelecting(const std::vector<std::filesystem::path>& files) override;
};

class IdentitiesPaneWidget : public QWidget
{
  public:
    IdentitiesPaneWidget(IdentitiesPane::Environment environment, QWidget* parent = nullptr);

    // The actions; `clickedRow` is the row a context menu was opened on.
    void importPrivateKeys();
    void importCertificates();
    void deleteIdentities(std::optional<std::size_t> clickedRow = std::nullopt);
    void showInFileManager(std::optional<std::size_t> clickedRow = std::nullopt);

    [[nodiscard]] RowSet selectedRows() const;
    void selectRows(const RowSet& rows);

    QTableWidget* tableView = nullptr;

  private:
    void reload();
    void importIdentities(profiles::IdentityKind kind);
    RowSet targetRows(std::optional<std::size_t> clickedRow) const;

    IdentitiesPane::Environment environment_;
    IdentitiesPane pane_;
    foundation::ObserverToken token_;
};

} // namespace velk::settings::ui
