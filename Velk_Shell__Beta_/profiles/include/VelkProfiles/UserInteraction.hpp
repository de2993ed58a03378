#pragma once
// The panels and alerts that model code shows: the one seam through which the model asks the user. The
// Qt layer implements it once; tests script it. Every call runs on the main thread and returns when the
// user has answered.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk::profiles
{

// The window a panel or an alert is attached to; opaque to the model (the Qt layer's own window).
struct WindowHandle
{
    void* native = nullptr;
};

struct OpenPanelRequest
{
    std::string title;
    std::string message;
    std::string prompt;
    std::string nameFieldLabel;
    std::filesystem::path directory;           // where the panel starts
    std::vector<std::string> allowedFileTypes; // extensions; empty allows every file
    bool allowsMultipleSelection = false;
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool showsHiddenFiles = false;
};

struct SavePanelRequest
{
    std::vector<std::string> allowedFileTypes;
    std::string nameFieldLabel;
    std::string nameFieldStringValue; // the name the field starts with
    bool showsHiddenFiles = false;
    bool extensionHidden = false;
    bool canSelectHiddenExtension = false;
};

struct AlertRequest
{
    enum class Style
    {
        warning,
        informational,
        critical,
    };
    Style style = Style::warning;
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons; // empty: one "OK" button
    // The keys that press a button, as indexes into `buttons`: Return presses `returnButton` (the first
    // button when unset); Ctrl+Shift+D, the key mapping's Command-D, presses `commandDButton`; Escape
    // presses `escapeButton` (unset: Escape closes only a one-button alert). A deletion asks with the
    // delete button first on Ctrl+Shift+D and the cancel button second on Return and Escape.
    std::optional<std::size_t> returnButton;
    std::optional<std::size_t> commandDButton;
    std::optional<std::size_t> escapeButton;
};

class UserInteraction
{
  public:
    virtual ~UserInteraction() = default;

    // Runs an open panel as a sheet on the window; answers the chosen items in the panel's order, or
    // nothing when the user cancelled.
    virtual std::optional<std::vector<std::filesystem::path>> runOpenPanel(const OpenPanelRequest& request,
                                                                           WindowHandle window) = 0;
    // Runs a save panel as a sheet on the window; answers the chosen file, or nothing when the user
    // cancelled.
    virtual std::optional<std::filesystem::path> runSavePanel(const SavePanelRequest& request,
                                                              WindowHandle window) = 0;
    // Runs an alert as a sheet on the window and returns when it is dismissed; answers 1000 for the first
    // button, 1001 for the second, and so on.
    virtual int runAlertSheet(const AlertRequest& request, WindowHandle window) = 0;
    // Runs an alert modally in front of every window, even while the application is in the background;
    // answers 1000 for the first button, 1001 for the second, and so on.
    virtual int runAlertModalInFront(const AlertRequest& request) = 0;
};

} // namespace velk::profiles
