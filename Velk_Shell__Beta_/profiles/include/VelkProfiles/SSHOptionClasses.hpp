#pragma once
// What each option a profile's ssh options may hold does to this computer: one table for every
// ssh_config keyword (and the application's own keys kept among those options), beside the option
// catalogue. A profile may arrive from outside, so an option that runs a program here, lets the server
// reach this computer, listens for other machines, weakens host-key checks or leaves a process behind
// after the tab takes effect only once the user allowed it; a name the table does not know is asked
// about as well. Never changed, so any thread may read it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::profiles
{

enum class OptionReach
{
    // Acts on the connection and the server only.
    none,
    // Runs a program or loads code on this computer.
    runsProgram,
    // Lets the server, or what is typed into the session, reach this computer's keys, agent, display,
    // files, commands or network.
    reachesThisComputer,
    // Opens a listener that other machines may reach.
    listensForOthers,
    // Takes something from the host-key check.
    weakensHostKeys,
    // Leaves a process running after the tab has gone.
    outlivesTab,
    // Has ssh put this computer's names, folders or environment into the value (tokens such as "%d",
    // variables, shell characters) before it uses it or sends it to the server.
    expandsHere,
    // A name the table does not know.
    unknown,
};

// Which values of an option take its reach; every other value acts on the connection only.
enum class ReachWhen
{
    never,
    always,
    // Any value but "no" or "false" (any letter case), the values ssh reads as off.
    unlessNo,
    // Any value but "none".
    unlessNone,
    // Any value but "yes", "true" or "ask": ssh's strict checks.
    unlessStrict,
    // A local forward whose listening side is off loopback, or a value that is not one such forward.
    localListenerOffLoopback,
    // The same for a dynamic forward (one word).
    dynamicListenerOffLoopback,
    // A value that is not a plain path: one holding a token, a variable, a quote or another character
    // ssh or a shell reads as more than a name.
    unlessPlainPath,
    // A value holding a token ("%d", "%u"): ssh puts this computer's values in its place.
    withToken,
    // A value holding a pattern ("*", "?"): it sends whatever matches.
    withPattern,
};

// One entry of the table: the option's ssh_config keyword, what it does and for which values.
struct OptionClass
{
    std::string_view name;
    OptionReach reach;
    ReachWhen when;
};

// Every entry, in the table's order.
[[nodiscard]] std::span<const OptionClass> optionClasses();

// What this option does with this value: `none` when the value keeps it harmless ("ForwardAgent no",
// "LocalForward 8080 localhost:80"). Names count in any letter case, as ssh reads them.
[[nodiscard]] OptionReach reachOf(std::string_view name, std::string_view value);

// What the option does at worst, whatever its value; `unknown` for a name the table does not know.
[[nodiscard]] OptionReach worstReachOf(std::string_view name);

// A forward: its value is read as ssh_config reads the line's words ("RemoteForward 22347 /path"), never
// as one word. Any letter case.
[[nodiscard]] bool isForwardOption(std::string_view name);

// The words ssh reads from an option's value, as it splits a line of its configuration: blanks and tabs
// separate words, double or single quotes group, a backslash escapes a quote, a backslash or (outside
// quotes) a blank, and a word beginning with "#" ends the line. None when a quote is left open, which ssh
// refuses.
[[nodiscard]] std::optional<std::vector<std::string>> configWords(std::string_view value);

// A few words on what an option of this reach does, for a question or a refusal.
[[nodiscard]] std::string_view reachDescription(OptionReach reach);

// What this option with this value does, for a question: the reach's words, or, where the value says
// more, those: how long a process left behind keeps running, which variables of `environmentNames` (the
// environment ssh runs with) a "SendEnv" pattern sends.
[[nodiscard]] std::string valueEffect(std::string_view name, std::string_view value,
                                      std::span<const std::string> environmentNames = {});

// The names in `environmentNames` that a "SendEnv" value sends: its words are patterns with "*" and "?";
// a word beginning with "-" takes off the patterns before it that it matches, as ssh reads them.
[[nodiscard]] std::vector<std::string> sentVariables(std::string_view value,
                                                     std::span<const std::string> environmentNames);

// A literal loopback address: 127.0.0.0/8 in dotted decimal or ::1, bracketed or not. A name, even
// "localhost", is not one: it may resolve to any address.
[[nodiscard]] bool isLiteralLoopback(std::string_view host);

// Why a value cannot stand as a host or a user on ssh's command line, by ssh's own checks of those (a
// leading "-", blanks, control characters, quotes and the characters a shell reads); empty when it can.
[[nodiscard]] std::optional<std::string> unplainHostReason(std::string_view what, std::string_view text);
[[nodiscard]] std::optional<std::string> unplainUserReason(std::string_view what, std::string_view text);

} // namespace velk::profiles
