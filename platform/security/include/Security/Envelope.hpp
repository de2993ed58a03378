#pragma once
// The envelope that carries a prompt's answer from the application to the OpenSSH worker.
//
// Format, version 1 (k = the RSA modulus size in bytes, n = the plaintext length):
//   1 byte    0x01, the format version
//   k bytes   a fresh AES-256 key wrapped with RSA-OAEP: SHA-512 digest, MGF1 with SHA-512, no label
//   12 bytes  the AES-GCM nonce, random
//   n bytes   the AES-256-GCM ciphertext
//   16 bytes  the GCM tag
// The version byte and the wrapped key are the GCM additional data, so neither can be swapped or
// altered without the tag failing. Every envelope uses a new AES key, so the nonce never repeats
// under one key.

#include <VelkCore/Expected.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

struct evp_pkey_st;

namespace security
{

// Plaintext secrets: wiped when they go, never copied implicitly.
class SecretBytes
{
  public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept = default;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    static SecretBytes fromText(std::string_view text);

    [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::string_view text() const noexcept
    {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }
    // Drops the bytes past `size`, wiping them.
    void truncate(std::size_t size);

  private:
    void wipe() noexcept;
    std::vector<std::uint8_t> bytes_;
};

struct KeyDeleter
{
    void operator()(evp_pkey_st* key) const noexcept;
};
using KeyHandle = std::unique_ptr<evp_pkey_st, KeyDeleter>;

// The sealing end, built from the key bytes the worker sends with a prompt.
class PublicKey
{
  public:
    // DER of an RSA public key (PKCS#1 RSAPublicKey or X.509 SubjectPublicKeyInfo), or either as PEM.
    [[nodiscard]] static velk::Expected<PublicKey> fromData(std::span<const std::uint8_t> data);

    [[nodiscard]] velk::Expected<std::vector<std::uint8_t>> encrypt(
        std::span<const std::uint8_t> plaintext) const;

  private:
    explicit PublicKey(KeyHandle key) : key_(std::move(key)) {}
    KeyHandle key_;
};

// The opening end: the worker's key, made once per run and never written anywhere.
class PrivateKey
{
  public:
    static constexpr int DefaultBits = 2048;

    // `primes` above 2 makes a multi-prime key (RFC 8017): the same public form and strength against
    // factoring at 2048 bits with 3 primes, found in about a third of the time.
    [[nodiscard]] static velk::Expected<PrivateKey> generate(int bits = DefaultBits, int primes = 2);
    // The same, given up (an error) soon after `stop` becomes true: a key nobody waits for any more
    // must not keep a processor busy. `stop` is read from the generating thread while it searches.
    [[nodiscard]] static velk::Expected<PrivateKey> generate(int bits, int primes,
                                                             const std::atomic<bool>& stop);
    // The same, asking `carryOn` at every candidate prime, on the generating thread: false gives up (an
    // error). It may also wait first, so that a search nobody waits for yet gives way to work that
    // matters more.
    [[nodiscard]] static velk::Expected<PrivateKey> generate(int bits, int primes,
                                                             const std::function<bool()>& carryOn);

    // PKCS#1 DER of the public half: what travels with a prompt.
    [[nodiscard]] velk::Expected<std::vector<std::uint8_t>> publicKeyData() const;

    // Refuses a malformed, altered or foreign envelope.
    [[nodiscard]] velk::Expected<SecretBytes> decrypt(std::span<const std::uint8_t> envelope) const;

  private:
    explicit PrivateKey(KeyHandle key) : key_(std::move(key)) {}
    KeyHandle key_;
};

} // namespace security
