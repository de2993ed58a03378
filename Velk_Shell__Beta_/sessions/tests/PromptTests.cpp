// Prompts against a real gnome-keyring on a private bus (run under the keyring wrapper) and the scripted
// presenter: the prompt table, the keychain rules, and the responder's sealing and dialog handling.

#include "ScriptedPresenter.hpp"

#include <VelkSessions/AskInput.hpp>
#include <VelkSessions/SSHResponder.hpp>

#include <VelkTestSupport/TempHome.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Security/Envelope.hpp>
#include <Security/Keychain.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{

using namespace velk::sessions;
using sessions::test::ScopedPresenter;
namespace flags = userNotificationFlags;

// --- Parsing ----------------------------------------------------------------------------------------

struct KindCase
{
    // Becomes the generated test's name through the naming lambda, so gtest needs it unique and
    // made only of letters, digits and underscores.
    const char* name;
    std::string prompt;
    PromptKind kind;
};

// Empty fixture that only binds KindCase as the parameter type.
class PromptKinds : public ::testing::TestWithParam<KindCase>
{
};

// Each row gives one prompt to promptKind; "passwordBeatsYesNo" shows that a prompt holding
// "(yes/no)" but ending as a password prompt is classed as a password.
TEST_P(PromptKinds, FirstMatchingTestDecides) { EXPECT_EQ(promptKind(GetParam().prompt), GetParam().kind); }

