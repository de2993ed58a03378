#pragma once
// A profile store on a real SQLite file in a temporary home, scripted panels and alerts, and a view that
// records what the editor asked of its window.

#include <VelkSettingsCore/GeneralEditing.hpp>
#include <VelkSettingsCore/ProfileEditor.hpp>

#include <ScriptedInteraction.hpp>
#include <TestStore.hpp>
#include <VelkTestSupport/TempHome.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velk::test
{

struct RecordingEditorView : settings::ProfileEditorView
{
    // Setting this false makes window() answer nullopt, so a test can act as if the editor has no
    // window.
    bool inWindow = true;
    int endEditingCalls = 0;
    int nameFocus = 0;
    int generalTabShown = 0;
    std::vector<std::string> titles; // "prefix — name" at each update

    std::optional<profiles::WindowHandle> window() const override
    {
        return inWindow ? std::optional<profiles::WindowHandle>(profiles::WindowHandle{}) : std::nullopt;
    }
    void endEditing() override { ++endEditingCalls; }
    void focusNameField() override { ++nameFocus; }
    void selectGeneralTab() override { ++generalTabShown; }
    void showTitle(const std::string& prefix, const std::string& name) override
    {
        titles.push_back(prefix + " \u2014 " + name);
    }
};

struct RecordingGeneralView : settings::GeneralEditingView
{
    std::vector<std::string> events;
    // Optional hook that endEditing runs; when it is unset, endEditing does nothing and records no
    // event.
    std::function<void()> onEndEditing;
    bool hasWindow() const override { return true; }
    void endEditing() override
    {
        if (onEndEditing)
            onEndEditing();
    }
    void focusAddressField() override { events.push_back("focus address"); }
    void focusPortField() override { events.push_back("focus port"); }
    void scrollToTop() override { events.push_back("scroll to top"); }
};

struct RecordingTab : settings::ProfileTab
{
    settings::ProfilePtr current;
    // Counts every setProfile call, including one that hands back the profile already held.
    int sets = 0;
    settings::ProfilePtr profile() const override { return current; }
    void setProfile(settings::ProfilePtr profile) override
    {
        current = std::move(profile);
        ++sets;
    }
};

class EditorFixture : public ::testing::Test
{
  protected:
    // Members initialise in declaration order: home comes before store, so the store opens inside
    // the temporary home, and paused comes before pauseCounter, which is built over it.
    EditorFixture() : store(openTestStore(home.path())), pauseCounter(paused) {}

    // An editor with a General tab, a recording view and recording Connection and Advanced tabs.
    struct Editor
    {
        std::unique_ptr<settings::ProfileEditor> editor;
        // The Editor owns every part, so the raw pointers handed to the editor stay valid for as
        // long as the Editor lives.
        std::unique_ptr<RecordingEditorView> view = std::make_unique<RecordingEditorView>();
        std::unique_ptr<settings::GeneralEditing> general = std::make_unique<settings::GeneralEditing>();
        std::unique_ptr<RecordingGeneralView> generalView = std::make_unique<RecordingGeneralView>();
        std::unique_ptr<RecordingTab> connection = std::make_unique<RecordingTab>();
        std::unique_ptr<RecordingTab> advanced = std::make_unique<RecordingTab>();
        // Counts calls of the back callback that open() passes to configure.
        int wentBack = 0;
        // Lets a test write opened->method() to reach the ProfileEditor directly.
        settings::ProfileEditor* operator->() { return editor.get(); }
    };

    std::unique_ptr<Editor> open(settings::EditorMode mode, const settings::ProfilePtr& profile = nullptr,
                                 const std::shared_ptr<profiles::Tag>& tag = nullptr, bool localShell = false)
    {
        auto opened = std::make_unique<Editor>();
        opened->editor = std::make_unique<settings::ProfileEditor>(
            settings::ProfileEditor::Environment{*store, ui, pauseCounter});
        // The callback captures this raw pointer. The Editor sits on the heap, so returning the
        // unique_ptr does not move it and the address stays valid.
        auto* raw = opened.get();
        opened->editor->configure(
            profile, mode, [raw] { ++raw->wentBack; }, tag, localShell);
        // Views and tabs are all in place before the appearance calls below run.
        opened->general->setView(opened->generalView.get());
        opened->editor->setView(opened->view.get());
        opened->editor->setTabs(opened->general.get(), opened->connection.get(), opened->advanced.get());
        opened->editor->willAppear();
        opened->editor->didAppear();
        return opened;
    }

    // A saved SSH profile in the view context.
    settings::ProfilePtr savedProfile(const std::string& name, const std::string& address = "example.org")
    {
        auto context = store->viewContext();
        auto profile = profiles::Profile::insert(*context);
        profile->setName(name);
        profile->setAddress(address);
        // A failed save counts as a test failure, but the profile is still returned to the caller.
        EXPECT_TRUE(context->save());
        return profile;
    }

    // Runs the block on a fresh context, which reads the file (objects stay on that context's queue).
    void withStored(const std::function<void(derodata::Context&)>& block)
    {
        auto context = store->newBackgroundContext();
        // performAndWait blocks until the block has run on the context's queue, so the references
        // captured by [&] are still alive when it runs.
        context->performAndWait([&] { block(*context); });
    }
    // The stored profile of that name, read inside a fresh context.
    void withStoredProfile(const std::string& name, const std::function<void(profiles::Profile&)>& block)
    {
        withStored([&](derodata::Context& context) {
            auto request = profiles::Profile::fetchRequest();
            request.predicate = derodata::Predicate::equal("name", derodata::Value(name));
            auto fetched = context.fetchAs<profiles::Profile>(request);
            // A failing ASSERT here returns only from this lambda: the block is skipped and
            // withStoredProfile itself returns normally.
            ASSERT_TRUE(fetched);
            // Exactly one stored profile must carry the name; the name goes into the failure
            // message.
            ASSERT_EQ(fetched->size(), 1u) << name;
            block(*fetched->front());
        });
    }

    std::vector<std::string> storedNames()
    {
        std::vector<std::string> names;
        auto context = store->newBackgroundContext();
        context->performAndWait([&] {
            auto request = profiles::Profile::fetchRequest();
            // Sorting by name in ascending order makes the returned list deterministic for
            // comparisons.
            request.sortDescriptors = {{"name", true, derodata::SortComparison::Default}};
            if (auto fetched = context->fetchAs<profiles::Profile>(request))
                for (const auto& profile : *fetched)
                    names.push_back(profile->name().value_or("<none>"));
        });
        return names;
    }

    TempHome home;
    std::unique_ptr<profiles::ProfileStack> store;
    ScriptedInteraction ui;
    foundation::Observable<bool> paused{false};
    settings::SyncPauseCounter pauseCounter;
};

} // namespace velk::test
