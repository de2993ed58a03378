/*
 * Seals byte strings for an RSA public key and opens them with the matching private key. A fresh
 * AES-256-GCM key encrypts the data, and RSA-OAEP with SHA-512 wraps that key. PublicKey::encrypt
 * writes a version byte, the wrapped key, the nonce, the ciphertext and the tag.
 * PrivateKey::decrypt checks the size and version, unwraps the key and authenticates the version
 * byte and wrapped key as additional data. SecretBytes cleanses its memory on move-assignment,
 * truncation and destruction. PrivateKey::generate makes keys with a prime search that can be
 * stopped, and publicKeyData exports PKCS#1 DER that fromData can read.
 */
#include <Security/Envelope.hpp>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

namespace security
{
namespace
{

// The first byte of every envelope; decrypt refuses any other value.
constexpr std::uint8_t FormatVersion = 1;
// Envelope layout: version byte, wrapped key of modulus size, nonce, ciphertext as long as the
// plaintext, tag. With a 4096-bit key and 10 plaintext bytes that is 1 + 512 + 12 + 10 + 16 = 551
// bytes.
constexpr std::size_t AesKeySize = 32;
constexpr std::size_t NonceSize = 12;
constexpr std::size_t TagSize = 16;

// These deleters let unique_ptr free the OpenSSL contexts on every early return.
struct PkeyCtxDeleter
{
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxDeleter
{
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
struct DecoderDeleter
{
    void operator()(OSSL_DECODER_CTX* ctx) const noexcept { OSSL_DECODER_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Takes the oldest queued OpenSSL error and clears the queue, so no stale error leaks into the next call.
velk::Unexpected opensslFailure(std::string what)
{
    unsigned long code = ERR_peek_last_error();
    char text[256] = {};
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    // Masking with INT_MAX keeps the stored code non-negative. With no queued error, the text is
    // "failed".
    return velk::fail(velk::Error{velk::Error::Domain::OpenSSL, static_cast<int>(code & INT_MAX),
                                  std::move(what), code != 0 ? std::string(text) : std::string("failed")});
}

// Sets RSA-OAEP with SHA-512 for the digest and MGF1 on an encrypt or decrypt context.
bool useOaepSha512(EVP_PKEY_CTX* ctx)
{
    // encrypt and decrypt both call this, so the padding and both digests always agree; any
    // mismatch would make unwrapping fail.
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha512()) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha512()) > 0;
}

// For RSA this is the modulus length in bytes. It is also the exact OAEP output length, e.g. 512
// for a 4096-bit key.
std::size_t modulusBytes(const EVP_PKEY* key) { return static_cast<std::size_t>(EVP_PKEY_get_size(key)); }

} // namespace

void KeyDeleter::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

// Cleanses the current bytes before taking the other buffer, so the old secret is not left in
// released memory.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    if (this != &other)
    {
        wipe();
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

SecretBytes SecretBytes::fromText(std::string_view text)
{
    // The copy is skipped for empty text, whose data pointer may be null.
    SecretBytes secret(text.size());
    if (!text.empty())
        std::memcpy(secret.data(), text.data(), text.size());
    return secret;
}

void SecretBytes::truncate(std::size_t size)
{
    // A size at or above the current one changes nothing. The dropped tail is cleansed before
    // resize discards it.
    if (size >= bytes_.size())
        return;
    OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);
}

void SecretBytes::wipe() noexcept
{
    if (!bytes_.empty())
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

velk::Expected<PublicKey> PublicKey::fromData(std::span<const std::uint8_t> data)
{
    // Empty input fails here with a decode error and never reaches the decoder.
    if (data.empty())
        return velk::fail(velk::Error::decode("read public key", "no key bytes"));
    // The decoder recognises DER and PEM, SubjectPublicKeyInfo and PKCS#1 by itself.
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, DecoderDeleter> decoder(
        OSSL_DECODER_CTX_new_for_pkey(&raw, nullptr, nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
    if (!decoder)
        return opensslFailure("read public key");
    const unsigned char* cursor = data.data();
    std::size_t left = data.size();
    if (OSSL_DECODER_from_data(decoder.get(), &cursor, &left) != 1 || raw == nullptr)
    {
        // raw is not yet owned by a KeyHandle, so it is freed by hand; EVP_PKEY_free accepts null.
        EVP_PKEY_free(raw);
        return opensslFailure("read public key");
    }
    KeyHandle key(raw);
    // Only RSA keys become a PublicKey, because encrypt relies on RSA-OAEP.
    if (!EVP_PKEY_is_a(key.get(), "RSA"))
        return velk::fail(velk::Error::decode("read public key", "not an RSA key"));
    return PublicKey(std::move(key));
}

velk::Expected<std::vector<std::uint8_t>> PublicKey::encrypt(std::span<const std::uint8_t> plaintext) const
{
    // Keeps the plaintext length and the tag within int, since the EVP update calls take int
    // lengths.
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - TagSize)
        return velk::fail(velk::Error::logic("seal answer", "too large"));

    std::uint8_t aesKey[AesKeySize];
    std::uint8_t nonce[NonceSize];
    if (RAND_bytes(aesKey, sizeof aesKey) != 1 || RAND_bytes(nonce, sizeof nonce) != 1)
        return opensslFailure("seal answer: random bytes");
    // Cleanses the AES key on every return path, failures included.
    struct Cleanse
    {
        std::uint8_t* key;
        ~Cleanse() { OPENSSL_cleanse(key, AesKeySize); }
    } cleanse{aesKey};

    const std::size_t wrappedSize = modulusBytes(key_.get());
    std::vector<std::uint8_t> out(1 + wrappedSize + NonceSize + plaintext.size() + TagSize);
    out[0] = FormatVersion;

    PkeyCtx rsa(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    std::size_t written = wrappedSize;
    if (!rsa || EVP_PKEY_encrypt_init(rsa.get()) <= 0 || !useOaepSha512(rsa.get()) ||
        EVP_PKEY_encrypt(rsa.get(), out.data() + 1, &written, aesKey, sizeof aesKey) <= 0)
        return opensslFailure("seal answer: wrap key");
    // decrypt finds the nonce by the modulus size, so the wrapped key must fill it exactly.
    if (written != wrappedSize)
        return velk::fail(velk::Error::logic("seal answer: wrap key", "unexpected wrapped size"));

    std::uint8_t* noncePos = out.data() + 1 + wrappedSize;
    std::memcpy(noncePos, nonce, NonceSize);
    std::uint8_t* cipherPos = noncePos + NonceSize;

    CipherCtx gcm(EVP_CIPHER_CTX_new());
    int len = 0;
    // An update with null output feeds the version byte and wrapped key as additional
    // authenticated data. Changing either makes decrypt's tag check fail.
    if (!gcm || EVP_EncryptInit_ex2(gcm.get(), EVP_aes_256_gcm(), aesKey, nonce, nullptr) != 1 ||
        EVP_EncryptUpdate(gcm.get(), nullptr, &len, out.data(), static_cast<int>(1 + wrappedSize)) != 1)
        return opensslFailure("seal answer: encrypt");
    int produced = 0;
    // Empty plaintext skips the update, but final and the tag still run; the envelope is then
    // overhead only.
    if (!plaintext.empty())
    {
        if (EVP_EncryptUpdate(gcm.get(), cipherPos, &len, plaintext.data(),
                              static_cast<int>(plaintext.size())) != 1)
            return opensslFailure("seal answer: encrypt");
        produced = len;
    }
    if (EVP_EncryptFinal_ex(gcm.get(), cipherPos + produced, &len) != 1)
        return opensslFailure("seal answer: encrypt");
    produced += len;
    // GCM produces exactly one ciphertext byte per plaintext byte, so the tag goes right after the
    // ciphertext at the end of out.
    if (static_cast<std::size_t>(produced) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(gcm.get(), EVP_CTRL_GCM_GET_TAG, TagSize, cipherPos + produced) != 1)
        return opensslFailure("seal answer: tag");
    return out;
}

velk::Expected<PrivateKey> PrivateKey::generate(int bits, int primes)
{
    // never stays false, so the search always runs to the end.
    const std::atomic<bool> never{false};
    return generate(bits, primes, never);
}

velk::Expected<PrivateKey> PrivateKey::generate(int bits, int primes, const std::atomic<bool>& stop)
{
    // The stop flag is turned into a carryOn predicate that the prime search polls.
    return generate(bits, primes, [&stop] { return !stop.load(); });
}

velk::Expected<PrivateKey> PrivateKey::generate(int bits, int primes, const std::function<bool()>& carryOn)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), primes) <= 0)
        return opensslFailure("generate RSA key");
    // Search lives on the stack only while EVP_PKEY_generate runs, the only time the callback
    // fires. gaveUp latches, so carryOn is not asked again after its first false.
    struct Search
    {
        const std::function<bool()>& carryOn;
        bool gaveUp = false;
    } search{carryOn};
    // The prime search calls back at every candidate; a 0 ends the search with a failure.
    EVP_PKEY_CTX_set_app_data(ctx.get(), &search);
    EVP_PKEY_CTX_set_cb(ctx.get(), [](EVP_PKEY_CTX* c) -> int {
        auto* s = static_cast<Search*>(EVP_PKEY_CTX_get_app_data(c));
        if (!s->gaveUp && !s->carryOn())
            s->gaveUp = true;
        return s->gaveUp ? 0 : 1;
    });
    if (EVP_PKEY_generate(ctx.get(), &raw) <= 0)
    {
        // A stopped search also queues an OpenSSL error. It is cleared and reported as "stopped",
        // so it is told apart from a real failure.
        if (search.gaveUp)
        {
            ERR_clear_error();
            return velk::fail(velk::Error::logic("generate RSA key", "stopped"));
        }
        return opensslFailure("generate RSA key");
    }
    return PrivateKey(KeyHandle(raw));
}

velk::Expected<std::vector<std::uint8_t>> PrivateKey::publicKeyData() const
{
    // i2d_PublicKey writes an RSA key as PKCS#1 RSAPublicKey.
    int size = i2d_PublicKey(key_.get(), nullptr);
    // The first call, with no buffer, only measures. The second writes and advances cursor.
    if (size <= 0)
        return opensslFailure("export public key");
    std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
    unsigned char* cursor = der.data();
    if (i2d_PublicKey(key_.get(), &cursor) != size)
        return opensslFailure("export public key");
    return der;
}

velk::Expected<SecretBytes> PrivateKey::decrypt(std::span<const std::uint8_t> envelope) const
{
    const std::size_t wrappedSize = modulusBytes(key_.get());
    const std::size_t overhead = 1 + wrappedSize + NonceSize + TagSize;
    // With a 4096-bit key the overhead is 541 bytes; anything shorter cannot hold header, nonce
    // and tag. A longer ciphertext cannot pass to EVP as an int.
    if (envelope.size() < overhead || envelope.size() - overhead > static_cast<std::size_t>(INT_MAX))
        return velk::fail(velk::Error::decode("open answer", "wrong size"));
    if (envelope[0] != FormatVersion)
        return velk::fail(velk::Error::decode("open answer", "unknown format version"));

    // The buffer is modulus-sized, the bound on OAEP output, and is held in SecretBytes so the
    // unwrapped key is cleansed.
    SecretBytes aesKey(wrappedSize);
    std::size_t keySize = aesKey.size();
    PkeyCtx rsa(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    if (!rsa || EVP_PKEY_decrypt_init(rsa.get()) <= 0 || !useOaepSha512(rsa.get()) ||
        EVP_PKEY_decrypt(rsa.get(), aesKey.data(), &keySize, envelope.data() + 1, wrappedSize) <= 0)
        return opensslFailure("open answer: unwrap key");
    // Any unwrapped length other than 32 bytes is refused before it is used as an AES key.
    if (keySize != AesKeySize)
        return velk::fail(velk::Error::decode("open answer", "wrapped key has the wrong size"));

    const std::uint8_t* nonce = envelope.data() + 1 + wrappedSize;
    const std::uint8_t* cipherText = nonce + NonceSize;
    const std::size_t cipherSize = envelope.size() - overhead;
    std::uint8_t tag[TagSize];
    // The tag is the last 16 bytes of the envelope.
    std::memcpy(tag, cipherText + cipherSize, TagSize);

    SecretBytes plain(cipherSize);
    CipherCtx gcm(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!gcm || EVP_DecryptInit_ex2(gcm.get(), EVP_aes_256_gcm(), aesKey.data(), nonce, nullptr) != 1 ||
        EVP_DecryptUpdate(gcm.get(), nullptr, &len, envelope.data(), static_cast<int>(1 + wrappedSize)) != 1)
        return opensslFailure("open answer: decrypt");
    int produced = 0;
    if (cipherSize > 0)
    {
        if (EVP_DecryptUpdate(gcm.get(), plain.data(), &len, cipherText, static_cast<int>(cipherSize)) != 1)
            return opensslFailure("open answer: decrypt");
        produced = len;
    }
    // The expected tag must be set before final, which checks it.
    if (EVP_CIPHER_CTX_ctrl(gcm.get(), EVP_CTRL_GCM_SET_TAG, TagSize, tag) != 1)
        return opensslFailure("open answer: tag");
    if (EVP_DecryptFinal_ex(gcm.get(), plain.data() + produced, &len) != 1)
    {
        ERR_clear_error();
        // The queued error is dropped and a tag mismatch is reported as a decode failure. plain is
        // destroyed and wiped without being returned.
        return velk::fail(velk::Error::decode("open answer", "authentication failed"));
    }
    // Shrinks plain to the bytes actually produced; the cut tail is cleansed.
    plain.truncate(static_cast<std::size_t>(produced) + static_cast<std::size_t>(len));
    return plain;
}

} // namespace security
