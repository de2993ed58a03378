#pragma once
// How an engine reaches its terminal: it hands over the storage edits it schedules.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace vavudud
{

using Action = std::function<void()>;

class EngineDelegate
{
  public:
    virtual ~EngineDelegate() = default;
    // Appends a closure to the end of the terminal's commit list. Called on the running queue; the
    // closure runs later on the main queue inside the storages' editing batch.
    virtual void appendCommit(Action action) = 0;
    // Changes whenever the commit list gets an entry or is handed to the main queue. While it is what
    // the engine read right after appending its own entry, that entry is still the list's last and not
    // yet run, so the engine may add more edits to it. None: never add to an entry once appended.
    // Running queue.
    [[nodiscard]] virtual std::optional<std::uint64_t> commitSequence() const { return std::nullopt; }
    // The counter commitSequence() returns, if it is one that lives as long as the delegate: the engine
    // then reads it directly on every edit instead of calling. Null: the engine calls commitSequence().
    [[nodiscard]] virtual const std::atomic<std::uint64_t>* commitCounter() const { return nullptr; }
};

} // namespace vavudud
