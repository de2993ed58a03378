#pragma once
// How an engine reaches its terminal: it hands over the storage edits it schedules.

#include <functional>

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
};

} // namespace vavudud
