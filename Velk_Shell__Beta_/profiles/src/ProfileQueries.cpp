/*
 * Builds the fetch requests and predicates used to query the profile store, and the helpers that
 * read, copy, name and tag profiles through a derodata context. Every profile request goes through
 * profileRequest, so results come back in ProfileStack's default order: priority, then name. Name
 * checks fetch at most one row and count a failed fetch as a free name; uniqueName and duplicate
 * build on isNameAvailable. Relationship lists are read with toMany, narrowed by typed and
 * stable-sorted. tagsNamed looks up or inserts tags before setTagNames replaces a profile's whole
 * tag set.
 */
#include "VelkProfiles/ProfileQueries.hpp"

#include <VelkProfiles/ProfileStack.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>

#include <Misc/Strings.hpp>

#include <ZaviDodeZaz/Attributes.hpp>

#include <algorithm>

namespace velk::profiles
{
namespace
{

using derodata::Comparison;
using derodata::Expression;
using derodata::FetchRequest;
using derodata::Predicate;
using derodata::Value;

// Starts from Profile's own fetch request and always applies the default sort; with no predicate
// the request carries no filter.
FetchRequest profileRequest(std::optional<Predicate> predicate)
{
    auto request = Profile::fetchRequest();
    request.predicate = std::move(predicate);
    request.sortDescriptors = ProfileStack::defaultSortDescriptors();
    return request;
}

Predicate localShellPredicate()
{
    return Predicate::equal("address", Value(std::string(Profile::LocalShellAddress)));
}

std::vector<ProfilePtr> fetchProfiles(derodata::Context& context, std::optional<Predicate> predicate,
                                      std::size_t limit = 0)
{
    auto request = profileRequest(std::move(predicate));
    // Callers that only need one match, or only need to know whether one exists, pass 1 here.
    request.fetchLimit = limit;
    auto profiles = context.fetchAs<Profile>(request);
    // A failed fetch becomes an empty list, so callers of this helper cannot tell an error from no
    // matches.
    return profiles ? *profiles : std::vector<ProfilePtr>{};
}

// ICU reads a backslash before any other ASCII character that is not a letter or digit as that character.
std::string escapedForPattern(const std::string& word)
{
    std::string escaped;
    for (char c : word)
    {
        // Cast to unsigned char first, because std::isalnum on a negative char is undefined.
        const auto byte = static_cast<unsigned char>(c);
        // Only ASCII non-alphanumerics get a backslash; bytes of 0x80 and up, which are parts of
        // UTF-8 sequences, pass unchanged so no character is split. Example: "a.b" becomes "a\.b".
        if (byte < 0x80 && !std::isalnum(byte))
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

template <class T>
std::vector<std::shared_ptr<T>> typed(const std::vector<derodata::ObjectPtr>& objects)
{
    std::vector<std::shared_ptr<T>> result;
    for (const auto& object : objects)
    {
        // Objects of another type are dropped rather than kept as null entries.
        if (auto t = std::dynamic_pointer_cast<T>(object))
            result.push_back(std::move(t));
    }
    return result;
}

} // namespace

ProfilePtr findByUUID(const Uuid& uuid, derodata::Context& context)
{
    // If several profiles shared a uuid, the first in default sort order would be returned.
    auto found = fetchProfiles(context, Predicate::equal("uuid", Value(uuid)), 1);
    return found.empty() ? nullptr : found.front();
}

derodata::Expected<std::vector<ProfilePtr>> untaggedProfiles(derodata::Context& context)
{
    // Matches profiles whose tags relationship is empty; unlike fetchProfiles, an error is passed
    // on in the Expected.
    return context.fetchAs<Profile>(profileRequest(
        Predicate::compare(Expression::count(Expression::keyPath("tags")), Comparison::LessOrEqual,
                           Expression::constant(Value(std::int64_t{0})))));
}

derodata::Expected<std::vector<ProfilePtr>> profilesWithUUIDs(const std::vector<Uuid>& uuids,
                                                              derodata::Context& context)
{
    std::vector<Value> values(uuids.begin(), uuids.end());
    return context.fetchAs<Profile>(profileRequest(Predicate::in("uuid", values)));
}

std::vector<ProfilePtr> localShellProfiles(derodata::Context& context)
{
    return fetchProfiles(context, localShellPredicate());
}

bool hasLocalShellProfile(derodata::Context& context)
{
    return !fetchProfiles(context, localShellPredicate(), 1).empty();
}

ProfilePtr defaultProfile(derodata::Context& context)
{
    // Returns the first local-shell profile, in default order, that reports itself as default;
    // null when none does, and also when the fetch fails.
    for (auto& profile : localShellProfiles(context))
    {
        if (profile->isDefaultProfile())
            return profile;
    }
    return nullptr;
}

bool isNameAvailable(const std::string& name, derodata::Context& context, const Profile* leaveOut)
{
    auto predicate = Predicate::equal("name", Value(name));
    // When a profile is being renamed, its own row is excluded, so keeping its current name counts
    // as available; a profile without a uuid is compared against a default-constructed Value.
    if (leaveOut)
    {
        const auto uuid = leaveOut->uuid();
        predicate = predicate && Predicate::notEqual("uuid", uuid ? Value(*uuid) : Value());
    }
    auto request = profileRequest(predicate);
    request.fetchLimit = 1;
    auto found = context.fetch(request);
    return !found || found->empty();
}

std::string uniqueName(const std::string& base, derodata::Context& context, const Profile* leaveOut)
{
    if (isNameAvailable(base, context, leaveOut))
        return base;
    // Tries "base 2", "base 3" and so on, with one fetch per try and no upper bound; the loop ends
    // only when a name is free. Example: with "Web" and "Web 2" taken, the result is "Web 3".
    for (int n = 2;; ++n)
    {
        auto candidate = base + " " + std::to_string(n);
        if (isNameAvailable(candidate, context, leaveOut))
            return candidate;
    }
}

Predicate searchPredicate(const std::string& word)
{
    // The word is escaped so characters such as "." match literally, and the surrounding ".*" lets
    // it sit anywhere in the value. Example: "a.b" gives ".*(a\.b)+.*".
    const auto pattern = ".*(" + escapedForPattern(word) + ")+.*";
    const derodata::CompareOptions folded{true, true};
    auto matches = [&](Expression left) {
        return Predicate::compare(std::move(left), Comparison::Matches, Expression::constant(Value(pattern)),
                                  folded);
    };
    // One word matches a profile when any of name, address, port as text, user or note matches, or
    // when at least one of its tags has a matching name.
    return Predicate::orPredicate({
        matches(Expression::keyPath("name")),
        matches(Expression::keyPath("address")),
        matches(Expression::stringValue(Expression::keyPath("port"))),
        matches(Expression::keyPath("user")),
        matches(Expression::keyPath("note")),
        Predicate::compare(Expression::count(Expression::subquery(
                               Expression::keyPath("tags"), Predicate::matches("name", pattern, folded))),
                           Comparison::Greater, Expression::constant(Value(std::int64_t{0}))),
    });
}

FetchRequest searchQuery(const std::vector<std::string>& words)
{
    // With no words the request is unfiltered and lists every profile.
    if (words.empty())
        return profileRequest(std::nullopt);
    std::vector<Predicate> predicates;
    for (const auto& word : words)
        predicates.push_back(searchPredicate(word));
    // Every word must match, but each may match in a different field, so "web prod" can find "web"
    // in the name and "prod" in a tag.
    return profileRequest(Predicate::andPredicate(std::move(predicates)));
}

std::unique_ptr<derodata::FetchedResultsController> profilesController(
    std::shared_ptr<derodata::Context> context)
{
    return std::make_unique<derodata::FetchedResultsController>(std::move(context),
                                                                profileRequest(std::nullopt), "pinned");
}

std::vector<ProfilePtr> sortedProfiles(const Tag& tag)
{
    auto profiles = typed<Profile>(tag.toMany("profiles"));
    // Ascending priority; stable_sort keeps the relationship's own order among equal priorities.
    std::stable_sort(profiles.begin(), profiles.end(),
                     [](const auto& a, const auto& b) { return a->priority() < b->priority(); });
    return profiles;
}

std::vector<std::shared_ptr<Forwarding>> sortedForwardings(const Profile& profile)
{
    auto forwardings = typed<Forwarding>(profile.toMany("forwardings"));
    std::stable_sort(forwardings.begin(), forwardings.end(),
                     [](const auto& a, const auto& b) { return a->priority() < b->priority(); });
    return forwardings;
}

std::vector<TagPtr> sortedTags(const Profile& profile)
{
    auto tags = typed<Tag>(profile.toMany("tags"));
    // Tags without a name sort as the empty string, so they come first.
    std::stable_sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) {
        return a->name().value_or("") < b->name().value_or("");
    });
    return tags;
}

ProfilePtr duplicate(Profile& source, derodata::Context& context)
{
    // Every attribute except uuid is copied onto a new profile, and each forwarding gets its own
    // copy attached to it. Tags are not copied: the copy joins the same Tag objects as the source.
    auto copy = Profile::insert(context);
    zavidodezaz::copyAttributes(source, *copy, {"uuid"});
    for (const auto& forwarding : sortedForwardings(source))
    {
        auto newForwarding = Forwarding::insert(context);
        zavidodezaz::copyAttributes(*forwarding, *newForwarding, {"uuid"});
        newForwarding->setProfile(copy);
    }
    copy->setToMany("tags", source.toMany("tags"));

    const auto suffix = " " + app::LocalizedStrings::commonTitleCopy();
    std::string base;
    if (auto name = source.name())
        base = name->ends_with(suffix) ? *name : *name + suffix;
    else
        base = app::LocalizedStrings::profileNameUnnamed();
    copy->setName(uniqueName(base, context, &source));
    return copy;
}

derodata::Expected<std::vector<TagPtr>> tagsNamed(const std::vector<std::string>& names,
                                                  derodata::Context& context)
{
    std::vector<TagPtr> tags;
    for (const auto& name : names)
    {
        auto request = Tag::fetchRequest();
        request.predicate = Predicate::equal("name", Value(name));
        request.fetchLimit = 1;
        auto found = context.fetchAs<Tag>(request);
        // A failed fetch is treated like no match, so a new Tag is inserted for that name.
        TagPtr tag = found && !found->empty() ? found->front() : nullptr;
        if (!tag)
        {
            tag = Tag::insert(context);
            tag->setName(name);
        }
        // The same tag object is added only once, in first-seen order.
        if (std::find(tags.begin(), tags.end(), tag) == tags.end())
            tags.push_back(tag);
    }
    return tags;
}

derodata::Expected<void> setTagNames(Profile& profile, const std::vector<std::string>& names,
                                     derodata::Context& context)
{
    auto tags = tagsNamed(names, context);
    if (!tags)
        return derodata::fail(tags.error());
    // Replaces the profile's whole tag set, so tags whose names are absent from the list are
    // detached.
    profile.setToMany("tags", std::vector<derodata::ObjectPtr>(tags->begin(), tags->end()));
    return {};
}

std::optional<std::string> urlString(const Profile& profile, bool sftp)
{
    auto address = profile.address();
    if (!address)
        return std::nullopt;
    std::string host = *address;
    if (host.find(':') != std::string::npos && !(host.starts_with('[') && host.ends_with(']')))
        host = "[" + host + "]";
    std::string url = sftp ? "sftp://" : "ssh://";
    if (auto user = profile.user())
        url += *user + "@";
    url += host;
    if (profile.port() != 22)
        url += ":" + std::to_string(profile.port());
    return url;
}

bool usesStrictOptions(Profile& profile, const SSHClientConfig& catalogue)
{
    const auto options = profile.safeOptions();
    // True when any stored option name is in the catalogue's strict set; the option values
    // themselves are not looked at.
    return std::any_of(options.begin(), options.end(),
                       [&](const auto& entry) { return catalogue.strictOptions().count(entry.first) > 0; });
}

TagPtr findTagByName(const std::string& name, derodata::Context& context)
{
    auto request = Tag::fetchRequest();
    // Spaces and tabs are trimmed from both ends before the lookup, while tagsNamed and
    // isTagNameAvailable use the name exactly as given.
    request.predicate = Predicate::equal("name", Value(std::string(misc::trimmed(name, " \t"))));
    request.fetchLimit = 1;
    auto found = context.fetchAs<Tag>(request);
    return found && !found->empty() ? found->front() : nullptr;
}

bool isTagNameAvailable(const Tag& tag, const std::string& name, derodata::Context& context)
{
    auto request = Tag::fetchRequest();
    const auto uuid = tag.uuid();
    // The tag itself is excluded, so renaming a tag to its own name counts as available; a failed
    // fetch also counts as available.
    request.predicate =
        Predicate::equal("name", Value(name)) && Predicate::notEqual("uuid", uuid ? Value(*uuid) : Value());
    request.fetchLimit = 1;
    auto found = context.fetch(request);
    return !found || found->empty();
}

derodata::Expected<std::vector<TagPtr>> usedTags(derodata::Context& context)
{
    auto request = Tag::fetchRequest();
    // Only tags attached to at least one profile, ordered by name with a localized,
    // case-insensitive comparison.
    request.predicate = Predicate::compare(Expression::count(Expression::keyPath("profiles")),
                                           Comparison::Greater, Expression::constant(Value(std::int64_t{0})));
    request.sortDescriptors = {{"name", true, derodata::SortComparison::LocalizedCaseInsensitive}};
    return context.fetchAs<Tag>(request);
}

} // namespace velk::profiles
