#pragma once
// Keychain items over the desktop's Secret Service (libsecret). Each item carries attributes that mirror
// a keychain item's fields (class, server, port, protocol, authentication type, account, service, access
// group, description) and a label. Without a Secret Service nothing is stored and every lookup finds
// nothing: secrets are never written anywhere else.
//
// Calls are made on a thread of the keychain's own; the caller waits for the answer at most a deadline.
// A keyring that does not answer in time counts as absent for that call ("nothing found", "not
// stored") and for every call until it answers again, so a stopped daemon never holds the caller. A
// keyring daemon that restarts is used again from the next call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace security
{

inline constexpr const char* PasswordsAccessGroup = "Q7RM2XZK4P.io.velkssh.passwords";

// An internet password: server, port (none: the older items that carry no port), SSH protocol, default
// authentication type, account.
struct InternetPasswordKey
{
    std::string server;
    std::optional<std::int64_t> port;
    std::string account;
};

struct FoundItem
{
    std::string value;
    // The item's port attribute, none when it has none.
    std::optional<std::int64_t> port;
};

class Keychain
{
  public:
    virtual ~Keychain() = default;

    [[nodiscard]] virtual bool isAvailable() const = 0;

    // With a port: the item of that port. Without: only an item that has no port or port 0; an item of
    // the same server and account with another port is never the answer.
    [[nodiscard]] virtual std::optional<FoundItem> findInternetPassword(const InternetPasswordKey& key) = 0;
    // Replaces the item with the same key. False when nothing was stored.
    virtual bool storeInternetPassword(const InternetPasswordKey& key, const std::string& label,
                                       const std::string& description, const std::string& value) = 0;
    // Removes the item of the key; without a port only items with no port or port 0.
    virtual bool removeInternetPassword(const InternetPasswordKey& key) = 0;

    [[nodiscard]] virtual std::optional<std::string> findGenericPassword(const std::string& service,
                                                                         const std::string& account) = 0;
    virtual bool storeGenericPassword(const std::string& service, const std::string& account,
                                      const std::string& label, const std::string& description,
                                      const std::string& value) = 0;
};

// How long a caller waits for the Secret Service: it is the main thread, so a keyring that stopped must not
// hold it long; but a busy machine's keyring can take a few hundred milliseconds, and giving up then loses
// the password the user asked to remember (and asks for it again).
inline constexpr std::chrono::milliseconds DefaultKeychainDeadline{500};

// The Secret Service of the session bus. It is unavailable when the session has no bus.
[[nodiscard]] std::shared_ptr<Keychain> makeSecretServiceKeychain(
    std::chrono::milliseconds deadline = DefaultKeychainDeadline);

// The keychain the application uses: the Secret Service one unless a test installed another. Main thread.
[[nodiscard]] Keychain& defaultKeychain();
void setDefaultKeychain(std::shared_ptr<Keychain> keychain);

} // namespace security