// The input rows mark the edges: no "@" before "'s password", capital YES/NO, a fingerprint
// choice, or a quote that is never closed all fall back to input, while empty quotes still make a
// passphrase.
INSTANTIATE_TEST_SUITE_P(
    Table, PromptKinds,
    ::testing::Values(
        KindCase{"question", "Answer alice@box's question - Your pet?", PromptKind::question},
        KindCase{"password", "alice@box's password: ", PromptKind::password},
        KindCase{"passwordWithPrefix", "(alice@box) whatever alice@box's password: ", PromptKind::password},
        KindCase{"passwordBeatsYesNo", "(yes/no) alice@box's password: ", PromptKind::password},
        KindCase{"passphrase", "Enter passphrase for key '/home/a/.ssh/id_rsa': ", PromptKind::passphrase},
        KindCase{"pin", "Enter PIN for 'token': ", PromptKind::pin},
        KindCase{"confirmation", "Are you sure you want to continue connecting (yes/no)? ",
                 PromptKind::confirmation},
        KindCase{"fingerprintChoiceIsInput",
                 "Are you sure you want to continue connecting (yes/no/[fingerprint])? ", PromptKind::input},
        KindCase{"capitalYesNoIsInput", "Continue (YES/NO)? ", PromptKind::input},
        KindCase{"passwordWithoutAtIsInput", "root's password: ", PromptKind::input},
        KindCase{"shortPassphraseIsInput", "Enter passphrase for key 'x", PromptKind::input},
        KindCase{"emptyPassphrasePath", "Enter passphrase for key '': ", PromptKind::passphrase},
        KindCase{"anythingElse", "Verification code: ", PromptKind::input}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The user and host come from the name that comes just before "'s": "x@y said: carol@h2's
// password: " gives carol and h2, not x and y.
TEST(PromptParsing, UserHostQuestionAndKeyPath)
{
    EXPECT_EQ(promptUserAndHost("Answer bob@srv.example's question - What is 2+2?"),
              (std::pair<std::string, std::string>{"bob", "srv.example"}));
    // The question is the text after " - "; a prompt without it gives an empty string, not a
    // missing value.
    EXPECT_EQ(promptQuestion("Answer bob@srv.example's question - What is 2+2?"), "What is 2+2?");
    EXPECT_EQ(promptQuestion("Answer bob@srv"), "");
    EXPECT_EQ(promptUserAndHost("x@y said: carol@h2's password: "),
              (std::pair<std::string, std::string>{"carol", "h2"}));
    EXPECT_EQ(promptKeyPath("Enter passphrase for key '/home/a/.ssh/id_rsa': "), "/home/a/.ssh/id_rsa");
    // Counted as the user sees characters: an accent built of two scalars is one.
    EXPECT_EQ(promptKeyPath("Enter passphrase for key '/k/cafe\u0301': "), "/k/cafe\u0301");
    // An unclosed quote gives no path at all rather than a partial one.
    EXPECT_EQ(promptKeyPath("Enter passphrase for key 'x"), std::nullopt);
}

// --- Prompts and the keychain -------------------------------------------------------------------------

struct Prompts : ::testing::Test
{
    // Every AskInput shares the fixture's keychain; port 2222 keys the keychain items ({host,
    // 2222, user}), and the info string titles the dialog when no name is given.
    std::shared_ptr<AskInput> makeAsk(std::optional<std::string> name = std::nullopt)
    {
        auto ask = std::make_shared<AskInput>(std::move(name), keychain);
        ask->setPort(2222);
        ask->setInfo("alice@" + host + ":2222");
        return ask;
    }
    // Each test its own host: the keyring lives as long as the program.
    std::string host = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".test";
    // Secret Service keychain with a 30 second timeout; the first test asserts it is reachable
    // before relying on it.
    std::shared_ptr<security::Keychain> keychain =
        security::makeSecretServiceKeychain(std::chrono::seconds(30));
    // Collects the dialogs the code shows: last() is the newest one, and refuse makes showing
    // fail.
    ScopedPresenter presenter;
    // One (answer, cancelled) pair per completion call, in call order, so tests can check both the
    // count and the newest answer.
    std::vector<std::pair<std::optional<std::string>, bool>> answers;
    // The completion captures this, so the fixture has to outlive every dialog it is given to.
    AskInput::Completion record()
    {
        return [this](std::optional<std::string> answer, bool cancelled) {
            answers.emplace_back(answer, cancelled);
        };
    }
};

TEST_F(Prompts, PasswordDialogThenStoredAnswerThenAttemptTwoShowsTheBoxChecked)
{
    ASSERT_TRUE(keychain->isAvailable());
    auto ask = makeAsk("Box");
    // ask returns a dialog handle only when it shows a dialog; an answer found in the keychain
    // comes back at once with an empty handle.
    auto dialog = ask->ask("alice@" + host + "'s password: ", false, record());
    ASSERT_TRUE(dialog);
    auto shown = presenter->last();
    EXPECT_EQ(shown->text(userNotificationKeys::AlertHeader), "Authentication — Box");
    EXPECT_EQ(shown->text(userNotificationKeys::AlertMessage), "Enter alice@" + host + "'s password:");
    EXPECT_EQ(shown->text(userNotificationKeys::TextFieldTitles), "Password");
    EXPECT_EQ(shown->text(userNotificationKeys::CheckBoxTitles), "Remember the password in the keyring");
    EXPECT_EQ(shown->text(userNotificationKeys::DefaultButtonTitle), "OK");
    EXPECT_EQ(shown->flags, flags::SecureTextField0);
    // OK with the box checked answers the typed text and stores it under host, port 2222 and user
    // alice.
    shown->respond(flags::DefaultResponse | flags::CheckBoxChecked0, "hunter2");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], (std::pair<std::optional<std::string>, bool>{"hunter2", false}));
    auto stored = keychain->findInternetPassword({host, 2222, "alice"});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value, "hunter2");

    // Attempts 0 and 1 use it without a dialog.
    ask->setAttempt(1);
    // The completion runs before ask returns, so the newest answer can be checked at once.
    EXPECT_FALSE(ask->ask("alice@" + host + "'s password: ", false, record()));
    EXPECT_EQ(answers.back().first, "hunter2");
    // Attempt 2 asks, with the box already checked; cancelling is "cancelled".
    ask->setAttempt(2);
    dialog = ask->ask("alice@" + host + "'s password: ", false, record());
    ASSERT_TRUE(dialog);
    // With an item already stored the box starts checked, so the flags gain CheckBoxChecked0.
    EXPECT_EQ(presenter->last()->flags, flags::SecureTextField0 | flags::CheckBoxChecked0);
    // Asked again, it says that the last password was refused.
    EXPECT_EQ(presenter->last()->text(userNotificationKeys::AlertMessage),
              "Permission denied, please try again.\nEnter alice@" + host + "'s password:");
    // For a password the alternate button cancels: no answer and cancelled set.
    presenter->last()->respond(flags::AlternateResponse);
    EXPECT_EQ(answers.back(), (std::pair<std::optional<std::string>, bool>{std::nullopt, true}));
}

