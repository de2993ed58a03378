#pragma once
// A keychain that holds nothing and stores nothing: every secret prompt shows its dialog, and nothing is
// remembered between tests.

#include <Security/Keychain.hpp>

namespace sessions::test
{

class NoKeychain final : public security::Keychain
{
  public:
    bool isAvailable() const override { return false; }
    std::optional<security::FoundItem> findInternetPassword(const security::InternetPasswordKey&) override
    {
        return std::nullopt;
    }
    bool storeInternetPassword(const security::InternetPasswordKey&, const std::string&, const std::string&,
                               const std::string&) override
    {
        return false;
    }
    bool removeInternetPassword(const security::InternetPasswordKey&) override { return false; }
    std::optional<std::string> findGenericPassword(const std::string&, const std::string&) override
    {
        return std::nullopt;
    }
    bool storeGenericPassword(const std::string&, const std::string&, const std::string&, const std::string&,
                              const std::string&) override
    {
        return false;
    }
};

} // namespace sessions::test
