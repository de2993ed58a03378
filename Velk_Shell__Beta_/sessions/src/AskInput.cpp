/*
 * Works out what kind of prompt ssh printed and answers it, either from a keychain item or through
 * a UserNotification dialog. promptKind sorts the text, and the parsers pull out the user and
 * host, the question or the key path that ask then dispatches on. Passwords, question answers and
 * passphrases are reused without a dialog on attempts 0 and 1. A later attempt shows the dialog
 * with its remember box already checked. A dialog that is returned must be kept by the caller,
 * because dropping it closes the dialog and its handler is never called; null means the completion
 * has already run.
 */
#include "VelkSessions/AskInput.hpp"

#include "Threads.hpp"

#include <VelkAppCore/LocalizedStrings.hpp>

#include <Foundation/MainBundle.hpp>
#include <Misc/Utf8.hpp>
#include <Security/Keychain.hpp>

#include <nlohmann/json.hpp>

#include <map>

namespace velk::sessions
{

using app::LocalizedStrings;

namespace
{

// Only the lengths of these two are used by promptKeyPath, and it never compares the text. Both
// are ASCII, so the byte size equals the character count.
constexpr std::string_view PassphraseLead = "Enter passphrase for key '";
constexpr std::string_view PassphraseTail = "': ";
// A field title longer than this many characters is moved into the message, and the field shows
// the placeholder instead.
constexpr std::size_t LongFieldTitle = 12;
// ssh's words when a password was refused and it asks again.
constexpr std::string_view RetryNotice = "Permission denied, please try again.";

// substr clamps, so a text shorter than the prefix just compares unequal and never throws.
bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}
bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Counts characters as misc::utf8::characters splits them, not bytes, so a non-ASCII title is
// measured by what the user sees.
std::size_t characterCount(std::string_view text) { return misc::utf8::characters(text).size(); }

// K: the question item's account.
std::string questionAccount(const std::string& user) { return "[" + user + "](io.velkssh.interactive)"; }

// The stored answers: an object of strings, or nothing when the text is not one.
std::optional<std::map<std::string, std::string>> answersObject(const std::optional<std::string>& text)
{
    // No stored text means no answers at all, not an empty object.
    if (!text)
        return std::nullopt;
    // Parsing without exceptions turns invalid JSON into a discarded value, which fails the object
    // check below.
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    std::map<std::string, std::string> answers;
    for (const auto& [key, value] : json.items())
    {
        // One non-string value rejects the whole object. question then treats the item as having
        // no answers and overwrites it when the user remembers a new one.
        if (!value.is_string())
            return std::nullopt;
        answers[key] = value.get<std::string>();
    }
    return answers;
}

std::optional<std::string> appIconURL()
{
    // The icon is optional, and a bundle without the resource gives a dialog with no icon.
    if (auto path = foundation::MainBundle::shared().pathForResource("images/AppIcon", "svg"))
        return path->string();
    return std::nullopt;
}

} // namespace

// The order matters: "Answer " is checked first, and the password, question and passphrase kinds
// are returned only when their parser succeeds on the same text. ask relies on that when it
// dereferences the parse results. For example, "bob@host's password: " gives password, while
// "Password: " falls through to input.
PromptKind promptKind(std::string_view prompt)
{
    if (startsWith(prompt, "Answer "))
        return promptUserAndHost(prompt) ? PromptKind::question : PromptKind::input;
    if (endsWith(prompt, "'s password: "))
        return promptUserAndHost(prompt) ? PromptKind::password : PromptKind::input;
    if (startsWith(prompt, "Enter passphrase for key"))
        return promptKeyPath(prompt) ? PromptKind::passphrase : PromptKind::input;
    if (startsWith(prompt, "Enter PIN for "))
        return PromptKind::pin;
    if (prompt.find("(yes/no)") != std::string_view::npos)
        return PromptKind::confirmation;
    return PromptKind::input;
}

