/*
 * Tests how network interfaces are listed: merge joins named system services with per-interface
 * addresses, systemServices reads a directory tree describing interfaces, and allInterfaces lists
 * the running machine's interfaces.
 */
#include <VelkProfiles/NetworkInterface.hpp>

#include <VelkTestSupport/TempHome.hpp>
#include <gtest/gtest.h>

#include <algorithm>

using velk::profiles::NetworkInterface;
using Service = NetworkInterface::Service;

TEST(NetworkInterface, ServicesComeFirstAndTakeTheirAddresses)
{
    // Two entries lack a name or an interface, and merge drops them.
    const std::vector<Service> services = {
        {"Wi-Fi", "en0"},
        {"Thunderbolt Bridge", std::nullopt},
        {std::nullopt, "en5"},
        {"Ethernet", "en1"},
    };
    // Interfaces known only by address; an empty string means no address of that family.
    const std::vector<NetworkInterface> addresses = {
        {{}, "lo0", "127.0.0.1", "::1"},
        {{}, "en0", "192.168.1.5", "fe80::1"},
        {{}, "utun0", "", "fd00::2"},
    };
    // The result lists the kept services first, in their own order, then the interfaces seen only
    // in the address list, in that list's order: Wi-Fi, Ethernet, lo0, utun0.
    const auto all = NetworkInterface::merge(services, addresses);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].description(), "Wi-Fi (en0)");
    EXPECT_EQ(all[0].ipv4Address, "192.168.1.5");
    EXPECT_EQ(all[0].ipv6Address, "fe80::1");
    // preferredAddress gives IPv4 when there is one; utun0 has an empty IPv4 and falls back to its
    // IPv6 address.
    EXPECT_EQ(all[0].preferredAddress(), "192.168.1.5");
    EXPECT_EQ(all[1].description(), "Ethernet (en1)") << "services without a name or interface are left out";
    EXPECT_EQ(all[1].preferredAddress(), "");
    // Without a service name, the description is just the interface name.
    EXPECT_EQ(all[2].description(), "lo0");
    EXPECT_EQ(all[3].bsdName, "utun0");
    EXPECT_EQ(all[3].preferredAddress(), "fd00::2");
    EXPECT_EQ(all[3], (NetworkInterface{"other", "utun0", "", ""})) << "equal by interface name";
}

TEST(NetworkInterface, SystemServicesAreTheHardwareInterfaces)
{
    velk::test::TempDir sys;
    // Writes name/ifindex, and optionally device and wireless directories, under sys: the layout
    // that systemServices reads.
    auto add = [&](const std::string& name, int index, bool device, bool wireless) {
        velk::test::writeFile(sys.path() / name / "ifindex", std::to_string(index) + "\n");
        if (device)
            std::filesystem::create_directories(sys.path() / name / "device");
        if (wireless)
            std::filesystem::create_directories(sys.path() / name / "wireless");
    };
    add("lo", 1, false, false);
    add("wlp2s0", 3, true, true);
    add("enp0s31f6", 2, true, false);
    add("docker0", 4, false, false);
    add("enx00e04c", 5, true, false);

    // Only entries with a device directory become services, ordered by ifindex: enp0s31f6 at 2,
    // wlp2s0 at 3, enx00e04c at 5, while lo and docker0 are left out. A wireless directory names
    // the service Wi-Fi, and the second wired one becomes Ethernet 2.
    const auto services = NetworkInterface::systemServices(sys.path());
    ASSERT_EQ(services.size(), 3u);
    EXPECT_EQ(services[0].name, "Ethernet");
    EXPECT_EQ(services[0].bsdName, "enp0s31f6");
    EXPECT_EQ(services[1].name, "Wi-Fi");
    EXPECT_EQ(services[1].bsdName, "wlp2s0");
    EXPECT_EQ(services[2].name, "Ethernet 2");
    // A missing directory gives an empty list, not an error.
    EXPECT_TRUE(NetworkInterface::systemServices(sys.path() / "missing").empty());
}

TEST(NetworkInterface, TheLoopbackInterfaceHasItsAddress)
{
    // Reads the running machine with no services, so the loopback appears under its interface name
    // lo and its description has no service name.
    const auto all = NetworkInterface::allInterfaces({});
    auto lo =
        std::find_if(all.begin(), all.end(), [](const NetworkInterface& i) { return i.bsdName == "lo"; });
    ASSERT_NE(lo, all.end());
    EXPECT_EQ(lo->ipv4Address, "127.0.0.1");
    EXPECT_EQ(lo->description(), "lo");
    // Each interface is listed once.
    for (const auto& i : all)
        EXPECT_EQ(std::count(all.begin(), all.end(), i), 1) << i.bsdName;
}
