#include "VelkProfiles/AppGroupContainer.hpp"

#include <Foundation/Locations.hpp>
#include <Logging/Logging.hpp>
#include <Misc/ShellString.hpp>
#include <VelkAppCore/Globals.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkCore/CarefulIo.hpp>
#include <VelkCore/UniqueFd.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace fs = std::filesystem;

namespace velk::profiles
{
namespace
{

constexpr std::string_view DefaultConfig =
    "# This is the Velk SSH system-wide configuration file.\n"
    "\n"
    "# Not all options listed in ssh_config(5) are supported, please see:\n"
    "# - [Velk SSH global defaults](https://velkssh.io/docs/global-defaults)\n"
    "# for more information.\n"
    "\n"
    "Host *\n"
    "\tSendEnv LANG LC_*\n";

// Something is there, even a dangling symbolic link.
bool existsAt(const fs::path& path)
{
    struct stat st
    {
    };
    return ::lstat(path.c_str(), &st) == 0;
}

// Keys and certificates are a few kilobytes; the user may choose any file, and a FIFO, a device or a
// huge file is refused unread rather than waited on or copied.
constexpr std::size_t MaxIdentityFileSize = std::size_t{1} << 20;

// "key.pem" -> "key(2).pem"; "id_rsa" -> "id_rsa(2)".
fs::path withCounter(const fs::path& candidate, int counter)
{
    const auto extension = candidate.extension().string();
    const auto stem = candidate.stem().string();
    return candidate.parent_path() / (stem + "(" + std::to_string(counter) + ")" + extension);
}

const std::string& displayName(IdentityKind kind)
{
    return kind == IdentityKind::privateKey ? app::LocalizedStrings::identityTypePrivateKey()
                                            : app::LocalizedStrings::identityTypeCertificate();
}

IdentityRecord makeRecord(IdentityKind kind, const fs::path& url)
{
    IdentityRecord record;
    record.type = std::string(textValue(kind));
    record.url = url;
    record.path = misc::abbreviatingWithTilde(url.string(), foundation::homeDir().string());
    record.name = url.filename().string();
    record.typeName = displayName(kind);
    return record;
}

} // namespace

std::string_view textValue(IdentityKind kind)
{
    return kind == IdentityKind::privateKey ? "private key" : "certificate";
}

std::string_view AppGroupContainer::defaultConfigText() { return DefaultConfig; }

AppGroupContainer::AppGroupContainer(fs::path groupFolder)
    : groupFolderURL_(std::move(groupFolder)), sshUserURL_(groupFolderURL_ / ".ssh"),
      privateKeyURL_(sshUserURL_ / "privatekey"), certificateURL_(sshUserURL_ / "certificate"),
      knownHostsURL_(sshUserURL_ / "known_hosts"), userConfigURL_(sshUserURL_ / "config"),
      tunnelLogsDirectoryURL_(groupFolderURL_ / "Logs" / "Velk Tunnel"),
      shellOutputDirectoryURL_(groupFolderURL_ / "Logs" / "Velk Shell"),
      transferLogDirectoryURL_(groupFolderURL_ / "Logs" / "Transfer"),
      syncLogDirectoryURL_(groupFolderURL_ / "Logs" / "Sync"), createDirectories_{sshUserURL_,
                                                                                  privateKeyURL_,
                                                                                  certificateURL_,
                                                                                  tunnelLogsDirectoryURL_,
                                                                                  shellOutputDirectoryURL_,
                                                                                  transferLogDirectoryURL_}
{
}

Expected<std::unique_ptr<AppGroupContainer>> AppGroupContainer::create(fs::path groupFolder)
{
    if (auto made = foundation::createDirectories(groupFolder, 0700); !made)
        return fail(made.error());
    std::unique_ptr<AppGroupContainer> container(new AppGroupContainer(std::move(groupFolder)));
    container->makeFolders();
    return container;
}

AppGroupContainer& AppGroupContainer::shared()
{
    static AppGroupContainer* const Container = [] {
        auto made = create(foundation::appGroupDir());
        if (!made)
            app::exitWithError("The application group container \"" +
                               std::string(foundation::AppGroupIdentifier) +
                               "\" is not available: " + made.error().description());
        return made->release();
    }();
    return *Container;
}

void AppGroupContainer::makeFolders() const
{
    for (const auto& folder : createDirectories_)
    {
        if (existsAt(folder))
            continue;
        if (auto made = foundation::createDirectories(folder, 0700); !made)
            logging::Logger("io.velkssh.profiles").error("{}", made.error().description());
    }
    if (existsAt(userConfigURL_))
        return;
    // The default configuration is a courtesy: failing to write it is not reported.
    UniqueFd fd(::open(userConfigURL_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd)
    {
        ::fchmod(fd.get(), 0644);
        (void)velk::writeAll(fd.get(), DefaultConfig);
    }
}

AppGroupContainer::Identities AppGroupContainer::scanIdentities(IdentityKind kind) const
{
    const fs::path& folder = kind == IdentityKind::privateKey ? privateKeyURL_ : certificateURL_;
    Identities records;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return records;
    for (fs::directory_iterator end; it != end; it.increment(ec))
    {
        if (ec)
        {
            logging::Logger("io.velkssh.profiles").error("list {}: {}", folder.string(), ec.message());
            break;
        }
        const fs::path& url = it->path();
        const std::string name = url.filename().string();
        if (name.empty() || name.front() == '.')
            continue;
        struct stat st
        {
        };
        if (::stat(url.c_str(), &st) != 0)
        {
            logging::Logger("io.velkssh.profiles")
                .error("{}", Error::posix("read attributes of " + url.string()).description());
            continue;
        }
        if (!S_ISREG(st.st_mode) || ::access(url.c_str(), R_OK) != 0)
            continue;
        records.push_back(makeRecord(kind, url));
    }
    std::sort(records.begin(), records.end(),
              [](const IdentityRecord& a, const IdentityRecord& b) { return a.name < b.name; });
    return records;
}

void AppGroupContainer::reloadIdentities()
{
    privateKeys.set(scanIdentities(IdentityKind::privateKey));
    certificates.set(scanIdentities(IdentityKind::certificate));
    auto all = privateKeys.value();
    auto certs = certificates.value();
    all.insert(all.end(), certs.begin(), certs.end());
    identities.set(std::move(all));
}

Expected<fs::path> AppGroupContainer::copyItemWithUniqueName(const fs::path& source, const fs::path& wished)
{
    // Read before anything is created, so a file that cannot be read leaves no trace.
    auto bytes = velk::readRegularFile(source, MaxIdentityFileSize);
    if (!bytes)
        return fail(bytes.error());
    fs::path candidate = wished;
    int counter = 2;
    for (;;)
    {
        while (existsAt(candidate))
            candidate = withCounter(candidate, counter++);
        // Created private and exclusive, so no other user can read a key while it is being written and
        // nothing already there is ever overwritten.
        UniqueFd out(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!out)
        {
            if (errno == EEXIST)
                continue; // taken between the check and the open: try the next name
            return failPosix("create " + candidate.string());
        }
        auto result = [&]() -> Expected<void> {
            if (::fchmod(out.get(), 0600) != 0)
                return failPosix("set permissions of " + candidate.string());
            if (auto written = velk::writeAll(out.get(), *bytes); !written)
                return failPosix("write " + candidate.string(), written.error().code);
            return {};
        }();
        if (result && ::fsync(out.get()) != 0 && errno != EINVAL)
            result = failPosix("write " + candidate.string());
        if (!result)
        {
            out.reset();
            ::unlink(candidate.c_str());
            return fail(result.error());
        }
        return candidate;
    }
}

Expected<AppGroupContainer::Identities> AppGroupContainer::importIdentities(
    IdentityKind kind, WindowHandle window, UserInteraction& interaction, foundation::UserDefaults& defaults)
{
    const std::string& name = displayName(kind);
    std::string lowerName = name;
    std::transform(lowerName.begin(), lowerName.end(), lowerName.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const fs::path& destination = kind == IdentityKind::privateKey ? privateKeyURL_ : certificateURL_;

    OpenPanelRequest request;
    request.allowsMultipleSelection = true;
    request.canChooseFiles = true;
    request.canChooseDirectories = false;
    request.showsHiddenFiles = true;
    request.title = app::formatString(app::LocalizedStrings::preferencesImportPanelTitle(), {name});
    request.message = app::formatString(app::LocalizedStrings::preferencesImportPanelMessage(), {lowerName});
    request.prompt = app::LocalizedStrings::preferencesImportPanelPrompt();
    request.directory = defaults.hasKey("default_identity_directory")
                            ? fs::path(defaults.stringForKey("default_identity_directory", ""))
                            : fs::path(misc::expandingTilde("~/.ssh", foundation::homeDir().string()));

    auto chosen = interaction.runOpenPanel(request, window);
    if (!chosen || chosen->empty())
        return Identities{};

    Identities copied;
    for (const auto& file : *chosen)
    {
        auto written = copyItemWithUniqueName(file, destination / file.filename());
        if (!written)
            return fail(written.error());
        copied.push_back(makeRecord(kind, *written));
    }
    defaults.setString("default_identity_directory", chosen->back().parent_path().string());
    reloadIdentities();
    return copied;
}

bool AppGroupContainer::removeIdentities(const std::set<std::size_t>& indexes)
{
    const auto current = identities.value();
    int removed = 0;
    for (auto it = indexes.rbegin(); it != indexes.rend(); ++it)
    {
        if (*it >= current.size())
            continue;
        const auto& url = current[*it].url;
        if (!url.empty() && ::unlink(url.c_str()) == 0)
            ++removed;
    }
    if (removed > 0)
        reloadIdentities();
    return removed > 0;
}

} // namespace velk::profiles