// Splits on spaces and keeps the last word containing '@'. For "bob@host's password: " that is
// "bob@host's". Cutting at the apostrophe gives "bob@host", so the user is "bob" and the host is
// "host".
std::optional<std::pair<std::string, std::string>> promptUserAndHost(std::string_view prompt)
{
    std::optional<std::string_view> word;
    std::size_t start = 0;
    // The `<=` also visits the empty piece after a trailing space. A final `end + 1` past the size
    // ends the loop.
    while (start <= prompt.size())
    {
        auto end = prompt.find(' ', start);
        if (end == std::string_view::npos)
            end = prompt.size();
        auto piece = prompt.substr(start, end - start);
        if (piece.find('@') != std::string_view::npos)
            word = piece;
        start = end + 1;
    }
    if (!word)
        return std::nullopt;
    auto cut = word->substr(0, word->find('\''));
    auto at = cut.find('@');
    if (at == std::string_view::npos)
        return std::nullopt;
    auto user = cut.substr(0, at);
    auto rest = cut.substr(at + 1);
    // The host stops at a second '@', so "a@b@c" gives user "a" and host "b". "@h" gives an empty
    // user.
    auto host = rest.substr(0, rest.find('@'));
    return std::pair{std::string(user), std::string(host)};
}

// Returns everything after the marker. "Answer bob@host question - Code? " gives "Code? ". A
// prompt without the marker gives an empty question, which is still used as a key.
std::string promptQuestion(std::string_view prompt)
{
    constexpr std::string_view Marker = " question - ";
    auto found = prompt.find(Marker);
    if (found == std::string_view::npos)
        return {};
    return std::string(prompt.substr(found + Marker.size()));
}

// Works on characters so the cut lands on UTF-8 boundaries. For "Enter passphrase for key '/k': "
// (31 characters), first is 26 and last is 28. Bytes are then taken from the start of character 26
// to the end of character 27, giving "/k".
std::optional<std::string> promptKeyPath(std::string_view prompt)
{
    auto characters = misc::utf8::characters(prompt);
    const std::size_t lead = PassphraseLead.size();
    const std::size_t tail = PassphraseTail.size();
    if (characters.size() < lead + tail)
        return std::nullopt;
    const std::size_t first = lead;
    const std::size_t last = characters.size() - tail;
    // A prompt exactly as long as lead plus tail gives an empty path, not none. That keeps it a
    // passphrase kind.
    if (first == last)
        return std::string();
    return std::string(
        prompt.substr(characters[first].begin, characters[last - 1].end - characters[first].begin));
}

AskInput::AskInput(std::optional<std::string> name, std::shared_ptr<security::Keychain> keychain)
    : name_(std::move(name)), keychain_(std::move(keychain))
{
}

// The keychain given at construction, or the default one when none was given. The completions
// below make the same choice from their own copy of keychain_.
security::Keychain& AskInput::keychain() const
{
    return keychain_ ? *keychain_ : security::defaultKeychain();
}

// name_ wins over info_. With a name "work", a title "T" becomes "T — work", and with neither it
// stays "T".
std::string AskInput::title(std::string_view kindTitle) const
{
    std::string text(kindTitle);
    if (name_)
        text += " — " + *name_;
    else if (info_)
        text += " — " + *info_;
    return text;
}

