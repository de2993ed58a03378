#include <Security/Envelope.hpp>

#include <gtest/gtest.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace
{

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// One key for the whole program: generating RSA keys is the slow part.
const security::PrivateKey& sharedKey()
{
    static const security::PrivateKey key = *security::PrivateKey::generate();
    return key;
}

security::PublicKey publicOf(const security::PrivateKey& key)
{
    auto data = key.publicKeyData();
    EXPECT_TRUE(data) << data.error().description();
    auto pub = security::PublicKey::fromData(*data);
    EXPECT_TRUE(pub) << pub.error().description();
    return std::move(*pub);
}

// The other encodings the application must accept, written with OpenSSL's own encoders from the
// PKCS#1 DER the worker sends.
enum class Form
{
    Pkcs1Der,
    SpkiDer,
    SpkiPem,
    Pkcs1Pem
};

Bytes encode(const Bytes& pkcs1, Form form)
{
    if (form == Form::Pkcs1Der)
        return pkcs1;
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* decoder = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA",
                                                              EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    const unsigned char* cursor = pkcs1.data();
    std::size_t left = pkcs1.size();
    EXPECT_EQ(OSSL_DECODER_from_data(decoder, &cursor, &left), 1);
    OSSL_DECODER_CTX_free(decoder);
    const char* type = form == Form::SpkiDer ? "DER" : "PEM";
    const char* structure = form == Form::Pkcs1Pem ? "type-specific" : "SubjectPublicKeyInfo";
    OSSL_ENCODER_CTX* encoder =
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, type, structure, nullptr);
    unsigned char* data = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(OSSL_ENCODER_to_data(encoder, &data, &size), 1);
    Bytes out(data, data + size);
    OPENSSL_free(data);
    OSSL_ENCODER_CTX_free(encoder);
    EVP_PKEY_free(key);
    return out;
}

class KeyForms : public testing::TestWithParam<Form>
{
};

TEST_P(KeyForms, EveryAcceptedKeyEncodingSealsForTheWorker)
{
    auto pkcs1 = sharedKey().publicKeyData();
    ASSERT_TRUE(pkcs1);
    auto pub = security::PublicKey::fromData(encode(*pkcs1, GetParam()));
    ASSERT_TRUE(pub) << pub.error().description();
    auto sealed = pub->encrypt(bytesOf("hunter2"));
    ASSERT_TRUE(sealed);
    auto opened = sharedKey().decrypt(*sealed);
    ASSERT_TRUE(opened) << opened.error().description();
    EXPECT_EQ(opened->text(), "hunter2");
}

INSTANTIATE_TEST_SUITE_P(Envelope, KeyForms,
                         testing::Values(Form::Pkcs1Der, Form::SpkiDer, Form::SpkiPem, Form::Pkcs1Pem));

TEST(Envelope, RoundTripsEmptyTextUnicodeAndLargeAnswers)
{
    auto pub = publicOf(sharedKey());
    for (std::string answer : {std::string(), std::string("yes"), std::string("pässwörd ✓ 🔑"),
                               std::string(5000, 'x'), std::string("a\0b", 3)})
    {
        auto sealed = pub.encrypt(bytesOf(answer));
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->size(), 1 + 256 + 12 + answer.size() + 16) << "layout of a 2048-bit envelope";
        EXPECT_EQ(sealed->front(), 1);
        auto opened = sharedKey().decrypt(*sealed);
        ASSERT_TRUE(opened) << opened.error().description();
        EXPECT_EQ(opened->text(), answer);
    }
}

