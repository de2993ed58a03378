#include "LocalState.hpp"

#include <sqlite3.h>

#include <map>
#include <memory>

namespace derodata::sync
{
namespace
{

velk::Unexpected sqliteFailure(sqlite3* db, std::string what)
{
    return velk::fail(
        velk::Error{velk::Error::Domain::Sqlite, sqlite3_errcode(db), std::move(what), sqlite3_errmsg(db)});
}

struct Statement
{
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

void bindText(sqlite3_stmt* stmt, int index, std::string_view text)
{
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}
void bindBlob(sqlite3_stmt* stmt, int index, std::string_view bytes)
{
    sqlite3_bind_blob64(stmt, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}
std::string_view columnText(sqlite3_stmt* stmt, int index)
{
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)))
                : std::string_view();
}
std::string_view columnBlob(sqlite3_stmt* stmt, int index)
{
    auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt, index));
    return blob ? std::string_view(blob, static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)))
                : std::string_view();
}

} // namespace

velk::Expected<std::unique_ptr<LocalState>> LocalState::open(const std::filesystem::path& file)
{
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec)
        return velk::fail(velk::Error::posix("create " + file.parent_path().string(), ec.value()));
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
    {
        auto failure = sqliteFailure(db, "open " + file.string());
        sqlite3_close(db);
        return failure;
    }
    std::unique_ptr<LocalState> state(new LocalState(db));
    if (auto ok = state->exec(
            "PRAGMA journal_mode=WAL;"
            "PRAGMA synchronous=NORMAL;"
            "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value BLOB);"
            "CREATE TABLE IF NOT EXISTS objects(gid TEXT PRIMARY KEY, record BLOB, localKey INTEGER);"
            "CREATE TABLE IF NOT EXISTS outbox(revision INTEGER PRIMARY KEY, name TEXT, bytes BLOB);"
            "CREATE TABLE IF NOT EXISTS outboxData(name TEXT PRIMARY KEY, revision INTEGER, bytes BLOB);");
        !ok)
        return velk::fail(ok.error());
    return state;
}

LocalState::~LocalState()
{
    for (auto& [sql, stmt] : statements_)
        sqlite3_finalize(stmt);
    sqlite3_close(db_);
}

velk::Expected<void> LocalState::exec(const char* sql) const
{
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return sqliteFailure(db_, "sync state");
    return {};
}

velk::Expected<std::string> LocalState::meta(std::string_view name) const
{
    Statement s;
    if (sqlite3_prepare_v2(db_, "SELECT value FROM meta WHERE name = ?", -1, &s.stmt, nullptr) != SQLITE_OK)
        return sqliteFailure(db_, "read sync state");
    bindText(s.stmt, 1, name);
    if (sqlite3_step(s.stmt) == SQLITE_ROW)
        return std::string(columnBlob(s.stmt, 0));
    return std::string();
}

velk::Expected<void> LocalState::forEachObject(
    const std::function<void(std::string_view, std::string_view, std::int64_t)>& f) const
{
    Statement s;
    if (sqlite3_prepare_v2(db_, "SELECT gid, record, localKey FROM objects", -1, &s.stmt, nullptr) !=
        SQLITE_OK)
        return sqliteFailure(db_, "read sync state");
    while (sqlite3_step(s.stmt) == SQLITE_ROW)
        f(columnText(s.stmt, 0), columnBlob(s.stmt, 1), sqlite3_column_int64(s.stmt, 2));
    return {};
}

velk::Expected<void> LocalState::forEachOutbox(
    const std::function<void(std::int64_t, std::string_view, std::string_view)>& f) const
{
    Statement s;
    if (sqlite3_prepare_v2(db_, "SELECT revision, name, bytes FROM outbox ORDER BY revision", -1, &s.stmt,
                           nullptr) != SQLITE_OK)
        return sqliteFailure(db_, "read sync state");
    while (sqlite3_step(s.stmt) == SQLITE_ROW)
        f(sqlite3_column_int64(s.stmt, 0), columnText(s.stmt, 1), columnBlob(s.stmt, 2));
    return {};
}

velk::Expected<void> LocalState::forEachOutboxData(
    const std::function<void(std::string_view, std::int64_t, std::string_view)>& f) const
{
    Statement s;
    if (sqlite3_prepare_v2(db_, "SELECT name, revision, bytes FROM outboxData", -1, &s.stmt, nullptr) !=
        SQLITE_OK)
        return sqliteFailure(db_, "read sync state");
    while (sqlite3_step(s.stmt) == SQLITE_ROW)
        f(columnText(s.stmt, 0), sqlite3_column_int64(s.stmt, 1), columnBlob(s.stmt, 2));
    return {};
}

velk::Expected<void> LocalState::begin() { return exec("BEGIN IMMEDIATE"); }
velk::Expected<void> LocalState::commit() { return exec("COMMIT"); }
void LocalState::rollback() { (void)exec("ROLLBACK"); }

namespace
{

template <class Bind>
velk::Expected<void> run(sqlite3* db, std::map<const char*, sqlite3_stmt*>& cache, const char* sql, Bind bind)
{
    auto& stmt = cache[sql];
    if (!stmt && sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
        return sqliteFailure(db, "write sync state");
    bind(stmt);
    auto rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc != SQLITE_DONE)
        return sqliteFailure(db, "write sync state");
    return {};
}

} // namespace

velk::Expected<void> LocalState::putMeta(std::string_view name, std::string_view value)
{
    return run(db_, statements_, "INSERT OR REPLACE INTO meta(name, value) VALUES(?, ?)",
               [&](sqlite3_stmt* s) {
                   bindText(s, 1, name);
                   bindBlob(s, 2, value);
               });
}

velk::Expected<void> LocalState::putObject(std::string_view gid, std::string_view record,
                                           std::int64_t localKey)
{
    return run(db_, statements_, "INSERT OR REPLACE INTO objects(gid, record, localKey) VALUES(?, ?, ?)",
               [&](sqlite3_stmt* s) {
                   bindText(s, 1, gid);
                   bindBlob(s, 2, record);
                   sqlite3_bind_int64(s, 3, localKey);
               });
}

velk::Expected<void> LocalState::putOutbox(std::int64_t revision, std::string_view name,
                                           std::string_view bytes)
{
    return run(db_, statements_, "INSERT OR REPLACE INTO outbox(revision, name, bytes) VALUES(?, ?, ?)",
               [&](sqlite3_stmt* s) {
                   sqlite3_bind_int64(s, 1, revision);
                   bindText(s, 2, name);
                   bindBlob(s, 3, bytes);
               });
}

velk::Expected<void> LocalState::putOutboxData(std::string_view name, std::int64_t revision,
                                               std::string_view bytes)
{
    return run(db_, statements_, "INSERT OR REPLACE INTO outboxData(name, revision, bytes) VALUES(?, ?, ?)",
               [&](sqlite3_stmt* s) {
                   bindText(s, 1, name);
                   sqlite3_bind_int64(s, 2, revision);
                   bindBlob(s, 3, bytes);
               });
}

velk::Expected<void> LocalState::removeOutbox(std::int64_t revision)
{
    if (auto ok = run(db_, statements_, "DELETE FROM outbox WHERE revision = ?",
                      [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, revision); });
        !ok)
        return ok;
    return run(db_, statements_, "DELETE FROM outboxData WHERE revision = ?",
               [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, revision); });
}

} // namespace derodata::sync
