#pragma once
// The machine's network interfaces with the names of their network services and their current
// addresses. Linux has no list of named network services, so the services come from a source the
// caller may replace; the default names the hardware interfaces of /sys/class/net.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk::profiles
{

struct NetworkInterface
{
    // A named network service on one interface; either part may be missing.
    struct Service
    {
        std::optional<std::string> name;
        std::optional<std::string> bsdName;
    };

    std::string displayName; // empty for an interface that belongs to no service
    std::string bsdName;     // the kernel's interface name; identifies the interface
    std::string ipv4Address;
    std::string ipv6Address;

    [[nodiscard]] const std::string& preferredAddress() const;
    // "Wi-Fi (wlan0)", or the interface name alone without a display name.
    [[nodiscard]] std::string description() const;
    friend bool operator==(const NetworkInterface& a, const NetworkInterface& b)
    {
        return a.bsdName == b.bsdName;
    }

    // The service interfaces (from systemServices()) followed by the interfaces that only have addresses.
    static std::vector<NetworkInterface> allInterfaces();
    // The same with the given services, in their order.
    static std::vector<NetworkInterface> allInterfaces(const std::vector<Service>& services);

    // The hardware interfaces of the given sysfs folder in interface-index order, named by their kind
    // ("Ethernet", "Wi-Fi"; a number is added from the second of a kind on).
    static std::vector<Service> systemServices(const std::filesystem::path& sysClassNet = "/sys/class/net");
    // One entry per interface name that has an IPv4 or IPv6 address, in the order of first appearance;
    // a later address of a family replaces an earlier one.
    static std::vector<NetworkInterface> addressInterfaces();
    // Service interfaces first; an address interface of the same name gives its addresses to that entry,
    // any other is appended.
    static std::vector<NetworkInterface> merge(const std::vector<Service>& services,
                                               const std::vector<NetworkInterface>& addresses);
};

} // namespace velk::profiles