// An item stored without a port answers at once, is removed, and is written again under port 2222.
TEST_F(Prompts, LegacyPasswordMovesToThePortedFormOnFirstUse)
{
    ASSERT_TRUE(keychain->storeInternetPassword({host, std::nullopt, "alice"}, host + " (alice)",
                                                "SSH password", "old"));
    auto ask = makeAsk();
    EXPECT_FALSE(ask->ask("alice@" + host + "'s password: ", false, record()));
    EXPECT_EQ(answers.back().first, "old");
    EXPECT_FALSE(keychain->findInternetPassword({host, std::nullopt, "alice"}));
    EXPECT_EQ(keychain->findInternetPassword({host, 2222, "alice"})->value, "old");
}

// Question answers go into one keychain item whose account wraps the user, as a JSON object keyed
// by question; the keys come out sorted ("thirteen char" before "twelve chars"), not in the order
// answered.
TEST_F(Prompts, QuestionAnswersShareOneItemAndTheTitleRuleIsTwelveCharacters)
{
    auto ask = makeAsk();
    // Exactly 12 characters title the field; the title falls back to the destination without a name.
    auto firstDialog = ask->ask("Answer alice@" + host + "'s question - twelve chars", true, record());
    auto first = presenter->last();
    EXPECT_EQ(first->text(userNotificationKeys::AlertHeader), "Authentication — alice@" + host + ":2222");
    EXPECT_EQ(first->text(userNotificationKeys::TextFieldTitles), "twelve chars");
    EXPECT_EQ(first->text(userNotificationKeys::AlertMessage), "Answer alice@" + host + "'s question:");
    // Questions get no secure text field, so the flags stay zero.
    EXPECT_EQ(first->flags, 0u);
    first->respond(flags::DefaultResponse | flags::CheckBoxChecked0, "a1");

    // "thirteen char" has 8 + 1 + 4 = 13 characters: one over, so it moves under the message and
    // the field's title falls back to "Input".
    auto dialog = ask->ask("Answer alice@" + host + "'s question - thirteen char", true, record());
    auto second = presenter->last();
    EXPECT_EQ(second->text(userNotificationKeys::TextFieldTitles), "Input");
    EXPECT_EQ(second->text(userNotificationKeys::AlertMessage),
              "Answer alice@" + host + "'s question:\nthirteen char");
    second->respond(flags::DefaultResponse | flags::CheckBoxChecked0, "a2");

    auto stored = keychain->findInternetPassword({host, 2222, "[alice](io.velkssh.interactive)"});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value, R"({"thirteen char":"a2","twelve chars":"a1"})");
    // Asked again, a question found in the stored object is answered without a dialog.
    EXPECT_FALSE(ask->ask("Answer alice@" + host + "'s question - twelve chars", true, record()));
    EXPECT_EQ(answers.back(), (std::pair<std::optional<std::string>, bool>{"a1", false}));
    // Cancelled question: cancelled.
    dialog = ask->ask("Answer alice@" + host + "'s question - other", true, record());
    presenter->last()->respond(flags::CancelResponse);
    EXPECT_EQ(answers.back(), (std::pair<std::optional<std::string>, bool>{std::nullopt, true}));
}

