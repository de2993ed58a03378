/*
 * Persists the model's objects in an SQLite file and keeps every stored row in memory as shared
 * immutable snapshots, one map per entity, guarded by one mutex. open sets up the connection,
 * creates missing tables and columns for the model, and then loads every row. During loading,
 * to-many sides are rebuilt from the other side's foreign keys or from join tables. A commit is
 * planned against the in-memory rows, which covers conflict checks, merging, change marks and
 * inverse repairs on rows outside the commit; it is then written in one IMMEDIATE transaction, and
 * only after that transaction succeeds is it swapped into memory. Each row also carries change
 * marks: per-property versions of the user's saves since insertion. These are stored as text in
 * one column and cleared by clearChangeMarks.
 */
#include "SqliteStore.hpp"
#include "Internal.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <unordered_set>

namespace derodata
{

namespace
{

// How long a statement waits for another connection's lock on the file before it fails as busy.
constexpr std::chrono::milliseconds BusyTimeout{5000};

// Table and column names come from the model, whose names are checked identifiers; they are quoted all
// the same. Values are always bound.
std::string tableName(const EntityDescription& entity) { return fmt::format("\"E_{}\"", entity.name()); }

// The A_ and R_ prefixes keep model property names apart from the bookkeeping columns Z_PK, Z_OPT
// and Z_CHANGED, so a property called PK becomes A_PK.
std::string attributeColumn(const AttributeDescription& attribute)
{
    return fmt::format("\"A_{}\"", attribute.name);
}

// Only to-one relationships get such a column, and it holds the key of the single destination row
// or NULL.
std::string relationshipColumn(const RelationshipDescription& relationship)
{
    return fmt::format("\"R_{}\"", relationship.name);
}

// Relies on the model having filled destinationEntity and inverseIndex; the other side is looked
// up by position in the destination's relationship list.
const RelationshipDescription& inverseOf(const RelationshipDescription& relationship)
{
    return relationship.destinationEntity->relationships()[relationship.inverseIndex];
}

// A many-to-many relationship is stored once, in a join table owned by one of its two sides.
bool ownsJoinTable(const EntityDescription& entity, const RelationshipDescription& relationship)
{
    auto& inverse = inverseOf(relationship);
    if (!relationship.toMany || !inverse.toMany)
        return false;
    // The (entity name, relationship name) pairs of the two sides are compared lexicographically,
    // so exactly one side of distinct pairs is the owner. For example, ("Author","books") <
    // ("Book","authors") makes Author own "J_Author_books", whatever side is asked.
    return std::tie(entity.name(), relationship.name) <
           std::tie(relationship.destinationEntity->name(), inverse.name);
}

std::string joinTableName(const EntityDescription& owner, const RelationshipDescription& relationship)
{
    return fmt::format("\"J_{}_{}\"", owner.name(), relationship.name);
}

// Which properties the user's saves changed since the row's insertion: their names joined by "," (model
// names are identifiers), each with "@" and the row version of the save that last changed it (a name
// without it was written before versions were kept). NULL in a row written before the column existed.
constexpr const char* ChangedColumn = "\"Z_CHANGED\"";

// Properties are numbered attributes first, then relationships; change marks and
// changedSinceInsert are indexed by this number.
std::size_t propertyCount(const EntityDescription& entity)
{
    return entity.attributes().size() + entity.relationships().size();
}

const std::string& propertyName(const EntityDescription& entity, std::size_t property)
{
    const auto attributes = entity.attributes().size();
    // With 3 attributes, property 4 is relationship 1.
    return property < attributes ? entity.attributes()[property].name
                                 : entity.relationships()[property - attributes].name;
}

// Entry names inside a mark: the characters that delimit marks are written as %XX.
std::string escapeEntry(std::string_view entry)
{
    // Each delimiter byte becomes '%' and two uppercase hex digits, so ',' is written "%2C". '%'
    // itself is escaped so decoding is unambiguous, while '@' needs no escape because
    // decodeChanged cuts off the braced list before it looks for '@'.
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : entry)
        if (c == '%' || c == ',' || c == '{' || c == '}' || c == ';')
        {
            text += '%';
            text += Hex[c >> 4];
            text += Hex[c & 15];
        }
        else
            text += static_cast<char>(c);
    return text;
}

std::string unescapeEntry(std::string_view text)
{
    auto digit = [](char c) -> int {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string entry;
    // Only uppercase hex digits, as escapeEntry writes them, are decoded; a '%' not followed by
    // two such digits is copied literally.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '%' && i + 2 < text.size() && digit(text[i + 1]) >= 0 && digit(text[i + 2]) >= 0)
        {
            entry += static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2]));
            i += 2;
        }
        else
            entry += text[i];
    return entry;
}

// A dictionary attribute whose changed entries are known is written "name@version{entry;entry}".
std::string encodeChanged(const EntityDescription& entity, const Snapshot& state)
{
    // Worked example: attributes (title, tags) with changedSinceInsert {0, 7} and entries
    // {"a","b"} for tags give "tags@7{a;b}". A zero version means unmarked and is skipped.
    const auto& changed = state.changedSinceInsert;
    std::string text;
    // Bounded by both sizes, so an empty vector (a row without marks) writes empty text, and a
    // vector longer than the model is never read past the model's properties.
    for (std::size_t p = 0; p < changed.size() && p < propertyCount(entity); ++p)
        if (changed[p])
        {
            if (!text.empty())
                text += ',';
            text += propertyName(entity, p);
            // 24 characters hold any 64-bit unsigned value, which has at most 20 digits.
            char digits[24];
            auto written = std::to_chars(std::begin(digits), std::end(digits), changed[p]);
            text += '@';
            text.append(digits, written.ptr);
            // Only when the snapshot has entry-level marks for this property does the braced,
            // ';'-separated list follow; otherwise the mark means the whole value changed.
            if (auto* entries = state.changedEntriesAt(p))
            {
                text += '{';
                bool first = true;
                for (auto& entry : *entries)
                {
                    if (!first)
                        text += ';';
                    first = false;
                    text += escapeEntry(entry);
                }
                text += '}';
            }
        }
    return text;
}

