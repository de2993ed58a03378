#pragma once
// Plays the user behind UserInteraction: answers panels from a script and keeps every request and alert.

#include <VelkProfiles/UserInteraction.hpp>

#include <filesystem>
#include <optional>
#include <vector>

namespace velk::test
{

class ScriptedInteraction : public profiles::UserInteraction
{
  public:
    // What open and save panels answer; none plays a cancel.
    std::optional<std::filesystem::path> file;
    // Overrides `file` for open panels when set (several items at once).
    std::optional<std::vector<std::filesystem::path>> openAnswer;
    // What alerts (sheets and modal) answer.
    int alertAnswer = 1000;

    std::vector<profiles::OpenPanelRequest> openPanels;
    std::vector<profiles::SavePanelRequest> savePanels;
    std::vector<profiles::AlertRequest> alerts; // sheets and modal alerts, in order

    std::optional<std::vector<std::filesystem::path>> runOpenPanel(const profiles::OpenPanelRequest& request,
                                                                   profiles::WindowHandle) override
    {
        openPanels.push_back(request);
        if (openAnswer)
            return openAnswer;
        if (!file)
            return std::nullopt;
        return std::vector<std::filesystem::path>{*file};
    }
    std::optional<std::filesystem::path> runSavePanel(const profiles::SavePanelRequest& request,
                                                      profiles::WindowHandle) override
    {
        savePanels.push_back(request);
        return file;
    }
    int runAlertSheet(const profiles::AlertRequest& request, profiles::WindowHandle) override
    {
        alerts.push_back(request);
        return alertAnswer;
    }
    int runAlertModalInFront(const profiles::AlertRequest& request) override
    {
        alerts.push_back(request);
        return alertAnswer;
    }
};

} // namespace velk::test
