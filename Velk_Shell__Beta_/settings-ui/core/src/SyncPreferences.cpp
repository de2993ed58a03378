#include <VelkSettingsCore/SyncPreferences.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <cmath>
#include <utility>

namespace velk::settings
{

using ServiceType = profiles::VelkSync::ServiceType;
using app::LocalizedStrings;

namespace
{

constexpr int AlertFirstButton = 1000;
constexpr auto TimerInterval = std::chrono::milliseconds(1000);

} // namespace

SyncControls syncControls(ServiceType type)
{
    switch (type)
    {
        case ServiceType::iCloud: return {false, true, 8.0};
        case ServiceType::folder: return {true, true, 36.0};
        case ServiceType::none: break;
    }
    return {false, false, 8.0};
}

const std::string& syncServiceName(ServiceType type)
{
    switch (type)
    {
        case ServiceType::iCloud: return LocalizedStrings::syncTypeIcloud();
        case ServiceType::folder: return LocalizedStrings::syncTypeFolder();
        case ServiceType::none: break;
    }
    return LocalizedStrings::syncTypeNone();
}

std::string relativeMoment(std::chrono::system_clock::time_point moment,
                           std::chrono::system_clock::time_point now)
{
    // The largest unit the distance fills at least once, as the relative style words it.
    const double seconds = std::chrono::duration<double>(moment - now).count();
    struct Unit
    {
        double seconds;
        URelativeDateTimeUnit unit;
    };
    static constexpr Unit Units[] = {
        {365.0 * 86400, UDAT_REL_UNIT_YEAR}, {30.0 * 86400, UDAT_REL_UNIT_MONTH},
        {7.0 * 86400, UDAT_REL_UNIT_WEEK},   {86400, UDAT_REL_UNIT_DAY},
        {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE},
    };
    double value = std::trunc(seconds);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const auto& candidate : Units)
    {
        if (std::fabs(seconds) >= candidate.seconds)
        {
            value = std::trunc(seconds / candidate.seconds);
            unit = candidate.unit;
            break;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icu::Locale::getDefault(), status);
    if (U_FAILURE(status))
        return {};
    icu::UnicodeString text;
    formatter.formatNumeric(value, unit, text, status);
    if (U_FAILURE(status))
        return {};
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

SyncPreferences::SyncPreferences(Environment environment, SyncPreferencesView& view)
    : environment_(std::move(environment)), view_(view), self_(std::make_shared<SyncPreferences*>(this)),
      updateSyncMomentTimer_(dispatch::TimerSource::create(dispatch::Queue::mainPtr()))
{
}

SyncPreferences::~SyncPreferences()
{
    *self_ = nullptr;
    updateSyncMomentTimer_->cancel();
}

void SyncPreferences::showStoredService()
{
    const auto stored = environment_.preferences.syncServiceType();
    view_.selectServiceTag(static_cast<int>(stored));
    updateControls(static_cast<ServiceType>(stored));
}

void SyncPreferences::viewDidLoad()
{
    showStoredService();
    if (std::exchange(timerStarted_, true))
        return;
    std::weak_ptr<SyncPreferences*> weak = self_;
    updateSyncMomentTimer_->setEventHandler([weak] {
        if (auto self = weak.lock(); self && *self)
            (*self)->updateLastSyncedMoment();
    });
    updateSyncMomentTimer_->schedule(dispatch::now(), TimerInterval, TimerInterval);
    updateSyncMomentTimer_->resume();
}

void SyncPreferences::viewWillAppear()
{
    std::weak_ptr<SyncPreferences*> weak = self_;
    // The observation may report on any thread: it only schedules the update.
    auto schedule = [weak] {
        dispatch::Queue::main().async([weak] {
            if (auto self = weak.lock(); self && *self)
                (*self)->updateLastSyncedMoment();
        });
    };
    velkSyncObserver_ =
        environment_.sync.lastMergeTimestamp.observe([schedule](const auto&, const auto&) { schedule(); });
    schedule();
}

void SyncPreferences::viewWillDisappear() { velkSyncObserver_.reset(); }

void SyncPreferences::updateControls(ServiceType type)
{
    controls_ = syncControls(type);
    view_.showControls(controls_);
}

void SyncPreferences::updateLastSyncedMoment()
{
    // Until the first merge of the service there is no sync to speak of.
    const auto merged = environment_.sync.lastMergeTimestamp.value();
    lastSyncedMoment_ =
        merged ? relativeMoment(*merged, environment_.now()) : LocalizedStrings::syncLastSyncNever();
    view_.showLastSyncedMoment(lastSyncedMoment_);
}

void SyncPreferences::changeSyncServiceType(int tag)
{
    const auto chosen = profiles::VelkSync::serviceType(tag);
    if (!chosen)
        return;
    const auto newType = *chosen;
    auto& preferences = environment_.preferences;
    auto& sync = environment_.sync;
    auto& interaction = environment_.interaction;

    if (newType == ServiceType::iCloud)
    {
        // Linux has no iCloud account, and no settings page to enable one: the alert only explains.
        profiles::AlertRequest alert;
        alert.messageText = LocalizedStrings::syncIcloudNotAvailableAlertMessage();
        alert.informativeText = LocalizedStrings::syncIcloudNotAvailableAlertInformative();
        alert.buttons = {LocalizedStrings::commonActionEnableIcloud(),
                         LocalizedStrings::commonActionCancel()};
        (void)interaction.runAlertSheet(alert, view_.window());
        showStoredService();
        return;
    }

    const auto stored = static_cast<ServiceType>(preferences.syncServiceType());
    if (newType == stored)
        return;

    if (stored != ServiceType::none)
    {
        profiles::AlertRequest alert;
        alert.style = profiles::AlertRequest::Style::warning;
        if (newType == ServiceType::none)
        {
            alert.messageText =
                app::formatString(LocalizedStrings::syncDisableAlertMessage(), {syncServiceName(stored)});
            alert.informativeText = LocalizedStrings::syncDisableAlertInformative();
            alert.buttons = {LocalizedStrings::commonActionDisable(), LocalizedStrings::commonActionCancel()};
        }
        else
        {
            alert.messageText = app::formatString(LocalizedStrings::syncChangeAlertMessage(),
                                                  {syncServiceName(stored), syncServiceName(newType)});
            alert.informativeText = LocalizedStrings::syncChangeAlertInformative();
            alert.buttons = {LocalizedStrings::commonActionChange(), LocalizedStrings::commonActionCancel()};
        }
        if (interaction.runAlertSheet(alert, view_.window()) != AlertFirstButton)
        {
            showStoredService();
            return;
        }
    }

    switch (newType)
    {
        case ServiceType::none:
            sync.stop();
            preferences.setSyncServiceType(profiles::SyncServiceType::none);
            break;
        case ServiceType::iCloud: break; // answered above
        case ServiceType::folder: {
            profiles::OpenPanelRequest request;
            request.canChooseFiles = false;
            request.canChooseDirectories = true;
            request.allowsMultipleSelection = false;
            request.prompt = LocalizedStrings::commonActionSelect();
            request.title = LocalizedStrings::syncFolderOpenPanelTitle();
            request.message = LocalizedStrings::syncFolderOpenPanelMessage();
            // The folder controls show while the panel is open; the service changes only on OK.
            updateControls(newType);
            auto folder = interaction.runOpenPanel(request, view_.window());
            if (!folder || folder->empty())
            {
                showStoredService();
                return;
            }
            sync.stop();
            preferences.setSyncServiceType(profiles::SyncServiceType::folder);
            preferences.setSyncServiceFolderURL(folder->front());
            sync.start(ServiceType::folder, preferences.syncServiceFolderURL());
            break;
        }
    }
    updateControls(newType);
}

} // namespace velk::settings
