#pragma once
// A small protocol for the IPC tests and the peer program they start.

#include "Xpc/Connection.hpp"

#include <cstdint>
#include <string>

struct TestService
{
    virtual ~TestService() = default;
    virtual void ping(std::string text, xpc::Reply<std::string> reply) = 0;
    // The peer's process id as the serving side sees it on the current connection.
    virtual void whoAmI(xpc::Reply<std::int64_t> reply) = 0;
    // Reads what the handle gives (up to end of file) and answers it.
    virtual void readHandle(xpc::FileHandle handle, xpc::Reply<xpc::Data> reply) = 0;
    virtual void offerEndpoint(xpc::Endpoint endpoint) = 0;
    // Lets go of the reply without answering.
    virtual void ignore(xpc::Reply<bool, std::string> reply) = 0;
    virtual void ignoreUnanswered(xpc::Reply<bool> reply) = 0;
    virtual void note(std::int64_t value) = 0;
};

// One call more, for conformance checks.
struct ExtendedTestService : TestService
{
    virtual void extra() = 0;
};

template <>
struct xpc::Protocol<TestService>
{
    using Base = void;
    static constexpr std::string_view Name = "TestService";
    static constexpr auto Methods = std::tuple{
        xpc::method<&TestService::ping>("ping:withReply:"),
        xpc::method<&TestService::whoAmI>("whoAmI:"),
        xpc::method<&TestService::readHandle>("readHandle:withReply:"),
        xpc::method<&TestService::offerEndpoint>("offerEndpoint:"),
        xpc::method<&TestService::ignore>("ignore:"),
        xpc::method<&TestService::ignoreUnanswered>("ignoreUnanswered:", xpc::DroppedReply::Unanswered),
        xpc::method<&TestService::note>("note:"),
    };
};

template <>
struct xpc::Protocol<ExtendedTestService>
{
    using Base = TestService;
    static constexpr std::string_view Name = "ExtendedTestService";
    static constexpr auto Methods = std::tuple{xpc::method<&ExtendedTestService::extra>("extra")};
};
