#pragma once
// The one list of file transfers: creates tasks, finds the task of a reopened transfer, removes tasks,
// keeps the aggregate progress the toolbar shows and persists the list in "Transfers.plist". Main
// thread only.
//
// A task removed while it runs still finishes: the manager keeps it alive until its run ends, so its
// package is written and its file moved out.

#include <VelkTransfersCore/TransferTask.hpp>

#include <Foundation/NotificationCenter.hpp>

#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace velk::transfers
{

inline constexpr std::string_view TransferManagerDidInsertTaskNotificationName =
    "TransferManagerDidInsertTaskNotificationName";
inline constexpr std::string_view TransferManagerDidRemoveTaskNotificationName =
    "TransferManagerDidRemoveTaskNotificationName";
inline constexpr std::string_view TransferManagerProgressDidChangeNotificationName =
    "TransferManagerProgressDidChangeNotificationName";

using IndexSet = std::set<std::size_t>;

class TransferManager : public std::enable_shared_from_this<TransferManager>
{
  public:
    // How a task is made for a model (the application's makes one with the sessions' launcher).
    using TaskFactory = std::function<std::shared_ptr<TransferTask>(TransferModel model)>;

    // The application's list: "Transfers.plist" in the application support folder, each task logging
    // into the transfer log folder. Made on first use (main thread).
    static const std::shared_ptr<TransferManager>& shared();
    // Reads the list from `plistURL`; tasks are made by `factory`.
    static std::shared_ptr<TransferManager> create(std::filesystem::path plistURL, TaskFactory factory);
    ~TransferManager();

    [[nodiscard]] const std::vector<std::shared_ptr<TransferTask>>& tasks() const { return tasks_; }

    foundation::Observable<bool> isActive{false};
    foundation::Observable<bool> isIndeterminate{false};
    foundation::Observable<double> fractionCompleted{0};

    // An unstarted task at index 0. Fails, adding nothing, when the profile cannot make a transfer.
    velk::Expected<std::shared_ptr<TransferTask>> addTask(profiles::Profile& profile,
                                                          const std::filesystem::path& localURL,
                                                          const std::string& remotePath, bool download);
    // The same, from the profile's fields (tests, and callers that have them).
    std::shared_ptr<TransferTask> addTask(const TransferProfileFields& profile,
                                          const std::filesystem::path& localURL, std::string remotePath,
                                          bool download);
    std::shared_ptr<TransferTask> taskForModel(TransferModel model);
    // Opens a partial-download package: its listed task, else a checked new one; started as a resume.
    velk::Expected<std::shared_ptr<TransferTask>> openPackage(const std::filesystem::path& package);
    void removeIdleTasks();
    void removeTasks(const IndexSet& indexes);
    void updateProgress();
    velk::Expected<void> save(bool stop);

    // Where the list that could not be read at creation was kept, and why, to be told to the user;
    // answered once, none afterwards and when the list was read.
    struct KeptAside
    {
        std::filesystem::path path;
        std::string reason;
    };
    [[nodiscard]] std::optional<KeptAside> takeKeptAside() { return std::exchange(keptAside_, std::nullopt); }

  private:
    TransferManager(std::filesystem::path plistURL, TaskFactory factory);
    void keepUnreadableListAside(const std::string& reason);
    void taskDidChange();
    void insert(std::shared_ptr<TransferTask> task);
    void releaseFinished();

    std::filesystem::path plistURL_;
    TaskFactory factory_;
    std::vector<std::shared_ptr<TransferTask>> tasks_;
    // Removed tasks whose run has not ended yet.
    std::vector<std::shared_ptr<TransferTask>> finishing_;
    foundation::ObserverToken taskProgressObserver_;
    bool progressUpdateScheduled_ = false;
    bool persistenceScheduled_ = false;
    std::optional<KeptAside> keptAside_;
};

} // namespace velk::transfers
