/*
 * Recorder answers TestService calls and counts every one through calls, so a test can wait with
 * calls.waitFor for a given number of arrivals. Offered endpoints and noted values are kept under
 * mutex, and ping replies can be held back instead of sent. LogCapture installs a log handler that
 * appends each logged line to shared storage, which contains then searches.
 */
#pragma once
// A TestService that records what arrives and checks where it runs.

#include "TestProtocol.hpp"
#include "TestSupport.hpp"
#include "Xpc/Log.hpp"

#include <unistd.h>

namespace xpctest
{

class Recorder final : public TestService
{
  public:
    void ping(std::string text, xpc::Reply<std::string> reply) override
    {
        seen();
        // While holdReplies is set, ping sends nothing; the reply is kept in heldPing for the test
        // to answer later.
        if (holdReplies)
        {
            std::lock_guard lock(mutex);
            heldPing.push_back(reply);
            return;
        }
        reply("pong " + text);
    }
    void whoAmI(xpc::Reply<std::int64_t> reply) override
    {
        seen();
        reply(xpc::Connection::current()->processIdentifier());
    }
    void readHandle(xpc::FileHandle handle, xpc::Reply<xpc::Data> reply) override
    {
        seen();
        reply(readAll(handle.fileDescriptor()));
    }
    void offerEndpoint(xpc::Endpoint endpoint) override
    {
        {
            std::lock_guard lock(mutex);
            endpoints.push_back(endpoint);
        }
        // The count goes up only after the lock is released, so a test woken by calls.waitFor
        // already finds the endpoint stored.
        seen();
    }
    void ignore(xpc::Reply<bool, std::string>) override { seen(); }
    void ignoreUnanswered(xpc::Reply<bool>) override { seen(); }
    void note(std::int64_t value) override
    {
        {
            std::lock_guard lock(mutex);
            notes.push_back(value);
            // wrongPlace is set when there is no current connection, the call is not on that
            // connection's queue, or it runs on the main thread; nothing clears it again.
            if (xpc::Connection::current() == nullptr || !xpc::Connection::current()->queue()->isCurrent() ||
                dispatch::isMainThread())
                wrongPlace = true;
        }
        seen();
    }

    std::mutex mutex;
    std::vector<std::int64_t> notes;
    std::vector<xpc::Endpoint> endpoints;
    std::vector<xpc::Reply<std::string>> heldPing;
    bool holdReplies = false;
    bool wrongPlace = false;
    Counter calls;

  private:
    // Every handler calls this, including ignore and ignoreUnanswered, which drop their replies.
    void seen() { calls.add(); }
};

// Captures what the IPC layer logs while a test runs. The lines outlive the object: a queue may be
// logging at the moment the test ends.
struct LogCapture
{
    struct Lines
    {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Lines> captured = std::make_shared<Lines>();

    LogCapture()
    {
        xpc::setLogHandler([captured = captured](xpc::LogLevel, const std::string& line) {
            std::lock_guard lock(captured->mutex);
            captured->lines.push_back(line);
        });
    }
    // This clears the log handler outright, so two captures alive at once would not restore each
    // other.
    ~LogCapture() { xpc::setLogHandler(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Matches substrings of any captured line: "denied" matches "connection denied".
    bool contains(const std::string& part) const
    {
        std::lock_guard lock(captured->mutex);
        for (auto& line : captured->lines)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }
};

} // namespace xpctest
