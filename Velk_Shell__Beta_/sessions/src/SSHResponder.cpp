#include "VelkSessions/SSHResponder.hpp"

#include "Threads.hpp"

#include <VelkProfiles/AppGroupContainer.hpp>

#include <Misc/GridSize.hpp>
#include <Misc/ShellString.hpp>
#include <Misc/Strings.hpp>
#include <Security/Envelope.hpp>

namespace velk::sessions
{

namespace
{

// The answer sealed for the worker; none when the key or the sealing fails. Never sent in clear.
std::optional<xpc::Data> sealed(const xpc::Data& keyBytes, const std::string& answer)
{
    auto key = security::PublicKey::fromData(keyBytes);
    if (!key)
        return std::nullopt;
    auto plaintext = security::SecretBytes::fromText(answer);
    auto envelope = key->encrypt(plaintext.bytes());
    if (!envelope || envelope->empty())
        return std::nullopt;
    return std::move(*envelope);
}

} // namespace

logging::Level responderLogLevel(std::int64_t workerLevel)
{
    switch (workerLevel)
    {
        case 1: return logging::Level::Critical;
        case 2: return logging::Level::Error;
        case 3:
        case 4: return logging::Level::Info;
        default: return logging::Level::Debug;
    }
}

std::shared_ptr<SSHResponder> SSHResponder::create(std::optional<std::string> name, bool privileged,
                                                   LogCallback logCallback,
                                                   std::shared_ptr<security::Keychain> keychain)
{
    std::shared_ptr<SSHResponder> responder(
        new SSHResponder(std::move(name), privileged, std::move(keychain)));
    responder->setLogCallback(std::move(logCallback));
    return responder;
}

SSHResponder::SSHResponder(std::optional<std::string> name, bool privileged,
                           std::shared_ptr<security::Keychain> keychain)
    : OpenSSHLauncher(true), name_(std::move(name)), privileged_(privileged),
      askInput_(std::make_shared<AskInput>(name_, keychain)), keychain_(std::move(keychain))
{
}

SSHResponder::~SSHResponder() = default;

void SSHResponder::log(std::int64_t level, const std::string& content)
{
    OpenSSHLauncher::log(responderLogLevel(level), std::string(misc::trimmedLineBreaks(content)));
}

void SSHResponder::reportConnectInfoWithHost(std::string host, std::uint16_t port, std::string user)
{
    // Through the main queue, like the prompts the worker sends after it: they see it in order.
    dispatch::Queue::main().async(
        [weak = weakResponder(), host = std::move(host), port, user = std::move(user)] {
            auto self = weak.lock();
            if (!self)
                return;
            self->host_ = host;
            const std::int64_t stored = port == 0 ? 22 : port;
            self->askInput_->setPort(stored);
            self->askInput_->setInfo(user + "@" + host + ":" + std::to_string(stored));
        });
}

void SSHResponder::reportAttempt(std::int64_t attempt)
{
    dispatch::Queue::main().async([weak = weakResponder(), attempt] {
        if (auto self = weak.lock())
            self->askInput_->setAttempt(attempt);
    });
}

void SSHResponder::reportExit(std::int64_t)
{
    if (auto connection = xpc::Connection::current())
        connection->invalidate();
}

std::shared_ptr<SSHResponder> SSHResponder::makeJumpResponder()
{
    return create(std::nullopt, privileged_, nullptr, keychain_);
}

void SSHResponder::proxyJump(std::string jump, xpc::FileHandle fin, xpc::FileHandle fout,
                             xpc::FileHandle ferr, xpc::Strings params, xpc::Dictionary envs)
{
    detail::requireNotMainThread("SSHResponder::proxyJump");
    auto args = std::move(params);
    if (!privileged_)
    {
        args.emplace_back("-o");
        args.push_back(
            "UserKnownHostsFile=" +
            misc::shellQuotedIfNeeded(profiles::AppGroupContainer::shared().knownHostsURL().string()));
    }
    auto jumpResponder = makeJumpResponder();
    std::weak_ptr<SSHResponder> weak = weakResponder();
    jumpResponder->setLogCallback([weak, jump](logging::Level level, const std::string& line) {
        // The hop's own end reason comes back once, under the hop's name, as this connection's reason
        // when its ssh has ended after the hop (the hop's words as ssh wrote them are in the log too):
        // logged here as well, the log would hold it twice, with ssh's lines on the closed hop between.
        if (level == logging::Level::Critical)
            return;
        if (auto self = weak.lock())
            self->OpenSSHLauncher::log(level, "[" + jump + "] " + line);
    });
    dispatch::runOnMainThreadSync([&] {
        // A hop's prompts stand in front of the same tab as the connection's own.
        jumpResponder->askInput().setOwner(askInput_->owner());
        launch(std::shared_ptr<velkxpc::SSHResponding>(jumpResponder), std::move(args), std::move(fin),
               std::move(fout), std::move(ferr), misc::DefaultGridSize, std::move(envs));
    });
}

void SSHResponder::askPassWithPrompt(std::string prompt, bool echo, xpc::Data publicKey,
                                     xpc::Reply<std::optional<xpc::Data>, bool> reply)
{
    dispatch::Queue::main().async([weak = weakResponder(), prompt = std::move(prompt), echo,
                                   publicKey = std::move(publicKey), reply = std::move(reply)] {
        auto self = weak.lock();
        // A responder gone: the reply is dropped, which answers no data.
        if (!self)
            return;
        const std::uint64_t serial = ++self->promptSerial_;
        auto dialog = self->askInput_->ask(
            prompt, echo,
            [weak, serial, publicKey, reply](std::optional<std::string> answer, bool cancelled) {
                detail::requireMainThread("askPass completion");
                // Only this prompt's own dialog: a newer prompt's stays.
                auto responder = weak.lock();
                if (responder && responder->askInputDialogSerial_ == serial)
                    responder->setAskInputDialog(nullptr, serial);
                if (responder && (!answer || cancelled))
                    responder->promptWasCancelled();
                std::optional<xpc::Data> encrypted;
                if (answer)
                    encrypted = sealed(publicKey, *answer);
                reply(std::move(encrypted), cancelled);
            });
        // A stored answer was already given: nothing is shown, and an older dialog goes.
        self->setAskInputDialog(std::move(dialog), serial);
    });
}

void SSHResponder::setAskInputDialog(AskInput::Dialog dialog) { setAskInputDialog(std::move(dialog), 0); }

void SSHResponder::setAskInputDialog(AskInput::Dialog dialog, std::uint64_t serial)
{
    detail::requireMainThread("SSHResponder::setAskInputDialog");
    auto old = std::exchange(askInputDialog_, std::move(dialog));
    askInputDialogSerial_ = serial;
    // The replaced prompt, if unanswered, is answered as Cancel so that the worker does not wait.
    if (old)
        old->dismiss();
}

} // namespace velk::sessions
