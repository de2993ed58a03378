#pragma once
// The row object of one profile row: texts derived from the profile on every read, and the in-place
// rename with its validation. Main thread, with the profile's (view) context.

#include <VelkProfiles/ProfileQueries.hpp>

#include <DeroData/Context.hpp>

#include <memory>
#include <optional>
#include <string>

namespace velk::window
{

// Why a proposed name is refused: the platform's codes for a missing mandatory value (1570) and a
// validation failure (1550), with the alert texts.
struct NameValidationError
{
    int code = 0;
    std::string description;
    std::string recoverySuggestion;
};

// "[fe80::1] : 22" and "user@host : 22": an address with a colon goes into brackets once.
[[nodiscard]] std::string hostNotation(const std::optional<std::string>& address, std::int32_t port,
                                       const std::optional<std::string>& user);

class HostRowObject
{
  public:
    HostRowObject(profiles::ProfilePtr profile, std::shared_ptr<derodata::Context> context);

    [[nodiscard]] const profiles::ProfilePtr& profile() const { return profile_; }
    void setProfile(profiles::ProfilePtr profile) { profile_ = std::move(profile); }

    [[nodiscard]] std::optional<std::string> name() const { return profile_->name(); }
    // Renames the profile in the context and saves when needed (a failed save is ignored).
    void setName(const std::optional<std::string>& name);
    // A name that is not empty and that no other profile carries; left as given (no trimming).
    [[nodiscard]] std::optional<NameValidationError> validateName(
        const std::optional<std::string>& name) const;

    [[nodiscard]] std::string hostNotation() const;
    // "Default┆<command or login shell>┆<folder with ~>" for local shells; none otherwise.
    [[nodiscard]] std::optional<std::string> localShellNotation() const;
    // The image name for the row: "favicon/local-shell" for local shells, else the profile's icon name.
    [[nodiscard]] std::string iconName() const;
    [[nodiscard]] std::optional<std::string> address() const { return profile_->address(); }
    [[nodiscard]] std::int32_t port() const { return profile_->port(); }
    [[nodiscard]] std::string tags() const;
    [[nodiscard]] bool hasTag() const;

  private:
    profiles::ProfilePtr profile_;
    std::shared_ptr<derodata::Context> context_;
};

} // namespace velk::window
