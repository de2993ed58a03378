#pragma once
// The engine's state on this machine, in an SQLite file of its own: one row per synced object (its
// record with every key), the events of this store not yet folded into a baseline, their data files and
// the bookkeeping (store identifier, counters, what was integrated). Written in one transaction per
// recorded save or merge.

#include <VelkCore/Expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace derodata::sync
{

class LocalState
{
  public:
    static velk::Expected<std::unique_ptr<LocalState>> open(const std::filesystem::path& file);
    ~LocalState();
    LocalState(const LocalState&) = delete;
    LocalState& operator=(const LocalState&) = delete;

    [[nodiscard]] velk::Expected<std::string> meta(std::string_view name) const; // empty when unset
    [[nodiscard]] velk::Expected<void> forEachObject(
        const std::function<void(std::string_view gid, std::string_view record, std::int64_t localKey)>& f)
        const;
    [[nodiscard]] velk::Expected<void> forEachOutbox(
        const std::function<void(std::int64_t revision, std::string_view name, std::string_view bytes)>& f)
        const;
    [[nodiscard]] velk::Expected<void> forEachOutboxData(
        const std::function<void(std::string_view name, std::int64_t revision, std::string_view bytes)>& f)
        const;

    [[nodiscard]] velk::Expected<void> begin();
    [[nodiscard]] velk::Expected<void> commit();
    void rollback();
    [[nodiscard]] velk::Expected<void> putMeta(std::string_view name, std::string_view value);
    [[nodiscard]] velk::Expected<void> putObject(std::string_view gid, std::string_view record,
                                                 std::int64_t localKey);
    [[nodiscard]] velk::Expected<void> putOutbox(std::int64_t revision, std::string_view name,
                                                 std::string_view bytes);
    [[nodiscard]] velk::Expected<void> putOutboxData(std::string_view name, std::int64_t revision,
                                                     std::string_view bytes);
    // Drops the event and its data files.
    [[nodiscard]] velk::Expected<void> removeOutbox(std::int64_t revision);
    // Drops every event and data file.
    [[nodiscard]] velk::Expected<void> clearOutbox();

  private:
    explicit LocalState(sqlite3* db) : db_(db) {}
    [[nodiscard]] velk::Expected<void> exec(const char* sql) const;
    sqlite3* db_;
    std::map<const char*, sqlite3_stmt*> statements_; // prepared once, by their text
};

} // namespace derodata::sync
