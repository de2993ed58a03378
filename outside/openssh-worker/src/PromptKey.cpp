#include <OpenSSHWorkerCore/PromptKey.hpp>

#include <Security/Envelope.hpp>

namespace worker
{
namespace
{

class EnvelopeKey final : public PromptKey
{
  public:
    EnvelopeKey(security::PrivateKey key, std::vector<std::uint8_t> publicKey)
        : key_(std::move(key)), publicKey_(std::move(publicKey))
    {
    }

    const std::vector<std::uint8_t>& publicKey() const override { return publicKey_; }

    velk::Expected<void> open(std::span<const std::uint8_t> sealed,
                              const std::function<void(std::span<const std::uint8_t>)>& use) const override
    {
        auto plain = key_.decrypt(sealed);
        if (!plain)
            return velk::fail(plain.error());
        use(plain->bytes());
        return {};
    }

  private:
    const security::PrivateKey key_;
    const std::vector<std::uint8_t> publicKey_;
};

} // namespace

velk::Expected<std::shared_ptr<const PromptKey>> makePromptKey(const std::function<bool()>& carryOn)
{
    // Three primes: a two-prime search took longer than ssh takes to reach its first prompt often
    // enough (a third of a second on a loaded machine) that prompted logins waited for the key.
    constexpr int PromptKeyPrimes = 3;
    auto made = security::PrivateKey::generate(security::PrivateKey::DefaultBits, PromptKeyPrimes, carryOn);
    if (!made)
        return velk::fail(made.error());
    auto data = made->publicKeyData();
    if (!data)
        return velk::fail(data.error());
    return std::make_shared<const EnvelopeKey>(std::move(*made), std::move(*data));
}

} // namespace worker
