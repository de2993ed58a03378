#pragma once
// The one application-wide switch for secure keyboard entry: on while the application is active and
// either the preference asks for it or the key window's terminal tab is reading a password. Linux has
// no system-wide secure event input: the backend is a counted switch that the menu reads; it grabs no
// keyboard (a grab would lock the whole desktop while the preference is on). Main thread only.

#include <Foundation/ObserverToken.hpp>

#include <memory>
#include <string_view>

namespace velk::sessions
{

// The application's activation notices, posted on the main thread through the default center.
inline constexpr std::string_view ApplicationDidBecomeActive = "NSApplicationDidBecomeActiveNotification";
inline constexpr std::string_view ApplicationDidResignActive = "NSApplicationDidResignActiveNotification";

// The system's side: enable and disable answer 0 on success, an error code otherwise.
class SecureEventInputBackend
{
  public:
    virtual ~SecureEventInputBackend() = default;
    virtual int enable() = 0;
    virtual int disable() = 0;
    [[nodiscard]] virtual bool isEnabled() const = 0;
};

// The process-wide counted switch: enabled while more enables than disables were made.
class CountedSecureEventInput final : public SecureEventInputBackend
{
  public:
    static CountedSecureEventInput& shared();
    int enable() override;
    // An error (-50) when nothing is enabled: the count never goes negative.
    int disable() override;
    [[nodiscard]] bool isEnabled() const override { return count_ > 0; }

  private:
    int count_ = 0;
};

// What the window side answers: whether the application is active and whether its key window's
// terminal tab asks for secure input (the window controller adopting the requesting interface).
class SecureEventInputEnvironment
{
  public:
    virtual ~SecureEventInputEnvironment() = default;
    [[nodiscard]] virtual bool isApplicationActive() const = 0;
    [[nodiscard]] virtual bool keyWindowRequestsSecureInput() const = 0;
};

class SecureEventInput
{
  public:
    // Made on first use with the counted switch, the preference and the installed environment.
    static SecureEventInput& shared();
    // The environment the shared instance asks (the window side installs it). None: inactive, no request.
    static void setEnvironment(std::shared_ptr<SecureEventInputEnvironment> environment);

    SecureEventInput(SecureEventInputBackend& backend, bool enabledByUserDefaults,
                     std::shared_ptr<SecureEventInputEnvironment> environment);
    virtual ~SecureEventInput() = default;
    SecureEventInput(const SecureEventInput&) = delete;
    SecureEventInput& operator=(const SecureEventInput&) = delete;

    virtual void update();

    [[nodiscard]] int counter() const { return counter_; }
    [[nodiscard]] bool enabledByUserDefaults() const { return enabledByUserDefaults_; }
    void setEnabledByUserDefaults(bool value) { enabledByUserDefaults_ = value; }
    void setEnvironmentForInstance(std::shared_ptr<SecureEventInputEnvironment> environment)
    {
        environment_ = std::move(environment);
    }
    // The menu item's state: on (1), mixed (-1) or off (0).
    [[nodiscard]] int menuState() const;

  private:
    SecureEventInputBackend& backend_;
    int counter_ = 0;
    bool enabledByUserDefaults_;
    std::shared_ptr<SecureEventInputEnvironment> environment_;
    foundation::ObserverToken becomeActiveObserver_;
    foundation::ObserverToken resignActiveObserver_;
};

} // namespace velk::sessions
