#pragma once
// The first tab's decisions: the General tab of SSH profiles (address and port checks, their markers,
// formatter failures, the forwardings table) and the local-shell editor (placeholders, always valid).
// Main thread only.

#include <VelkSettingsCore/ProfileTabs.hpp>

#include <Foundation/Observable.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velk::settings
{

// What the General tab needs of its form.
class GeneralEditingView
{
  public:
    virtual ~GeneralEditingView() = default;
    [[nodiscard]] virtual bool hasWindow() const = 0;
    // Ends editing in the focused field: its formatter runs and may report a failure.
    virtual void endEditing() = 0;
    virtual void focusAddressField() = 0;
    virtual void focusPortField() = 0;
    virtual void scrollToTop() = 0;
};

class GeneralEditing final : public GeneralProfileEditing
{
  public:
    static constexpr std::string_view AddressFieldIdentifier = "AddressTextField";
    static constexpr std::string_view PortFieldIdentifier = "PortTextField";

    void setView(GeneralEditingView* view) { view_ = view; }

    [[nodiscard]] ProfilePtr profile() const override { return profile_; }
    void setProfile(ProfilePtr profile) override { profile_ = std::move(profile); }
    void load(ProfilePtr profile, ContextPtr context) override;
    [[nodiscard]] bool validate(bool focusOnError) override;
    [[nodiscard]] const ContextPtr& context() const { return context_; }

    // 1 to 65535: (port - 1) taken as an unsigned 32-bit value is below 65535.
    [[nodiscard]] static bool isValidPort(std::int32_t port);

    // A keystroke in a field: its marker goes away until the next validation.
    void controlTextDidChange(std::string_view identifier);
    // A formatter refused the text of a field (no number in the port): the save is refused and the port
    // marked. Answers false: the text is not accepted.
    bool didFailToFormatString();

    bool canSave = true;
    foundation::Observable<bool> isAddressOK{true};
    foundation::Observable<bool> isPortOK{true};

  private:
    void focusInvalidField();

    GeneralEditingView* view_ = nullptr;
    ProfilePtr profile_;
    ContextPtr context_;
};

class LocalShellEditing final : public GeneralProfileEditing
{
  public:
    [[nodiscard]] ProfilePtr profile() const override { return profile_; }
    void setProfile(ProfilePtr profile) override { profile_ = std::move(profile); }
    void load(ProfilePtr profile, ContextPtr) override { profile_ = std::move(profile); }
    // A local shell needs no check.
    [[nodiscard]] bool validate(bool) override { return true; }

    // Shown in the empty run-command and working-directory fields: the login shell ("/bin/sh" when it
    // cannot be read) and the home folder.
    [[nodiscard]] static std::string runCommandPlaceholder();
    [[nodiscard]] static std::string workingDirectoryPlaceholder();

  private:
    ProfilePtr profile_;
};

// One choice of the icon pop-up.
struct FaviconEntry
{
    std::string name;
    std::string displayName; // the name; "default" is localized
    friend bool operator==(const FaviconEntry&, const FaviconEntry&) = default;
};
[[nodiscard]] std::vector<FaviconEntry> favicons(const std::vector<std::string>& choices);

// The profile's port forwardings in priority order, edited in the editor's context.
class ForwardingsModel
{
  public:
    using ForwardingPtr = std::shared_ptr<profiles::Forwarding>;

    void setProfile(ProfilePtr profile) { profile_ = std::move(profile); }
    [[nodiscard]] const ProfilePtr& profile() const { return profile_; }

    [[nodiscard]] std::vector<ForwardingPtr> rows() const;
    // A new enabled local forwarding after the last one; none without a profile.
    ForwardingPtr add();
    // Deletes the forwardings at these rows.
    void remove(const std::set<std::size_t>& rows);

  private:
    ProfilePtr profile_;
};

} // namespace velk::settings
