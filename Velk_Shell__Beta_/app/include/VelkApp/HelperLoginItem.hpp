#pragma once
// The helper's login item on Linux: "unregister" ends the helper that serves the named service (the pid
// behind its socket, from SO_PEERCRED) and waits until the service stops answering; "register" starts the
// helper detached from us and waits until its service answers. Start-up does both, so every launch runs a
// fresh helper; quit and fatal signals unregister.

#include <chrono>
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace velk::app
{

class HelperLoginItem
{
  public:
    static constexpr std::chrono::seconds Patience{10};

    // `helper`: the helper program; `serviceName`: the service it publishes.
    HelperLoginItem(std::filesystem::path helper, std::string serviceName);
    // The helper beside our executable, libexec/velk-shell/.
    static std::filesystem::path defaultHelperPath();

    // False when a helper answered and would not stop in time.
    bool unregister();
    // False when the helper could not be started or did not answer in time.
    bool registerItem();
    // The pid of the helper we started (or found running), 0 when none: the fatal-signal handler ends it.
    [[nodiscard]] pid_t helperPid() const { return pid_; }
    // The pid of the process serving the service now; 0 when nothing answers.
    [[nodiscard]] pid_t servingPid() const;

  private:
    std::filesystem::path helper_;
    std::string serviceName_;
    pid_t pid_ = 0;
};

} // namespace velk::app
