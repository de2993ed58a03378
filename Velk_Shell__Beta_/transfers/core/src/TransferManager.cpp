/*
 * Owns the ordered list of transfer tasks, newest first, and keeps it on disk as an XML property
 * list. It reads the list at creation, or keeps an unreadable one aside. It listens for task
 * progress notices, and from each one schedules a combined progress update and a save, both
 * delayed so that bursts fold into one. Tasks taken off the list while still running stay in
 * finishing_ until they go idle. A save pauses, or at quit stops, each task before it writes the
 * list. Everything runs on the main thread.
 */
#include <VelkTransfersCore/TransferManager.hpp>

#include <Dispatch/Dispatch.hpp>
#include <VelkAppCore/Globals.hpp>
#include <VelkCore/CarefulIo.hpp>
#include <VelkCore/Fatal.hpp>
#include <VelkProfiles/AppGroupContainer.hpp>

#include <Logging/Logging.hpp>

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velk::transfers
{
namespace
{

void requireMain(const char* what)
{
    if (!dispatch::isMainThread())
        velk::fatal("{} must run on the main thread", what);
}

// Waiting, started and transferring all count as running; only notRunning is idle.
bool isRunning(const TransferTask& task) { return task.state.value() != TransferState::notRunning; }

// The list as written: within what the reader takes back. Past its bounds (hundreds of thousands of
// rows) the oldest rows go from the file, a sixteenth at a time, and the list in memory stays whole.
std::string withinListLimits(foundation::PropertyArray entries)
{
    // Rows are dropped from the end, which holds the oldest because new tasks go in at index 0.
    // Each pass drops one sixteenth, but at least one: 160 rows lose 10.
    foundation::PropertyValue root;
    root.value = std::move(entries);
    auto& rows = std::get<foundation::PropertyArray>(root.value);
    const std::size_t all = rows.size();
    for (;;)
    {
        // The node count is checked before the XML is built, and an empty list is returned
        // whatever its size, which ends the loop.
        if (foundation::propertyListNodeCount(root) <= TransferListLimits.maxNodes)
        {
            auto xml = foundation::xmlPropertyList(root);
            if (xml.size() <= TransferListLimits.maxSize || rows.empty())
            {
                if (rows.size() < all)
                    logging::Logger("io.velkssh.transfers")
                        .error(
                            "The transfer list keeps its newest {} of {} rows: more would not be read back",
                            rows.size(), all);
                return xml;
            }
        }
        rows.resize(rows.size() - std::max<std::size_t>(1, rows.size() / 16));
    }
}

// The list as the save writes it, XML, within the list's own bounds. A binary list was never written
// here: its shared objects could expand far past its size, so it keeps the bounds of outside input.
velk::Expected<foundation::PropertyValue> readList(const std::filesystem::path& file)
{
    // The read is capped at the list's largest size, so an oversized file fails here before it is
    // parsed.
    auto bytes = velk::readRegularFile(file, TransferListLimits.maxSize);
    if (!bytes)
        return velk::fail(bytes.error());
    const bool binary = bytes->starts_with("bplist");
    // A file that begins with "bplist" is parsed as binary under the default limits; anything else
    // under the list's own limits.
    auto parsed =
        foundation::parsePropertyList(*bytes, binary ? foundation::PropertyListLimits{} : TransferListLimits);
    if (!parsed)
    {
        auto error = parsed.error();
        // The file's path is added to the error so the message says which list failed.
        error.what += " " + file.string();
        return velk::fail(std::move(error));
    }
    return parsed;
}

// A progress update waits 200 ms and a save waits 2 s, so many task changes in that window cost
// one of each.
constexpr auto ProgressDelay = std::chrono::milliseconds(200);
constexpr auto PersistenceDelay = std::chrono::seconds(2);

} // namespace

const std::shared_ptr<TransferManager>& TransferManager::shared()
{
    requireMain("TransferManager::shared");
    // Built once, on the first call, with the application-support list and a factory that gives
    // each task the shared transfer log folder.
    static const std::shared_ptr<TransferManager> Manager =
        create(app::applicationSupportURL() / "Transfers.plist", [](TransferModel model) {
            return TransferTask::create(std::move(model),
                                        profiles::AppGroupContainer::shared().transferLogDirectoryURL());
        });
    return Manager;
}

std::shared_ptr<TransferManager> TransferManager::create(std::filesystem::path plistURL, TaskFactory factory)
{
    std::shared_ptr<TransferManager> manager(new TransferManager(std::move(plistURL), std::move(factory)));
    std::weak_ptr<TransferManager> weak = manager;
    // The observer holds the manager weakly, so the notification center does not keep it alive.
    manager->taskProgressObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
        std::string(TransferTaskProgressDidChangeNotificationName), nullptr, nullptr,
        [weak](const foundation::Notification&) {
            if (auto m = weak.lock())
                m->taskDidChange();
        });
    return manager;
}

