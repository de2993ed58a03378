#pragma once
// The row layout of a table shown in sections, each opened by a header row: the profile table of the
// hosts list and anything else that lists grouped rows. Pure functions over the row counts.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk::window
{

struct SectionAndRow
{
    std::size_t section = 0;
    std::size_t row = 0; // 0 is the section's header
    bool operator==(const SectionAndRow&) const = default;
};

// `rowCounts`: the rows of each section including its header. A row no section holds answers (0, 0).
[[nodiscard]] SectionAndRow sectionAndRow(std::span<const std::size_t> rowCounts, std::size_t row);
[[nodiscard]] std::size_t numberOfSectionedRows(std::span<const std::size_t> rowCounts);

// Over the number of profiles of each section (the list's running model while a batch is applied):
// the table row of (section, item), the position after the last row for a section past the end, 0
// without sections.
[[nodiscard]] std::size_t rowOfItem(std::span<const std::size_t> profileCounts, std::size_t section,
                                    std::size_t item);
// The header row of a section (sections past the end count up to the end).
[[nodiscard]] std::size_t headerRow(std::span<const std::size_t> profileCounts, std::size_t section);

// The index titles of the profile sections; only these two exist and they are not translated.
inline constexpr const char* PinnedSectionTitle = "Pinned";
inline constexpr const char* UnpinnedSectionTitle = "Unpinned";
// The index title of a section of the profiles controller by its name ("1" for pinned profiles).
[[nodiscard]] std::string profileSectionIndexTitle(const std::string& sectionName);

// The cell of a row, from what the row holds.
enum class ProfileCell
{
    localProfile,          // "LocalProfileCellView"
    profile,               // "ProfileCellView"
    pinnedSection,         // "PinnedSectionCellView"
    unpinnedSection,       // "UnpinnedSectionCellView"
    unpinnedHiddenSection, // "UnpinnedHiddenSectionCellView"
};
[[nodiscard]] const char* cellIdentifier(ProfileCell cell);
// A header row: by its section's index title (none counts as not pinned) and the number of sections.
[[nodiscard]] ProfileCell headerCell(const std::optional<std::string>& indexTitle, std::size_t sectionCount);
// The height of a row: the header of a lone unpinned section is practically invisible; others take
// the measured height of their template cell, never less than the table's row height.
[[nodiscard]] double rowHeight(std::optional<ProfileCell> cell, double fittingHeight, double tableRowHeight);

// The per-edge row actions of a profile row (buttons on hover: a desktop has no swipes).
enum class RowEdge
{
    leading,
    trailing,
};
enum class RowAction
{
    settings,
    pin,
    unpin,
    duplicate,
    remove, // destructive
};
[[nodiscard]] std::vector<RowAction> rowActions(bool isHeader, bool isParentInEditing, bool isDefaultProfile,
                                                bool pinned, RowEdge edge);

// The rows a menu command or button applies to: the clicked row alone when it is not selected,
// otherwise the selection (ascending). `clickedRow` -1: none.
[[nodiscard]] std::vector<int> clickedOrSelectedRows(int clickedRow, std::vector<int> selectedRows);
// The one row such an action reads: the clicked row when it is not selected, else the first selected
// row, -1 when there is none.
[[nodiscard]] int clickedOrSelectedRow(int clickedRow, const std::vector<int>& selectedRows);

} // namespace velk::window
