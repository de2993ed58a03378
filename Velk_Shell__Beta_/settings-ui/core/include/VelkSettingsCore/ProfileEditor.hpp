#pragma once
// The decisions of the profile editor: which profile it edits and in which context, its title, the
// validation, save, cancel, delete, the question asked before a window closes or the application quits,
// tag tokens and completion, menu validation and the touch-bar model. The Qt editor is a thin view over
// it; tests drive it with a recording view and scripted alerts.
//
// Each editor owns an editing context of its own on the main queue, a sibling of the view context on
// the same coordinator: nothing reaches the store before a save, saved changes of other contexts merge
// in automatically and the editor's in-memory values win. Main thread only.

#include <VelkSettingsCore/ProfileTabs.hpp>
#include <VelkSettingsCore/SyncPauseCounter.hpp>

#include <VelkProfiles/LocalCommands.hpp>
#include <VelkProfiles/UserInteraction.hpp>

#include <DeroData/PersistentContainer.hpp>
#include <Foundation/Observable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::settings
{

enum class EditorMode
{
    editing,
    duplicating,
    creating,
};

// What the editor needs of the window it is shown in. The Qt editor implements it.
class ProfileEditorView
{
  public:
    virtual ~ProfileEditorView() = default;
    // The editor's window for sheets; none while the editor is not in a window.
    [[nodiscard]] virtual std::optional<profiles::WindowHandle> window() const = 0;
    // Ends editing in the focused field so that its text is committed (and its formatter runs).
    virtual void endEditing() = 0;
    virtual void focusNameField() = 0;
    // Shows the first tab, its button on and the other two off.
    virtual void selectGeneralTab() = 0;
    // The window's title, its tab's title (truncated at the head) and the tab's tooltip.
    virtual void showTitle(const std::string& prefix, const std::string& name) = 0;
};

// One item of the touch-bar model.
struct TouchBarItem
{
    enum class Action
    {
        deleteHost,
        cancelHost,
        saveDocument,
    };
    enum class Look
    {
        plain,
        destructive, // delete image, red bezel
        prominent,   // blue bezel
    };
    std::string identifier;
    std::string title;
    Action action;
    Look look;
    double minimumWidth = 120;
};

class ProfileEditor
{
  public:
    // Puts the controller the editor replaced back into its window (the hosts list through the main
    // window's content swap). Called at most once.
    using GoBack = std::function<void()>;

    struct Environment
    {
        derodata::PersistentContainer& store; // the profile store: its coordinator and view context
        profiles::UserInteraction& interaction;
        SyncPauseCounter& syncPause;
    };

    static constexpr std::uint32_t SaveButtonColor = 0x017CFF;
    static constexpr std::string_view TouchBarIdentifier = "io.velkssh.touchbar.host-settings";
    static constexpr std::string_view DeleteItemIdentifier = "io.velkssh.touchbar-item.delete";
    static constexpr std::string_view CancelItemIdentifier = "io.velkssh.touchbar-item.cancel";
    static constexpr std::string_view SaveItemIdentifier = "io.velkssh.touchbar-item.save";
    static constexpr std::string_view FlexibleSpaceIdentifier = "NSTouchBarItemIdentifierFlexibleSpace";
    static constexpr std::string_view OtherItemsProxyIdentifier = "NSTouchBarItemIdentifierOtherItemsProxy";
    static constexpr std::string_view NameFieldIdentifier = "DescriptiveNameTextField";

    explicit ProfileEditor(Environment environment);
    ~ProfileEditor();
    ProfileEditor(const ProfileEditor&) = delete;
    ProfileEditor& operator=(const ProfileEditor&) = delete;

    // Called once before the editor is shown. `profile` may belong to any context of the store; `tag`
    // is the hosts list's selected tag for a new profile.
    void configure(const ProfilePtr& profile, EditorMode mode, GoBack goBack,
                   const std::shared_ptr<profiles::Tag>& tag, bool localShell);

    // The view and tabs; the editor does not own them and they must outlive its use of them.
    void setView(ProfileEditorView* view) { view_ = view; }
    void setTabs(GeneralProfileEditing* general, ProfileTab* connection, ProfileTab* advanced);

    // Life cycle: about to appear (tag tokens, sync paused), appeared (tabs get the profile, the name
    // field the keyboard, the title), about to disappear (sync resumes). An appearance after the first
    // (the editor's tab back in front) pauses sync again and shows the title, and nothing more: the tag
    // tokens and the fields keep what the user typed, and the keyboard stays where it was.
    void willAppear();
    void didAppear();
    void willDisappear();

    [[nodiscard]] EditorMode mode() const { return mode_; }
    [[nodiscard]] const ContextPtr& context() const { return context_; }
    [[nodiscard]] const ProfilePtr& profile() const { return profile_; }
    [[nodiscard]] bool isLocalShell() const { return profile_ && profile_->isLocalShell(); }

    // "Settings", "Duplicate" or "New".
    [[nodiscard]] std::string titlePrefix() const;
    // The name field changed: the title follows at every keystroke and the name marker goes away.
    void nameDidChange(const std::string& name);
    void controlTextDidChange(std::string_view identifier);
    foundation::Observable<bool> isDescriptiveNameValid{true};

    // "Create" for a new or duplicated profile, "Save" otherwise; the Delete button shows only when editing.
    [[nodiscard]] std::string saveTitle() const;
    [[nodiscard]] bool showsDeleteButton() const { return mode_ == EditorMode::editing; }

    [[nodiscard]] bool validateProfile();

    // The actions. `withSender` is true when a button, menu or the touch bar sent them (only then does
    // save or cancel put the hosts list back). Save answers whether the profile was saved.
    bool saveDocument(bool withSender);
    void cancelHost(bool withSender);
    void deleteHost();

    // Before a window closes or the application quits: true when the caller may go on.
    [[nodiscard]] bool askToSaveChanges(const std::string& message, const std::string& saveButtonTitle,
                                        bool passSender);
    // Whether askToSaveChanges would ask: the editing context holds a change (a new or duplicated
    // profile counts), or the tags typed differ from the profile's.
    [[nodiscard]] bool hasUnsavedChanges() const;

    // Tags shown in the token field, lower case.
    std::vector<std::string> tagTokens;
    // Stored tag names (view context, by name) beginning with the lower-cased text.
    [[nodiscard]] std::vector<std::string> tagCompletions(const std::string& substring) const;
    // The token a typed text becomes.
    [[nodiscard]] static std::string representedObject(const std::string& editingString);

    // The title of the menu item for the action "saveDocument:", none for others; every item is enabled.
    [[nodiscard]] static std::optional<std::string> menuItemTitle(std::string_view action);

    // The touch bar: default identifiers in order, the items the user may add, and each item.
    [[nodiscard]] static std::vector<std::string> touchBarDefaultItems();
    [[nodiscard]] static std::vector<std::string> touchBarCustomizableItems();
    [[nodiscard]] std::optional<TouchBarItem> touchBarItem(std::string_view identifier) const;

  private:
    void goBack();
    // Shows a failed save or delete on the editor's window.
    void showStoreError(const derodata::Error& error);
    // Saves the editing context; false (after the alert) when the store refused.
    bool saveContext();
    // After a save: the values of commands the user typed here need no question at connect.
    void allowTypedCommands();
    std::optional<profiles::WindowHandle> window() const;

    Environment environment_;
    ContextPtr context_;
    ProfilePtr profile_;
    EditorMode mode_ = EditorMode::editing;
    GoBack goBack_;
    ProfileEditorView* view_ = nullptr;
    GeneralProfileEditing* generalTab_ = nullptr;
    ProfileTab* connectionTab_ = nullptr;
    ProfileTab* advancedTab_ = nullptr;
    bool shown_ = false;
    bool appeared_ = false;
    // The profile's commands that were not allowed when the editor opened: a save leaves exactly these
    // unallowed, and allows what the user typed.
    std::vector<profiles::LocalCommand> unallowedAtOpen_;
};

} // namespace velk::settings
