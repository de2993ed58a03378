#include <VelkSettingsCore/ProfileEditor.hpp>

#include <VelkProfiles/ProfileQueries.hpp>

#include <Misc/ShellString.hpp>
#include <Misc/Strings.hpp>
#include <Misc/Utf8.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkCore/Fatal.hpp>
#include <ZaviDodeZaz/ContextHelpers.hpp>

#include <algorithm>
#include <utility>

namespace velk::settings
{

using app::LocalizedStrings;
using profiles::AlertRequest;

namespace
{

// What the profile runs or loosens that nobody allowed: an edit that leaves it untouched allows nothing.
std::vector<profiles::LocalCommand> unallowed(profiles::Profile& profile)
{
    const auto& approvals = profiles::LocalCommandApprovals::shared();
    auto values = approvals.unapproved(profile);
    const auto checks = approvals.unapprovedLoosenedChecks(profile);
    values.insert(values.end(), checks.begin(), checks.end());
    return values;
}

} // namespace

ProfileEditor::ProfileEditor(Environment environment) : environment_(environment)
{
    context_ = derodata::Context::make(derodata::ConcurrencyType::MainQueue, "profile editor");
    context_->setPersistentStoreCoordinator(environment_.store.persistentStoreCoordinator());
    context_->setAutomaticallyMergesChangesFromParent(true);
    context_->setMergePolicy(derodata::MergePolicy::MergeByPropertyObjectTrump);
}

ProfileEditor::~ProfileEditor()
{
    if (shown_)
        environment_.syncPause.editorWillDisappear();
}

void ProfileEditor::configure(const ProfilePtr& profile, EditorMode mode, GoBack goBack,
                              const std::shared_ptr<profiles::Tag>& tag, bool localShell)
{
    goBack_ = std::move(goBack);
    mode_ = mode;
    switch (mode)
    {
        case EditorMode::editing:
            if (profile)
                profile_ = zavidodezaz::existingObject<profiles::Profile>(*context_, profile);
            if (profile_)
                unallowedAtOpen_ = unallowed(*profile_);
            break;
        case EditorMode::duplicating: {
            if (!profile)
                velk::fatal("a profile editor was asked to duplicate no profile");
            auto source = zavidodezaz::existingObject<profiles::Profile>(*context_, profile);
            if (source)
            {
                // The copy is a new profile, but what it copied was typed no more than the original.
                unallowedAtOpen_ = unallowed(*source);
                profile_ = profiles::duplicate(*source, *context_);
            }
            break;
        }
        case EditorMode::creating: {
            auto created = profiles::Profile::insert(*context_);
            if (localShell)
            {
                created->setAddress(std::string(profiles::Profile::LocalShellAddress));
                created->setShouldSetLocale(true);
                created->setColorScheme(std::string("Solarized"));
            }
            profile_ = created;
            if (tag)
                if (auto own = zavidodezaz::existingObject<profiles::Tag>(*context_, tag))
                    profile_->setToMany("tags", {own});
            break;
        }
    }
}

void ProfileEditor::setTabs(GeneralProfileEditing* general, ProfileTab* connection, ProfileTab* advanced)
{
    generalTab_ = general;
    connectionTab_ = connection;
    advancedTab_ = advanced;
}

void ProfileEditor::willAppear()
{
    if (profile_ && !appeared_)
        tagTokens = profile_->tagNames();
    if (!shown_)
    {
        shown_ = true;
        environment_.syncPause.editorDidAppear();
    }
}

void ProfileEditor::didAppear()
{
    if (profile_ && !std::exchange(appeared_, true))
    {
        if (generalTab_)
            generalTab_->load(profile_, context_);
        if (connectionTab_)
            connectionTab_->setProfile(profile_);
        if (advancedTab_)
            advancedTab_->setProfile(profile_);
        if (view_)
            view_->focusNameField();
    }
    nameDidChange(profile_ ? profile_->name().value_or(std::string()) : std::string());
}

void ProfileEditor::willDisappear()
{
    if (shown_)
    {
        shown_ = false;
        environment_.syncPause.editorWillDisappear();
    }
}

std::string ProfileEditor::titlePrefix() const
{
    switch (mode_)
    {
        case EditorMode::editing: return LocalizedStrings::commonTitleSettings();
        case EditorMode::duplicating: return LocalizedStrings::commonTitleDuplicate();
        case EditorMode::creating: return LocalizedStrings::commonTitleNew();
    }
    return {};
}

void ProfileEditor::nameDidChange(const std::string& name)
{
    if (view_)
        view_->showTitle(titlePrefix(), name);
}

void ProfileEditor::controlTextDidChange(std::string_view identifier)
{
    if (identifier == NameFieldIdentifier)
        isDescriptiveNameValid.set(true);
}

std::string ProfileEditor::saveTitle() const
{
    return mode_ == EditorMode::editing ? LocalizedStrings::commonActionSave()
                                        : LocalizedStrings::commonActionCreate();
}

std::optional<profiles::WindowHandle> ProfileEditor::window() const
{
    return view_ ? view_->window() : std::nullopt;
}

bool ProfileEditor::validateProfile()
{
    if (!profile_)
        return false;
    if (view_ && view_->window())
        view_->endEditing();
    const auto name = profile_->name();
    bool valid = name && !name->empty();
    if (valid && !profiles::isNameAvailable(*name, *context_, profile_.get()))
    {
        valid = false;
        isDescriptiveNameValid.set(false);
        AlertRequest alert;
        alert.style = AlertRequest::Style::critical;
        alert.messageText = LocalizedStrings::profileNameConflictAlertMessage();
        alert.informativeText = LocalizedStrings::profileNameConflictAlertInformative();
        alert.buttons = {LocalizedStrings::commonActionOk()};
        environment_.interaction.runAlertSheet(alert, window().value_or(profiles::WindowHandle{}));
    }
    isDescriptiveNameValid.set(valid);
    if (valid)
    {
        if (!generalTab_ || generalTab_->validate(true))
            return true;
        if (view_)
            view_->selectGeneralTab();
        return false;
    }
    if (view_)
        view_->focusNameField();
    return false;
}

void ProfileEditor::showStoreError(const derodata::Error& error)
{
    AlertRequest alert;
    alert.style = AlertRequest::Style::critical;
    alert.messageText = error.description();
    alert.buttons = {LocalizedStrings::commonActionOk()};
    environment_.interaction.runAlertSheet(alert, window().value_or(profiles::WindowHandle{}));
}

bool ProfileEditor::saveContext()
{
    derodata::Expected<bool> saved = false;
    context_->performAndWait([&] { saved = zavidodezaz::saveIfNeeded(*context_); });
    if (saved)
        return true;
    showStoreError(saved.error());
    return false;
}

bool ProfileEditor::saveDocument(bool withSender)
{
    if (profile_)
    {
        // A tag that cannot be fetched or made leaves the tags as they were; the save itself decides.
        (void)profiles::setTagNames(*profile_, tagTokens, *context_);
        if (auto name = profile_->name())
            profile_->setName(std::string(misc::trimmedUnicodeWhitespace(*name)));
        if (auto identity = profile_->identityFile())
            profile_->setIdentityFile(misc::abbreviatingWithTilde(*identity));
    }
    if (!validateProfile())
        return false;
    // A store that refuses the save keeps the editor open with its changes (shown in an alert).
    if (!saveContext())
        return false;
    allowTypedCommands();
    if (withSender)
        goBack();
    return true;
}

void ProfileEditor::allowTypedCommands()
{
    if (!profile_)
        return;
    const auto uuid = profile_->uuid();
    if (!uuid)
        return;
    auto commands = profiles::LocalCommandApprovals::commandsOf(*profile_);
    const auto checks = profiles::LocalCommandApprovals::loosenedChecksOf(*profile_);
    commands.insert(commands.end(), checks.begin(), checks.end());
    std::erase_if(commands, [&](const auto& command) {
        return std::find(unallowedAtOpen_.begin(), unallowedAtOpen_.end(), command) != unallowedAtOpen_.end();
    });
    profiles::LocalCommandApprovals::shared().approve(*uuid, commands);
}

void ProfileEditor::cancelHost(bool withSender)
{
    profile_.reset();
    for (ProfileTab* tab : {static_cast<ProfileTab*>(generalTab_), connectionTab_, advancedTab_})
        if (tab)
            tab->setProfile(nullptr);
    context_->performAndWait([&] { context_->rollback(); });
    if (withSender)
        goBack();
}

void ProfileEditor::deleteHost()
{
    if (!profile_)
        return;
    AlertRequest alert;
    alert.style = AlertRequest::Style::warning;
    const auto name = profile_->name();
    alert.messageText =
        app::formatString(LocalizedStrings::profileDeleteSingleAlertMessage(),
                          {name ? *name : misc::utf8::lowercased(LocalizedStrings::profileNameFallback())});
    alert.informativeText = LocalizedStrings::profileDeleteSingleAlertInformative();
    alert.buttons = {LocalizedStrings::commonActionDelete(), LocalizedStrings::commonActionCancel()};
    alert.commandDButton = 0;
    alert.returnButton = 1;
    alert.escapeButton = 1;
    if (environment_.interaction.runAlertSheet(alert, window().value_or(profiles::WindowHandle{})) != 1000)
        return;
    // The deletion is saved from a context of its own, so that a store that refuses it leaves the
    // editor as it was, edits included; a deletion that is saved merges into the editor's context.
    auto deleting = environment_.store.newBackgroundContext();
    derodata::Expected<bool> saved = false;
    deleting->performAndWait([&] {
        zavidodezaz::deleteExisting(*deleting, profile_);
        saved = zavidodezaz::saveIfNeeded(*deleting);
    });
    if (!saved)
    {
        showStoreError(saved.error());
        return;
    }
    // Edits of the deleted profile are moot.
    context_->performAndWait([&] { context_->rollback(); });
    goBack();
}

void ProfileEditor::goBack()
{
    auto goBack = std::exchange(goBack_, nullptr);
    if (goBack)
        goBack();
}

bool ProfileEditor::askToSaveChanges(const std::string& message, const std::string& saveButtonTitle,
                                     bool passSender)
{
    if (!hasUnsavedChanges())
    {
        cancelHost(passSender);
        return true;
    }
    AlertRequest alert;
    alert.style = AlertRequest::Style::warning;
    alert.messageText = message;
    alert.informativeText = LocalizedStrings::profileCancelAlertInformative();
    alert.buttons = {saveButtonTitle, LocalizedStrings::commonActionCancel(),
                     LocalizedStrings::commonActionDontSave()};
    const auto answer =
        environment_.interaction.runAlertSheet(alert, window().value_or(profiles::WindowHandle{}));
    switch (answer)
    {
        case 1000:
            if (!validateProfile())
                return false;
            // The save validates again (after trimming) and may be refused by the store: either way the
            // window stays.
            return saveDocument(passSender);
        case 1001: return false;
        case 1002: cancelHost(passSender); return true;
        default: return true;
    }
}

bool ProfileEditor::hasUnsavedChanges() const
{
    // Typed tags reach the profile only when it is saved.
    return context_->hasChanges() || (profile_ && tagTokens != profile_->tagNames());
}

std::vector<std::string> ProfileEditor::tagCompletions(const std::string& substring) const
{
    const auto prefix = misc::utf8::lowercased(substring);
    auto request = profiles::Tag::fetchRequest();
    request.sortDescriptors = {{"name", true, derodata::SortComparison::LocalizedCaseInsensitive}};
    auto tags = environment_.store.viewContext()->fetchAs<profiles::Tag>(request);
    std::vector<std::string> completions;
    if (!tags)
        return completions;
    for (const auto& tag : *tags)
        if (auto name = tag->name(); name && name->starts_with(prefix))
            completions.push_back(*name);
    return completions;
}

std::string ProfileEditor::representedObject(const std::string& editingString)
{
    return misc::utf8::lowercased(editingString);
}

std::optional<std::string> ProfileEditor::menuItemTitle(std::string_view action)
{
    if (action == "saveDocument:")
        return LocalizedStrings::commonActionSave();
    return std::nullopt;
}

std::vector<std::string> ProfileEditor::touchBarDefaultItems()
{
    return {std::string(DeleteItemIdentifier),    std::string(FlexibleSpaceIdentifier),
            std::string(CancelItemIdentifier),    std::string(SaveItemIdentifier),
            std::string(FlexibleSpaceIdentifier), std::string(OtherItemsProxyIdentifier)};
}

std::vector<std::string> ProfileEditor::touchBarCustomizableItems()
{
    return {std::string(FlexibleSpaceIdentifier)};
}

std::optional<TouchBarItem> ProfileEditor::touchBarItem(std::string_view identifier) const
{
    if (identifier == DeleteItemIdentifier)
    {
        if (mode_ != EditorMode::editing)
            return std::nullopt;
        return TouchBarItem{std::string(identifier), LocalizedStrings::commonActionDelete(),
                            TouchBarItem::Action::deleteHost, TouchBarItem::Look::destructive};
    }
    if (identifier == CancelItemIdentifier)
        return TouchBarItem{std::string(identifier), LocalizedStrings::commonActionCancel(),
                            TouchBarItem::Action::cancelHost, TouchBarItem::Look::plain};
    if (identifier == SaveItemIdentifier)
        return TouchBarItem{std::string(identifier), saveTitle(), TouchBarItem::Action::saveDocument,
                            TouchBarItem::Look::prominent};
    return std::nullopt;
}

} // namespace velk::settings
