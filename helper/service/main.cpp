// The helper program: publishes its named service and serves it until it is ended.

#include <VelkHelper/HelperService.hpp>

#include <Foundation/MainBundle.hpp>
#include <Logging/Logging.hpp>
#include <VelkCore/Fatal.hpp>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace
{

// Builds the helper's identity from the main bundle. The process ends through velk::fatal when the
// bundle names no identifier or the worker is not executable, so nothing is published with half
// its settings. Unreadable version strings do not stop it: they parse to 0.
helper::HelperInfo readInfo()
{
    const auto& bundle = foundation::MainBundle::shared();
    helper::HelperInfo info;
    auto identifier = bundle.bundleIdentifier();
    if (!identifier)
        velk::fatal("the helper's information file names no bundle identifier");
    info.serviceName = *identifier;
    auto shortVersion = bundle.infoString("CFBundleShortVersionString");
    info.protocolVersion = helper::helperProtocolVersion(shortVersion);
    info.buildNumber = helper::helperBuildNumber(bundle.bundleVersion());
    info.description = helper::helperDescription(shortVersion, info.buildNumber);
    // Checked now, so a missing worker ends the helper at start rather than at the first launch.
    info.workerPath = (bundle.executableDirectory() / "io.velkssh.openssh").string();
    if (::access(info.workerPath.c_str(), X_OK) != 0)
        velk::fatal("the worker {} is missing", info.workerPath);
    return info;
}

} // namespace

int main()
{
    logging::bootstrap(logging::StreamHandler::standardError());
    // Static, so the capture-less delegate below can refer to it for as long as connections
    // arrive.
    static const helper::HelperInfo Info = readInfo();
    auto listener = xpc::Listener::service(Info.serviceName);
    if (!listener)
    {
        logging::Logger("io.velkssh.helper")
            .error("cannot publish {}: {}", Info.serviceName, listener.error().description());
        return 1;
    }
    (*listener)->setDelegate(
        [](const xpc::ConnectionPtr& connection) { return helper::acceptConnection(connection, Info); });
    (*listener)->resume();
    // Each incoming connection reaches acceptConnection through the delegate set above.
    dispatch::runMainForever();
}
