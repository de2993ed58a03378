#include "VelkProfiles/NetworkInterface.hpp"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>

namespace velk::profiles
{

const std::string& NetworkInterface::preferredAddress() const
{
    return ipv4Address.empty() ? ipv6Address : ipv4Address;
}

std::string NetworkInterface::description() const
{
    if (displayName.empty())
        return bsdName;
    return displayName + " (" + bsdName + ")";
}

std::vector<NetworkInterface> NetworkInterface::allInterfaces()
{
    return merge(systemServices(), addressInterfaces());
}

std::vector<NetworkInterface> NetworkInterface::allInterfaces(const std::vector<Service>& services)
{
    return merge(services, addressInterfaces());
}

std::vector<NetworkInterface::Service> NetworkInterface::systemServices(
    const std::filesystem::path& sysClassNet)
{
    struct Found
    {
        long index;
        std::string name;
        bool wireless;
    };
    std::vector<Found> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(sysClassNet, ec), end; !ec && it != end; it.increment(ec))
    {
        const auto& dir = it->path();
        // Only interfaces backed by a device: no loopback, bridges, tunnels or containers' pairs.
        if (!std::filesystem::exists(dir / "device", ec))
            continue;
        long index = 0;
        std::ifstream(dir / "ifindex") >> index;
        const bool wireless =
            std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec);
        found.push_back({index, dir.filename().string(), wireless});
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.index != b.index ? a.index < b.index : a.name < b.name;
    });
    std::vector<Service> services;
    std::map<std::string, int> countOfKind;
    for (const auto& f : found)
    {
        std::string kind = f.wireless ? "Wi-Fi" : "Ethernet";
        const int n = ++countOfKind[kind];
        services.push_back({n == 1 ? kind : kind + " " + std::to_string(n), f.name});
    }
    return services;
}

std::vector<NetworkInterface> NetworkInterface::addressInterfaces()
{
    std::vector<NetworkInterface> result;
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0)
        return result;
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next)
    {
        if (!entry->ifa_addr || !entry->ifa_name)
            continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        char host[NI_MAXHOST] = {};
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::getnameinfo(entry->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
            break;
        auto it = std::find_if(result.begin(), result.end(),
                               [&](const NetworkInterface& i) { return i.bsdName == entry->ifa_name; });
        if (it == result.end())
        {
            result.push_back(NetworkInterface{{}, entry->ifa_name, {}, {}});
            it = std::prev(result.end());
        }
        (family == AF_INET ? it->ipv4Address : it->ipv6Address) = host;
    }
    return result;
}

std::vector<NetworkInterface> NetworkInterface::merge(const std::vector<Service>& services,
                                                      const std::vector<NetworkInterface>& addresses)
{
    std::vector<NetworkInterface> result;
    for (const auto& service : services)
    {
        if (!service.name || !service.bsdName)
            continue;
        result.push_back(NetworkInterface{*service.name, *service.bsdName, {}, {}});
    }
    for (const auto& address : addresses)
    {
        auto it = std::find(result.begin(), result.end(), address);
        if (it == result.end())
        {
            result.push_back(address);
            continue;
        }
        it->ipv4Address = address.ipv4Address;
        it->ipv6Address = address.ipv6Address;
    }
    return result;
}

} // namespace velk::profiles