// Names the model no longer has are dropped; a mark without a version counts as made by the insertion's
// first save after it.
void decodeChanged(const EntityDescription& entity, std::string_view text, Snapshot& state)
{
    // Both mark containers are reset so the row's marks come only from the text; changed stays
    // empty unless some name in the text matches the model.
    auto& changed = state.changedSinceInsert;
    changed.clear();
    state.changedEntriesSinceInsert.clear();
    while (!text.empty())
    {
        // Marks are split on ','; a missing comma makes this the last mark, and the loop ends when
        // text becomes empty below.
        const auto comma = text.find(',');
        auto mark = text.substr(0, comma);
        std::optional<std::set<std::string>> entries;
        // The entry list is read only when the mark ends with '}'. It is then cut off so the
        // version and name can be parsed from what remains.
        if (auto brace = mark.find('{'); brace != std::string_view::npos && mark.back() == '}')
        {
            entries.emplace();
            // For "tags@7{a;b}", brace is 6 and the size is 11, so 11 - 6 - 2 = 3 characters give
            // "a;b".
            auto list = mark.substr(brace + 1, mark.size() - brace - 2);
            while (!list.empty())
            {
                const auto semicolon = list.find(';');
                entries->insert(unescapeEntry(list.substr(0, semicolon)));
                list = semicolon == std::string_view::npos ? std::string_view() : list.substr(semicolon + 1);
            }
            mark = mark.substr(0, brace);
        }
        // A full, positive decimal after '@' replaces the default of 1; "tags@x" or "tags@0" keeps
        // 1.
        std::uint64_t version = 1;
        if (auto at = mark.find('@'); at != std::string_view::npos)
        {
            auto digits = mark.substr(at + 1);
            std::uint64_t parsed = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
            if (ec == std::errc() && end == digits.data() + digits.size() && parsed > 0)
                version = parsed;
            mark = mark.substr(0, at);
        }
        // A name the model does not have matches nothing, so its mark is dropped without error.
        for (std::size_t p = 0; p < propertyCount(entity); ++p)
            if (propertyName(entity, p) == mark)
            {
                // The vector is sized on the first match to the model's full property count,
                // leaving every other property at 0 (unmarked).
                changed.resize(propertyCount(entity));
                changed[p] = version;
                // Entry lists are kept only for attributes and only when non-empty; "tags@7{}"
                // leaves tags marked as changed whole.
                if (entries && !entries->empty() && p < entity.attributes().size())
                    state.changedEntriesSinceInsert[p] = std::move(*entries);
            }
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
}

// The entries in which two dictionaries differ (no dictionary before counts as an empty one); none for a
// change as a whole (to no dictionary, or from a value of another type).
std::optional<std::set<std::string>> differingEntries(const Value& before, const Value& after)
{
    static const StringDictionary Empty;
    // A nil "before" compares against an empty dictionary, so every key of the new dictionary
    // counts as added.
    auto* a = isNil(before) ? &Empty : std::get_if<StringDictionary>(&before);
    auto* b = std::get_if<StringDictionary>(&after);
    if (!a || !b)
        return std::nullopt;
    std::set<std::string> entries;
    // Example: before {a:1, b:2} and after {a:1, b:3, c:4} give {b, c}; a key that disappears
    // would be listed too.
    for (auto& [name, value] : *a)
        if (auto it = b->find(name); it == b->end() || it->second != value)
            entries.insert(name);
    for (auto& [name, value] : *b)
        if (!a->count(name))
            entries.insert(name);
    return entries;
}

// Drops marks that no property carries any more.
void compactMarks(Snapshot& state)
{
    // When no property carries a mark any more, both containers are emptied, so an unmarked row
    // always has an empty vector and encodes as empty text.
    if (std::find_if(state.changedSinceInsert.begin(), state.changedSinceInsert.end(),
                     [](std::uint64_t v) { return v != 0; }) == state.changedSinceInsert.end())
    {
        state.changedSinceInsert.clear();
        state.changedEntriesSinceInsert.clear();
    }
}

// The row's marks after a save from `before` to `after`: the earlier ones and, for a save of the user's,
// every property that differs, with the save's version. A dictionary changed entry by entry keeps the
// entries; once changed as a whole it stays whole. A save that does not mark keeps the earlier marks.
void noteChanges(const EntityDescription& entity, const Snapshot& before, Snapshot& after, bool marks)
{
    // The marks start from the stored row, not from whatever marks the incoming state carried, so
    // a client snapshot cannot add or drop earlier marks.
    auto changed = before.changedSinceInsert;
    auto entries = before.changedEntriesSinceInsert;
    // A stored row without marks has an empty vector, so it is widened before any property is
    // indexed.
    changed.resize(propertyCount(entity));
    const auto attributes = entity.attributes().size();
    for (std::size_t a = 0; marks && a < attributes; ++a)
        if (!(before.attributes[a] == after.attributes[a]))
        {
            // A property marked earlier without an entry list was changed whole, and it must stay
            // whole even if this change touches only some entries.
            const bool wasWhole = changed[a] && !entries.count(a);
            auto differing = differingEntries(before.attributes[a], after.attributes[a]);
            // The whole-value case covers a change to nil, a change from another type (differing
            // is nullopt), and values that differ while no entry does (such as nil to an empty
            // dictionary). Otherwise the entries accumulate: marks {a} followed by a change to b
            // give {a, b}.
            if (wasWhole || !differing || differing->empty())
                entries.erase(a);
            else
                entries[a].insert(differing->begin(), differing->end());
            changed[a] = after.version;
        }
    // Relationships are compared as whole member lists and marked per relationship, never per
    // member.
    for (std::size_t r = 0; marks && r < entity.relationships().size(); ++r)
        if (before.relationships[r] != after.relationships[r])
            changed[attributes + r] = after.version;
    // When marks is false both loops are skipped, so the stored marks pass through unchanged apart
    // from widening and compaction.
    after.changedSinceInsert = std::move(changed);
    after.changedEntriesSinceInsert = std::move(entries);
    compactMarks(after);
}

Error sqliteError(sqlite3* db, int rc, std::string what)
{
    Error error;
    error.domain = velk::Error::Domain::Sqlite;
    error.code = rc;
    error.what = std::move(what);
    // With a connection, the detail is that connection's latest error message; without one it is
    // the generic text for rc.
    error.detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return error;
}

struct Statement
{
    // Move-only owner of a prepared statement, so exactly one instance finalizes it;
    // sqlite3_finalize accepts a null pointer, which a moved-from or failed instance holds.
    sqlite3_stmt* stmt = nullptr;
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept : stmt(other.stmt) { other.stmt = nullptr; }
    ~Statement() { sqlite3_finalize(stmt); }
};

Expected<Statement> prepare(sqlite3* db, const std::string& sql)
{
    Statement statement;
    // A length of -1 makes SQLite read the SQL up to its terminating NUL.
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement.stmt, nullptr);
    if (rc != SQLITE_OK)
        return fail(sqliteError(db, rc, "prepare statement"));
    return statement;
}

