#pragma once
// What a "ssh", "velkssh" or "velkshell" link opens: a stored profile found by name ("velkshell:profile
// ?name=…"), or a temporary profile made from the link's host, port, user and query, which belongs to no
// context and so is never saved, fetched or synchronised. Main thread.
//
// A link comes from outside (a web page, a mail): its query may set only the connection-tuning ssh
// options of one allow-list, with plain printable values. Options that run commands, read other files,
// forward connections or weaken host-key checking are dropped and logged.

#include <VelkProfiles/Profile.hpp>
#include <VelkProfiles/UserInteraction.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk::app
{

// What a link opens: a profile, in a new tab or a new window.
struct URLOpening
{
    std::shared_ptr<profiles::Profile> profile;
    bool newTab = false;
};

// The ssh options a link may set, compared without letter case as ssh compares them.
[[nodiscard]] std::span<const std::string_view> urlOptionAllowList();
[[nodiscard]] bool isURLOptionAllowed(std::string_view name);

// None for another scheme, an unreadable link (a port beyond 65535 included), a stored profile that is
// not there (after the "Profile not found" alert, run modally in front) and a link without a query of
// the stored-profile form. `viewContext` serves the stored-profile form; none finds nothing.
[[nodiscard]] std::optional<URLOpening> profileForURL(std::string_view url, derodata::Context* viewContext,
                                                      profiles::UserInteraction& interaction);

// The delegate's `profileForURL` hook over the store's view context, asking through `interaction`.
[[nodiscard]] std::function<std::optional<URLOpening>(const std::string& url)> urlProfiles(
    std::function<std::shared_ptr<derodata::Context>()> viewContext,
    std::shared_ptr<profiles::UserInteraction> interaction);

// A profile of no context with a new uuid and nothing else set; none when the model lacks the entity.
[[nodiscard]] std::shared_ptr<profiles::Profile> makeTemporaryProfile();

} // namespace velk::app