TransferManager::TransferManager(std::filesystem::path plistURL, TaskFactory factory)
    : plistURL_(std::move(plistURL)), factory_(std::move(factory))
{
    auto list = readList(plistURL_);
    if (!list)
    {
        // A first start has no list; anything else that cannot be read is skipped, and said so.
        if (list.error().domain != velk::Error::Domain::Posix || list.error().code != ENOENT)
            keepUnreadableListAside(list.error().description());
        return;
    }
    if (!list->array())
    {
        keepUnreadableListAside("the list is not an array");
        return;
    }
    const auto& array = *list->array();
    // One non-dictionary entry rejects the whole list, which is then kept aside rather than loaded
    // in part.
    if (!std::all_of(array.begin(), array.end(), [](const auto& v) { return v.dictionary() != nullptr; }))
    {
        keepUnreadableListAside("an entry of the list is not a dictionary");
        return;
    }
    // Tasks are made in file order, so the newest-first order of the last save comes back.
    for (const auto& element : array)
        tasks_.push_back(factory_(TransferModel::initFromEntry(*element.dictionary())));
}

// The next save writes the list anew from what was read: a list that could not be read is moved beside
// it first, under a name no earlier kept list has, so that nothing the user had is overwritten.
void TransferManager::keepUnreadableListAside(const std::string& reason)
{
    logging::Logger log("io.velkssh.transfers");
    // The names tried are ".unreadable", then ".unreadable-2", ".unreadable-3" and on.
    // RENAME_NOREPLACE fails with EEXIST on a taken name, and the loop then tries the next one.
    for (int n = 1;; ++n)
    {
        auto aside = plistURL_;
        aside += n == 1 ? std::string(".unreadable") : ".unreadable-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, plistURL_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
        {
            log.error("Skipped {}: {}; kept as {}", plistURL_.string(), reason, aside.string());
            keptAside_ = KeptAside{aside, reason};
            return;
        }
        // Any other failure logs why and gives up, and keptAside_ stays unset.
        if (errno != EEXIST)
        {
            log.error("Skipped {}: {}; it could not be kept aside: {}", plistURL_.string(), reason,
                      std::strerror(errno));
            return;
        }
    }
}

TransferManager::~TransferManager()
{
    // The observer goes first, so no task notice reaches a manager being destroyed. The final
    // save, which stops running downloads, runs only on the main thread.
    taskProgressObserver_ = {};
    if (dispatch::isMainThread())
        (void)save(true);
}

void TransferManager::taskDidChange()
{
    requireMain("the transfer manager's change handling");
    // Each notice first lets go of removed tasks that have gone idle.
    releaseFinished();
    std::weak_ptr<TransferManager> weak = weak_from_this();
    if (!progressUpdateScheduled_)
    {
        progressUpdateScheduled_ = true;
        dispatch::Queue::main().asyncAfter(ProgressDelay, [weak] {
            if (auto m = weak.lock())
            {
                m->updateProgress();
                // The flag is cleared only after the update, so notices that come before it runs
                // do not queue a second one.
                m->progressUpdateScheduled_ = false;
            }
        });
    }
    if (!persistenceScheduled_)
    {
        persistenceScheduled_ = true;
        dispatch::Queue::main().asyncAfter(PersistenceDelay, [weak] {
            if (auto m = weak.lock())
            {
                (void)m->save(false);
                m->persistenceScheduled_ = false;
            }
        });
    }
}

void TransferManager::releaseFinished()
{
    // Once idle, a removed task is held by nothing here and can go.
    std::erase_if(finishing_, [](const auto& task) { return !isRunning(*task); });
}

void TransferManager::updateProgress()
{
    std::size_t count = 0;
    double sum = 0;
    // The bar is indeterminate only when every running task is, and reads 0 with none running. Two
    // running tasks at 0.2 and 0.6 give 0.4.
    bool indeterminate = true;
    for (const auto& task : tasks_)
    {
        if (!isRunning(*task))
            continue;
        ++count;
        sum += task->fractionCompleted.value();
        indeterminate = indeterminate && task->isIndeterminate.value();
    }
    isActive.set(count > 0);
    isIndeterminate.set(indeterminate);
    fractionCompleted.set(count > 0 ? sum / static_cast<double>(count) : 0.0);
    foundation::NotificationCenter::defaultCenter().post(
        std::string(TransferManagerProgressDidChangeNotificationName), this);
}

void TransferManager::insert(std::shared_ptr<TransferTask> task)
{
    // New tasks go to the top, so observers are told index 0.
    tasks_.insert(tasks_.begin(), std::move(task));
    foundation::NotificationCenter::defaultCenter().post(
        std::string(TransferManagerDidInsertTaskNotificationName), this, {{"indexSet", IndexSet{0}}});
}

