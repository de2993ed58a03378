#pragma once
// How lists, menus, editors and imports find profiles and tags, and how profiles are copied, renamed and
// tagged. Every operation runs on the queue of the context it is given (the view context's is the main
// thread) and none of them saves: the caller decides when to.
//
// Profiles come in the standard order (ProfileStack::defaultSortDescriptors): pinned first, then by name.

#include <VelkProfiles/Profile.hpp>
#include <VelkProfiles/SSHClientConfig.hpp>

#include <DeroData/Error.hpp>
#include <DeroData/FetchedResultsController.hpp>
#include <DeroData/Predicate.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::profiles
{

using ProfilePtr = std::shared_ptr<Profile>;
using TagPtr = std::shared_ptr<Tag>;

// --- Profiles ------------------------------------------------------------------------------------------

ProfilePtr findByUUID(const Uuid& uuid, derodata::Context& context);
derodata::Expected<std::vector<ProfilePtr>> untaggedProfiles(derodata::Context& context);
derodata::Expected<std::vector<ProfilePtr>> profilesWithUUIDs(const std::vector<Uuid>& uuids,
                                                              derodata::Context& context);
std::vector<ProfilePtr> localShellProfiles(derodata::Context& context);
bool hasLocalShellProfile(derodata::Context& context);
// The local-shell profile marked as the default one, or none.
ProfilePtr defaultProfile(derodata::Context& context);
// No profile but `leaveOut` has exactly this name. A failed fetch counts as available.
bool isNameAvailable(const std::string& name, derodata::Context& context, const Profile* leaveOut = nullptr);
// The base name, or the base followed by " 2", " 3", … — the first that is available.
std::string uniqueName(const std::string& base, derodata::Context& context,
                       const Profile* leaveOut = nullptr);

// A profile matches a word when its name, address, decimal port, user, note or one of its tag names
// contains the word, ignoring letter case and diacritics. The word is matched literally.
derodata::Predicate searchPredicate(const std::string& word);
// All profiles in the standard order, narrowed by every word.
derodata::FetchRequest searchQuery(const std::vector<std::string>& words);
// All profiles in the standard order, in the sections of "pinned".
std::unique_ptr<derodata::FetchedResultsController> profilesController(
    std::shared_ptr<derodata::Context> context);

// In-memory orders of one object's relationships.
std::vector<ProfilePtr> sortedProfiles(const Tag& tag);                             // priority ascending
std::vector<std::shared_ptr<Forwarding>> sortedForwardings(const Profile& profile); // priority ascending
std::vector<TagPtr> sortedTags(const Profile& profile); // name ascending, plain comparison

// A copy of every attribute but the uuid, of every forwarding and of the tags, named "<name> Copy" (the
// next free number when taken). Inserted into the context, not saved.
ProfilePtr duplicate(Profile& source, derodata::Context& context);
// The profile's tags become exactly the tags of these names; names that match no tag create one.
derodata::Expected<void> setTagNames(Profile& profile, const std::vector<std::string>& names,
                                     derodata::Context& context);
// One tag per distinct name, in the order of first appearance: the first of that exact name, else a new one.
derodata::Expected<std::vector<TagPtr>> tagsNamed(const std::vector<std::string>& names,
                                                  derodata::Context& context);

// "ssh://" or "sftp://", "user@" when there is a user, the host (an IPv6 address in brackets), and
// ":port" unless 22. None without an address.
std::optional<std::string> urlString(const Profile& profile, bool sftp);
// Whether one of the profile's ssh options is one the catalogue marks strict.
bool usesStrictOptions(Profile& profile, const SSHClientConfig& catalogue);

// --- Tags ----------------------------------------------------------------------------------------------

// The first tag with the name, blanks and tabs at both ends cut off.
TagPtr findTagByName(const std::string& name, derodata::Context& context);
// No other tag has exactly this name.
bool isTagNameAvailable(const Tag& tag, const std::string& name, derodata::Context& context);
// Tags that hold at least one profile, by name.
derodata::Expected<std::vector<TagPtr>> usedTags(derodata::Context& context);

} // namespace velk::profiles