AskInput::Dialog AskInput::ask(const std::string& prompt, bool echo, Completion completion)
{
    // The dialogs and their completions live on the main thread.
    detail::requireMainThread("AskInput::ask");
    switch (promptKind(prompt))
    {
        case PromptKind::question: {
            auto [user, host] = *promptUserAndHost(prompt);
            return question(host, user, promptQuestion(prompt), echo, std::move(completion));
        }
        case PromptKind::password: {
            auto [user, host] = *promptUserAndHost(prompt);
            return password(host, user, echo, std::move(completion));
        }
        case PromptKind::passphrase: return passphrase(*promptKeyPath(prompt), echo, std::move(completion));
        // The PIN and input completions always pass false as the second argument, a cancel
        // included. The password and question paths pass true when the dialog gives no answer.
        case PromptKind::pin:
            return inputDialog(title(LocalizedStrings::sshAskpassAuthTitle()), prompt, echo, std::nullopt,
                               std::nullopt, false, [completion](std::optional<std::string> answer, bool) {
                                   completion(std::move(answer), false);
                               });
        case PromptKind::confirmation: return confirmationDialog(prompt, std::move(completion));
        case PromptKind::input: break;
    }
    return inputDialog(
        title(LocalizedStrings::sshAskpassInputTitle()), prompt, echo, std::nullopt, std::nullopt, false,
        [completion](std::optional<std::string> answer, bool) { completion(std::move(answer), false); });
}

// Moves an item stored without a port to the key that includes effectivePort. It does nothing when
// a port-keyed item already exists. The description follows the account: question accounts start
// with "[" by questionAccount's form.
void AskInput::migrateLegacy(const std::string& host, const std::string& account, const std::string& label)
{
    auto& store = keychain();
    const security::InternetPasswordKey key{host, effectivePort(), account};
    if (store.findInternetPassword(key))
        return;
    // The port-less lookup never answers with an item of another port.
    auto legacy = store.findInternetPassword({host, std::nullopt, account});
    if (!legacy)
        return;
    // The old item is removed before the new one is stored, so the port-less lookup cannot find it
    // again.
    store.removeInternetPassword({host, std::nullopt, account});
    store.storeInternetPassword(
        key, label, std::string(account.starts_with("[") ? QuestionDescription : PasswordDescription),
        legacy->value);
}

// With an effective port of 22, user bob and host h, the label is "h:22 (bob)". The stored
// password, when present, answers attempts 0 and 1 without a dialog.
AskInput::Dialog AskInput::password(const std::string& host, const std::string& user, bool echo,
                                    Completion completion)
{
    const std::string port = std::to_string(effectivePort());
    const std::string label = host + ":" + port + " (" + user + ")";
    migrateLegacy(host, user, label);
    const security::InternetPasswordKey key{host, effectivePort(), user};
    auto stored = keychain().findInternetPassword(key);
    if (stored && (attempt_ == 0 || attempt_ == 1))
    {
        completion(std::move(stored->value), false);
        return nullptr;
    }
    // The completion holds only the keychain pointer, not this, so it still works if the AskInput
    // is gone when the user answers.
    auto keychainRef = keychain_;
    // Asked again for the same login: the last answer was refused, which ssh says in its own words.
    std::string message =
        app::formatString(LocalizedStrings::sshAskpassPromptPassword(), {user + "@" + host});
    if (attempt_ > 1)
        message = std::string(RetryNotice) + "\n" + message;
    return inputDialog(title(LocalizedStrings::sshAskpassAuthTitle()), message, echo,
                       std::string(LocalizedStrings::sshAskpassTypePassword()),
                       std::string(LocalizedStrings::sshAskpassPasswordRemember()), stored.has_value(),
                       [keychainRef, key, label,
                        completion = std::move(completion)](std::optional<std::string> answer, bool checked) {
                           if (!answer)
                           {
                               completion(std::nullopt, true);
                               return;
                           }
                           // Only a checked box stores the answer. Unchecking it leaves an
                           // existing item in place.
                           if (checked)
                               (keychainRef ? *keychainRef : security::defaultKeychain())
                                   .storeInternetPassword(key, label, std::string(PasswordDescription),
                                                          *answer);
                           completion(std::move(answer), false);
                       });
}

