/*
 * Makes, reads and uses Ed25519 keys through OpenSSL's EVP interface. Private keys come in as PEM
 * text and are parsed anew by each call that needs one, while public keys and signatures are raw
 * bytes of fixed size. OpenSSL objects are held by unique_ptr with the matching free function, so
 * an early return releases them. Failures come back as empty values or false.
 */
#include "updater/release/ed25519.h"

#include "updater/release/sha256.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace {

constexpr size_t publicKeySize = 32;
constexpr size_t signatureSize = 64;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

// A PEM key of another type, such as RSA, is dropped here, so callers meet one null key both for
// unreadable text and for the wrong algorithm.
Key readPrivateKey(const QByteArray &pem)
{
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())), BIO_free);
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (key && EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        key.reset();
    return key;
}

QByteArray rawPublicKey(EVP_PKEY *key)
{
    QByteArray raw(publicKeySize, Qt::Uninitialized);
    size_t length = publicKeySize;
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(raw.data()), &length)
            != 1
        || length != publicKeySize)
        return {};
    return raw;
}

} // namespace

Ed25519::KeyPair Ed25519::generate()
{
    EVP_PKEY *generated = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1
        || EVP_PKEY_keygen(context.get(), &generated) != 1)
        return {};
    const Key key(generated, EVP_PKEY_free);
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    char *data = nullptr;
    // data points into memory that bio owns. The QByteArray below copies it before bio is freed on
    // return.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return { QByteArray(data, length), rawPublicKey(key.get()) };
}

QByteArray Ed25519::publicKeyOf(const QByteArray &privateKeyPem)
{
    const Key key = readPrivateKey(privateKeyPem);
    return key ? rawPublicKey(key.get()) : QByteArray();
}

QByteArray Ed25519::sign(const QByteArray &message, const QByteArray &privateKeyPem)
{
    const Key key = readPrivateKey(privateKeyPem);
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    QByteArray signature(signatureSize, Qt::Uninitialized);
    size_t length = signatureSize;
    // The digest argument is null because Ed25519 does its own hashing. For the same reason the
    // message is passed whole in one call.
    if (!key || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()),
               &length, bytes(message), size_t(message.size()))
            != 1)
        return {};
    return signature;
}

bool Ed25519::verify(
    const QByteArray &message, const QByteArray &signature, const QByteArray &publicKey)
{
    // The calls below are given the constant sizes, not those of the arrays, so a shorter array
    // would be read past its end without this test.
    if (signature.size() != qsizetype(signatureSize)
        || publicKey.size() != qsizetype(publicKeySize))
        return false;
    const Key key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKeySize),
        EVP_PKEY_free);
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return key && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1
        && EVP_DigestVerify(context.get(), bytes(signature), signatureSize, bytes(message),
               size_t(message.size()))
        == 1;
}

QString Ed25519::fingerprint(const QByteArray &publicKey)
{
    return QString::fromLatin1(Sha256::hash(publicKey).left(8).toHex());
}
