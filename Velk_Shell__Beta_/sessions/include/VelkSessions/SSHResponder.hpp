#pragma once
// What an ssh worker reports to: its log lines into the connection's log, the destination and attempt
// count for prompts, jump hosts through a second worker, and every prompt answered on the main thread
// and sealed with the public key the worker sent (no key, no answer: never in clear).

#include <VelkSessions/AskInput.hpp>
#include <VelkSessions/OpenSSHLauncher.hpp>

#include <memory>
#include <optional>
#include <string>

namespace velk::sessions
{

// Worker level to ours: 1 critical, 2 error, 3 and 4 info, anything else debug.
[[nodiscard]] logging::Level responderLogLevel(std::int64_t workerLevel);

class SSHResponder : public OpenSSHLauncher, public velkxpc::SSHResponding
{
  public:
    // Owned by shared_ptr (the launcher's rule).
    [[nodiscard]] static std::shared_ptr<SSHResponder> create(
        std::optional<std::string> name, bool privileged, LogCallback logCallback,
        std::shared_ptr<security::Keychain> keychain = nullptr);
    ~SSHResponder() override;

    // --- SSHResponding: called on the worker connection's queue.
    void reportAuthenticating() override {}
    void reportJumping() override {}
    void reportConnected() override {}
    void reportLogWithLevel(std::int64_t level, std::string content) override { log(level, content); }
    void reportHostWithHost(std::string, std::string) override {}
    void reportAuthMethod(std::string) override {}
    void reportIdentity(std::string) override {}
    void reportHostKey(std::string) override {}
    void reportAlgorithm(std::string) override {}
    void reportCipher(std::string, bool) override {}
    // Applied on the main queue, in order before any later prompt.
    void reportConnectInfoWithHost(std::string host, std::uint16_t port, std::string user) override;
    void reportAttempt(std::int64_t attempt) override;
    // Invalidates the connection the report arrived on.
    void reportExit(std::int64_t status) override;
    // Blocks the calling queue while the main queue launches the hop's worker; never on the main thread.
    void proxyJump(std::string jump, xpc::FileHandle fin, xpc::FileHandle fout, xpc::FileHandle ferr,
                   xpc::Strings params, xpc::Dictionary envs) override;
    // Returns at once; the prompt is asked on the main queue.
    void askPassWithPrompt(std::string prompt, bool echo, xpc::Data publicKey,
                           xpc::Reply<std::optional<xpc::Data>, bool> reply) override;

    virtual std::shared_ptr<SSHResponder> makeJumpResponder();
    // Main thread: a prompt of this worker ended without an answer (its dialog cancelled); the worker
    // ends the attempt instead of letting ssh go on without one.
    virtual void promptWasCancelled() {}
    // Strips line breaks at both ends and passes the line on at our level.
    virtual void log(std::int64_t level, const std::string& content);

    // Main thread.
    [[nodiscard]] const std::optional<std::string>& name() const { return name_; }
    [[nodiscard]] bool privileged() const { return privileged_; }
    [[nodiscard]] AskInput& askInput() const { return *askInput_; }
    [[nodiscard]] const std::optional<std::string>& host() const { return host_; }
    [[nodiscard]] UserNotification* askInputDialog() const { return askInputDialog_.get(); }
    // Dismisses the dialog it replaces; a replaced prompt not yet answered is answered as its Cancel.
    void setAskInputDialog(AskInput::Dialog dialog);

  protected:
    SSHResponder(std::optional<std::string> name, bool privileged,
                 std::shared_ptr<security::Keychain> keychain);
    [[nodiscard]] std::weak_ptr<SSHResponder> weakResponder()
    {
        return std::static_pointer_cast<SSHResponder>(shared_from_this());
    }

  private:
    // serial: the prompt the dialog belongs to (0 for none); a prompt's completion clears only its own.
    void setAskInputDialog(AskInput::Dialog dialog, std::uint64_t serial);

    const std::optional<std::string> name_;
    const bool privileged_;
    std::shared_ptr<AskInput> askInput_;
    std::optional<std::string> host_; // main thread
    AskInput::Dialog askInputDialog_; // main thread
    std::uint64_t askInputDialogSerial_ = 0;
    std::uint64_t promptSerial_ = 0;
    std::shared_ptr<security::Keychain> keychain_;
};

} // namespace velk::sessions