// All remembered answers for one login share a single item: a JSON object that maps each question
// text to its answer. Only the answer to this exact question is reused.
AskInput::Dialog AskInput::question(const std::string& host, const std::string& user,
                                    const std::string& question, bool echo, Completion completion)
{
    const std::string account = questionAccount(user);
    const std::string label = host + ":" + std::to_string(effectivePort()) + " " + account;
    migrateLegacy(host, account, label);
    const security::InternetPasswordKey key{host, effectivePort(), account};
    bool storedAnswer = false;
    if (auto stored = keychain().findInternetPassword(key))
    {
        if (auto answers = answersObject(stored->value))
        {
            if (auto found = answers->find(question); found != answers->end())
            {
                if (attempt_ == 0 || attempt_ == 1)
                {
                    completion(found->second, false);
                    return nullptr;
                }
                // On attempt 2 or later the remembered answer is not used, but the remember box
                // starts checked.
                storedAnswer = true;
            }
        }
    }
    std::weak_ptr<AskInput> weak = weak_from_this();
    return inputDialog(
        title(LocalizedStrings::sshAskpassAuthTitle()),
        app::formatString(LocalizedStrings::sshAskpassPromptAnswer(), {user + "@" + host}), echo, question,
        std::string(LocalizedStrings::sshAskpassAnswerRemember()), storedAnswer,
        [weak, key, label, question, completion = std::move(completion)](std::optional<std::string> answer,
                                                                         bool checked) {
            if (!answer)
            {
                completion(std::nullopt, true);
                return;
            }
            // An unchecked box, or an AskInput already destroyed, skips the store. The answer
            // still goes to the completion.
            if (auto self = checked ? weak.lock() : nullptr)
            {
                auto& store = self->keychain();
                std::optional<std::string> text;
                if (auto stored = store.findInternetPassword(key))
                    text = stored->value;
                // An unreadable stored item starts a new object, so its old contents are replaced
                // by this one answer.
                auto answers = answersObject(text).value_or(std::map<std::string, std::string>{});
                answers[question] = *answer;
                // Answers that are not valid UTF-8 cannot be written: the store is then skipped.
                try
                {
                    auto json = nlohmann::json(answers).dump();
                    store.storeInternetPassword(key, label, std::string(QuestionDescription), json);
                }
                catch (const nlohmann::json::exception&)
                {
                }
            }
            completion(std::move(answer), false);
        });
}

// Passphrases are generic-password items under PassphraseService, with the key path as the
// account. A cancelled dialog passes false to the completion here, unlike password.
AskInput::Dialog AskInput::passphrase(const std::string& keyPath, bool echo, Completion completion)
{
    auto stored = keychain().findGenericPassword(std::string(PassphraseService), keyPath);
    if (stored && (attempt_ == 0 || attempt_ == 1))
    {
        completion(std::move(stored), false);
        return nullptr;
    }
    auto keychainRef = keychain_;
    return inputDialog(title(LocalizedStrings::sshAskpassAuthTitle()),
                       app::formatString(LocalizedStrings::sshAskpassPromptPassphrase(), {keyPath}), echo,
                       std::string(LocalizedStrings::sshAskpassTypePassphrase()),
                       std::string(LocalizedStrings::sshAskpassPassphraseRemember()), stored.has_value(),
                       [keychainRef, keyPath,
                        completion = std::move(completion)](std::optional<std::string> answer, bool checked) {
                           if (answer && checked)
                               (keychainRef ? *keychainRef : security::defaultKeychain())
                                   .storeGenericPassword(std::string(PassphraseService), keyPath,
                                                         "VelkSSH: " + keyPath,
                                                         std::string(PassphraseDescription), *answer);
                           completion(std::move(answer), false);
                       });
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): virtual, and an override may keep the completion
AskInput::Dialog AskInput::confirmationDialog(const std::string& prompt, Completion completion)
{
    // "No" is the default button and "Yes" the alternate, so only choosing Yes confirms.
    auto dialog = std::make_unique<UserNotification>(title(LocalizedStrings::sshAskpassTypePermission()));
    dialog->setOwner(owner_);
    dialog->setIconURL(appIconURL());
    dialog->setMessage(prompt);
    dialog->setDefaultButtonTitle(std::string(LocalizedStrings::commonActionNo()));
    dialog->setAlternateButtonTitle(std::string(LocalizedStrings::commonActionYes()));
    // Anything but "Yes" (the other button, a dialog the system or the program cancelled) is "no".
    dialog->setUnansweredHandler([completion] { completion(std::string("no"), false); });
    const bool shown = dialog->show();
    // When show fails, observeResponse is never reached. The dialog is destroyed on return, and
    // since release alone never runs the unanswered handler, the completion runs exactly once with
    // "no".
    if (!shown || !dialog->observeResponse([completion](UserNotification&, std::uint64_t flags) {
            const bool yes =
                (flags & userNotificationFlags::ButtonMask) == userNotificationFlags::AlternateResponse;
            completion(std::string(yes ? "yes" : "no"), false);
        }))
    {
        completion(std::string("no"), false);
        return nullptr;
    }
    return dialog;
}

