// io.velkssh.openssh KIND SERVICE, as the tests need it: connects to the helper's service, relays the
// endpoint of its own anonymous listener, and answers runWith by writing what it knows to fout.
//
// VELK_FAKE_WORKER makes it fail instead: "crash" writes a line to standard error and dies by a signal,
// "silent-crash" dies by a signal without a word, "early-exit" exits with status 3 before it offers its
// endpoint.

#include <VelkXPC/Protocols.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace
{

class Worker final : public velkxpc::SSHServiceProtocol
{
  public:
    explicit Worker(std::string kind) : kind_(std::move(kind)) {}

    void runWith(xpc::Strings arguments, xpc::FileHandle, xpc::FileHandle fout, xpc::FileHandle,
                 winsize gridSize, xpc::Dictionary) override
    {
        std::string line = "pid=" + std::to_string(::getpid()) + " kind=" + kind_ +
                           " size=" + std::to_string(gridSize.ws_col) + "x" +
                           std::to_string(gridSize.ws_row) + " args=";
        for (const auto& argument : arguments)
            line += argument + ";";
        line += "\n";
        if (fout)
            (void)::write(fout.fileDescriptor(), line.data(), line.size());
        fout.close();
    }
    void terminate() override { std::_Exit(0); }
    void changeGridSize(winsize) override {}

  private:
    std::string kind_;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL); // a test that ends its helper leaves no worker behind
    std::string mode = std::getenv("VELK_FAKE_WORKER") ? std::getenv("VELK_FAKE_WORKER") : "";
    if (mode == "crash")
    {
        std::fputs("worker broke: \xc3\xbcnicode\n", stderr);
        std::fflush(stderr);
    }
    if (mode == "crash" || mode == "silent-crash")
        ::raise(SIGKILL);
    if (mode == "early-exit")
        return 3;

    auto worker = std::make_shared<Worker>(argv[1]);
    auto listener = xpc::Listener::anonymous();
    if (!listener)
        return 1;
    (*listener)->setDelegate([worker](const xpc::ConnectionPtr& connection) {
        connection->setExported<velkxpc::SSHServiceProtocol>(worker);
        connection->setRemoteInterface<velkxpc::SSHResponding>();
        connection->resume();
        return true;
    });
    (*listener)->resume();

    auto helper = xpc::Connection::toService(argv[2]);
    helper->setRemoteInterface<velkxpc::VelkHelperServiceProtocol>();
    helper->resume();
    if (auto service = helper->remoteObjectProxy().as<velkxpc::VelkHelperServiceProtocol>())
        service->send<&velkxpc::VelkHelperServiceProtocol::opensshDidLaunchWith>((*listener)->endpoint());
    dispatch::runMainForever();
}
