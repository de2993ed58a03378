#pragma once
// The contract between the application, the helper and the OpenSSH worker: nine protocols, each declared
// once as a C++ interface with its selector table. Encoding and dispatch come from the tables (platform/xpc).
//
// Connections: the application reaches the helper's named service with VelkHelperServiceProtocol as remote
// interface, exporting DudeveClientProtocol (local shell) or OpenSSHClientProtocol (worker launch); the
// worker reaches the same service; the application reaches a worker through the endpoint the helper relays,
// with SSHServiceProtocol or SFTPServiceProtocol as remote interface, exporting SSHResponding or
// SFTPResponding.

#include "Xpc/Connection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/ioctl.h>

namespace velkxpc
{

using xpc::Data;
using xpc::Dictionary;
using xpc::Endpoint;
using xpc::FileHandle;
using xpc::Reply;
using xpc::Strings;

// The helper's service name: its own bundle identifier.
inline constexpr std::string_view HelperServiceName = "Q7RM2XZK4P.io.velkssh.VelkHelperBeta";

// Implemented by the helper.
struct VelkHelperServiceProtocol
{
    virtual ~VelkHelperServiceProtocol() = default;
    // The worker's anonymous listener, sent once after it started.
    virtual void opensshDidLaunchWith(Endpoint endpoint) = 0;
    virtual void launchSSH() = 0;
    virtual void launchSFTP() = 0;
    // The completion comes only on success: the pty master and the terminal device name.
    virtual void launchDudeveWithGridSize(winsize gridSize, std::optional<std::string> workingDirectory,
                                          std::optional<std::string> customCommand,
                                          std::optional<Dictionary> environ,
                                          Reply<FileHandle, std::string> completion) = 0;
};

// Implemented by the application; the helper calls it before every launch.
struct VelkHelperClientProtocol
{
    virtual ~VelkHelperClientProtocol() = default;
    virtual void checkProtocolVersion(double version, std::string description, Reply<bool> result) = 0;
};

struct DudeveClientProtocol : VelkHelperClientProtocol
{
    virtual void commandNotFound(std::string command) = 0;
    virtual void didFailToLaunch() = 0;
    virtual void didChangeTitle(std::string title) = 0;
    // A wait status as waitpid reports it.
    virtual void didExitWithStatus(std::int32_t status) = 0;
};

struct OpenSSHClientProtocol : VelkHelperClientProtocol
{
    virtual void didFailToLaunchWithError(std::string message) = 0;
    virtual void didLaunchWithEndpoint(Endpoint endpoint) = 0;
};

// Implemented by the worker.
struct OpenSSHServiceProtocol
{
    virtual ~OpenSSHServiceProtocol() = default;
    // Absent handles travel as nil.
    virtual void runWith(Strings arguments, FileHandle fin, FileHandle fout, FileHandle ferr,
                         winsize gridSize, Dictionary environ) = 0;
    virtual void terminate() = 0;
};

struct SSHServiceProtocol : OpenSSHServiceProtocol
{
    virtual void changeGridSize(winsize gridSize) = 0;
};

struct SFTPServiceProtocol : OpenSSHServiceProtocol
{
    virtual void holdLocalURLBookmark(Data bookmark, Reply<std::optional<std::string>> reply) = 0;
};

// The exit status an ssh worker reports when ssh refused its own options or configuration: another run
// with the same ones fails the same way.
inline constexpr std::int64_t RefusedOptionsExitStatus = 78;

// Implemented by the application, called by an ssh worker.
struct SSHResponding
{
    virtual ~SSHResponding() = default;
    virtual void reportAuthenticating() = 0;
    virtual void reportJumping() = 0;
    virtual void reportConnected() = 0;
    virtual void reportLogWithLevel(std::int64_t level, std::string content) = 0;
    virtual void reportHostWithHost(std::string host, std::string ip) = 0;
    virtual void reportAuthMethod(std::string method) = 0;
    virtual void reportIdentity(std::string identity) = 0;
    virtual void reportHostKey(std::string hostKey) = 0;
    virtual void reportAlgorithm(std::string algorithm) = 0;
    // ctos: client to server when true.
    virtual void reportCipher(std::string cipher, bool ctos) = 0;
    virtual void reportConnectInfoWithHost(std::string host, std::uint16_t port, std::string user) = 0;
    virtual void reportAttempt(std::int64_t attempt) = 0;
    virtual void reportExit(std::int64_t status) = 0;
    virtual void proxyJump(std::string jump, FileHandle fin, FileHandle fout, FileHandle ferr, Strings params,
                           Dictionary envs) = 0;
    // The answer is encrypted with publicKey; nil when there is none.
    virtual void askPassWithPrompt(std::string prompt, bool echo, Data publicKey,
                                   Reply<std::optional<Data>, bool> reply) = 0;
};

// Implemented by the application, called by an sftp worker.
struct SFTPResponding
{
    virtual ~SFTPResponding() = default;
    virtual void reportConnected() = 0;
    virtual void reportExit(std::int64_t status) = 0;
    virtual void reportLogWithLevel(std::int64_t level, std::string content) = 0;
    virtual void connectHostWithFin(FileHandle fin, FileHandle fout, FileHandle ferr, Strings args,
                                    Dictionary envs) = 0;
    virtual void reportInitializeWithFilePath(std::string path, std::int64_t type) = 0;
    virtual void reportFinalizeWithCommand(std::int64_t command, bool result) = 0;
    virtual void reportIncreaseWithTotalSize(std::uint64_t totalSize) = 0;
    virtual void reportStartProgressWithFilePath(std::string path, std::int64_t totalSize,
                                                 std::int64_t offset) = 0;
    virtual void reportUpdateProgressWithTransferred(std::int64_t transferred, std::int64_t throughput) = 0;
    virtual void reportStopProgress() = 0;
};

} // namespace velkxpc

