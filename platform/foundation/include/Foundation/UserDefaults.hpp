#pragma once
// User defaults: the user's preferences as a JSON object of keys to values, kept in a file under
// defaultsDir() and written atomically after every change.

#include "Foundation/ObserverToken.hpp"
#include "VelkCore/Expected.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace foundation
{

// Thread-safe. Getters answer the caller's default when the key is missing or holds a value of another
// kind. Setters change the values at once and write the whole file (temporary file, fsync, rename), so
// a crash leaves either the old or the new file, never a torn one.
//
// A file that is not a JSON object is kept aside as "<name>.json.corrupt" (".corrupt.1", … when that is
// taken) and the defaults start empty; lastError() says so. A file that cannot be read at all is never
// written over: changes then stay in memory and synchronize() reports the failure.
class UserDefaults
{
  public:
    // One change of one key; a missing side means the key was absent.
    struct Change
    {
        std::string key;
        std::optional<nlohmann::json> oldValue;
        std::optional<nlohmann::json> newValue;
    };
    using Observer = std::function<void(const Change&)>;

    // The application's defaults: defaultsDir()/io.velkssh.shell-beta.json, opened on first use.
    static UserDefaults& standard();
    // defaultsDir()/<name>.json; `name` is the system's own (a suite name), never outside input.
    static std::unique_ptr<UserDefaults> named(const std::string& name);
    // The defaults kept in `file` (its folder is created on the first write).
    static std::unique_ptr<UserDefaults> atPath(std::filesystem::path file);
    // Defaults that live only in memory (tests).
    static std::unique_ptr<UserDefaults> inMemory();

    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // A number counts as true when it is not zero.
    [[nodiscard]] bool boolForKey(const std::string& key, bool defaultValue) const;
    // Integers; a floating value is truncated when it fits, a numeric string is read.
    [[nodiscard]] std::int64_t integerForKey(const std::string& key, std::int64_t defaultValue) const;
    [[nodiscard]] double doubleForKey(const std::string& key, double defaultValue) const;
    [[nodiscard]] std::string stringForKey(const std::string& key, const std::string& defaultValue) const;
    [[nodiscard]] std::vector<std::string> stringArrayForKey(
        const std::string& key, const std::vector<std::string>& defaultValue) const;
    [[nodiscard]] std::map<std::string, std::string> dictionaryForKey(
        const std::string& key, const std::map<std::string, std::string>& defaultValue) const;
    // The stored JSON value, whatever its kind.
    [[nodiscard]] std::optional<nlohmann::json> objectForKey(const std::string& key) const;
    [[nodiscard]] bool hasKey(const std::string& key) const;
    // Every key and value (a copy).
    [[nodiscard]] nlohmann::json dictionaryRepresentation() const;

    void setBool(const std::string& key, bool value);
    void setInteger(const std::string& key, std::int64_t value);
    // Non-finite numbers have no JSON form: they are not stored and the key keeps its value.
    void setDouble(const std::string& key, double value);
    void setString(const std::string& key, const std::string& value);
    void setStringArray(const std::string& key, const std::vector<std::string>& value);
    void setDictionary(const std::string& key, const std::map<std::string, std::string>& value);
    // A null JSON value removes the key.
    void setObject(const std::string& key, nlohmann::json value);
    void removeObject(const std::string& key);

    // Observes one key. The observer runs synchronously on the thread that made the change, after it
    // was made, and only when the value really changed.
    [[nodiscard]] ObserverToken observe(const std::string& key, Observer observer);

    // Writes the file now if an earlier write failed; reports why the file is not up to date.
    [[nodiscard]] velk::Expected<void> synchronize();
    // Why the file was not loaded, kept aside, or last failed to be written; empty when all went well.
    [[nodiscard]] std::optional<velk::Error> lastError() const;
    // The file, or empty for in-memory defaults.
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    explicit UserDefaults(std::filesystem::path file);

    void load();
    void change(const std::string& key, std::optional<nlohmann::json> value);
    [[nodiscard]] velk::Expected<void> persist(const std::string& text, std::uint64_t generation);

    const std::filesystem::path path_;

    mutable std::mutex mutex_; // guards the fields below up to writeMutex_
    nlohmann::json values_ = nlohmann::json::object();
    std::uint64_t generation_ = 0;          // counts changes
    bool writable_ = true;                  // false when the file exists but could not be read
    std::optional<velk::Error> loadError_;  // the file could not be read, or was kept aside
    std::optional<velk::Error> writeError_; // the last write failed
    std::map<std::string, std::shared_ptr<ObserverList<Change>>> observers_;

    // Serialises writes, so the file always ends at the newest generation.
    std::mutex writeMutex_;
    std::uint64_t writtenGeneration_ = 0; // guarded by writeMutex_
};

} // namespace foundation