int bindValue(sqlite3_stmt* stmt, int index, const Value& value, AttributeType type)
{
    struct Visitor
    {
        sqlite3_stmt* stmt;
        int index;
        AttributeType type;
        int operator()(std::monostate) const { return sqlite3_bind_null(stmt, index); }
        int operator()(bool b) const { return sqlite3_bind_int64(stmt, index, b ? 1 : 0); }
        int operator()(std::int64_t i) const
        {
            // An integer value given to a Double or Float attribute is bound as REAL, so the
            // column holds the kind readValue expects for that type.
            if (type == AttributeType::Double || type == AttributeType::Float)
                return sqlite3_bind_double(stmt, index, static_cast<double>(i));
            return sqlite3_bind_int64(stmt, index, i);
        }
        int operator()(double d) const { return sqlite3_bind_double(stmt, index, d); }
        int operator()(const std::string& s) const
        {
            // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, which the dictionary
            // case below needs because its text is a local destroyed when the call returns.
            return sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        int operator()(const Uuid& u) const
        {
            return sqlite3_bind_blob(stmt, index, u.bytes.data(), static_cast<int>(u.bytes.size()),
                                     SQLITE_TRANSIENT);
        }
        int operator()(const Date& d) const
        {
            // A date is stored as the integer count of its duration since the epoch; readValue
            // turns that count back into nanoseconds.
            return sqlite3_bind_int64(stmt, index, d.time_since_epoch().count());
        }
        int operator()(const Bytes& b) const
        {
            return sqlite3_bind_blob64(stmt, index, b.data(), b.size(), SQLITE_TRANSIENT);
        }
        int operator()(const StringDictionary& d) const
        {
            // A dictionary is stored as JSON object text; readValue parses it back and keeps only
            // the members that are strings.
            auto text = nlohmann::json(d).dump();
            return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
    };
    return std::visit(Visitor{stmt, index, type}, value);
}

// Reads a column as the attribute's type; a stored value of another kind (a file edited by hand) reads
// as no value rather than as something the model does not allow.
Value readValue(sqlite3_stmt* stmt, int column, AttributeType type)
{
    int kind = sqlite3_column_type(stmt, column);
    // NULL reads as no value for every attribute type.
    if (kind == SQLITE_NULL)
        return {};
    switch (type)
    {
        case AttributeType::Boolean:
            return kind == SQLITE_INTEGER ? Value(sqlite3_column_int64(stmt, column) != 0) : Value{};
        case AttributeType::Integer16:
        case AttributeType::Integer32:
        case AttributeType::Integer64:
            return kind == SQLITE_INTEGER
                       ? Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, column)))
                       : Value{};
        case AttributeType::Double:
        case AttributeType::Float:
            // Integers are accepted for floating-point attributes and converted to double by
            // SQLite, matching bindValue's handling of integer values for those types.
            return kind == SQLITE_FLOAT || kind == SQLITE_INTEGER ? Value(sqlite3_column_double(stmt, column))
                                                                  : Value{};
        case AttributeType::String:
            if (kind != SQLITE_TEXT)
                return {};
            return Value(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
        case AttributeType::DateTime:
            return kind == SQLITE_INTEGER
                       ? Value(Date(std::chrono::nanoseconds(sqlite3_column_int64(stmt, column))))
                       : Value{};
        case AttributeType::UUID: {
            // Anything but a blob of exactly 16 bytes reads as no UUID.
            if (kind != SQLITE_BLOB || sqlite3_column_bytes(stmt, column) != 16)
                return {};
            Uuid uuid;
            std::memcpy(uuid.bytes.data(), sqlite3_column_blob(stmt, column), 16);
            return Value(uuid);
        }
        case AttributeType::BinaryData: {
            if (kind != SQLITE_BLOB)
                return {};
            auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
            return Value(Bytes(data, data + sqlite3_column_bytes(stmt, column)));
        }
        case AttributeType::Dictionary: {
            if (kind != SQLITE_TEXT)
                return {};
            // Parsing with exceptions disabled turns malformed JSON into a discarded value, which
            // fails is_object below and so reads as no value instead of throwing.
            auto json = nlohmann::json::parse(
                reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)), nullptr, false);
            if (!json.is_object())
                return {};
            StringDictionary dictionary;
            for (auto& [key, value] : json.items())
                if (value.is_string())
                    dictionary.emplace(key, value.get<std::string>());
            return Value(std::move(dictionary));
        }
        case AttributeType::Undefined: return {};
    }
    return {};
}

} // namespace

SqliteStore::SqliteStore(sqlite3* db, std::shared_ptr<const Model> model) : db_(db), model_(std::move(model))
{
    // One row map and one next-key counter per entity, indexed by the entity's index in the model;
    // keys start at 1.
    rows_.resize(model_->entities().size());
    nextKey_.assign(model_->entities().size(), 1);
}

SqliteStore::~SqliteStore() { sqlite3_close_v2(db_); }

Expected<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::string& path,
                                                         std::shared_ptr<const Model> model)
{
    sqlite3* db = nullptr;
    // FULLMUTEX lets the connection be used from several threads, and CREATE makes a new file when
    // none exists at path.
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK)
    {
        // The message is taken from the handle before it is closed, because SQLite usually returns
        // a handle even when opening fails.
        auto error = sqliteError(db, rc, "open store " + path);
        sqlite3_close_v2(db);
        return fail(std::move(error));
    }
    // From here the store owns the handle, so every later failure just returns and the destructor
    // closes it.
    std::unique_ptr<SqliteStore> store(new SqliteStore(db, std::move(model)));
    sqlite3_busy_timeout(db, static_cast<int>(BusyTimeout.count()));
    sqlite3_extended_result_codes(db, 1);
    auto failed = [&](Error error) {
        error.what = "open store " + path + " (" + error.what + ")";
        return fail(std::move(error));
    };
    // WAL lets other connections read while this one writes, and synchronous=FULL syncs the file
    // at each commit.
    if (auto ok = store->exec("PRAGMA journal_mode=WAL", "switch the store to WAL"); !ok)
        return failed(ok.error());
    if (auto ok = store->exec("PRAGMA synchronous=FULL", "set the store's sync mode"); !ok)
        return failed(ok.error());
    // The schema comes before loadRows, because loadRows selects every column of the current
    // model, including columns added just now.
    if (auto ok = store->createSchema(); !ok)
        return failed(ok.error());
    if (auto ok = store->loadRows(); !ok)
        return failed(ok.error());
    return store;
}