// The terminal size record travels as [rows, columns, pixel width, pixel height].
template <>
struct xpc::Coder<winsize>
{
    static velk::Expected<Json> encode(const winsize& value, EncodeContext&)
    {
        return Json::array({value.ws_row, value.ws_col, value.ws_xpixel, value.ws_ypixel});
    }
    static velk::Expected<winsize> decode(const Json& json, DecodeContext& context)
    {
        auto fields = decodeValues<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t>(json, context);
        if (!fields)
            return velk::fail(fields.error());
        auto [rows, columns, width, height] = *fields;
        return winsize{rows, columns, width, height};
    }
};

// --- selector tables ---------------------------------------------------------------------------------

template <>
struct xpc::Protocol<velkxpc::VelkHelperServiceProtocol>
{
    using P = velkxpc::VelkHelperServiceProtocol;
    using Base = void;
    static constexpr std::string_view Name = "VelkHelperServiceProtocol";
    static constexpr auto Methods = std::tuple{
        method<&P::opensshDidLaunchWith>("opensshDidLaunchWith:"),
        method<&P::launchSSH>("launchSSH"),
        method<&P::launchSFTP>("launchSFTP"),
        // A failed launch is told by commandNotFound: or didFailToLaunch, never by the completion.
        method<&P::launchDudeveWithGridSize>(
            "launchDudeveWithGridSize:workingDirectory:customCommand:environ:completion:",
            DroppedReply::Unanswered),
    };
};

template <>
struct xpc::Protocol<velkxpc::VelkHelperClientProtocol>
{
    using P = velkxpc::VelkHelperClientProtocol;
    using Base = void;
    static constexpr std::string_view Name = "VelkHelperClientProtocol";
    // A dropped answer counts as no: the helper then ends the connection instead of waiting.
    static constexpr auto Methods =
        std::tuple{method<&P::checkProtocolVersion>("checkProtocolVersion::result:")};
};

template <>
struct xpc::Protocol<velkxpc::DudeveClientProtocol>
{
    using P = velkxpc::DudeveClientProtocol;
    using Base = velkxpc::VelkHelperClientProtocol;
    static constexpr std::string_view Name = "DudeveClientProtocol";
    static constexpr auto Methods = std::tuple{
        method<&P::commandNotFound>("commandNotFound:"),
        method<&P::didFailToLaunch>("didFailToLaunch"),
        method<&P::didChangeTitle>("didChangeTitle:"),
        method<&P::didExitWithStatus>("didExitWithStatus:"),
    };
};