// Unlike a password, a cancelled passphrase answers with no text but without the cancelled flag; a
// stored one lives under a generic item with the key path as its account.
TEST_F(Prompts, PassphraseCancelIsNotCancelledAndAStoredOneIsUsed)
{
    auto ask = makeAsk();
    const std::string path = "/keys/" + host;
    auto dialog = ask->ask("Enter passphrase for key '" + path + "': ", false, record());
    // The message moves the path out of the quotes and after a colon.
    EXPECT_EQ(presenter->last()->text(userNotificationKeys::AlertMessage),
              "Enter passphrase for key: " + path);
    presenter->last()->respond(flags::AlternateResponse);
    EXPECT_EQ(answers.back(), (std::pair<std::optional<std::string>, bool>{std::nullopt, false}));
    dialog = ask->ask("Enter passphrase for key '" + path + "': ", false, record());
    presenter->last()->respond(flags::DefaultResponse | flags::CheckBoxChecked0, "pp");
    EXPECT_EQ(keychain->findGenericPassword("io.velkssh.identity.passphrase", path), "pp");
    EXPECT_FALSE(ask->ask("Enter passphrase for key '" + path + "': ", false, record()));
    EXPECT_EQ(answers.back().first, "pp");
}

TEST_F(Prompts, ConfirmationAndPlainInput)
{
    auto ask = makeAsk("Box");
    const std::string question = "Are you sure you want to continue connecting (yes/no)? ";
    struct Case
    {
        std::uint64_t response;
        const char* answer;
    };
    // The alternate button is "Yes" and the only answer that gives "yes"; both OK and cancel give
    // "no", and none of them sets cancelled.
    for (auto [response, expected] : {Case{flags::AlternateResponse, "yes"},
                                      Case{flags::DefaultResponse, "no"}, Case{flags::CancelResponse, "no"}})
    {
        auto dialog = ask->ask(question, true, record());
        EXPECT_EQ(presenter->last()->text(userNotificationKeys::AlertHeader), "Confirmation — Box");
        EXPECT_EQ(presenter->last()->text(userNotificationKeys::AlternateButtonTitle), "Yes");
        presenter->last()->respond(response);
        EXPECT_EQ(answers.back(), (std::pair<std::optional<std::string>, bool>{expected, false}));
    }
    auto dialog = ask->ask("Verification code: ", true, record());
    EXPECT_EQ(presenter->last()->text(userNotificationKeys::AlertHeader), "Input Required — Box");
    // Plain input has no remember box title to show.
    EXPECT_EQ(presenter->last()->text(userNotificationKeys::CheckBoxTitles), "<none>");
    // An OK whose text cannot be read answers an empty text.
    presenter->last()->respond(flags::DefaultResponse);
    EXPECT_EQ(answers.back(), (std::pair<std::optional<std::string>, bool>{"", false}));
}

// Refused dialogs answer at once with an empty handle: a password as cancelled, a yes/no question
// as "no".
TEST_F(Prompts, RefusedOrDismissedDialogsAnswerAsCancel)
{
    auto ask = makeAsk();
    presenter->refuse = true;
    EXPECT_FALSE(ask->ask("alice@" + host + "'s password: ", false, record()));
    EXPECT_EQ(answers.back(), (std::pair<std::optional<std::string>, bool>{std::nullopt, true}));
    EXPECT_FALSE(ask->ask("Continue (yes/no)? ", true, record()));
    EXPECT_EQ(answers.back().first, "no");
    presenter->refuse = false;

    auto dialog = ask->ask("alice@" + host + "'s password: ", false, record());
    // dismiss() closes the dialog and runs the completion as a cancel.
    dialog->dismiss();
    EXPECT_TRUE(presenter->last()->cancelled);
    EXPECT_EQ(answers.back(), (std::pair<std::optional<std::string>, bool>{std::nullopt, true}));
    // Released without dismissal: closed, and nothing answers.
    const auto count = answers.size();
    dialog = ask->ask("alice@" + host + "'s password: ", false, record());
    // Dropping the handle closes the dialog but never runs the completion, so a later response
    // adds nothing.
    dialog.reset();
    EXPECT_TRUE(presenter->last()->cancelled);
    presenter->last()->respond(flags::DefaultResponse, "late");
    EXPECT_EQ(answers.size(), count);
}