Expected<void> SqliteStore::exec(const char* sql, const char* what)
{
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK)
    {
        // No connection is passed because sqlite3_exec's own message, when present, is the more
        // specific text; it is copied before being freed.
        auto error = sqliteError(nullptr, rc, what);
        if (message)
            error.detail = message;
        sqlite3_free(message);
        return fail(std::move(error));
    }
    return {};
}

Expected<void> SqliteStore::createSchema()
{
    // IMMEDIATE takes the write lock at once, so no other connection can change a table between
    // the column check and the ALTERs below.
    if (auto ok = exec("BEGIN IMMEDIATE", "begin schema transaction"); !ok)
        return ok;
    auto body = [&]() -> Expected<void> {
        for (auto& entity : model_->entities())
        {
            auto table = tableName(*entity);
            // Z_PK is the row's key and Z_OPT its version (Snapshot::version).
            auto create =
                fmt::format("CREATE TABLE IF NOT EXISTS {} (\"Z_PK\" INTEGER PRIMARY KEY, \"Z_OPT\" "
                            "INTEGER NOT NULL)",
                            table);
            if (auto ok = exec(create.c_str(), "create table"); !ok)
                return ok;
            // Columns the model gained since the file was written are added; unknown ones are left alone.
            std::set<std::string> present;
            auto info = prepare(db_, fmt::format("PRAGMA table_info({})", table));
            if (!info)
                return fail(info.error());
            // Column 1 of table_info is each existing column's name, without quotes.
            while (sqlite3_step(info->stmt) == SQLITE_ROW)
                present.insert(reinterpret_cast<const char*>(sqlite3_column_text(info->stmt, 1)));
            std::vector<std::string> wanted;
            for (auto& attribute : entity->attributes())
                wanted.push_back(attributeColumn(attribute));
            for (auto& relationship : entity->relationships())
                if (!relationship.toMany)
                    wanted.push_back(relationshipColumn(relationship));
            // Z_CHANGED goes through the same check, so older files gain it; their rows then hold
            // NULL there.
            wanted.emplace_back(ChangedColumn);
            for (auto& column : wanted)
            {
                // The quotes are stripped before the lookup: "\"A_title\"" is looked up as
                // A_title.
                if (present.count(column.substr(1, column.size() - 2)))
                    continue;
                auto alter = fmt::format("ALTER TABLE {} ADD COLUMN {}", table, column);
                if (auto ok = exec(alter.c_str(), "add column"); !ok)
                    return ok;
            }
            for (auto& relationship : entity->relationships())
            {
                if (!ownsJoinTable(*entity, relationship))
                    continue;
                // Only the owning side creates the table. Z_A holds the owner's keys and Z_B the
                // destination's keys, and the composite key prevents duplicate pairs.
                auto join =
                    fmt::format("CREATE TABLE IF NOT EXISTS {} (\"Z_A\" INTEGER NOT NULL, \"Z_B\" INTEGER "
                                "NOT NULL, PRIMARY KEY (\"Z_A\", \"Z_B\"))",
                                joinTableName(*entity, relationship));
                if (auto ok = exec(join.c_str(), "create join table"); !ok)
                    return ok;
            }
        }
        return {};
    };
    // The rollback's own result is ignored so that the body's error is the one reported.
    if (auto ok = body(); !ok)
    {
        (void)exec("ROLLBACK", "roll back schema transaction");
        return ok;
    }
    return exec("COMMIT", "commit schema transaction");
}

Expected<void> SqliteStore::loadRows()
{
    // Rows are gathered in a local vector and moved into rows_ only at the end, so a read failure
    // leaves rows_ untouched.
    std::vector<std::unordered_map<std::int64_t, Snapshot>> loaded(model_->entities().size());
    for (auto& entity : model_->entities())
    {
        // The column order is Z_PK, Z_OPT, the attributes in model order, the to-one relationships
        // in model order, then Z_CHANGED; the column counter below depends on this order.
        std::string columns = "\"Z_PK\", \"Z_OPT\"";
        for (auto& attribute : entity->attributes())
            columns += ", " + attributeColumn(attribute);
        // Maps the to-one result columns back to their relationship indexes.
        std::vector<std::size_t> toOne;
        for (std::size_t r = 0; r < entity->relationships().size(); ++r)
            if (!entity->relationships()[r].toMany)
            {
                columns += ", " + relationshipColumn(entity->relationships()[r]);
                toOne.push_back(r);
            }
        columns += ", ";
        columns += ChangedColumn;
        auto select = prepare(db_, fmt::format("SELECT {} FROM {}", columns, tableName(*entity)));
        if (!select)
            return fail(select.error());
        auto& rows = loaded[entity->index()];
        int rc;
        while ((rc = sqlite3_step(select->stmt)) == SQLITE_ROW)
        {
            std::int64_t key = sqlite3_column_int64(select->stmt, 0);
            Snapshot snapshot;
            snapshot.version = static_cast<std::uint64_t>(sqlite3_column_int64(select->stmt, 1));
            int column = 2;
            for (auto& attribute : entity->attributes())
                snapshot.attributes.push_back(readValue(select->stmt, column++, attribute.type));
            // Every relationship gets a slot; the to-many slots are filled by the second pass.
            snapshot.relationships.resize(entity->relationships().size());
            for (auto r : toOne)
            {
                // A NULL or non-integer foreign key leaves no member; the key is not checked
                // against the destination table here.
                if (sqlite3_column_type(select->stmt, column) == SQLITE_INTEGER)
                    snapshot.relationships[r].push_back(ObjectID(entity->relationships()[r].destinationEntity,
                                                                 sqlite3_column_int64(select->stmt, column)));
                ++column;
            }
            // A row without mark text and with version 1 was only inserted, so it has no marks. A
            // row saved again before marks were kept gets every property marked at version 1,
            // which a clearChangeMarks edit of version 1 or later can clear.
            if (sqlite3_column_type(select->stmt, column) == SQLITE_TEXT)
                decodeChanged(*entity,
                              reinterpret_cast<const char*>(sqlite3_column_text(select->stmt, column)),
                              snapshot);
            else if (snapshot.version > 1)
                // Saved again before the store kept marks: which property changed is unknown, so each may
                // have.
                snapshot.changedSinceInsert.assign(propertyCount(*entity), 1);
            rows.emplace(key, std::move(snapshot));
            // Keeps the counter above every stored key: keys 1 and 5 leave it at 6.
            nextKey_[entity->index()] = std::max(nextKey_[entity->index()], key + 1);
        }
        if (rc != SQLITE_DONE)
            return fail(sqliteError(db_, rc, "read " + entity->name()));
    }
    // To-many sides: from the foreign keys of the other side, or from the join tables.
    for (auto& entity : model_->entities())
    {
        for (std::size_t r = 0; r < entity->relationships().size(); ++r)
        {
            auto& relationship = entity->relationships()[r];
            if (!relationship.toMany)
                continue;
            auto& inverse = inverseOf(relationship);
            auto* destination = relationship.destinationEntity;
            // One-to-many: the to-many side is rebuilt by scanning each destination row's to-one
            // key. A Book row 9 with R_author 3 puts Book 9 into Author 3's list, and keys naming
            // no loaded row are skipped.
            if (!inverse.toMany)
            {
                for (auto& [key, row] : loaded[destination->index()])
                    for (auto& target : row.relationships[relationship.inverseIndex])
                    {
                        auto owner = loaded[entity->index()].find(target.key());
                        if (owner != loaded[entity->index()].end())
                            insertSortedID(owner->second.relationships[r], ObjectID(destination, key));
                    }
                continue;
            }
            // Many-to-many pairs are read once, from the owner's table, filling both sides at the
            // same time; the other side's pass skips the table here.
            if (!ownsJoinTable(*entity, relationship))
                continue;
            auto select = prepare(
                db_, fmt::format("SELECT \"Z_A\", \"Z_B\" FROM {}", joinTableName(*entity, relationship)));
            if (!select)
                return fail(select.error());
            while (sqlite3_step(select->stmt) == SQLITE_ROW)
            {
                auto a = sqlite3_column_int64(select->stmt, 0), b = sqlite3_column_int64(select->stmt, 1);
                auto left = loaded[entity->index()].find(a);
                auto right = loaded[destination->index()].find(b);
                // Pairs that name a row missing on either side are ignored.
                if (left == loaded[entity->index()].end() || right == loaded[destination->index()].end())
                    continue;
                insertSortedID(left->second.relationships[r], ObjectID(destination, b));
                insertSortedID(right->second.relationships[relationship.inverseIndex],
                               ObjectID(entity.get(), a));
            }
        }
    }
    // From here the snapshots are shared and immutable; later changes replace the pointer instead
    // of editing the snapshot.
    for (std::size_t e = 0; e < loaded.size(); ++e)
        for (auto& [key, snapshot] : loaded[e])
            rows_[e].emplace(key, std::make_shared<const Snapshot>(std::move(snapshot)));
    return {};
}

