// Asks the worker that started ssh for the answer to ssh's prompt and prints it for ssh. Exits 1
// when there is no answer, so ssh sees a refused prompt.
//
// Started as "ssh" (the worker starts ssh under that name, so ssh runs it as the implicit ProxyCommand of
// a jump host), it hands its standard input and output, which ssh talks to the hop through, to the
// worker with the arguments ssh gave it; the worker has the application run the hop's ssh on them. It
// then holds nothing and waits until the worker lets go of it, or ssh ends it.

#include <Logging/Logging.hpp>
#include <OpenSSHWorkerCore/AskPassWire.hpp>
#include <VelkCore/CarefulIo.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

// A connection to the worker's socket, checked to be of this user; -1 when there is none.
int connectToWorker(const char* path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, std::strlen(path));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    ucred peer{};
    socklen_t peerSize = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 || peer.uid != ::getuid())
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool startedAsJumpHost(const char* argv0)
{
    std::string_view name = argv0 == nullptr ? "" : argv0;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    return name == worker::JumpProgramName;
}

// The jump host's ssh: hands standard input and output to the worker. Exits 255, as ssh does, when the
// worker cannot take them.
int askForJump(int fd, int argc, char** argv)
{
    const logging::Logger logger("ssh");
    std::string payload;
    for (int i = 1; i < argc; ++i)
        payload.append(argv[i]).push_back('\0');
    if (payload.size() > worker::AskPassMaxText ||
        static_cast<std::size_t>(argc - 1) > worker::JumpMaxArguments)
    {
        logger.error("too many arguments for the jump host");
        return 255;
    }
    unsigned char header[5];
    header[0] = static_cast<unsigned char>(worker::AskKind::Jump);
    worker::putLength(header + 1, static_cast<std::uint32_t>(payload.size()));

    const int handed[2] = {STDIN_FILENO, STDOUT_FILENO};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof handed)] = {};
    iovec part{header, sizeof header};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof handed);
    std::memcpy(CMSG_DATA(rights), handed, sizeof handed);
    ssize_t sent;
    do
        sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof header) || !velk::writeAll(fd, payload))
    {
        logger.error("cannot hand the jump host to the OpenSSH worker");
        return 255;
    }
    // The hop's ssh holds the only other copies: ssh sees the hop end when that one ends.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0)
    {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    for (;;)
    {
        char ignored;
        const ssize_t n = ::read(fd, &ignored, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            return 0;
    }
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
    if (startedAsJumpHost(argc > 0 ? argv[0] : nullptr))
    {
        int worker = connectToWorker(path);
        if (worker < 0)
        {
            logging::Logger("ssh").error("cannot reach the OpenSSH worker for the jump host");
            return 255;
        }
        return askForJump(worker, argc, argv);
    }
    std::string_view prompt = argc > 1 ? argv[1] : "";
    if (prompt.size() > worker::AskPassMaxText)
        return 1;

    int fd = connectToWorker(path);
    if (fd < 0)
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
