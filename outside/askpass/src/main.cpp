// Asks the worker that started ssh for the answer to ssh's prompt and prints it for ssh. Exits 1
// when there is no answer, so ssh sees a refused prompt.

#include <Logging/Logging.hpp>
#include <OpenSSHWorkerCore/AskPassWire.hpp>
#include <VelkCore/CarefulIo.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{

worker::AskKind kindFromEnvironment()
{
    const char* kind = std::getenv("SSH_ASKPASS_PROMPT");
    if (kind != nullptr && std::strcmp(kind, "confirm") == 0)
        return worker::AskKind::Confirm;
    if (kind != nullptr && std::strcmp(kind, "none") == 0)
        return worker::AskKind::Notice;
    return worker::AskKind::Ask;
}

} // namespace

int main(int argc, char** argv)
{
    // ssh shows these messages to the person it asks: plain lines.
    logging::bootstrap(
        std::make_shared<logging::StreamHandler>(STDERR_FILENO, logging::StreamHandler::Style::Bare));
    const char* path = std::getenv(std::string(worker::AskPassSocketVariable).c_str());
    if (path == nullptr || std::strlen(path) >= sizeof(sockaddr_un::sun_path))
    {
        logging::Logger("AskPass").error("not started by the OpenSSH worker");
        return 1;
    }
    std::string_view prompt = argc > 1 ? argv[1] : "";
    if (prompt.size() > worker::AskPassMaxText)
        return 1;

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, std::strlen(path));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 1;
    ucred peer{};
    socklen_t peerSize = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 || peer.uid != ::getuid())
        return 1;

    unsigned char header[5];
    header[0] = static_cast<unsigned char>(kindFromEnvironment());
    worker::putLength(header + 1, static_cast<std::uint32_t>(prompt.size()));
    if (!velk::writeAll(fd, header, sizeof header) || !velk::writeAll(fd, prompt))
        return 1;
    if (!velk::readExactly(fd, header, sizeof header))
        return 1;
    std::uint32_t length = worker::getLength(header + 1);
    if (header[0] != static_cast<unsigned char>(worker::AskStatus::Answered) ||
        length > worker::AskPassMaxText)
        return 1;
    std::vector<char> answer(length + 1);
    bool ok = bool(velk::readExactly(fd, answer.data(), length));
    ::close(fd);
    if (ok)
    {
        answer[length] = '\n';
        ok = bool(velk::writeAll(STDOUT_FILENO, answer.data(), answer.size()));
    }
    ::explicit_bzero(answer.data(), answer.size());
    return ok ? 0 : 1;
}
