// Runs under tests/run-with-keyring.sh: a real gnome-keyring on a private bus.
#include <Security/Keychain.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

using security::InternetPasswordKey;

namespace
{

// Each test its own server name: the keyring lives as long as the test program.
std::string server(const char* name) { return std::string(name) + ".test"; }

} // namespace

TEST(SecretServiceKeychain, StoresReplacesAndFindsByPort)
{
    auto keychain = security::makeSecretServiceKeychain(std::chrono::seconds(30));
    ASSERT_TRUE(keychain->isAvailable());
    const InternetPasswordKey key{server("ports"), 22, "alice"};
    EXPECT_FALSE(keychain->findInternetPassword(key));
    ASSERT_TRUE(keychain->storeInternetPassword(key, "l", "SSH password", "first"));
    ASSERT_TRUE(keychain->storeInternetPassword(key, "l", "SSH password", "second"));
    auto found = keychain->findInternetPassword(key);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, "second");
    EXPECT_EQ(found->port, 22);
    // Another port and another account are other items.
    EXPECT_FALSE(keychain->findInternetPassword({server("ports"), 2222, "alice"}));
    EXPECT_FALSE(keychain->findInternetPassword({server("ports"), 22, "bob"}));
}

TEST(SecretServiceKeychain, LegacyFormNeverTakesAnItemWithAPort)
{
    auto keychain = security::makeSecretServiceKeychain(std::chrono::seconds(30));
    const InternetPasswordKey withPort{server("legacy"), 2200, "u"};
    const InternetPasswordKey legacy{server("legacy"), std::nullopt, "u"};
    ASSERT_TRUE(keychain->storeInternetPassword(withPort, "l", "SSH password", "ported"));
    // A port-less lookup matches the ported item's attributes too; it must not answer with it or remove it.
    EXPECT_FALSE(keychain->findInternetPassword(legacy));
    EXPECT_FALSE(keychain->removeInternetPassword(legacy));
    EXPECT_EQ(keychain->findInternetPassword(withPort)->value, "ported");

    ASSERT_TRUE(keychain->storeInternetPassword(legacy, "l", "SSH password", "old"));
    auto found = keychain->findInternetPassword(legacy);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, "old");
    EXPECT_FALSE(found->port);
    EXPECT_TRUE(keychain->removeInternetPassword(legacy));
    EXPECT_FALSE(keychain->findInternetPassword(legacy));
    EXPECT_EQ(keychain->findInternetPassword(withPort)->value, "ported");
}

TEST(SecretServiceKeychain, GenericPasswordsAreKeyedByServiceAndAccount)
{
    auto keychain = security::makeSecretServiceKeychain(std::chrono::seconds(30));
    ASSERT_TRUE(keychain->storeGenericPassword("io.velkssh.identity.passphrase", "/k/id_ed25519",
                                               "VelkSSH: /k", "SSH identity passhrase", "pass phrase ü"));
    EXPECT_EQ(keychain->findGenericPassword("io.velkssh.identity.passphrase", "/k/id_ed25519"),
              "pass phrase ü");
    EXPECT_FALSE(keychain->findGenericPassword("io.velkssh.identity.passphrase", "/k/other"));
    EXPECT_FALSE(keychain->findGenericPassword("other.service", "/k/id_ed25519"));
}

TEST(SecretServiceKeychain, WithoutABusNothingIsStored)
{
    const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent-velk-runtime", 1);
    auto keychain = security::makeSecretServiceKeychain(std::chrono::seconds(30));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    EXPECT_FALSE(keychain->isAvailable());
    EXPECT_FALSE(keychain->storeInternetPassword({server("nobus"), 22, "u"}, "l", "d", "secret"));
    EXPECT_FALSE(keychain->findInternetPassword({server("nobus"), 22, "u"}));
    EXPECT_FALSE(keychain->storeGenericPassword("s", "a", "l", "d", "v"));
}
