#pragma once
// A presenter whose dialogs the test answers: it records what each dialog showed and whether it was
// cancelled, and answers with the flags and text a user would give.

#include <VelkSessions/UserNotification.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sessions::test
{

class ScriptedDialog final : public velk::sessions::PresentedDialog
{
  public:
    ScriptedDialog(velk::sessions::DialogDictionary shownDictionary, std::uint64_t shownFlags)
        : dictionary(std::move(shownDictionary)), flags(shownFlags)
    {
    }
    void cancel() override { cancelled = true; }
    bool setCallout(Callout callout) override
    {
        callout_ = std::move(callout);
        return true;
    }
    std::optional<std::string> responseText(std::size_t index) const override
    {
        return index == 0 ? text_ : std::nullopt;
    }
    // As the user's answer: the button in the low bits, the box in bit 8.
    void respond(std::uint64_t responseFlags, std::optional<std::string> text = std::nullopt)
    {
        text_ = std::move(text);
        if (callout_ && !cancelled)
            callout_(*this, responseFlags);
    }
    [[nodiscard]] std::string text(std::string_view key) const
    {
        auto found = dictionary.find(key);
        if (found == dictionary.end())
            return "<none>";
        if (const auto* value = std::get_if<std::string>(&found->second))
            return *value;
        std::string joined;
        for (const auto& item : std::get<std::vector<std::string>>(found->second))
            joined += (joined.empty() ? "" : "|") + item;
        return joined;
    }

    velk::sessions::DialogDictionary dictionary;
    std::uint64_t flags;
    bool cancelled = false;

  private:
    Callout callout_;
    std::optional<std::string> text_;
};

class ScriptedPresenter final : public velk::sessions::UserNotificationPresenter
{
  public:
    std::shared_ptr<velk::sessions::PresentedDialog> present(
        const velk::sessions::DialogDictionary& dictionary, std::uint64_t flags, double,
        const std::string& owner) override
    {
        owners.push_back(owner);
        if (refuse)
            return nullptr;
        auto dialog = std::make_shared<ScriptedDialog>(dictionary, flags);
        dialogs.push_back(dialog);
        return dialog;
    }
    [[nodiscard]] std::shared_ptr<ScriptedDialog> last() const
    {
        return dialogs.empty() ? nullptr : dialogs.back();
    }

    bool refuse = false;
    std::vector<std::shared_ptr<ScriptedDialog>> dialogs;
    // The owner of every dialog asked for, refused ones too.
    std::vector<std::string> owners;
};

// Installs a scripted presenter for the life of the object.
class ScopedPresenter
{
  public:
    ScopedPresenter() : presenter(std::make_shared<ScriptedPresenter>())
    {
        velk::sessions::setUserNotificationPresenter(presenter);
    }
    ~ScopedPresenter() { velk::sessions::setUserNotificationPresenter(nullptr); }
    ScopedPresenter(const ScopedPresenter&) = delete;
    ScopedPresenter& operator=(const ScopedPresenter&) = delete;
    ScriptedPresenter* operator->() const { return presenter.get(); }

    std::shared_ptr<ScriptedPresenter> presenter;
};

} // namespace sessions::test
