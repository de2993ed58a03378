/*
 * Keeps the sync state in an SQLite file. open creates the parent directory, opens the database,
 * switches it to WAL and creates the meta, objects, outbox and outboxData tables if they are
 * absent. Reads go through query, which prepares a fresh statement on each call and hands every
 * row to a callback. Writes go through run, which reuses statements cached in statements_ by the
 * address of their SQL literal. Callers can group writes between begin and commit, or call
 * rollback to undo them.
 */
#include "LocalState.hpp"

#include <sqlite3.h>

#include <map>
#include <memory>

namespace derodata::sync
{
namespace
{

// Takes the connection's current error code and message, so it must run before any other call on
// db replaces them; open calls it before closing the handle.
velk::Unexpected sqliteFailure(sqlite3* db, std::string what)
{
    return velk::fail(
        velk::Error{velk::Error::Domain::Sqlite, sqlite3_errcode(db), std::move(what), sqlite3_errmsg(db)});
}

// Owns one read's prepared statement. sqlite3_finalize on a null pointer does nothing, so a failed
// prepare still destructs cleanly.
struct Statement
{
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

// What a statement's parameters are bound to, in order: Text, Blob or a 64-bit integer.
struct Text
{
    std::string_view value;
};
struct Blob
{
    std::string_view value;
};

void bind(sqlite3_stmt* stmt, int index, Text text)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may point at a temporary that dies
    // before the step runs.
    sqlite3_bind_text(stmt, index, text.value.data(), static_cast<int>(text.value.size()), SQLITE_TRANSIENT);
}
void bind(sqlite3_stmt* stmt, int index, Blob bytes)
{
    sqlite3_bind_blob64(stmt, index, bytes.value.data(), bytes.value.size(), SQLITE_TRANSIENT);
}
void bind(sqlite3_stmt* stmt, int index, std::int64_t number) { sqlite3_bind_int64(stmt, index, number); }

template <class... Values>
void bindAll([[maybe_unused]] sqlite3_stmt* stmt, const Values&... values)
{
    // SQLite parameter indexes start at 1: pre-incrementing in the left-to-right fold gives 1, 2,
    // 3 for three values. The attributes cover the zero-value case.
    [[maybe_unused]] int index = 0;
    (bind(stmt, ++index, values), ...);
}

std::string_view columnText(sqlite3_stmt* stmt, int index)
{
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    // A NULL column gives a null pointer and so an empty view. The view points into the
    // statement's memory and lasts only until the next step or finalize, so callbacks must copy
    // anything they keep.
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)))
                : std::string_view();
}
std::string_view columnBlob(sqlite3_stmt* stmt, int index)
{
    auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt, index));
    return blob ? std::string_view(blob, static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)))
                : std::string_view();
}

// Runs a read of the state, calling `row` with the statement at each row of the result. A step that
// fails part-way fails the read: the rows before it are not the whole state.
template <class Row, class... Values>
velk::Expected<void> query(sqlite3* db, const char* sql, const Row& row, const Values&... values)
{
    Statement s;
    if (sqlite3_prepare_v2(db, sql, -1, &s.stmt, nullptr) != SQLITE_OK)
        return sqliteFailure(db, "read sync state");
    bindAll(s.stmt, values...);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW)
        row(s.stmt);
    if (rc != SQLITE_DONE)
        return sqliteFailure(db, "read sync state");
    return {};
}

// Runs a write of the state through a statement prepared once and kept in `cache`.
template <class... Values>
velk::Expected<void> run(sqlite3* db, std::map<const char*, sqlite3_stmt*>& cache, const char* sql,
                         const Values&... values)
{
    // The key is the literal's address, not its text. operator[] inserts a null entry on first
    // use, and the statement is prepared in place. If prepare fails, the entry can stay null and
    // the next call retries.
    auto& stmt = cache[sql];
    if (!stmt && sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
        return sqliteFailure(db, "write sync state");
    bindAll(stmt, values...);
    auto rc = sqlite3_step(stmt);
    // Resets and clears bindings after every step, failed or not, so the cached statement holds no
    // stale parameters for its next use.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc != SQLITE_DONE)
        return sqliteFailure(db, "write sync state");
    return {};
}

} // namespace