AskInput::Dialog AskInput::inputDialog(
    const std::string& title, const std::string& message, bool echo,
    const std::optional<std::string>& fieldTitle, const std::optional<std::string>& checkBoxTitle,
    bool checkBoxState,
    AnswerHandler handler) // NOLINT(performance-unnecessary-value-param): virtual
{
    auto dialog = std::make_unique<UserNotification>(title);
    dialog->setOwner(owner_);
    dialog->setIconURL(appIconURL());
    dialog->setDefaultButtonTitle(std::string(LocalizedStrings::commonActionOk()));
    dialog->setAlternateButtonTitle(std::string(LocalizedStrings::commonActionCancel()));
    const std::string placeholder(LocalizedStrings::sshAskpassInputPlaceholder());
    // A field title such as a 20-character question goes below the message, with the placeholder
    // in the field. A title of 12 characters or fewer labels the field itself.
    if (fieldTitle && characterCount(*fieldTitle) > LongFieldTitle)
    {
        dialog->setMessage(message + "\n" + *fieldTitle);
        dialog->setTextFieldTitles(std::vector<std::string>{placeholder});
    }
    else
    {
        dialog->setMessage(message);
        dialog->setTextFieldTitles(std::vector<std::string>{fieldTitle.value_or(placeholder)});
    }
    // CheckBoxChecked0 pre-checks the remember box, and SecureTextField0 hides what is typed when
    // echo is off.
    std::uint64_t rawFlags = 0;
    if (checkBoxTitle)
    {
        dialog->setCheckBoxTitles(std::vector<std::string>{*checkBoxTitle});
        if (checkBoxState)
            rawFlags |= userNotificationFlags::CheckBoxChecked0;
    }
    if (!echo)
        rawFlags |= userNotificationFlags::SecureTextField0;
    dialog->setRawFlags(rawFlags);
    // A dialog dismissed by its owner before the user answers is treated like Cancel.
    dialog->setUnansweredHandler([handler] { handler(std::nullopt, false); });
    const bool shown = dialog->show();
    if (!shown || !dialog->observeResponse([handler](UserNotification& notification, std::uint64_t flags) {
            // The alternate (Cancel) button, or any other response, gives no answer. The check box
            // is then ignored.
            if ((flags & userNotificationFlags::ButtonMask) != userNotificationFlags::DefaultResponse)
            {
                handler(std::nullopt, false);
                return;
            }
            // An unreadable field text is passed on as an empty answer, not as a cancel.
            handler(notification.responseText(0).value_or(""),
                    (flags & userNotificationFlags::CheckBoxChecked0) != 0);
        }))
    {
        // A dialog that cannot be shown answers as Cancel: the worker is not left waiting.
        handler(std::nullopt, false);
        return nullptr;
    }
    return dialog;
}

} // namespace velk::sessions
