#pragma once
// An SSH session whose worker is never started: tests play the worker's reports with applyState().

#include <VelkSessions/SecureShell.hpp>

namespace velk::sessions::test
{

class ScriptedSecureShell final : public SecureShell
{
  public:
    static std::shared_ptr<ScriptedSecureShell> make(Config config, std::weak_ptr<ShellDelegate> delegate)
    {
        std::shared_ptr<ScriptedSecureShell> made(
            new ScriptedSecureShell(std::move(config), std::move(delegate)));
        made->setUp();
        return made;
    }
    // How many attempts asked for a worker.
    int launches = 0;

  protected:
    ScriptedSecureShell(Config config, std::weak_ptr<ShellDelegate> delegate)
        : SecureShell(std::move(config), std::move(delegate))
    {
    }
    void launchWorker(std::shared_ptr<SSHResponder>, xpc::Dictionary) override { ++launches; }
};

} // namespace velk::sessions::test