velk::Expected<std::unique_ptr<LocalState>> LocalState::open(const std::filesystem::path& file)
{
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec)
        return velk::fail(velk::Error::posix("create " + file.parent_path().string(), ec.value()));
    sqlite3* db = nullptr;
    // A failed open usually still allocates a handle, so the error is read from it before it is
    // closed.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
    {
        auto failure = sqliteFailure(db, "open " + file.string());
        sqlite3_close(db);
        return failure;
    }
    // From here LocalState owns db. An early return below frees the state, and its destructor
    // closes the file.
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
    // sqlite3_close refuses to close while prepared statements remain, so the cached ones are
    // finalized first.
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
    // With no matching row, value stays empty, so an unset name and a name set to an empty value
    // read the same.
    std::string value; // the name is the key: one row at most
    if (auto read = query(
            db_, "SELECT value FROM meta WHERE name = ?", [&](sqlite3_stmt* s) { value = columnBlob(s, 0); },
            Text{name});
        !read)
        return velk::fail(read.error());
    return value;
}

velk::Expected<void> LocalState::forEachObject(
    const std::function<void(std::string_view, std::string_view, std::int64_t)>& f) const
{
    return query(db_, "SELECT gid, record, localKey FROM objects",
                 [&](sqlite3_stmt* s) { f(columnText(s, 0), columnBlob(s, 1), sqlite3_column_int64(s, 2)); });
}

velk::Expected<void> LocalState::forEachOutbox(
    const std::function<void(std::int64_t, std::string_view, std::string_view)>& f) const
{
    // Events come oldest revision first. The other forEach reads promise no order.
    return query(db_, "SELECT revision, name, bytes FROM outbox ORDER BY revision",
                 [&](sqlite3_stmt* s) { f(sqlite3_column_int64(s, 0), columnText(s, 1), columnBlob(s, 2)); });
}

velk::Expected<void> LocalState::forEachOutboxData(
    const std::function<void(std::string_view, std::int64_t, std::string_view)>& f) const
{
    return query(db_, "SELECT name, revision, bytes FROM outboxData",
                 [&](sqlite3_stmt* s) { f(columnText(s, 0), sqlite3_column_int64(s, 1), columnBlob(s, 2)); });
}

// IMMEDIATE takes the write lock at once, so a competing writer fails here rather than at a later
// put.
velk::Expected<void> LocalState::begin() { return exec("BEGIN IMMEDIATE"); }
velk::Expected<void> LocalState::commit() { return exec("COMMIT"); }
// The result is ignored: rollback is best-effort cleanup after a failed write.
void LocalState::rollback() { (void)exec("ROLLBACK"); }

velk::Expected<void> LocalState::putMeta(std::string_view name, std::string_view value)
{
    return run(db_, statements_, "INSERT OR REPLACE INTO meta(name, value) VALUES(?, ?)", Text{name},
               Blob{value});
}

velk::Expected<void> LocalState::putObject(std::string_view gid, std::string_view record,
                                           std::int64_t localKey)
{
    return run(db_, statements_, "INSERT OR REPLACE INTO objects(gid, record, localKey) VALUES(?, ?, ?)",
               Text{gid}, Blob{record}, localKey);
}

velk::Expected<void> LocalState::putOutbox(std::int64_t revision, std::string_view name,
                                           std::string_view bytes)
{
    return run(db_, statements_, "INSERT OR REPLACE INTO outbox(revision, name, bytes) VALUES(?, ?, ?)",
               revision, Text{name}, Blob{bytes});
}

velk::Expected<void> LocalState::putOutboxData(std::string_view name, std::int64_t revision,
                                               std::string_view bytes)
{
    return run(db_, statements_, "INSERT OR REPLACE INTO outboxData(name, revision, bytes) VALUES(?, ?, ?)",
               Text{name}, revision, Blob{bytes});
}

velk::Expected<void> LocalState::removeOutbox(std::int64_t revision)
{
    // Two separate deletes. Outside a transaction, a failure between them leaves data rows whose
    // event is already gone.
    if (auto ok = run(db_, statements_, "DELETE FROM outbox WHERE revision = ?", revision); !ok)
        return ok;
    return run(db_, statements_, "DELETE FROM outboxData WHERE revision = ?", revision);
}

// sqlite3_exec runs both deletes in order and stops at the first error.
velk::Expected<void> LocalState::clearOutbox() { return exec("DELETE FROM outbox; DELETE FROM outboxData;"); }

} // namespace derodata::sync
