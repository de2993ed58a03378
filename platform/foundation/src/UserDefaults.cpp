/*
 * Keeps settings as one JSON object in memory. It is loaded once at construction from a file,
 * which is a per-name file in the defaults folder, a given path, or none at all for an in-memory
 * store. Readers take mutex_ and convert stored values leniently, falling back to the caller's
 * default. Each real change bumps a generation counter and serializes the object under mutex_. It
 * then writes the file atomically outside that lock under writeMutex_, so a stale snapshot never
 * overwrites a newer one, and finally notifies that key's observers. A file that cannot be read
 * stops all writing, while one that is not a JSON object is renamed aside and the store starts
 * empty.
 */
#include "Foundation/UserDefaults.hpp"

#include <VelkCore/Fatal.hpp>

#include "Foundation/Locations.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "VelkCore/CarefulIo.hpp"
#include "VelkCore/UniqueFd.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace foundation
{

namespace
{

// Temporary files left by a crash during a write are removed once they are this old; a younger one may
// belong to another process writing the same file right now.
constexpr auto StaleTempAge = std::chrono::minutes(10);

// Temporary file in the same folder, fsync, rename, fsync of the folder: a crash at any point leaves the
// old file or the new one.
velk::Expected<void> writeAtomically(const fs::path& file, const std::string& text)
{
    // The defaults folder may not exist before the first write, so the parent is created first and
    // its failure is returned unchanged.
    if (auto made = createDirectories(file.parent_path()); !made)
        return made;
    // Mode 0600 keeps the file readable and writable by its owner only.
    return velk::writeFileAtomically(file, text, 0600);
}

// A missing file gives an empty optional rather than an error; ENOTDIR covers a path component
// that is a plain file. Any other open or read failure is an error.
velk::Expected<std::optional<std::string>> readFile(const fs::path& file)
{
    velk::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
    {
        if (errno == ENOENT || errno == ENOTDIR) // no such file (yet)
            return std::optional<std::string>();
        return velk::failPosix("read " + file.string());
    }
    std::string text;
    char buffer[65536];
    for (;;)
    {
        // Reads to end of file; EINTR retries the read instead of failing.
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return velk::failPosix("read " + file.string());
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(text));
}

// Moves a damaged file to "<file>.corrupt" (or ".corrupt.N" when older damaged copies are there); never
// replaces anything. Returns the new name.
velk::Expected<fs::path> keepAside(const fs::path& file)
{
    for (int n = 0; n < 1000; ++n)
    {
        fs::path aside = file.string() + ".corrupt" + (n == 0 ? std::string() : "." + std::to_string(n));
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno == EEXIST)
            continue;
        // EINVAL is taken to mean RENAME_NOREPLACE is unsupported here, so the code falls back to
        // checking for the name and then renaming.
        if (errno != EINVAL)
            return velk::failPosix("keep aside " + file.string());
        // The file system cannot refuse to replace: check first.
        struct stat st
        {
        };
        // lstat counts even a dangling link as a taken name.
        if (::lstat(aside.c_str(), &st) == 0)
            continue;
        if (::rename(file.c_str(), aside.c_str()) == 0)
            return aside;
        return velk::failPosix("keep aside " + file.string());
    }
    return velk::fail(velk::Error::logic("keep aside " + file.string(), "too many damaged copies"));
}

void removeStaleTempFiles(const fs::path& file)
{
    const std::string prefix = file.filename().string() + ".tmp-";
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::directory_iterator(file.parent_path(), ec))
    {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 6)
            continue;
        std::error_code timeError;
        const auto modified = entry.last_write_time(timeError);
        if (!timeError && now - modified > StaleTempAge)
            fs::remove(entry.path(), timeError);
    }
}

} // namespace

// The defaults are created on the first call; the function-local static makes that single creation
// thread-safe.
UserDefaults& UserDefaults::standard()
{
    // Never destroyed: static objects may still read defaults while the program exits.
    static auto* defaults = new UserDefaults(defaultsDir() / (std::string(BundleIdentifier) + ".json"));
    return *defaults;
}

// Rejecting empty, "." and ".." names and any slash keeps the file directly inside defaultsDir(),
// so "prefs" becomes defaultsDir()/prefs.json. Anything else is fatal.
std::unique_ptr<UserDefaults> UserDefaults::named(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    {
        velk::fatal("UserDefaults::named: \"{}\" is not a file name", name);
    }
    return atPath(defaultsDir() / (name + ".json"));
}

std::unique_ptr<UserDefaults> UserDefaults::atPath(fs::path file)
{
    return std::unique_ptr<UserDefaults>(new UserDefaults(std::move(file)));
}

// An empty path marks the in-memory store: load, change and synchronize all skip the disk.
std::unique_ptr<UserDefaults> UserDefaults::inMemory()
{
    return std::unique_ptr<UserDefaults>(new UserDefaults(fs::path()));
}