template <>
struct xpc::Protocol<velkxpc::OpenSSHClientProtocol>
{
    using P = velkxpc::OpenSSHClientProtocol;
    using Base = velkxpc::VelkHelperClientProtocol;
    static constexpr std::string_view Name = "OpenSSHClientProtocol";
    static constexpr auto Methods = std::tuple{
        method<&P::didFailToLaunchWithError>("didFailToLaunchWithError:"),
        method<&P::didLaunchWithEndpoint>("didLaunchWithEndpoint:"),
    };
};

template <>
struct xpc::Protocol<velkxpc::OpenSSHServiceProtocol>
{
    using P = velkxpc::OpenSSHServiceProtocol;
    using Base = void;
    static constexpr std::string_view Name = "OpenSSHServiceProtocol";
    static constexpr auto Methods = std::tuple{
        method<&P::runWith>("runWith:fin:fout:ferr:gridSize:environ:"),
        method<&P::terminate>("terminate"),
    };
};

template <>
struct xpc::Protocol<velkxpc::SSHServiceProtocol>
{
    using P = velkxpc::SSHServiceProtocol;
    using Base = velkxpc::OpenSSHServiceProtocol;
    static constexpr std::string_view Name = "SSHServiceProtocol";
    static constexpr auto Methods = std::tuple{method<&P::changeGridSize>("changeGridSize:")};
};

template <>
struct xpc::Protocol<velkxpc::SFTPServiceProtocol>
{
    using P = velkxpc::SFTPServiceProtocol;
    using Base = velkxpc::OpenSSHServiceProtocol;
    static constexpr std::string_view Name = "SFTPServiceProtocol";
    static constexpr auto Methods =
        std::tuple{method<&P::holdLocalURLBookmark>("holdLocalURLBookmark:withReply:")};
};

template <>
struct xpc::Protocol<velkxpc::SSHResponding>
{
    using P = velkxpc::SSHResponding;
    using Base = void;
    static constexpr std::string_view Name = "SSHResponding";
    static constexpr auto Methods = std::tuple{
        method<&P::reportAuthenticating>("reportAuthenticating"),
        method<&P::reportJumping>("reportJumping"),
        method<&P::reportConnected>("reportConnected"),
        method<&P::reportLogWithLevel>("reportLogWithLevel:content:"),
        method<&P::reportHostWithHost>("reportHostWithHost:ip:"),
        method<&P::reportAuthMethod>("reportAuthMethod:"),
        method<&P::reportIdentity>("reportIdentity:"),
        method<&P::reportHostKey>("reportHostKey:"),
        method<&P::reportAlgorithm>("reportAlgorithm:"),
        method<&P::reportCipher>("reportCipher:ctos:"),
        method<&P::reportConnectInfoWithHost>("reportConnectInfoWithHost:port:user:"),
        method<&P::reportAttempt>("reportAttempt:"),
        method<&P::reportExit>("reportExit:"),
        method<&P::proxyJump>("proxyJump:fin:fout:ferr:params:envs:"),
        // A prompt whose answer is dropped is answered with no data, so the worker's askpass never hangs.
        method<&P::askPassWithPrompt>("askPassWithPrompt:echo:publicKey:withReply:"),
    };
};

template <>
struct xpc::Protocol<velkxpc::SFTPResponding>
{
    using P = velkxpc::SFTPResponding;
    using Base = void;
    static constexpr std::string_view Name = "SFTPResponding";
    static constexpr auto Methods = std::tuple{
        method<&P::reportConnected>("reportConnected"),
        method<&P::reportExit>("reportExit:"),
        method<&P::reportLogWithLevel>("reportLogWithLevel:content:"),
        method<&P::connectHostWithFin>("connectHostWithFin:fout:ferr:args:envs:"),
        method<&P::reportInitializeWithFilePath>("reportInitializeWithFilePath:type:"),
        method<&P::reportFinalizeWithCommand>("reportFinalizeWithCommand:result:"),
        method<&P::reportIncreaseWithTotalSize>("reportIncreaseWithTotalSize:"),
        method<&P::reportStartProgressWithFilePath>("reportStartProgressWithFilePath:totalSize:offset:"),
        method<&P::reportUpdateProgressWithTransferred>("reportUpdateProgressWithTransferred:throughput:"),
        method<&P::reportStopProgress>("reportStopProgress"),
    };
};