velk::Expected<std::shared_ptr<TransferTask>> TransferManager::addTask(profiles::Profile& profile,
                                                                       const std::filesystem::path& localURL,
                                                                       const std::string& remotePath,
                                                                       bool download)
{
    requireMain("TransferManager::addTask");
    auto fields = transferProfileFields(profile);
    if (!fields)
        return velk::fail(fields.error());
    return addTask(*fields, localURL, remotePath, download);
}

std::shared_ptr<TransferTask> TransferManager::addTask(const TransferProfileFields& profile,
                                                       const std::filesystem::path& localURL,
                                                       std::string remotePath, bool download)
{
    requireMain("TransferManager::addTask");
    // A leading "~/" is dropped, so "~/docs/a" becomes "docs/a" for the model.
    if (remotePath.starts_with("~/"))
        remotePath.erase(0, 2);
    auto model = download ? TransferModel::download(profile, remotePath, localURL)
                          : TransferModel::upload(profile, localURL, remotePath);
    auto task = factory_(std::move(model));
    insert(task);
    return task;
}

std::shared_ptr<TransferTask> TransferManager::taskForModel(TransferModel model)
{
    // An already-listed identifier gives back its task, so a package never gets a second row.
    for (const auto& task : tasks_)
        if (task->model().identifier == model.identifier)
            return task;
    auto task = factory_(std::move(model));
    insert(task);
    return task;
}

velk::Expected<std::shared_ptr<TransferTask>> TransferManager::openPackage(
    const std::filesystem::path& package)
{
    requireMain("TransferManager::openPackage");
    // readPackage is told which identifiers the list already holds.
    auto model = readPackage(package, [&](const Uuid& identifier) {
        return std::any_of(tasks_.begin(), tasks_.end(),
                           [&](const auto& task) { return task->model().identifier == identifier; });
    });
    if (!model)
        return velk::fail(model.error());
    auto task = taskForModel(std::move(*model));
    // Starting with resume picks the transfer up where its package left off; a task already
    // running or asking ignores the start.
    task->start(true);
    return task;
}

void TransferManager::removeIdleTasks()
{
    IndexSet removed;
    for (std::size_t i = 0; i < tasks_.size(); ++i)
        if (!isRunning(*tasks_[i]))
            removed.insert(i);
    // Erasing from the highest index down keeps the lower indexes valid.
    for (auto it = removed.rbegin(); it != removed.rend(); ++it)
        tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(*it));
    // The notice is posted even when nothing was idle, with an empty set.
    foundation::NotificationCenter::defaultCenter().post(
        std::string(TransferManagerDidRemoveTaskNotificationName), this, {{"indexSet", removed}});
}

void TransferManager::removeTasks(const IndexSet& indexes)
{
    // Indexes are handled from the highest down, so each erase leaves the others in place.
    for (auto it = indexes.rbegin(); it != indexes.rend(); ++it)
    {
        if (*it >= tasks_.size())
            velk::fatal("removeTasks: index {} beyond {} tasks", *it, tasks_.size());
        auto task = tasks_[*it];
        // A task still waiting for its run never starts once it is off the list.
        if (task->isWaiting())
            task->terminate();
        // A running task is held in finishing_ after its row goes, until it reports idle.
        if (isRunning(*task))
            finishing_.push_back(task);
        tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    foundation::NotificationCenter::defaultCenter().post(
        std::string(TransferManagerDidRemoveTaskNotificationName), this, {{"indexSet", indexes}});
}

velk::Expected<void> TransferManager::save(bool stop)
{
    foundation::PropertyArray entries;
    for (const auto& task : tasks_)
    {
        (void)task->pause(stop);
        foundation::PropertyValue entry;
        if (stop && isRunning(*task) && task->model().kind == TransferKind::uploading)
        {
            // A running upload is left to run at quit, but the next start lists it idle: it is saved
            // with the status of a stopped run, never with its last running one ("… — 1 s left").
            TransferModel stopped = task->model();
            stopped.progressMessage = task->stoppedStatus();
            entry.value = stopped.entry();
        }
        else
            entry.value = task->model().entry();
        // Entries keep the list's order, newest first, which the trimming relies on.
        entries.push_back(std::move(entry));
    }
    // Removed tasks still running are stopped at quit like the listed ones.
    if (stop)
        for (const auto& task : finishing_)
            (void)task->pause(true);
    std::error_code ec;
    // A failure to make the folder is ignored here; the atomic write then reports the error
    // itself.
    std::filesystem::create_directories(plistURL_.parent_path(), ec);
    // The list is written with mode 0600.
    return velk::writeFileAtomically(plistURL_, withinListLimits(std::move(entries)), 0600);
}

} // namespace velk::transfers