UserDefaults::UserDefaults(fs::path file) : path_(std::move(file)) { load(); }

UserDefaults::~UserDefaults() = default;

// There are four outcomes. A missing file leaves an empty, writable store. A read error clears
// writable_, so changes stay in memory and synchronize fails. Invalid JSON or a non-object such as
// "[1,2]" is renamed aside, and the store stays writable, so the next change replaces the file. If
// renaming fails, writing stops.
void UserDefaults::load()
{
    if (path_.empty())
        return;
    // Stale temporary files are cleared before reading.
    removeStaleTempFiles(path_);
    auto text = readFile(path_);
    if (!text)
    {
        writable_ = false;
        loadError_ = text.error();
        return;
    }
    if (!*text)
        return;
    // The non-throwing parse reports failure through is_discarded().
    json parsed = json::parse(**text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded() && parsed.is_object())
    {
        values_ = std::move(parsed);
        return;
    }
    auto aside = keepAside(path_);
    if (!aside)
    {
        writable_ = false;
        loadError_ = aside.error();
        return;
    }
    loadError_ = velk::Error::decode("read " + path_.string(),
                                     "not a JSON object; kept as " + aside->filename().string());
}

// Numbers count as true when non-zero, so 0.5 gives true and 0 gives false; strings, arrays and
// objects give the default.
bool UserDefaults::boolForKey(const std::string& key, bool defaultValue) const
{
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end())
        return defaultValue;
    if (found->is_boolean())
        return found->get<bool>();
    if (found->is_number_float())
        return found->get<double>() != 0.0;
    if (found->is_number())
        return found->get<std::int64_t>() != 0;
    return defaultValue;
}

std::int64_t UserDefaults::integerForKey(const std::string& key, std::int64_t defaultValue) const
{
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end())
        return defaultValue;
    // Unsigned values above the int64 maximum, such as 18446744073709551615, give the default
    // instead of wrapping.
    if (found->is_number_unsigned())
    {
        const auto value = found->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(value)
                   : defaultValue;
    }
    if (found->is_number_integer())
        return found->get<std::int64_t>();
    if (found->is_number_float())
    {
        // Only a value inside the range converts; anything else would be undefined.
        const double value = found->get<double>();
        // The lower bound is exactly representable and inclusive; the upper bound itself does not
        // fit, so it is excluded. The cast truncates toward zero, so -2.7 gives -2.
        if (std::isfinite(value) && value >= -9223372036854775808.0 && value < 9223372036854775808.0)
            return static_cast<std::int64_t>(value);
        return defaultValue;
    }
    if (found->is_boolean())
        return found->get<bool>() ? 1 : 0;
    if (found->is_string())
    {
        const auto& text = found->get_ref<const std::string&>();
        std::int64_t value = 0;
        // The whole string must parse: "42" gives 42, while "42x" or " 42" give the default.
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size())
            return value;
    }
    return defaultValue;
}

double UserDefaults::doubleForKey(const std::string& key, double defaultValue) const
{
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end())
        return defaultValue;
    if (found->is_number())
        return found->get<double>();
    if (found->is_boolean())
        return found->get<bool>() ? 1.0 : 0.0;
    if (found->is_string())
    {
        const auto& text = found->get_ref<const std::string&>();
        double value = 0;
        // "1e3" gives 1000; "inf" and "nan" parse but are rejected by the isfinite test.
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size() && std::isfinite(value))
            return value;
    }
    return defaultValue;
}

std::string UserDefaults::stringForKey(const std::string& key, const std::string& defaultValue) const
{
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    // No conversion is done, so a stored number 5 returns the default rather than "5".
    if (found == values_.end() || !found->is_string())
        return defaultValue;
    return found->get<std::string>();
}

std::vector<std::string> UserDefaults::stringArrayForKey(const std::string& key,
                                                         const std::vector<std::string>& defaultValue) const
{
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end() || !found->is_array())
        return defaultValue;
    std::vector<std::string> result;
    result.reserve(found->size());
    for (const auto& element : *found)
    {
        // The result is all or nothing: ["a", 1] returns the whole default, not ["a"].
        if (!element.is_string())
            return defaultValue;
        result.push_back(element.get<std::string>());
    }
    return result;
}

std::map<std::string, std::string> UserDefaults::dictionaryForKey(
    const std::string& key, const std::map<std::string, std::string>& defaultValue) const
{
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end() || !found->is_object())
        return defaultValue;
    std::map<std::string, std::string> result;
    for (const auto& [name, element] : found->items())
    {
        // Same all-or-nothing rule as for arrays, applied to object members.
        if (!element.is_string())
            return defaultValue;
        result.emplace(name, element.get<std::string>());
    }
    return result;
}

