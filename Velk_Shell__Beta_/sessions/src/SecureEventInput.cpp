/*
 * Keeps secure keyboard input on while the application is active and either the key window asks
 * for it or the user's preference does, and off otherwise. SecureEventInput::shared builds one
 * process-wide instance over the counted backend and an environment that forwards to whatever
 * setEnvironment has installed. The constructor and each application activate or resign
 * notification call update. update compares the wanted state with its own counter_, so the backend
 * sees at most one enable before each disable. All of it is meant for the main thread.
 */
#include "VelkSessions/SecureEventInput.hpp"

#include "Threads.hpp"

#include <VelkProfiles/VelkPreferences.hpp>

#include <Foundation/NotificationCenter.hpp>
#include <Logging/Logging.hpp>

namespace velk::sessions
{

namespace
{

std::shared_ptr<SecureEventInputEnvironment>& installedEnvironment()
{
    // Empty until setEnvironment runs; while empty, both questions below answer false, so update
    // never enables secure input.
    static std::shared_ptr<SecureEventInputEnvironment> environment;
    return environment;
}

// Forwards to whatever environment is installed when asked, so the window side may install it later.
class InstalledEnvironment final : public SecureEventInputEnvironment
{
  public:
    bool isApplicationActive() const override
    {
        auto& environment = installedEnvironment();
        return environment && environment->isApplicationActive();
    }
    bool keyWindowRequestsSecureInput() const override
    {
        auto& environment = installedEnvironment();
        return environment && environment->keyWindowRequestsSecureInput();
    }
};

} // namespace

CountedSecureEventInput& CountedSecureEventInput::shared()
{
    // Never deleted, so it outlives every SecureEventInput that holds it by reference.
    static auto* instance = new CountedSecureEventInput();
    return *instance;
}

int CountedSecureEventInput::enable()
{
    ++count_;
    return 0;
}

int CountedSecureEventInput::disable()
{
    // A disable with no matching enable is refused with a nonzero code and leaves the count at
    // zero; update then logs the failure.
    if (count_ == 0)
        return -50;
    --count_;
    return 0;
}

SecureEventInput& SecureEventInput::shared()
{
    // Kept for the life of the process.
    static auto* instance = new SecureEventInput(
        CountedSecureEventInput::shared(), profiles::VelkPreferences::shared().enableSecureKeyboardInput(),
        std::make_shared<InstalledEnvironment>());
    return *instance;
}

void SecureEventInput::setEnvironment(std::shared_ptr<SecureEventInputEnvironment> environment)
{
    detail::requireMainThread("SecureEventInput::setEnvironment");
    installedEnvironment() = std::move(environment);
}

SecureEventInput::SecureEventInput(SecureEventInputBackend& backend, bool enabledByUserDefaults,
                                   std::shared_ptr<SecureEventInputEnvironment> environment)
    : backend_(backend), enabledByUserDefaults_(enabledByUserDefaults), environment_(std::move(environment))
{
    detail::requireMainThread("SecureEventInput");
    auto& center = foundation::NotificationCenter::defaultCenter();
    // The tokens go with this object, so the handlers never outlive it.
    becomeActiveObserver_ = center.addObserver(std::string(ApplicationDidBecomeActive), nullptr, nullptr,
                                               [this](const foundation::Notification&) { update(); });
    resignActiveObserver_ = center.addObserver(std::string(ApplicationDidResignActive), nullptr, nullptr,
                                               [this](const foundation::Notification&) { update(); });
    update();
}

void SecureEventInput::update()
{
    detail::requireMainThread("SecureEventInput::update");
    // Activity is required: with the preference on but the application inactive, the else branch
    // disables.
    const bool active = environment_ && environment_->isApplicationActive();
    const bool wanted =
        (environment_ && environment_->keyWindowRequestsSecureInput()) || enabledByUserDefaults_;
    int step = 0;
    int result = 0;
    const char* call = nullptr;
    if (wanted && active)
    {
        // counter_ counts this object's own successful enables, so it stays at 0 or 1 and a second
        // enable is never sent.
        if (counter_ > 0)
            return;
        call = "EnableSecureEventInput";
        result = backend_.enable();
        step = 1;
    }
    else
    {
        // Nothing of ours to undo.
        if (counter_ == 0)
            return;
        call = "DisableSecureEventInput";
        result = backend_.disable();
        step = -1;
    }
    // Only a zero result moves counter_, so a failed call is simply tried again on the next
    // update.
    if (result == 0)
        counter_ += step;
    else
        logging::Logger("io.velkssh.secure-event-input").error("{} failed with error code: {}", call, result);
}

int SecureEventInput::menuState() const
{
    // 0 when the backend is off, 1 when it is on with the preference set, and -1 when it is on
    // without the preference.
    if (!backend_.isEnabled())
        return 0;
    return enabledByUserDefaults_ ? 1 : -1;
}

} // namespace velk::sessions
