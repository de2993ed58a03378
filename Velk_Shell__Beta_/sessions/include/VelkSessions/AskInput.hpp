#pragma once
// Answers a worker's prompt (password, key passphrase, keyboard-interactive question, PIN, yes/no
// confirmation, anything else): from the keychain when a stored answer may be used, otherwise with a
// prompt dialog that offers to remember a secret. One per responder; main thread only. No answer is ever
// logged.

#include <VelkSessions/UserNotification.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace security
{
class Keychain;
}

namespace velk::sessions
{

enum class PromptKind
{
    question,
    password,
    passphrase,
    pin,
    confirmation,
    input,
};

// The kind by the tests in order (case-sensitive, first match wins). A password or question prompt that
// names no user and host, and a passphrase prompt too short for its path, are plain input.
[[nodiscard]] PromptKind promptKind(std::string_view prompt);
// The user and host of a password or question prompt: the last blank-separated word holding "@", cut at
// its first "'"; none when there is no such word.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> promptUserAndHost(std::string_view prompt);
// The text after the first " question - ", empty when there is none.
[[nodiscard]] std::string promptQuestion(std::string_view prompt);
// The path between "Enter passphrase for key '" and "': ", counted in user-perceived characters; none when
// the prompt is shorter than those two.
[[nodiscard]] std::optional<std::string> promptKeyPath(std::string_view prompt);

// The keychain item texts.
inline constexpr std::string_view PassphraseService = "io.velkssh.identity.passphrase";
inline constexpr std::string_view PasswordDescription = "SSH password";
inline constexpr std::string_view QuestionDescription = "SSH interactive information";
inline constexpr std::string_view PassphraseDescription = "SSH identity passhrase";

class AskInput : public std::enable_shared_from_this<AskInput>
{
  public:
    // The answer (none when there is none) and whether the prompt was cancelled.
    using Completion = std::function<void(std::optional<std::string> answer, bool cancelled)>;
    // The input dialog's answer (none unless OK) and the check box's state.
    using AnswerHandler = std::function<void(std::optional<std::string> answer, bool checked)>;
    using Dialog = std::unique_ptr<UserNotification>;

    // keychain null: security::defaultKeychain().
    explicit AskInput(std::optional<std::string> name,
                      std::shared_ptr<security::Keychain> keychain = nullptr);
    virtual ~AskInput() = default;

    // Main thread. Returns the dialog it shows, or null once the completion has run (a stored answer).
    // The completion runs on the main thread, exactly once per answer; a dialog dismissed through
    // UserNotification::dismiss() before an answer completes as its Cancel would.
    Dialog ask(const std::string& prompt, bool echo, Completion completion);

    virtual Dialog password(const std::string& host, const std::string& user, bool echo,
                            Completion completion);
    virtual Dialog passphrase(const std::string& keyPath, bool echo, Completion completion);
    virtual Dialog question(const std::string& host, const std::string& user, const std::string& question,
                            bool echo, Completion completion);
    virtual Dialog confirmationDialog(const std::string& prompt, Completion completion);
    virtual Dialog inputDialog(const std::string& title, const std::string& message, bool echo,
                               const std::optional<std::string>& fieldTitle,
                               const std::optional<std::string>& checkBoxTitle, bool checkBoxState,
                               AnswerHandler handler);

    // Written by the responder from the worker's reports; read by prompts (main thread).
    [[nodiscard]] std::int64_t attempt() const { return attempt_; }
    void setAttempt(std::int64_t attempt) { attempt_ = attempt; }
    [[nodiscard]] const std::optional<std::string>& info() const { return info_; }
    void setInfo(std::optional<std::string> info) { info_ = std::move(info); }
    [[nodiscard]] std::optional<std::int64_t> port() const { return port_; }
    void setPort(std::optional<std::int64_t> port) { port_ = port; }
    [[nodiscard]] const std::optional<std::string>& name() const { return name_; }
    // The tab whose prompts these are (its session's identifier), given to every dialog; empty for none.
    [[nodiscard]] const std::string& owner() const { return owner_; }
    void setOwner(std::string owner) { owner_ = std::move(owner); }

    // The kind's title with " — " and the name, else the destination, else nothing more.
    [[nodiscard]] std::string title(std::string_view kindTitle) const;

  private:
    security::Keychain& keychain() const;
    // P: the port, 22 without one.
    [[nodiscard]] std::int64_t effectivePort() const { return port_.value_or(22); }
    // Moves a port-less item of host and account to the form with the port.
    void migrateLegacy(const std::string& host, const std::string& account, const std::string& label);

    std::int64_t attempt_ = 0;
    std::optional<std::string> info_;
    std::optional<std::int64_t> port_;
    const std::optional<std::string> name_;
    std::string owner_;
    std::shared_ptr<security::Keychain> keychain_;
};

} // namespace velk::sessions
