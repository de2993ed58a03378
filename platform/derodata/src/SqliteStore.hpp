#pragma once
// The store under a coordinator: one SQLite file and the saved rows held in memory. Every method may be
// called from any thread; one mutex serialises them.

#include <DeroData/Context.hpp>
#include <DeroData/Error.hpp>
#include <DeroData/ManagedObject.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace derodata
{

struct Commit
{
    struct Insert
    {
        ObjectID id;
        Snapshot state;
    };
    struct Update
    {
        ObjectID id;
        std::shared_ptr<const Snapshot> base; // the state the context read
        Snapshot current;
    };
    struct Delete
    {
        ObjectID id;
        std::shared_ptr<const Snapshot> base;
    };
    std::vector<Insert> inserted;
    std::vector<Update> updated;
    std::vector<Delete> deleted;
    bool marksChanges = true; // a save of the user's: Snapshot::changedSinceInsert notes what it changed
};

struct CommitResult
{
    // The saved state of every inserted and updated object, after conflicts were resolved.
    std::unordered_map<ObjectID, std::shared_ptr<const Snapshot>> saved;
    // The last stored state of every deleted object.
    std::unordered_map<ObjectID, std::shared_ptr<const Snapshot>> removed;
    // Objects outside the commit whose to-many members changed with it (when a conflict resolution
    // kept a relationship change the saving context did not see): state before and after.
    std::unordered_map<ObjectID, std::pair<std::shared_ptr<const Snapshot>, std::shared_ptr<const Snapshot>>>
        repaired;
};

class SqliteStore
{
  public:
    static Expected<std::unique_ptr<SqliteStore>> open(const std::string& path,
                                                       std::shared_ptr<const Model> model);
    ~SqliteStore();
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    [[nodiscard]] std::shared_ptr<const Snapshot> row(const ObjectID& id);
    // Every saved row of the entity, by ascending key.
    [[nodiscard]] std::vector<std::pair<ObjectID, std::shared_ptr<const Snapshot>>> rows(
        const EntityDescription& entity);
    [[nodiscard]] std::vector<std::int64_t> allocateKeys(const EntityDescription& entity, std::size_t count);
    // One transaction: all of it or nothing, on disk and in memory.
    [[nodiscard]] Expected<CommitResult> commit(const Commit& commit, MergePolicy policy);
    // Drops the marks of recorded edits (rows gone meanwhile are skipped); the rows' versions stay, since
    // their values do not change. One transaction.
    [[nodiscard]] Expected<void> clearChangeMarks(const std::vector<RecordedEdits>& edits);

  private:
    SqliteStore(sqlite3* db, std::shared_ptr<const Model> model);
    Expected<void> createSchema();
    Expected<void> loadRows();
    Expected<void> exec(const char* sql, const char* what);

    // The steps of a commit, in order, under the lock; a failing one ends it with nothing written or kept.
    struct PlannedWrite;
    struct CommitPlan;
    // Final states first, so a conflict refuses the save before anything is written.
    [[nodiscard]] Expected<CommitPlan> planCommit(const Commit& commit, MergePolicy policy) const;
    // Each answers the conflict that refuses the object, if any.
    [[nodiscard]] std::optional<Error> planUpdate(const Commit::Update& update, MergePolicy policy,
                                                  CommitPlan& plan) const;
    [[nodiscard]] std::optional<Error> planDelete(const Commit::Delete& remove, MergePolicy policy,
                                                  CommitPlan& plan) const;
    // Keeps the other side of every to-many relationship in step for rows outside the commit.
    void repairInverses(CommitPlan& plan) const;
    void repairInverse(CommitPlan& plan, const std::unordered_set<ObjectID>& inCommit,
                       const ObjectID& partner, std::size_t relationship, const ObjectID& member,
                       bool add) const;
    // One transaction: rolled back when any row fails.
    [[nodiscard]] Expected<void> writeCommit(const CommitPlan& plan);
    [[nodiscard]] Expected<void> writeRows(const CommitPlan& plan);
    [[nodiscard]] Expected<void> upsertRow(sqlite3_stmt* stmt, const PlannedWrite& write);
    [[nodiscard]] Expected<void> writeJoinMembers(const PlannedWrite& write);
    [[nodiscard]] Expected<void> deleteRow(const ObjectID& id);
    // The written rows become the store's own; answers what the contexts settle.
    CommitResult keepCommitted(CommitPlan plan);

    sqlite3* db_;
    std::shared_ptr<const Model> model_;
    std::mutex mutex_;
    std::vector<std::unordered_map<std::int64_t, std::shared_ptr<const Snapshot>>> rows_; // by entity index
    std::vector<std::int64_t> nextKey_;
};

} // namespace derodata