// The worker's prompt keys have three primes; the application sees an ordinary 2048-bit public key.
TEST(Envelope, AThreePrimeKeySealsAndOpensLikeAnyOther)
{
    auto key = security::PrivateKey::generate(security::PrivateKey::DefaultBits, 3);
    ASSERT_TRUE(key) << key.error().description();
    auto sealed = publicOf(*key).encrypt(bytesOf("hunter2"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 1 + 256 + 12 + 7 + 16) << "layout of a 2048-bit envelope";
    auto opened = key->decrypt(*sealed);
    ASSERT_TRUE(opened) << opened.error().description();
    EXPECT_EQ(opened->text(), "hunter2");
    EXPECT_FALSE(sharedKey().decrypt(*sealed));
}

// A key nobody waits for any more stops its search, whether the flag is up before it starts or rises
// while it runs; without the flag a search of that size would end with a key.
TEST(Envelope, AStoppedKeySearchEndsWithAnError)
{
    std::atomic<bool> stop{true};
    EXPECT_FALSE(security::PrivateKey::generate(4096, 2, stop));

    stop = false;
    std::optional<velk::Expected<security::PrivateKey>> key;
    std::thread search([&] { key = security::PrivateKey::generate(8192, 2, stop); });
    stop = true;
    search.join();
    ASSERT_TRUE(key);
    EXPECT_FALSE(*key);
}

// The search asks at its candidates whether to go on: a search told to go on ends with a usable key, one
// told to give up part-way ends with an error rather than a key made of what it had.
TEST(Envelope, AKeySearchAsksAtItsCandidatesWhetherToGoOn)
{
    int asked = 0;
    auto key =
        security::PrivateKey::generate(security::PrivateKey::DefaultBits, 3, [&] { return ++asked > 0; });
    ASSERT_TRUE(key) << key.error().description();
    EXPECT_GT(asked, 1);
    auto sealed = publicOf(*key).encrypt(bytesOf("hunter2"));
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(key->decrypt(*sealed));

    int left = 3; // every search asks many more times: a search between two primes is cut short
    EXPECT_FALSE(
        security::PrivateKey::generate(security::PrivateKey::DefaultBits, 3, [&] { return --left > 0; }));
    EXPECT_EQ(left, 0) << "asked again after it was told to give up";
}

TEST(Envelope, APrimeCountTheKeySizeCannotHoldIsAnError)
{
    EXPECT_FALSE(security::PrivateKey::generate(security::PrivateKey::DefaultBits, 6));
}

TEST(Envelope, SealingTheSameAnswerTwiceGivesDifferentBytes)
{
    auto pub = publicOf(sharedKey());
    auto a = pub.encrypt(bytesOf("same"));
    auto b = pub.encrypt(bytesOf("same"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

TEST(Envelope, AnyAlteredByteIsRefused)
{
    auto sealed = publicOf(sharedKey()).encrypt(bytesOf("correct horse"));
    ASSERT_TRUE(sealed);
    // Version byte, wrapped key, nonce, ciphertext and tag: one position in each region.
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{200}, std::size_t{257},
                           std::size_t{262}, std::size_t{270}, sealed->size() - 1})
    {
        Bytes tampered = *sealed;
        tampered[at] ^= 0x01;
        auto opened = sharedKey().decrypt(tampered);
        EXPECT_FALSE(opened) << "flipped byte " << at;
    }
}

TEST(Envelope, TruncatedExtendedAndEmptyEnvelopesAreRefused)
{
    auto sealed = publicOf(sharedKey()).encrypt(bytesOf("secret"));
    ASSERT_TRUE(sealed);
    Bytes shorter(sealed->begin(), sealed->end() - 1);
    Bytes longer = *sealed;
    longer.push_back(0);
    Bytes headerOnly(sealed->begin(), sealed->begin() + 1 + 256 + 12 + 16);
    for (const Bytes& bad : {shorter, longer, headerOnly, Bytes{}, Bytes{1}})
        EXPECT_FALSE(sharedKey().decrypt(bad)) << "size " << bad.size();
}

TEST(Envelope, AnotherKeyCannotOpenIt)
{
    auto other = security::PrivateKey::generate();
    ASSERT_TRUE(other);
    auto sealed = publicOf(sharedKey()).encrypt(bytesOf("only for the first key"));
    ASSERT_TRUE(sealed);
    auto opened = other->decrypt(*sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().domain, velk::Error::Domain::OpenSSL);
}

TEST(Envelope, KeyBytesThatAreNotAnRsaPublicKeyAreRefused)
{
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    ASSERT_NE(ec, nullptr);
    Bytes ecSpki(static_cast<std::size_t>(i2d_PUBKEY(ec, nullptr)));
    unsigned char* w = ecSpki.data();
    i2d_PUBKEY(ec, &w);
    EVP_PKEY_free(ec);

    auto rsa = sharedKey().publicKeyData();
    ASSERT_TRUE(rsa);
    Bytes cut(rsa->begin(), rsa->begin() + static_cast<long>(rsa->size() / 2));

    for (const Bytes& bad : {Bytes{}, bytesOf("not a key"), cut, ecSpki})
        EXPECT_FALSE(security::PublicKey::fromData(bad)) << "size " << bad.size();
}

TEST(SecretBytes, TruncateKeepsThePrefixAndMovesLeaveTheSourceEmpty)
{
    auto secret = security::SecretBytes::fromText("abcdef");
    secret.truncate(3);
    EXPECT_EQ(secret.text(), "abc");
    secret.truncate(10);
    EXPECT_EQ(secret.text(), "abc");
    security::SecretBytes moved = std::move(secret);
    EXPECT_EQ(moved.text(), "abc");
    EXPECT_TRUE(secret.empty()); // NOLINT(bugprone-use-after-move): a moved-from vector is empty
}

} // namespace
