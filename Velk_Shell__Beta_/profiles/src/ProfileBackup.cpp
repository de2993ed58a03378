/*
 * Exports profiles to a backup file or the pasteboard, and imports them from a chosen file or from
 * pasteboard data. On export, backupData wraps each profile's exportJSON in one document that also
 * holds the bundle's identifier and version. exportProfiles then asks for a target and writes the
 * document atomically. On import, a chosen file is read under MaxImportFileSize, parsed by
 * parseImportJSON and split by profileRecords. importRecords resets the shared ProfileImportTally,
 * imports into the context and saves, rolling back on any failure. importProfiles then reads that
 * tally to build the result alert. For the pasteboard, each profile becomes one compact JSON data
 * element of an XML property list, and reading it back keeps only elements that parse to JSON
 * objects.
 */
#include "VelkProfiles/ProfileBackup.hpp"

#include <Logging/Logging.hpp>
#include <VelkProfiles/ProfileJSON.hpp>

#include <Foundation/PropertyList.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkCore/CarefulIo.hpp>

#include <ZaviDodeZaz/ContextHelpers.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

namespace velk::profiles
{
namespace
{

using nlohmann::json;

// An indent of -1 gives single-line output and 4 gives indented output. dump throws
// json::exception, for instance on a string that is not valid UTF-8, and that exception becomes a
// decode error here instead of escaping.
Expected<std::string> serialised(const json& value, int indent)
{
    try
    {
        return value.dump(indent);
    }
    catch (const json::exception& error)
    {
        return fail(Error::decode("Cannot write the profiles as JSON", readableJSONError(error)));
    }
}

// Used as the suggested file name in the save panel. localtime_r fills a local buffer instead of
// shared static storage. The pattern gives 19 characters for a four-digit year, which fits in 32
// bytes.
std::string localTimestamp()
{
    const auto now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

AlertRequest errorAlert(const Error& error)
{
    AlertRequest alert;
    alert.style = AlertRequest::Style::warning;
    // Some errors carry no headline of their own, so the alert falls back to the error's full
    // description.
    alert.messageText = error.what.empty() ? error.description() : error.what;
    alert.informativeText = error.detail;
    return alert;
}

// The user may name any file: a FIFO, a device or a huge file is refused unread, never waited on.
Expected<std::string> readFile(const std::filesystem::path& file)
{
    auto bytes = velk::readRegularFile(file, MaxImportFileSize);
    if (!bytes)
    {
        Error error = bytes.error();
        error.what = "Cannot read " + file.string();
        return fail(std::move(error));
    }
    return bytes;
}

// Any count below 2 takes the singular form. For example, 0 added and 1 added both format the
// singular string, and 2 formats the plural.
std::string countText(const std::string& singular, const std::string& plural, int count)
{
    return app::formatString(count < 2 ? singular : plural, {count});
}

} // namespace

// Takes the document by value so that its elements can be moved out rather than copied. A bare
// array is used as it is. For an object, "hosts" is tried before "profiles", and only an array
// member counts. Anything else gives nullopt. The records themselves are not checked here.
std::optional<std::vector<json>> profileRecords(json document)
{
    json* list = nullptr;
    if (document.is_array())
        list = &document;
    else if (document.is_object())
    {
        for (const char* key : {"hosts", "profiles"})
        {
            if (auto it = document.find(key); it != document.end() && it->is_array())
            {
                list = &*it;
                break;
            }
        }
    }
    if (!list)
        return std::nullopt;
    std::vector<json> records;
    records.reserve(list->size());
    for (auto& record : *list)
        records.push_back(std::move(record));
    return records;
}

// One compact JSON string per profile, in input order. The first profile that cannot be serialised
// fails the whole list.
Expected<std::vector<std::string>> pasteboardItems(const std::vector<std::shared_ptr<Profile>>& profiles)
{
    std::vector<std::string> items;
    for (const auto& profile : profiles)
    {
        auto item = serialised(exportJSON(*profile), -1);
        if (!item)
        {
            // Nobody is shown this: a copy does nothing and a drag is refused.
            logging::Logger("io.velkssh.profiles").error("{}", item.error().description());
            return fail(item.error());
        }
        items.push_back(std::move(*item));
    }
    return items;
}

Expected<std::string> pasteboardPropertyList(const std::vector<std::shared_ptr<Profile>>& profiles)
{
    auto items = pasteboardItems(profiles);
    if (!items)
        return fail(items.error());
    foundation::PropertyValue list;
    // Each item is stored as raw bytes in a data element, not as a string element.
    // profilesFromPasteboard reads only data elements back.
    auto& array = list.value.emplace<foundation::PropertyArray>();
    array.resize(items->size());
    for (std::size_t i = 0; i < items->size(); ++i)
        array[i].value.emplace<foundation::PropertyData>((*items)[i].begin(), (*items)[i].end());
    return foundation::xmlPropertyList(list);
}

std::vector<json> profilesFromPasteboard(std::string_view propertyList)
{
    std::vector<json> records;
    auto parsed = foundation::parsePropertyList(propertyList);
    if (!parsed)
    {
        // Any program can put anything on the pasteboard: what cannot be read pastes nothing, and says so.
        logging::Logger("io.velkssh.profiles")
            .error("Pasted profiles not read: {}", parsed.error().description());
        return records;
    }
    // A readable list whose root is not an array pastes nothing and, unlike a parse failure, is
    // not logged.
    if (!parsed->array())
        return records;
    for (const auto& element : *parsed->array())
    {
        auto* data = element.get<foundation::PropertyData>();
        // Elements that are not data, and data that does not parse to a JSON object, are skipped
        // one by one without a message. The other elements are still pasted.
        if (!data)
            continue;
        auto record =
            parseImportJSON(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
        if (record && record->is_object())
            records.push_back(std::move(*record));
    }
    return records;
}

// The added count always appears. The replaced and skipped counts are added only when they are
// above zero, each after a localized comma and a space, and a localized period closes the text.
// For example, a tally of 2 added, 0 replaced and 1 skipped gives the plural added phrase, the
// singular skipped phrase, and the period.
std::string importResultInformativeText(const ProfileImportTally& tally)
{
    using app::LocalizedStrings;
    std::string text = countText(LocalizedStrings::profileImportAddedMessage(),
                                 LocalizedStrings::profileImportAddedMessagePlural(), tally.addedCount);
    if (tally.replacedCount > 0)
        text += LocalizedStrings::commonPunctuationComma() + " " +
                countText(LocalizedStrings::profileImportReplacedMessage(),
                          LocalizedStrings::profileImportReplacedMessagePlural(), tally.replacedCount);
    if (tally.skippedCount > 0)
        text += LocalizedStrings::commonPunctuationComma() + " " +
                countText(LocalizedStrings::profileImportSkippedMessage(),
                          LocalizedStrings::profileImportSkippedMessagePlural(), tally.skippedCount);
    return text + LocalizedStrings::commonPunctuationPeriod();
}

BackupModule& BackupModule::shared()
{
    // A function-local static, built from the main bundle on the first call; C++ makes that
    // construction happen once even under concurrent first calls.
    static BackupModule module(foundation::MainBundle::shared());
    return module;
}

// A bundle without a version or identifier yields an empty optional rather than an error.
// exportProfiles treats that as a silent stop, with no alert.
Expected<std::optional<std::string>> BackupModule::backupData(
    const std::vector<std::shared_ptr<Profile>>& profiles) const
{
    const auto version = bundle_.bundleVersion();
    const auto identifier = bundle_.bundleIdentifier();
    if (!version || !identifier)
        return std::optional<std::string>();
    auto list = json::array();
    for (const auto& profile : profiles)
        list.push_back(exportJSON(*profile));
    auto document =
        serialised(json{{"appID", *identifier}, {"appVersion", *version}, {"profiles", std::move(list)}}, 4);
    if (!document)
        return fail(document.error());
    return std::optional<std::string>(std::move(*document));
}

bool BackupModule::exportProfiles(const std::vector<std::shared_ptr<Profile>>& profiles, WindowHandle window,
                                  UserInteraction& interaction) const
{
    // The document is built before any panel is shown, so a serialisation failure is reported
    // without asking the user for a file.
    auto data = backupData(profiles);
    if (!data)
    {
        interaction.runAlertSheet(errorAlert(data.error()), window);
        return false;
    }
    if (!*data)
        return false;

    SavePanelRequest panel;
    panel.allowedFileTypes = {std::string(BackupFileExtension)};
    panel.nameFieldLabel = app::LocalizedStrings::profileExportPanelLabel();
    panel.nameFieldStringValue = localTimestamp();
    panel.showsHiddenFiles = true;
    panel.extensionHidden = false;
    panel.canSelectHiddenExtension = true;
    auto file = interaction.runSavePanel(panel, window);
    if (!file)
        return false;

    // Private like the store it comes from; a failed write leaves any earlier file as it was.
    if (auto written = velk::writeFileAtomically(*file, **data, 0600); !written)
    {
        Error error = written.error();
        error.what = "Cannot write " + file->string();
        interaction.runAlertSheet(errorAlert(error), window);
        return false;
    }
    return true;
}

// The shared tally is reset first, so that what importProfiles reads from it afterwards starts at
// zero for this run. The result is the number of imported objects.
Expected<int> BackupModule::importRecords(const std::vector<json>& records, derodata::Context& context,
                                          ImportConflictDialog* dialog) const
{
    ProfileImportTally::shared().reset();
    auto imported = importProfileRecords(records, context, dialog);
    if (!imported)
    {
        // Discards whatever the partial import left in the context before the error is passed on.
        context.rollback();
        return fail(imported.error());
    }
    if (auto saved = zavidodezaz::saveIfNeeded(context); !saved)
    {
        // Nothing of a failed import stays behind in the context to be saved later with other changes.
        context.rollback();
        return fail(saved.error());
    }
    return static_cast<int>(imported->size());
}

bool BackupModule::importProfiles(derodata::Context& context, WindowHandle window,
                                  UserInteraction& interaction, ImportConflictDialog& conflicts) const
{
    OpenPanelRequest panel;
    // A backup file keeps the BackupFileExtension, while plain .json and .txt files are accepted
    // too. Only the first chosen file is read.
    panel.allowedFileTypes = {"json", "txt", std::string(BackupFileExtension)};
    panel.nameFieldLabel = app::LocalizedStrings::profileImportPanelLabel();
    panel.showsHiddenFiles = true;
    auto chosen = interaction.runOpenPanel(panel, window);
    if (!chosen || chosen->empty())
        return false;
    const auto file = &chosen->front();

    auto bytes = readFile(*file);
    if (!bytes)
    {
        interaction.runAlertSheet(errorAlert(bytes.error()), window);
        return false;
    }
    auto document = parseImportJSON(*bytes);
    if (!document)
    {
        auto error = document.error();
        // Here the alert names only the file name, while readFile's message gives the full path.
        error.what = "Cannot read " + file->filename().string();
        interaction.runAlertSheet(errorAlert(error), window);
        return false;
    }
    auto records = profileRecords(std::move(*document));
    // A document with no recognisable list of records returns false with no alert.
    if (!records)
        return false;

    auto imported = importRecords(*records, context, &conflicts);
    AlertRequest result;
    result.style = AlertRequest::Style::informational;
    if (!imported)
    {
        result.messageText = app::LocalizedStrings::profileImportFailureMessage();
        result.informativeText = imported.error().description();
        interaction.runAlertSheet(result, window);
        return false;
    }
    // A run that imported nothing still shows the tally, under the failure headline. The method
    // returns true only when at least one record was imported.
    result.messageText = *imported < 1 ? app::LocalizedStrings::profileImportFailureMessage()
                                       : app::LocalizedStrings::profileImportSucceedMessage();
    result.informativeText = importResultInformativeText(ProfileImportTally::shared());
    interaction.runAlertSheet(result, window);
    return *imported > 0;
}

} // namespace velk::profiles
