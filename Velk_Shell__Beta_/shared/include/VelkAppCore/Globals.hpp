#pragma once
// Application-wide constants, each computed once on first use (thread-safe) and never changed.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velk::app
{

// The bundle identifier of the application ("io.velkssh.shell-beta" in its Info.plist). A bundle
// without one ends the program on first read.
const std::string& bundleIdentifier();
// "CFBundleDisplayName", else "CFBundleName", else "CFBundleExecutable", else the executable's name.
const std::string& appName();
// $XDG_DATA_HOME (created when missing) / bundle identifier; the last folder is left to its users.
const std::filesystem::path& applicationSupportURL();

// Web pages of the maker, opened by the Help menu and named in some messages.
const std::string& faqURL();
const std::string& websiteURL();
const std::string& releaseNotesURL();
const std::string& securityAndPrivacyURL();
const std::string& helperPageURL();
// Where the helper can be downloaded; the outdated-helper texts show it.
const std::string& helperDownloadPageURL();
const std::string& supportForumURL();
const std::string& terminalShortcutsURL();
const std::string& contactUsURL();
const std::string& fileTransferHowtoURL();
// A manual page name is appended to it ("ssh_config").
const std::string& manPageBaseURL();

// The program cannot go on: writes the message to standard error, shows it to the user when an alert is
// installed, and exits with status 1 (an orderly end, not a crash).
[[noreturn]] void exitWithError(std::string_view message);
// The alert of exitWithError: shows the message and returns once the user has read it. Called on the
// thread that ends the program, at most once. Install it once at start-up, before any other thread runs;
// none (the default) leaves standard error alone to tell.
void setExitAlert(std::function<void(std::string_view message)> alert);

} // namespace velk::app
