#include <VelkSettingsCore/IdentitiesPane.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkCore/Fatal.hpp>

namespace velk::settings
{

using app::LocalizedStrings;

RowSet clickedOrSelectedRows(std::optional<std::size_t> clickedRow, const RowSet& selectedRows)
{
    if (clickedRow && !selectedRows.contains(*clickedRow))
        return {*clickedRow};
    return selectedRows;
}

RowSet IdentitiesPane::rowsOf(const std::vector<profiles::IdentityRecord>& records) const
{
    RowSet rows;
    const auto identities = environment_.container.identities.value();
    for (const auto& record : records)
        for (std::size_t index = 0; index < identities.size(); ++index)
            if (identities[index].url == record.url)
                rows.insert(index);
    return rows;
}

std::optional<RowSet> IdentitiesPane::importIdentities(profiles::IdentityKind kind,
                                                       profiles::WindowHandle window, const RowSet& selection)
{
    std::vector<profiles::IdentityRecord> remembered;
    const auto before = environment_.container.identities.value();
    for (auto row : selection)
        if (row < before.size())
            remembered.push_back(before[row]);

    auto imported = environment_.container.importIdentities(kind, window, environment_.interaction,
                                                            environment_.defaults);
    if (!imported)
    {
        profiles::AlertRequest alert;
        alert.style = profiles::AlertRequest::Style::critical;
        alert.messageText = imported.error().description();
        alert.buttons = {LocalizedStrings::commonActionOk()};
        (void)environment_.interaction.runAlertModalInFront(alert);
        return std::nullopt;
    }
    if (!imported->empty())
        return rowsOf(*imported);
    return rowsOf(remembered);
}

std::optional<RowSet> IdentitiesPane::deleteRows(const RowSet& rows)
{
    if (rows.empty())
        return std::nullopt;
    const auto identities = environment_.container.identities.value();
    if (*rows.rbegin() >= identities.size())
        velk::fatal("an identity row beyond the list");
    const auto first = *rows.begin();

    profiles::AlertRequest alert;
    alert.style = profiles::AlertRequest::Style::warning;
    alert.buttons = {LocalizedStrings::commonActionDelete(), LocalizedStrings::commonActionCancel()};
    alert.commandDButton = 0;
    alert.returnButton = 1;
    alert.escapeButton = 1;
    if (rows.size() == 1)
    {
        const auto& record = identities[first];
        if (!record.name.empty())
        {
            alert.messageText =
                app::formatString(LocalizedStrings::identityDeleteSingleAlertMessage(), {record.name});
            alert.informativeText = LocalizedStrings::identityDeleteSingleAlertInformative();
        }
    }
    else
    {
        const auto count = static_cast<long long>(rows.size());
        alert.messageText =
            app::formatString(LocalizedStrings::identityDeleteMultipleAlertMessage(), {count});
        alert.informativeText =
            app::formatString(LocalizedStrings::identityDeleteMultipleAlertInformative(), {count});
    }
    if (environment_.interaction.runAlertModalInFront(alert) != 1000)
        return std::nullopt;
    if (!environment_.container.removeIdentities(rows))
        return std::nullopt;
    const auto remaining = environment_.container.identities.value().size();
    if (first < remaining)
        return RowSet{first};
    if (remaining > 0)
        return RowSet{remaining - 1};
    return RowSet{};
}

void IdentitiesPane::showInFileManager(const RowSet& rows)
{
    if (rows.empty())
        return;
    const auto identities = environment_.container.identities.value();
    std::vector<std::filesystem::path> files;
    for (auto row : rows)
        if (row < identities.size() && !identities[row].url.empty())
            files.push_back(identities[row].url);
    environment_.workspace.activateFileViewerSelecting(files);
}

} // namespace velk::settings
