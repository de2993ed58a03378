// Serves a named service that sends every call straight back on the same connection, with the same
// arguments and descriptors, and passes the answer back to the original caller. Prints "ready".

#include "VelkXPC/Protocols.hpp"

#include <cstdio>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Exactly one argument is required: the service name.
    if (argc != 2)
        return 2;
    auto listener = xpc::Listener::service(argv[1]);
    if (!listener)
        return 1;
    (*listener)->setDelegate([](const xpc::ConnectionPtr& connection) {
        // A weak pointer keeps the handler, which the connection stores, from holding the
        // connection alive; calls that arrive after it is gone are ignored.
        std::weak_ptr<xpc::Connection> weak = connection;
        connection->setCallHandler([weak](const std::string& selector, const xpc::Json& arguments,
                                          xpc::DecodeContext& context,
                                          std::shared_ptr<xpc::ReplySink> sink) -> velk::Expected<void> {
            auto self = weak.lock();
            if (!self)
                return {};
            // A sink is present only for calls that expect a reply. The pending reply passes an
            // answer, with its descriptors, or a drop back to the original caller.
            std::optional<xpc::PendingReply> pending;
            if (sink)
            {
                pending.emplace();
                pending->answer = [sink](const xpc::Json& answer, xpc::DecodeContext& answerContext) {
                    sink->answer(answer, std::move(answerContext.descriptors));
                    return velk::Expected<void>();
                };
                pending->dropped = [sink] { sink->drop(); };
            }
            // The same selector, arguments and descriptors go back on the connection they came
            // from.
            self->remoteObjectProxy().sendCall(selector, arguments, std::move(context.descriptors),
                                               std::move(pending));
            return {};
        });
        connection->resume();
        return true;
    });
    (*listener)->resume();
    // Printed only after the listener is resumed; the test waits for this line before connecting.
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}
