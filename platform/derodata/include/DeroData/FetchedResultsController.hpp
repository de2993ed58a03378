#pragma once
// Keeps the results of one fetch request in step with a context: sections by a key path, and change
// reports for the delegate after each objects-did-change notification of the context (a deleted
// section's objects and an inserted section's objects are also reported one by one, so a list applies
// deletions by old index path, then insertions by new index path). Used on the context's queue.

#include <DeroData/Context.hpp>
#include <DeroData/Predicate.hpp>

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace derodata
{

class FetchedResultsController;

enum class ChangeType
{
    Insert = 1,
    Delete = 2,
    Move = 3,
    Update = 4,
};

struct IndexPath
{
    std::size_t section = 0;
    std::size_t item = 0;
    auto operator<=>(const IndexPath&) const = default;
};

struct SectionInfo
{
    std::string name; // the section key path's value as text ("1"/"0" for Booleans); "" without key path
    std::string indexTitle; // from the delegate, else the name's first character in upper case
    std::vector<ObjectPtr> objects;
    [[nodiscard]] std::size_t numberOfObjects() const { return objects.size(); }
};

// Every call runs on the context's queue, inside the processing of one notification.
class FetchedResultsControllerDelegate
{
  public:
    virtual ~FetchedResultsControllerDelegate() = default;
    virtual void controllerWillChangeContent(FetchedResultsController& /*controller*/) {}
    virtual void controllerDidChangeSection(FetchedResultsController& /*controller*/,
                                            const SectionInfo& /*section*/, std::size_t /*sectionIndex*/,
                                            ChangeType /*type*/)
    {
    }
    // Insert: newIndexPath only; Delete: indexPath only; Move and Update: both (old, new layout).
    virtual void controllerDidChangeObject(FetchedResultsController& /*controller*/,
                                           const ObjectPtr& /*object*/,
                                           std::optional<IndexPath> /*indexPath*/, ChangeType /*type*/,
                                           std::optional<IndexPath> /*newIndexPath*/)
    {
    }
    virtual void controllerDidChangeContent(FetchedResultsController& /*controller*/) {}
    // The index title of a section; none for the default.
    virtual std::optional<std::string> sectionIndexTitle(FetchedResultsController& /*controller*/,
                                                         const std::string& /*sectionName*/)
    {
        return std::nullopt;
    }
};

class FetchedResultsController
{
  public:
    FetchedResultsController(std::shared_ptr<Context> context, FetchRequest request,
                             std::string sectionNameKeyPath = {}, std::string cacheName = {});
    ~FetchedResultsController();
    FetchedResultsController(const FetchedResultsController&) = delete;
    FetchedResultsController& operator=(const FetchedResultsController&) = delete;

    // The request may be changed (predicate, sort) before the next performFetch.
    [[nodiscard]] FetchRequest& fetchRequest() { return request_; }
    [[nodiscard]] const std::string& sectionNameKeyPath() const { return sectionNameKeyPath_; }
    [[nodiscard]] const std::string& cacheName() const { return cacheName_; }
    [[nodiscard]] const std::shared_ptr<Context>& managedObjectContext() const { return context_; }

    // Not owned: clear it before the delegate goes away.
    void setDelegate(FetchedResultsControllerDelegate* delegate) { delegate_ = delegate; }
    [[nodiscard]] FetchedResultsControllerDelegate* delegate() const { return delegate_; }

    // During the delegate's calls: whether the change reported comes from the user's edits, false for
    // one merged from a save that was not (DidSave::userEdits: the sync engine's).
    [[nodiscard]] bool reportsUserEdits() const { return reportsUserEdits_; }
    // Runs the request and starts following the context. On failure the earlier results stay.
    [[nodiscard]] Expected<void> performFetch();

    // None before the first successful fetch.
    [[nodiscard]] const std::optional<std::vector<ObjectPtr>>& fetchedObjects() const { return fetched_; }
    [[nodiscard]] const std::optional<std::vector<SectionInfo>>& sections() const { return sections_; }
    [[nodiscard]] ObjectPtr object(IndexPath indexPath) const;
    [[nodiscard]] std::optional<IndexPath> indexPath(const ObjectPtr& object) const;

    // Results are never cached on disk, so there is nothing to delete; kept for callers that drop a
    // named cache before refetching.
    static void deleteCache(const std::string& name);

  private:
    struct Prepared;
    struct Touched;
    struct Resorted;
    struct Changes;

    // The steps of applying a context's change, in order: which results it touched, their new order, the
    // new sections, what the delegate is told.
    void contextDidChange(const ObjectsDidChange& change);
    [[nodiscard]] Touched touchedBy(const ObjectsDidChange& change) const;
    [[nodiscard]] Resorted resort(const Touched& touched);
    // Keeps each old result in its place while it still sorts there; takes out the others.
    void walkOldResults(const Touched& touched, Resorted& resorted);
    void placeNewcomers(const Touched& touched, Resorted& resorted);
    void mergePlaced(Resorted& resorted) const;
    void applyFetchLimit(const Touched& touched, Resorted& resorted) const;
    [[nodiscard]] Changes changesBetween(const std::vector<SectionInfo>& oldSections,
                                         const std::vector<SectionInfo>& newSections, const Touched& touched,
                                         const Resorted& resorted) const;
    void report(const Changes& changes);
    // Whether a live object meets the request's predicate.
    [[nodiscard]] bool matches(const ObjectPtr& object) const;
    // Groups the sorted results into sections by their section names.
    std::vector<SectionInfo> buildSections();
    std::string sectionName(const ObjectPtr& object);
    std::uint32_t sectionIndexOf(const ObjectPtr& object);

    std::shared_ptr<Context> context_;
    FetchRequest request_;
    std::string sectionNameKeyPath_;
    std::string cacheName_;
    FetchedResultsControllerDelegate* delegate_ = nullptr;
    bool reportsUserEdits_ = true;
    std::optional<std::vector<ObjectPtr>> fetched_;
    std::optional<std::vector<SectionInfo>> sections_;
    std::unique_ptr<Prepared> prepared_;
    Subscription subscription_;
};

} // namespace derodata
