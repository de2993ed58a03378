#include <VelkWindowCore/SectionedTable.hpp>

#include <algorithm>
#include <numeric>

namespace velk::window
{

SectionAndRow sectionAndRow(std::span<const std::size_t> rowCounts, std::size_t row)
{
    std::size_t end = 0;
    for (std::size_t section = 0; section < rowCounts.size(); ++section)
    {
        const std::size_t start = end;
        end += rowCounts[section];
        if (start <= row && row < end)
            return {section, row - start};
    }
    return {};
}

std::size_t numberOfSectionedRows(std::span<const std::size_t> rowCounts)
{
    return std::accumulate(rowCounts.begin(), rowCounts.end(), std::size_t{0});
}

std::size_t rowOfItem(std::span<const std::size_t> profileCounts, std::size_t section, std::size_t item)
{
    if (profileCounts.empty())
        return 0;
    if (section >= profileCounts.size())
        return headerRow(profileCounts, profileCounts.size());
    return headerRow(profileCounts, section) + item + 1;
}

std::size_t headerRow(std::span<const std::size_t> profileCounts, std::size_t section)
{
    std::size_t row = 0;
    for (std::size_t k = 0; k < std::min(section, profileCounts.size()); ++k)
        row += profileCounts[k] + 1;
    return row;
}

std::string profileSectionIndexTitle(const std::string& sectionName)
{
    return sectionName == "1" ? PinnedSectionTitle : UnpinnedSectionTitle;
}

const char* cellIdentifier(ProfileCell cell)
{
    switch (cell)
    {
        case ProfileCell::localProfile: return "LocalProfileCellView";
        case ProfileCell::profile: return "ProfileCellView";
        case ProfileCell::pinnedSection: return "PinnedSectionCellView";
        case ProfileCell::unpinnedSection: return "UnpinnedSectionCellView";
        case ProfileCell::unpinnedHiddenSection: return "UnpinnedHiddenSectionCellView";
    }
    return "ProfileCellView";
}

ProfileCell headerCell(const std::optional<std::string>& indexTitle, std::size_t sectionCount)
{
    if (indexTitle == std::string(PinnedSectionTitle))
        return ProfileCell::pinnedSection;
    return sectionCount == 1 ? ProfileCell::unpinnedHiddenSection : ProfileCell::unpinnedSection;
}

double rowHeight(std::optional<ProfileCell> cell, double fittingHeight, double tableRowHeight)
{
    if (!cell)
        return 0;
    if (*cell == ProfileCell::unpinnedHiddenSection)
        return 0.1;
    return fittingHeight > tableRowHeight ? fittingHeight : tableRowHeight;
}

std::vector<RowAction> rowActions(bool isHeader, bool isParentInEditing, bool isDefaultProfile, bool pinned,
                                  RowEdge edge)
{
    if (isParentInEditing || isHeader)
        return {};
    std::vector<RowAction> actions;
    switch (edge)
    {
        case RowEdge::leading:
            actions.push_back(RowAction::settings);
            if (!isDefaultProfile)
                actions.push_back(pinned ? RowAction::unpin : RowAction::pin);
            break;
        case RowEdge::trailing:
            actions.push_back(RowAction::duplicate);
            if (!isDefaultProfile)
                actions.push_back(RowAction::remove);
            break;
    }
    return actions;
}

std::vector<int> clickedOrSelectedRows(int clickedRow, std::vector<int> selectedRows)
{
    std::sort(selectedRows.begin(), selectedRows.end());
    if (clickedRow != -1 && !std::binary_search(selectedRows.begin(), selectedRows.end(), clickedRow))
        return {clickedRow};
    return selectedRows;
}

int clickedOrSelectedRow(int clickedRow, const std::vector<int>& selectedRows)
{
    if (clickedRow != -1 &&
        std::find(selectedRows.begin(), selectedRows.end(), clickedRow) == selectedRows.end())
        return clickedRow;
    return selectedRows.empty() ? -1 : *std::min_element(selectedRows.begin(), selectedRows.end());
}

} // namespace velk::window
