#include <VelkTransfersCore/TransferActivity.hpp>

#include <Dispatch/Dispatch.hpp>
#include <VelkCore/Fatal.hpp>

namespace velk::transfers
{
namespace
{

// Main thread only, like everything that reads or writes it.
struct ActivityState
{
    std::shared_ptr<IdleInhibitor> inhibitor;
    std::size_t count = 0;
};

ActivityState& state()
{
    // Never released: a share may be let go late in shut-down.
    static auto* shared = new ActivityState();
    return *shared;
}

void requireMain(const char* what)
{
    if (!dispatch::isMainThread())
        velk::fatal("{} must run on the main thread", what);
}

void release()
{
    auto& s = state();
    if (s.count == 0)
        velk::fatal("a transfer activity released more often than begun");
    if (--s.count == 0 && s.inhibitor)
        s.inhibitor->end();
}

} // namespace

void setIdleInhibitor(std::shared_ptr<IdleInhibitor> inhibitor)
{
    requireMain("setIdleInhibitor");
    auto& s = state();
    if (s.count > 0 && s.inhibitor)
        s.inhibitor->end();
    s.inhibitor = std::move(inhibitor);
    if (s.count > 0 && s.inhibitor)
        s.inhibitor->begin(std::string(TransferActivityReason));
}

std::shared_ptr<void> beginTransferActivity()
{
    requireMain("beginTransferActivity");
    auto& s = state();
    if (s.count++ == 0 && s.inhibitor)
        s.inhibitor->begin(std::string(TransferActivityReason));
    // The share carries no data: only its release matters.
    static int token = 0;
    return std::shared_ptr<void>(&token, [](void*) {
        if (dispatch::isMainThread())
            release();
        else
            dispatch::Queue::main().async(release);
    });
}

std::size_t transferActivityCount()
{
    requireMain("transferActivityCount");
    return state().count;
}

} // namespace velk::transfers
