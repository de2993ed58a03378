#pragma once
// A throwaway sshd for tests: 127.0.0.1 only, a free high port, a generated host key, user keys in a
// temporary folder; sessions start with SHLVL set, so a login shell of bash skips the user's ~/.bashrc
// (its start-up cost is no part of what the tests measure).
// Run as root, sshd records each session with a terminal in login records (wtmp, lastlog, utmp); the
// fixture's sshd records them in loginRecords(), in a mount namespace of its own, never in the machine's.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace worker::testing
{

class Sshd
{
  public:
    struct Options
    {
        // Password login instead of keys. The fixture knows no account password (no PAM; the account's
        // password, if any, is never given), so every password fails: tests of wrong passwords use it.
        bool passwordLogin = false;
        // The server's host key: a private key file (its ".pub" beside it) copied in; none generates one.
        std::filesystem::path hostKey = {};
    };

    // Why this machine cannot run the fixture's sshd (no sshd, no ssh-keygen); none when it can. Tests
    // skip with the reason rather than fail.
    [[nodiscard]] static std::optional<std::string> unavailable();
    // Why this process cannot give the account a password for a server; none when it can. It needs root
    // and a private mount namespace, which chroots and unprivileged containers refuse.
    [[nodiscard]] static std::optional<std::string> passwordUnavailable();

    // Starts sshd and waits until it listens; throws std::runtime_error with what sshd said when it
    // cannot (a test fails at once, and its fixture still ends the processes it started).
    Sshd();
    explicit Sshd(Options options);
    // Password login with a password the account has for this server only: sshd runs in a mount
    // namespace of its own over a copy of /etc/shadow that holds the password's hash; the machine's file
    // is never changed. Needs what passwordUnavailable() checks.
    explicit Sshd(const std::string& knownPassword);
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    [[nodiscard]] int port() const { return port_; }
    // The listening sshd: every connection's server side is a child of it.
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] const std::string& user() const { return user_; }
    [[nodiscard]] std::string destination() const { return user_ + "@127.0.0.1"; }
    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
    // A key without passphrase and one locked with LockedPassphrase; both are authorised.
    [[nodiscard]] std::filesystem::path key() const { return folder_ / "id_plain"; }
    [[nodiscard]] std::filesystem::path lockedKey() const { return folder_ / "id_locked"; }
    // The folder that stands for /var/log (wtmp, btmp, lastlog) and holds utmp for this server; empty
    // when sshd does not run as root in a namespace of its own.
    [[nodiscard]] std::filesystem::path loginRecords() const { return folder_ / "records"; }
    // The known_hosts line for this server, as ssh would write it.
    [[nodiscard]] std::string knownHostsLine() const;
    // A ProxyCommand that reaches this server through bash alone, touching `marker` first. Its reader
    // runs beside the writer and is ended with it: left behind, it would hold the connection, and with
    // it a session of the server, open after ssh has gone (ssh hangs up only the command it started).
    [[nodiscard]] std::string proxyCommand(const std::filesystem::path& marker) const;
    // Ends every connection's server side at once (SIGKILL to each child of the listening sshd), as a
    // server that goes away would: clients see their connection drop. Returns how many there were.
    int endSessions() const;
    // Waits up to `patience` for every connection's server side to end (clients that have ended leave
    // them a moment to notice); ends those still there, with everything they started, and returns them
    // one per line ("" when there were none). The fixture's end checks this, and fails the running test
    // (or, for a server that lives as long as the program, the program's tests) when one is left.
    std::string endOutlivingSessions(std::chrono::milliseconds patience = std::chrono::seconds(10)) const;
    // Every connection's server side and what it started, one per line as endOutlivingSessions names
    // them, left running.
    [[nodiscard]] std::string openSessions() const;
    // What sshd has logged so far (LogLevel VERBOSE: every failed login has its line).
    [[nodiscard]] std::string log() const;
    // Waits until sshd's log from `from` (a size of log() taken before) satisfies `done`.
    bool waitForLog(std::size_t from, const std::function<bool(std::string_view)>& done,
                    std::chrono::seconds patience = std::chrono::seconds(30)) const;

    static constexpr const char* LockedPassphrase = "open sesame";

  private:
    Sshd(Options options, const std::string& knownPassword);

    struct Log
    {
        std::mutex mutex;
        std::condition_variable grew;
        std::string text;
    };

    std::filesystem::path folder_;
    // Shared with the thread that drains sshd's standard error, which may outlive the fixture.
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
    std::string user_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Runs a command line with /bin/sh and returns its standard output; throws std::runtime_error on failure.
std::string runShell(const std::string& command);

} // namespace worker::testing
