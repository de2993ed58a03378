#pragma once
// What the profile editor asks of its tabs. The first tab is the General tab of SSH profiles or the
// local-shell editor; the Connection and Advanced tabs only take the profile. Main thread.

#include <VelkProfiles/Profile.hpp>

#include <DeroData/Context.hpp>

#include <memory>

namespace velk::settings
{

using ProfilePtr = std::shared_ptr<profiles::Profile>;
using ContextPtr = std::shared_ptr<derodata::Context>;

// A tab that edits the profile the editor hands it (none after a cancel).
class ProfileTab
{
  public:
    virtual ~ProfileTab() = default;
    [[nodiscard]] virtual ProfilePtr profile() const = 0;
    virtual void setProfile(ProfilePtr profile) = 0;
};

// The editor's first tab.
class GeneralProfileEditing : public ProfileTab
{
  public:
    // Hands the tab the profile and the editor's editing context.
    virtual void load(ProfilePtr profile, ContextPtr context) = 0;
    // Whether the tab's fields allow a save; with focusOnError the first invalid field gets the focus.
    [[nodiscard]] virtual bool validate(bool focusOnError) = 0;
};

} // namespace velk::settings