// The answer after a dismissal is "no" with cancelled unset, and it comes exactly once.
TEST_F(Prompts, AnUnansweredHostKeyQuestionAnswersNo)
{
    // Dismissed (a newer prompt took its place, the tab closed) or refused by the desktop: never "yes",
    // which would trust an unknown host key nobody was shown.
    auto ask = makeAsk();
    const std::string question = "Are you sure you want to continue connecting (yes/no)? ";
    auto dialog = ask->ask(question, true, record());
    ASSERT_TRUE(dialog);
    dialog->dismiss();
    EXPECT_TRUE(presenter->last()->cancelled);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.back(), (std::pair<std::optional<std::string>, bool>{"no", false}));
    // An answer arriving after the dismissal changes nothing.
    presenter->last()->respond(flags::AlternateResponse);
    EXPECT_EQ(answers.size(), 1u);
}

// setMessage(nullopt) removes the AlertMessage entry instead of leaving an empty one; observing
// responses only works once the notification is shown.
TEST(UserNotificationTest, DictionaryFlagsAndObservation)
{
    ScopedPresenter presenter;
    UserNotification notification("Header");
    notification.setMessage("m");
    EXPECT_EQ(notification.dictionary().count("AlertMessage"), 1u);
    notification.setMessage(std::nullopt);
    EXPECT_EQ(notification.dictionary().count("AlertMessage"), 0u);
    notification.setMessage("again");
    EXPECT_EQ(notification.message(), "again");
    // No handler before it is shown.
    EXPECT_FALSE(notification.observeResponse([](UserNotification&, std::uint64_t) {}));
    notification.setRawFlags(flags::CheckBoxChecked0 | flags::SecureTextField0);
    ASSERT_TRUE(notification.show());
    // Raw flags reach the presenter unchanged.
    EXPECT_EQ(presenter->last()->flags, flags::CheckBoxChecked0 | flags::SecureTextField0);
    std::optional<std::uint64_t> got;
    ASSERT_TRUE(
        notification.observeResponse([&](UserNotification&, std::uint64_t response) { got = response; }));
    presenter->last()->respond(flags::DefaultResponse | flags::CheckBoxChecked0, "x");
    EXPECT_EQ(got, flags::CheckBoxChecked0);
}

// --- The responder ------------------------------------------------------------------------------------

struct Responder : Prompts
{
    // The log callback appends under the mutex, since lines can arrive from another thread, as the
    // hop test does.
    std::shared_ptr<SSHResponder> make(bool privileged = true)
    {
        return SSHResponder::create(
            "Box", privileged,
            [this](logging::Level level, const std::string& line) {
                std::lock_guard lock(mutex);
                logged.emplace_back(level, line);
            },
            keychain);
    }
    // What the worker's askpass would get back.
    struct Reply
    {
        bool called = false;
        std::optional<std::string> answer;
        bool cancelled = false;
    };
    // Sends the prompt with the test key's public key, or empty data when withKey is false; the
    // reply opens the sealed answer with the private key, and drainMain lets the main queue handle
    // the prompt before returning.
    std::shared_ptr<Reply> ask(SSHResponder& responder, const std::string& prompt, bool withKey = true)
    {
        auto reply = std::make_shared<Reply>();
        auto keyData = withKey ? *key.publicKeyData() : xpc::Data{};
        responder.askPassWithPrompt(prompt, false, keyData,
                                    xpc::Reply<std::optional<xpc::Data>, bool>(
                                        [this, reply](std::optional<xpc::Data> sealed, bool cancelled) {
                                            reply->called = true;
                                            reply->cancelled = cancelled;
                                            // With nothing sealed, or sealed data that will not
                                            // decrypt, answer stays empty.
                                            if (sealed)
                                                if (auto opened = key.decrypt(*sealed))
                                                    reply->answer = std::string(opened->text());
                                        }));
        dispatch::drainMain();
        return reply;
    }
    // One new key pair per test; dereferencing assumes generation succeeds.
    security::PrivateKey key = std::move(*security::PrivateKey::generate());
    std::mutex mutex;
    std::vector<std::pair<logging::Level, std::string>> logged;
};

