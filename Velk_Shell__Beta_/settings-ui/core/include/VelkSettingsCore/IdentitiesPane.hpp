#pragma once
// The Identities pane's decisions: import keeping or moving the selection, deletion with its
// confirmation and the selection after it, and revealing files in the file manager. Rows are indexes of
// AppGroupContainer::identities (the table shows the list unsorted). Main thread only.

#include <VelkProfiles/AppGroupContainer.hpp>
#include <VelkProfiles/UserInteraction.hpp>

#include <Foundation/UserDefaults.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <vector>

namespace velk::settings
{

using RowSet = std::set<std::size_t>;

// The rows a context-menu command or button applies to: the clicked row alone when it is not selected,
// otherwise the selection. Over plain row numbers, for the options outline (its rows counted in display
// order) and headless tests; Qt tables ask misc::ui::clickedOrSelectedRowIndexes.
[[nodiscard]] RowSet clickedOrSelectedRows(std::optional<std::size_t> clickedRow, const RowSet& selectedRows);

// Reveals files in the file manager, all in one window. The desktop implementation belongs to the
// workspace helper; tests record.
class Workspace
{
  public:
    virtual ~Workspace() = default;
    virtual void activateFileViewerSelecting(const std::vector<std::filesystem::path>& files) = 0;
};

class IdentitiesPane
{
  public:
    struct Environment
    {
        profiles::AppGroupContainer& container;
        profiles::UserInteraction& interaction;
        foundation::UserDefaults& defaults;
        Workspace& workspace;
    };

    explicit IdentitiesPane(Environment environment) : environment_(environment) {}

    // Imports files of the kind. Answers the selection to show: the imported rows, or the rows of the
    // records selected before when nothing was imported. A failed copy shows its alert in front and
    // answers none (the selection stays).
    std::optional<RowSet> importIdentities(profiles::IdentityKind kind, profiles::WindowHandle window,
                                           const RowSet& selection);

    // Asks, then deletes the identity files of the rows. Answers the selection to show afterwards (an
    // empty set: nothing selected), or none when nothing was deleted (the selection stays).
    std::optional<RowSet> deleteRows(const RowSet& rows);

    void showInFileManager(const RowSet& rows);

  private:
    RowSet rowsOf(const std::vector<profiles::IdentityRecord>& records) const;

    Environment environment_;
};

} // namespace velk::settings