std::shared_ptr<const Snapshot> SqliteStore::row(const ObjectID& id)
{
    std::lock_guard lock(mutex_);
    // Temporary IDs never have stored rows. The returned pointer keeps its snapshot alive even
    // after a commit replaces the map entry.
    if (!id.entity() || id.isTemporaryID())
        return nullptr;
    auto& rows = rows_[id.entity()->index()];
    auto it = rows.find(id.key());
    return it == rows.end() ? nullptr : it->second;
}

std::vector<std::pair<ObjectID, std::shared_ptr<const Snapshot>>> SqliteStore::rows(
    const EntityDescription& entity)
{
    std::vector<std::pair<ObjectID, std::shared_ptr<const Snapshot>>> result;
    {
        // Pairs are copied under the lock and sorted by key outside it, since the map's iteration
        // order is arbitrary.
        std::lock_guard lock(mutex_);
        auto& rows = rows_[entity.index()];
        result.reserve(rows.size());
        for (auto& [key, snapshot] : rows)
            result.emplace_back(ObjectID(&entity, key), snapshot);
    }
    std::sort(result.begin(), result.end(), [](auto& a, auto& b) { return a.first.key() < b.first.key(); });
    return result;
}

std::vector<std::int64_t> SqliteStore::allocateKeys(const EntityDescription& entity, std::size_t count)
{
    // Keys are reserved only in this counter, and no row exists until a commit saves one; a count
    // of 0 gives an empty vector.
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> keys;
    for (std::size_t i = 0; i < count; ++i)
        keys.push_back(nextKey_[entity.index()]++);
    return keys;
}

struct SqliteStore::PlannedWrite
{
    // One row to upsert: its new state, with version and marks set, and the stored state it
    // replaces, from which join-table and inverse differences are derived.
    ObjectID id;
    std::shared_ptr<const Snapshot> state;
    std::shared_ptr<const Snapshot> previous; // the stored row before this commit; none for inserts
};

// What a commit writes, worked out under the lock before anything is written.
struct SqliteStore::CommitPlan
{
    std::vector<PlannedWrite> writes;
    // The last stored state of every deleted row the store still held.
    std::unordered_map<ObjectID, std::shared_ptr<const Snapshot>> removed;
    // Rows outside the commit whose to-many members change with it: the stored state and the repaired one.
    std::unordered_map<ObjectID, std::pair<std::shared_ptr<const Snapshot>, std::shared_ptr<Snapshot>>>
        repairs;
    // Copied from the commit; when false, noteChanges keeps the stored marks without adding new
    // ones.
    bool marksChanges = true;
};

namespace
{

// A relationship's members in the stored row before the commit: none for an insert.
const std::vector<ObjectID>& membersBefore(const std::shared_ptr<const Snapshot>& previous, std::size_t r)
{
    // A static empty list lets a reference be returned for inserts, which have no stored row.
    static const std::vector<ObjectID> NoMembers;
    return previous ? previous->relationships[r] : NoMembers;
}

// One statement per entity writes its rows whole, to-one members included.
Expected<Statement> prepareUpsert(sqlite3* db, const EntityDescription& entity)
{
    // The placeholders follow the columns in the order that upsertRow binds them. OR REPLACE makes
    // the one statement serve both inserts and updates, because Z_PK is the primary key.
    std::string columns = "\"Z_PK\", \"Z_OPT\"", marks = "?, ?";
    for (auto& attribute : entity.attributes())
    {
        columns += ", " + attributeColumn(attribute);
        marks += ", ?";
    }
    for (auto& relationship : entity.relationships())
        if (!relationship.toMany)
        {
            columns += ", " + relationshipColumn(relationship);
            marks += ", ?";
        }
    columns += ", ";
    columns += ChangedColumn;
    marks += ", ?";
    return prepare(
        db, fmt::format("INSERT OR REPLACE INTO {} ({}) VALUES ({})", tableName(entity), columns, marks));
}

Error mergeConflict(const std::string& what, const ObjectID& id, const char* detail)
{
    auto error = Error::store(ManagedObjectMergeError, what + " " + id.uriRepresentation(), detail);
    // The error names the object, so callers can tell which one conflicted.
    error.object = id;
    return error;
}

} // namespace

