#pragma once
// Plays the user behind UserInteraction: answers panels from a script and keeps every request and alert.

#include <VelkProfiles/UserInteraction.hpp>

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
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
    // What alerts (sheets and modal) answer: the queued answers in order, then alertAnswer.
    int alertAnswer = 1000;
    std::deque<int> alertAnswers;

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
        sheetAlerts.push_back(request.messageText);
        return runAlertModalInFront(request);
    }
    int runAlertModalInFront(const profiles::AlertRequest& request) override
    {
        alerts.push_back(request);
        if (alertAnswers.empty())
            return alertAnswer;
        const int answer = alertAnswers.front();
        alertAnswers.pop_front();
        return answer;
    }
    std::vector<std::string> sheetAlerts; // message texts of the alerts run as sheets
};

} // namespace velk::test
