#pragma once
// Reading ssh's log output (written with -v into a channel of the worker's own) and the prompts ssh
// hands to the askpass program. Pure functions over text, so the reading is tested without ssh.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace worker
{

// Levels of the worker's log reports: 1 ends the connection, 2 error, 3 info, 4 verbose, 5-7 debug1-3.
enum class LogLevel : std::int64_t
{
    Fatal = 1,
    Error = 2,
    Info = 3,
    Verbose = 4,
    Debug1 = 5,
    Debug2 = 6,
    Debug3 = 7,
};

// What one log line tells about the connection. At most one fact per line.
struct LogFact
{
    enum class Kind
    {
        None,
        Host,        // text = host, detail = address
        ConnectInfo, // text = host, detail = user, port
        Jumping,
        Authenticating,
        AuthMethod, // text = method that succeeded
        Identity,   // text = the identity's file (or the agent key's comment)
        HostKey,    // text = key type and fingerprint
        Algorithm,  // text = key-exchange algorithm
        CipherCtoS, // text = cipher
        CipherStoC, // text = cipher
        NextMethod, // text = method ssh is about to try
        Connected,
    };
    Kind kind = Kind::None;
    std::string text;
    std::string detail;
    std::uint16_t port = 0;
};

struct LogLine
{
    LogLevel level = LogLevel::Info;
    // The line without its "debugN: " prefix.
    std::string text;
    // A line that ssh shows on its standard error when it runs without -v.
    bool shownToUser = false;
    LogFact fact;
};

// Classifies one line (without its line break).
[[nodiscard]] LogLine readLogLine(std::string_view line);

// The kinds of prompts the application tells apart by their text.
enum class PromptKind
{
    Question,
    Password,
    Passphrase,
    Pin,
    Confirmation,
    Input,
};

// Where ssh asks the askpass program. `confirm` is set when ssh asked for a yes/no permission;
// `keyboardInteractive` when the method in progress is keyboard-interactive.
struct Prompt
{
    std::string text; // worded as the application recognises it
    PromptKind kind = PromptKind::Input;
    bool echo = false;
};
[[nodiscard]] Prompt rewordPrompt(std::string_view sshPrompt, bool confirm, bool keyboardInteractive);

} // namespace worker