// Returns the stored value unconverted, or nullopt when the key is absent.
std::optional<json> UserDefaults::objectForKey(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end())
        return std::nullopt;
    return *found;
}

bool UserDefaults::hasKey(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    return values_.contains(key);
}

json UserDefaults::dictionaryRepresentation() const
{
    std::lock_guard lock(mutex_);
    return values_;
}

void UserDefaults::setBool(const std::string& key, bool value) { change(key, json(value)); }

void UserDefaults::setInteger(const std::string& key, std::int64_t value) { change(key, json(value)); }

void UserDefaults::setDouble(const std::string& key, double value)
{
    // Non-finite values are ignored, leaving any earlier value in place, since JSON has no form
    // for them.
    if (std::isfinite(value))
        change(key, json(value));
}

void UserDefaults::setString(const std::string& key, const std::string& value) { change(key, json(value)); }

void UserDefaults::setStringArray(const std::string& key, const std::vector<std::string>& value)
{
    change(key, json(value));
}

void UserDefaults::setDictionary(const std::string& key, const std::map<std::string, std::string>& value)
{
    change(key, json(value));
}

void UserDefaults::setObject(const std::string& key, json value)
{
    // Null is treated as removal, so a key never holds null.
    if (value.is_null())
        change(key, std::nullopt);
    else
        change(key, std::move(value));
}

void UserDefaults::removeObject(const std::string& key) { change(key, std::nullopt); }

ObserverToken UserDefaults::observe(const std::string& key, Observer observer)
{
    std::shared_ptr<ObserverList<Change>> list;
    {
        std::lock_guard lock(mutex_);
        // The list is created on first use and kept even while the key has no value. add runs
        // after mutex_ is released.
        auto& slot = observers_[key];
        if (!slot)
            slot = std::make_shared<ObserverList<Change>>();
        list = slot;
    }
    return list->add(std::move(observer));
}

// The old value, the new state, the generation, the text to write and the observer list are all
// captured under one lock. The disk write and notification then happen outside it, so readers are
// not blocked by I/O or callbacks.
void UserDefaults::change(const std::string& key, std::optional<json> value)
{
    Change change{key, std::nullopt, value};
    std::optional<std::string> text;
    std::uint64_t generation = 0;
    std::shared_ptr<ObserverList<Change>> observers;
    {
        std::lock_guard lock(mutex_);
        auto found = values_.find(key);
        if (found != values_.end())
            change.oldValue = *found;
        // Setting an equal value, or removing an absent key (nullopt == nullopt), does nothing: no
        // generation bump, no write and no notification.
        if (change.oldValue == value)
            return;
        if (value)
            values_[key] = std::move(*value);
        else
            values_.erase(key);
        generation = ++generation_;
        // The text is serialized under the same lock as the generation, so the two always describe
        // the same state.
        if (!path_.empty() && writable_)
            text = values_.dump(2) + "\n";
        if (auto list = observers_.find(key); list != observers_.end())
            observers = list->second;
    }
    if (text)
        (void)persist(*text, generation); // a failure is kept for lastError() and synchronize()
    if (observers)
        observers->notify(change);
}

// writeMutex_ orders writes. If the generation 6 write lands before the generation 5 one, the
// later call sees 5 <= 6 and skips, so disk never moves backward.
velk::Expected<void> UserDefaults::persist(const std::string& text, std::uint64_t generation)
{
    std::lock_guard writeLock(writeMutex_);
    if (generation <= writtenGeneration_)
        return {}; // a newer state is already on disk
    auto written = writeAtomically(path_, text);
    // Lock order is writeMutex_ then mutex_. Callers release mutex_ before persist takes
    // writeMutex_, which avoids the reverse order.
    std::lock_guard lock(mutex_);
    if (!written)
    {
        writeError_ = written.error();
        return written;
    }
    // A failed write leaves writtenGeneration_ behind, so a later synchronize retries it.
    writtenGeneration_ = generation;
    writeError_.reset();
    return {};
}

// Returns the load error when writing is disabled. Otherwise it writes the current state only when
// it is newer than what is on disk.
velk::Expected<void> UserDefaults::synchronize()
{
    if (path_.empty())
        return {};
    std::string text;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (!writable_)
            return velk::fail(*loadError_);
        text = values_.dump(2) + "\n";
        generation = generation_;
    }
    {
        std::lock_guard writeLock(writeMutex_);
        // Skips the disk when already up to date; persist checks again because another write may
        // land in between.
        if (generation <= writtenGeneration_)
            return {};
    }
    return persist(text, generation);
}

std::optional<velk::Error> UserDefaults::lastError() const
{
    std::lock_guard lock(mutex_);
    // A write error takes precedence. A successful write clears it, but loadError_ such as the
    // ".corrupt" note stays.
    return writeError_ ? writeError_ : loadError_;
}

} // namespace foundation