TEST_F(Responder, LevelsAndTrimming)
{
    auto responder = make();
    struct Case
    {
        std::int64_t level;
        logging::Level expected;
    };
    // 1 maps to Critical, 2 to Error, 3 and 4 to Info, and anything else (0, 5, 7, -1) to Debug.
    for (auto [level, expected] :
         {Case{1, logging::Level::Critical}, Case{2, logging::Level::Error}, Case{3, logging::Level::Info},
          Case{4, logging::Level::Info}, Case{0, logging::Level::Debug}, Case{5, logging::Level::Debug},
          Case{7, logging::Level::Debug}, Case{-1, logging::Level::Debug}})
        EXPECT_EQ(responderLogLevel(level), expected) << level;
    // Line breaks are trimmed from both ends: "line\n" gives "line" and "\r\n\n" gives an empty
    // line that is still logged.
    responder->reportLogWithLevel(3, "line\n");
    responder->reportLogWithLevel(3, "\r\n\n");
    // NEL goes only as its two bytes; a character ending in byte 0x85 stays whole.
    responder->reportLogWithLevel(3, "\u0085\nÅ\u0085\r\n");
    // A lone 0x85 byte is not a NEL, so the line is kept as it is.
    responder->reportLogWithLevel(3, "\x85x");
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[0].second, "line");
    EXPECT_EQ(logged[1].second, "");
    EXPECT_EQ(logged[2].second, "Å");
    EXPECT_EQ(logged[3].second, "\x85x");
}

TEST_F(Responder, ConnectInfoReachesPromptsInOrderAndAnswersAreSealed)
{
    // No name, no log callback; reporting port 0 gives port 22 in the info and in the lookup, and
    // attempt 1 lets the stored password answer without a dialog.
    auto responder = SSHResponder::create(std::nullopt, true, nullptr, keychain);
    ASSERT_TRUE(keychain->storeInternetPassword({host, 22, "alice"}, "l", "SSH password", "stored pw"));
    responder->reportConnectInfoWithHost(host, 0, "alice");
    responder->reportAttempt(1);
    auto reply = ask(*responder, "alice@" + host + "'s password: ");
    EXPECT_EQ(responder->askInput().info(), "alice@" + host + ":22");
    EXPECT_EQ(responder->askInput().port(), 22);
    EXPECT_EQ(responder->host(), host);
    EXPECT_TRUE(reply->called);
    EXPECT_EQ(reply->answer, "stored pw");
    EXPECT_FALSE(responder->askInputDialog());
    // No key: no answer, never in clear.
    auto keyless = ask(*responder, "alice@" + host + "'s password: ", false);
    EXPECT_TRUE(keyless->called);
    EXPECT_FALSE(keyless->answer);
}

// Each new prompt dismisses the open one, whose reply runs without an answer; answering the newer
// one clears the responder's dialog.
TEST_F(Responder, ANewerPromptDismissesTheOlderWhichIsAnsweredAsCancel)
{
    auto responder = make();
    auto first = ask(*responder, "Verification code: ");
    auto firstDialog = presenter->last();
    ASSERT_TRUE(responder->askInputDialog());
    auto second = ask(*responder, "alice@" + host + "'s password: ");
    EXPECT_TRUE(firstDialog->cancelled);
    EXPECT_TRUE(first->called);
    EXPECT_FALSE(first->answer);
    ASSERT_TRUE(responder->askInputDialog());
    presenter->last()->respond(flags::DefaultResponse, "typed");
    EXPECT_EQ(second->answer, "typed");
    EXPECT_FALSE(second->cancelled);
    EXPECT_FALSE(responder->askInputDialog());
}