Expected<CommitResult> SqliteStore::commit(const Commit& commit, MergePolicy policy)
{
    // The whole commit runs under the mutex, so the plan's checks against rows_ and the final swap
    // see no other commit in between.
    std::lock_guard lock(mutex_);
    auto plan = planCommit(commit, policy);
    if (!plan)
        return fail(plan.error());
    // Planning and repair touch only the plan. If writing fails, rows_ still matches the file and
    // nothing needs undoing in memory.
    repairInverses(*plan);
    if (auto written = writeCommit(*plan); !written)
        return fail(written.error());
    return keepCommitted(std::move(*plan));
}

Expected<void> SqliteStore::clearChangeMarks(const std::vector<RecordedEdits>& edits)
{
    std::lock_guard lock(mutex_);
    std::unordered_map<ObjectID, std::shared_ptr<Snapshot>> cleared;
    for (auto& edit : edits)
    {
        // Temporary IDs and rows no longer stored are skipped silently.
        if (!edit.objectID.entity() || edit.objectID.isTemporaryID())
            continue;
        auto& rows = rows_[edit.objectID.entity()->index()];
        auto stored = rows.find(edit.objectID.key());
        if (stored == rows.end())
            continue;
        // The entry starts null. A copy of the stored row is made only when a first mark is
        // actually cleared, and several edits of the same object accumulate into that one copy.
        auto& state = cleared[edit.objectID];
        for (auto property : edit.properties)
        {
            const auto& current = state ? *state : *stored->second;
            // A mark is cleared only when its version is no later than the edit's version, so a
            // later save's mark survives. A mark at 5 is kept for an edit of version 4 and cleared
            // for one of version 5 or later.
            if (!current.changedSinceInsertAt(property) ||
                current.changedSinceInsert[property] > edit.version)
                continue;
            if (!state)
                state = std::make_shared<Snapshot>(*stored->second);
            state->changedSinceInsert[property] = 0;
            state->changedEntriesSinceInsert.erase(property);
        }
        if (state)
            compactMarks(*state);
    }
    // Objects with nothing cleared are dropped so that no write happens for them.
    std::erase_if(cleared, [](auto& entry) { return !entry.second; });
    if (cleared.empty())
        return {};
    if (auto ok = exec("BEGIN IMMEDIATE", "begin clearing change marks"); !ok)
        return fail(ok.error());
    for (auto& [id, state] : cleared)
    {
        // A statement is prepared per object because the table depends on the entity; only
        // Z_CHANGED is updated, and Z_OPT is left as it was.
        auto statement = prepare(db_, fmt::format("UPDATE {} SET {} = ? WHERE \"Z_PK\" = ?",
                                                  tableName(*id.entity()), ChangedColumn));
        // A failed prepare is routed into the error path below, which then reports prepare's own
        // error instead of an SQLite status.
        int rc = statement ? SQLITE_OK : SQLITE_ERROR;
        const auto changed = encodeChanged(*id.entity(), *state);
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_text64(statement->stmt, 1, changed.data(), changed.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_int64(statement->stmt, 2, id.key());
        if (rc == SQLITE_OK)
            rc = sqlite3_step(statement->stmt);
        if (rc != SQLITE_DONE)
        {
            auto error = statement
                             ? sqliteError(db_, rc, "clear the change marks of " + id.uriRepresentation())
                             : statement.error();
            (void)exec("ROLLBACK", "roll back clearing change marks");
            return fail(std::move(error));
        }
    }
    if (auto ok = exec("COMMIT", "commit clearing change marks"); !ok)
    {
        (void)exec("ROLLBACK", "roll back clearing change marks");
        return fail(ok.error());
    }
    // Memory is updated only after the file's commit succeeded.
    for (auto& [id, state] : cleared)
        rows_[id.entity()->index()][id.key()] = std::move(state);
    return {};
}

Expected<SqliteStore::CommitPlan> SqliteStore::planCommit(const Commit& commit, MergePolicy policy) const
{
    CommitPlan plan;
    plan.marksChanges = commit.marksChanges;
    std::vector<Error> conflicts;
    for (auto& insert : commit.inserted)
    {
        auto state = std::make_shared<Snapshot>(insert.state);
        // Inserts always start at version 1 with no marks, whatever the incoming state carries.
        state->version = 1;
        state->changedSinceInsert.clear();
        state->changedEntriesSinceInsert.clear();
        plan.writes.push_back({insert.id, state, nullptr});
    }
    // Every update and delete is checked and all conflicts are collected, so the caller learns of
    // each conflicting object at once.
    for (auto& update : commit.updated)
        if (auto conflict = planUpdate(update, policy, plan))
            conflicts.push_back(std::move(*conflict));
    for (auto& remove : commit.deleted)
        if (auto conflict = planDelete(remove, policy, plan))
            conflicts.push_back(std::move(*conflict));
    if (conflicts.empty())
        return plan;
    // A single conflict is returned as it is; several are wrapped in one error whose object is the
    // first conflict's.
    if (conflicts.size() == 1)
        return fail(std::move(conflicts.front()));
    auto error =
        Error::store(ManagedObjectMergeError, "save", "several objects changed in the store meanwhile");
    error.object = conflicts.front().object;
    error.details = std::move(conflicts);
    return fail(std::move(error));
}

std::optional<Error> SqliteStore::planUpdate(const Commit::Update& update, MergePolicy policy,
                                             CommitPlan& plan) const
{
    auto& rows = rows_[update.id.entity()->index()];
    auto stored = rows.find(update.id.key());
    // A row missing from the store is a conflict under every policy.
    if (stored == rows.end())
        return mergeConflict("save", update.id, "the object was deleted from the store meanwhile");
    auto state = std::make_shared<Snapshot>(update.current);
    // The versions differ when another commit saved the row after the base was read. With the
    // Error policy this is a conflict; otherwise the stored, base and current states are merged
    // according to the policy.
    if (stored->second->version != update.base->version)
    {
        if (policy == MergePolicy::Error)
            return mergeConflict("save", update.id, "the object was changed in the store meanwhile");
        *state = mergeStates(*update.id.entity(), *stored->second, *update.base, update.current, policy);
    }
    // Always one past the stored version, merged or not: a base at 3 with a stored row at 4 is
    // written as 5.
    state->version = stored->second->version + 1;
    // Marks are taken against the stored row, not the base, so only what this write changes in the
    // file is marked.
    noteChanges(*update.id.entity(), *stored->second, *state, plan.marksChanges);
    plan.writes.push_back({update.id, state, stored->second});
    return std::nullopt;
}

std::optional<Error> SqliteStore::planDelete(const Commit::Delete& remove, MergePolicy policy,
                                             CommitPlan& plan) const
{
    auto& rows = rows_[remove.id.entity()->index()];
    auto stored = rows.find(remove.id.key());
    // Deleting a row that is already gone is not an error.
    if (stored == rows.end())
        return std::nullopt; // already gone: nothing to do
    // The version is checked only under the Error policy and only when a base was given; other
    // policies delete regardless.
    if (policy == MergePolicy::Error && remove.base && stored->second->version != remove.base->version)
        return mergeConflict("delete", remove.id, "the object was changed in the store meanwhile");
    // The last stored state is kept so repairInverses can unlink the row's members and the result
    // can report it.
    plan.removed.emplace(remove.id, stored->second);
    return std::nullopt;
}

void SqliteStore::repairInverses(CommitPlan& plan) const
{
    // Partners that the commit itself writes or deletes carry their own new state, so they are
    // never repaired.
    std::unordered_set<ObjectID> inCommit;
    for (auto& w : plan.writes)
        inCommit.insert(w.id);
    for (auto& [id, last] : plan.removed)
        inCommit.insert(id);
    for (auto& w : plan.writes)
    {
        auto& entity = *w.id.entity();
        for (std::size_t r = 0; r < entity.relationships().size(); ++r)
        {
            auto& relationship = entity.relationships()[r];
            if (!inverseOf(relationship).toMany)
                continue; // a to-one other side lives in its own row, which every context saves with this one
            // If Book 9's author changes from 3 to 4, Author 3's books list loses Book 9 and
            // Author 4's list gains it.
            auto& before = membersBefore(w.previous, r);
            auto& after = w.state->relationships[r];
            // The before and after lists are sorted, so each member is checked with a binary
            // search; members present in both need no repair.
            for (auto& member : after)
                if (!std::binary_search(before.begin(), before.end(), member))
                    repairInverse(plan, inCommit, member, relationship.inverseIndex, w.id, true);
            for (auto& member : before)
                if (!std::binary_search(after.begin(), after.end(), member))
                    repairInverse(plan, inCommit, member, relationship.inverseIndex, w.id, false);
        }
    }
    // Each partner that listed a deleted row loses it, again only where the other side is to-many.
    for (auto& [id, last] : plan.removed)
        for (std::size_t r = 0; r < id.entity()->relationships().size(); ++r)
        {
            auto& relationship = id.entity()->relationships()[r];
            if (inverseOf(relationship).toMany)
                for (auto& member : last->relationships[r])
                    repairInverse(plan, inCommit, member, relationship.inverseIndex, id, false);
        }
}

void SqliteStore::repairInverse(CommitPlan& plan, const std::unordered_set<ObjectID>& inCommit,
                                const ObjectID& partner, std::size_t relationship, const ObjectID& member,
                                bool add) const
{
    if (inCommit.count(partner))
        return;
    // The first touch of a partner copies its stored state with a bumped version; later touches in
    // the same commit edit that same copy.
    auto repair = plan.repairs.find(partner);
    if (repair == plan.repairs.end())
    {
        auto& rows = rows_[partner.entity()->index()];
        auto found = rows.find(partner.key());
        // A partner that is no longer stored needs no repair.
        if (found == rows.end())
            return;
        auto& members = found->second->relationships[relationship];
        // If the member is already present for an add, or absent for a remove, the stored row
        // already agrees and no repair is made.
        if (std::binary_search(members.begin(), members.end(), member) == add)
            return;
        auto copy = std::make_shared<Snapshot>(*found->second);
        ++copy->version;
        repair = plan.repairs.emplace(partner, std::make_pair(found->second, copy)).first;
    }
    // Repairs change only to-many lists, which the file holds in the other rows' foreign keys or
    // in join tables; writeRows has no step for them, and keepCommitted keeps them in memory.
    auto& repaired = *repair->second.second;
    auto& members = repaired.relationships[relationship];
    if (add)
        insertSortedID(members, member);
    else
        eraseSortedID(members, member);
    // Marks are always computed against the partner's stored state, so several changes to one
    // partner in one commit give one consistent set.
    noteChanges(*partner.entity(), *repair->second.first, repaired, plan.marksChanges);
}

Expected<void> SqliteStore::writeCommit(const CommitPlan& plan)
{
    // One IMMEDIATE transaction makes the file take either all of a commit or none of it.
    if (auto ok = exec("BEGIN IMMEDIATE", "begin save"); !ok)
        return fail(ok.error());
    auto written = writeRows(plan);
    if (!written)
    {
        (void)exec("ROLLBACK", "roll back save");
        return fail(written.error());
    }
    if (auto ok = exec("COMMIT", "commit save"); !ok)
    {
        (void)exec("ROLLBACK", "roll back save");
        return fail(ok.error());
    }
    return {};
}

Expected<void> SqliteStore::writeRows(const CommitPlan& plan)
{
    // One upsert statement per entity is prepared on first use and reused for that entity's
    // further rows.
    std::unordered_map<const EntityDescription*, Statement> upserts;
    for (auto& write : plan.writes)
    {
        auto& entity = *write.id.entity();
        auto it = upserts.find(&entity);
        if (it == upserts.end())
        {
            auto statement = prepareUpsert(db_, entity);
            if (!statement)
                return fail(statement.error());
            it = upserts.emplace(&entity, std::move(*statement)).first;
        }
        if (auto ok = upsertRow(it->second.stmt, write); !ok)
            return ok;
        // Join pairs are written after the row, using the same write's before and after lists.
        if (auto ok = writeJoinMembers(write); !ok)
            return ok;
    }
    // Deletions run after every upsert, removing the row and its join pairs.
    for (auto& [id, last] : plan.removed)
        if (auto ok = deleteRow(id); !ok)
            return ok;
    return {};
}

Expected<void> SqliteStore::upsertRow(sqlite3_stmt* stmt, const PlannedWrite& write)
{
    auto& entity = *write.id.entity();
    auto& state = *write.state;
    // The statement is reused across rows, so it is reset and its earlier bindings cleared before
    // binding again.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // Binding order must match the column order built by prepareUpsert; after the first failing
    // bind no further bind is attempted.
    int index = 1;
    int rc = sqlite3_bind_int64(stmt, index++, write.id.key());
    rc = rc == SQLITE_OK ? sqlite3_bind_int64(stmt, index++, static_cast<std::int64_t>(state.version)) : rc;
    for (std::size_t a = 0; a < entity.attributes().size() && rc == SQLITE_OK; ++a)
        rc = bindValue(stmt, index++, state.attributes[a], entity.attributes()[a].type);
    for (std::size_t r = 0; r < entity.relationships().size() && rc == SQLITE_OK; ++r)
    {
        if (entity.relationships()[r].toMany)
            continue;
        auto& members = state.relationships[r];
        // A to-one list holds at most one member; an empty list binds NULL.
        rc = members.empty() ? sqlite3_bind_null(stmt, index++)
                             : sqlite3_bind_int64(stmt, index++, members.front().key());
    }
    if (rc == SQLITE_OK)
    {
        const auto changed = encodeChanged(entity, state);
        rc =
            sqlite3_bind_text64(stmt, index++, changed.data(), changed.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc == SQLITE_OK)
        rc = sqlite3_step(stmt);
    // Success is SQLITE_DONE, so a failed bind's code also lands here and is reported as a failed
    // save.
    if (rc != SQLITE_DONE)
        return fail(sqliteError(db_, rc, "save " + write.id.uriRepresentation()));
    return {};
}

// Many-to-many members are written as differences, from whichever side is saved.
Expected<void> SqliteStore::writeJoinMembers(const PlannedWrite& write)
{
    // Only the differences between previous and state are written, so saving one side touches only
    // that side's own pairs, and an insert, with no previous row, adds all of its members.
    auto& entity = *write.id.entity();
    const ObjectID& object = write.id;
    for (std::size_t r = 0; r < entity.relationships().size(); ++r)
    {
        auto& relationship = entity.relationships()[r];
        if (!relationship.toMany || !inverseOf(relationship).toMany)
            continue;
        bool owner = ownsJoinTable(entity, relationship);
        // A non-owner writes into the owner's table with its key in Z_B. If Tag 2 (non-owner)
        // gains Book 9, where Book owns, the pair (9, 2) goes into the owner's table.
        auto table = owner ? joinTableName(entity, relationship)
                           : joinTableName(*relationship.destinationEntity, inverseOf(relationship));
        auto& before = membersBefore(write.previous, r);
        auto& after = write.state->relationships[r];
        auto pair = [&](const std::string& sql, const ObjectID& member) -> Expected<void> {
            auto statement = prepare(db_, sql);
            if (!statement)
                return fail(statement.error());
            sqlite3_bind_int64(statement->stmt, 1, owner ? object.key() : member.key());
            sqlite3_bind_int64(statement->stmt, 2, owner ? member.key() : object.key());
            int step = sqlite3_step(statement->stmt);
            if (step != SQLITE_DONE)
                return fail(sqliteError(db_, step, "save " + object.uriRepresentation()));
            return {};
        };
        // OR IGNORE makes the insert a no-op when both sides of a pair are saved in the same
        // commit; deleting a pair that is already gone simply affects no row.
        auto insert = fmt::format("INSERT OR IGNORE INTO {} (\"Z_A\", \"Z_B\") VALUES (?, ?)", table);
        auto remove = fmt::format("DELETE FROM {} WHERE \"Z_A\" = ? AND \"Z_B\" = ?", table);
        for (auto& member : after)
            if (!std::binary_search(before.begin(), before.end(), member))
                if (auto ok = pair(insert, member); !ok)
                    return ok;
        for (auto& member : before)
            if (!std::binary_search(after.begin(), after.end(), member))
                if (auto ok = pair(remove, member); !ok)
                    return ok;
    }
    return {};
}

// The row and its join-table pairs, from either side.
Expected<void> SqliteStore::deleteRow(const ObjectID& id)
{
    auto& entity = *id.entity();
    // Beyond the row itself, every join pair naming it is removed: by Z_A in tables this entity
    // owns, by Z_B in tables owned by the other side.
    std::vector<std::string> sql{fmt::format("DELETE FROM {} WHERE \"Z_PK\" = ?", tableName(entity))};
    for (auto& relationship : entity.relationships())
    {
        if (ownsJoinTable(entity, relationship))
            sql.push_back(
                fmt::format("DELETE FROM {} WHERE \"Z_A\" = ?", joinTableName(entity, relationship)));
        else if (relationship.toMany && inverseOf(relationship).toMany)
            sql.push_back(
                fmt::format("DELETE FROM {} WHERE \"Z_B\" = ?",
                            joinTableName(*relationship.destinationEntity, inverseOf(relationship))));
    }
    for (auto& text : sql)
    {
        auto statement = prepare(db_, text);
        if (!statement)
            return fail(statement.error());
        // Every statement here has one parameter, the row's key.
        sqlite3_bind_int64(statement->stmt, 1, id.key());
        int rc = sqlite3_step(statement->stmt);
        if (rc != SQLITE_DONE)
            return fail(sqliteError(db_, rc, "delete " + id.uriRepresentation()));
    }
    return {};
}

CommitResult SqliteStore::keepCommitted(CommitPlan plan)
{
    CommitResult result;
    // This runs only after the file's commit. Replacing the pointers leaves older snapshots held
    // by callers unchanged.
    for (auto& [id, state, previous] : plan.writes)
    {
        rows_[id.entity()->index()][id.key()] = state;
        // Saved keys also raise the counter, which covers keys that did not come from
        // allocateKeys.
        nextKey_[id.entity()->index()] = std::max(nextKey_[id.entity()->index()], id.key() + 1);
        result.saved.emplace(id, state);
    }
    for (auto& [id, last] : plan.removed)
        rows_[id.entity()->index()].erase(id.key());
    result.removed = std::move(plan.removed);
    // Each repaired partner is stored with its new state, and the result reports both its old and
    // its new state.
    for (auto& [id, states] : plan.repairs)
    {
        rows_[id.entity()->index()][id.key()] = states.second;
        result.repaired.emplace(id,
                                std::make_pair(states.first, std::shared_ptr<const Snapshot>(states.second)));
    }
    return result;
}

} // namespace derodata
