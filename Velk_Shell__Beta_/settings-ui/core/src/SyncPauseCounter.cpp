#include <VelkSettingsCore/SyncPauseCounter.hpp>

#include <VelkProfiles/VelkSync.hpp>

#include <Dispatch/Dispatch.hpp>
#include <VelkCore/Fatal.hpp>

namespace velk::settings
{

SyncPauseCounter& SyncPauseCounter::shared()
{
    static SyncPauseCounter counter(profiles::VelkSync::shared().paused);
    return counter;
}

void SyncPauseCounter::editorDidAppear()
{
    if (!dispatch::isMainThread())
        velk::fatal("a profile editor appeared off the main thread");
    if (openEditors_++ == 0)
        paused_.set(true);
}

void SyncPauseCounter::editorWillDisappear()
{
    if (!dispatch::isMainThread())
        velk::fatal("a profile editor disappeared off the main thread");
    if (openEditors_ == 0)
        return;
    if (--openEditors_ == 0)
        paused_.set(false);
}

} // namespace velk::settings