// A host key question that is replaced, or dismissed by clearing the dialog, answers a sealed "no"
// and is not marked cancelled.
TEST_F(Responder, AHostKeyQuestionReplacedOrDismissedAnswersNo)
{
    const std::string question = "Are you sure you want to continue connecting (yes/no)? ";
    auto responder = make();
    auto replaced = ask(*responder, question);
    ASSERT_TRUE(responder->askInputDialog());
    auto next = ask(*responder, "Verification code: ");
    EXPECT_TRUE(replaced->called);
    EXPECT_EQ(replaced->answer, std::optional<std::string>("no"))
        << "a replaced host-key question trusts nothing";
    EXPECT_FALSE(replaced->cancelled);

    auto dismissed = ask(*responder, question);
    ASSERT_TRUE(responder->askInputDialog());
    responder->setAskInputDialog(nullptr);
    EXPECT_TRUE(dismissed->called);
    EXPECT_EQ(dismissed->answer, std::optional<std::string>("no"));
}

// The prompt is queued on the main queue; the responder is released before the queue runs, so the
// reply's drop handler runs instead of the reply, and no dialog is ever shown.
TEST_F(Responder, APromptForAGoneResponderIsDropped)
{
    auto responder = make();
    auto reply = std::make_shared<Reply>();
    bool dropped = false;
    responder->askPassWithPrompt("Code: ", true, *key.publicKeyData(),
                                 xpc::Reply<std::optional<xpc::Data>, bool>(
                                     [reply](std::optional<xpc::Data>, bool) { reply->called = true; },
                                     [&dropped] { dropped = true; }));
    responder.reset();
    dispatch::drainMain();
    EXPECT_FALSE(reply->called);
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(presenter->dialogs.empty());
}

// A responder whose hop responder the test can reach.
class HopRecorder final : public SSHResponder
{
  public:
    // The constructor is private, so a HopRecorder only comes from here, already held by a
    // shared_ptr.
    static std::shared_ptr<HopRecorder> make(LogCallback callback)
    {
        std::shared_ptr<HopRecorder> responder(new HopRecorder());
        responder->setLogCallback(std::move(callback));
        return responder;
    }
    // Keeps the hop responder that proxyJump makes, so the test can send lines through it.
    std::shared_ptr<SSHResponder> makeJumpResponder() override
    {
        hop = SSHResponder::makeJumpResponder();
        return hop;
    }
    std::shared_ptr<SSHResponder> hop;

  private:
    // No name, not privileged, no keychain.
    HopRecorder() : SSHResponder(std::nullopt, false, nullptr) {}
};

TEST_F(Responder, HopLinesArePrefixedIntoTheOuterLog)
{
    // The runtime directory points at a temporary one for the test's length.
    velk::test::TempDir runtime;
    velk::test::ScopedEnv env({{"XDG_RUNTIME_DIR", runtime.path().c_str()}});
    auto responder = HopRecorder::make([this](logging::Level level, const std::string& line) {
        std::lock_guard lock(mutex);
        logged.emplace_back(level, line);
    });
    std::atomic<bool> done = false;
    // proxyJump runs on another thread while the main queue runs until it returns.
    std::thread queue([&] {
        responder->proxyJump("jump@hop:22", {}, {}, {}, {"-W", "box:22"}, {});
        done = true;
    });
    dispatch::runMainUntil([&] { return done.load(); });
    queue.join();
    ASSERT_TRUE(responder->hop);
    // Level 2 maps to Error; the hop's line gets its destination as a prefix and loses its newline
    // in the outer log.
    responder->hop->reportLogWithLevel(2, "hop says no\n");
    // Held while reading, since the callback writes under the same mutex.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(),
              (std::pair<logging::Level, std::string>{logging::Level::Error, "[jump@hop:22] hop says no"}));
}

} // namespace
