#include "core/sha512.h"

#include <QFile>

#include <algorithm>
#include <memory>

#include <openssl/evp.h>

namespace Instora::Core {

namespace {
constexpr qint64 BlockSize = 1024 * 1024;
} // namespace

Sha512Digest::Sha512Digest() : m_context(EVP_MD_CTX_new())
{
    reset();
}

Sha512Digest::~Sha512Digest()
{
    EVP_MD_CTX_free(m_context);
}

void Sha512Digest::reset()
{
    if (m_context)
        EVP_DigestInit_ex(m_context, EVP_sha512(), nullptr);
}

void Sha512Digest::addData(const char *data, qint64 size)
{
    if (m_context && size > 0)
        EVP_DigestUpdate(m_context, data, size_t(size));
}

QByteArray Sha512Digest::result() const
{
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    if (!copy || !m_context || EVP_MD_CTX_copy_ex(copy, m_context) != 1
        || EVP_DigestFinal_ex(copy, reinterpret_cast<unsigned char *>(digest.data()), &length) != 1) {
        length = 0;
    }
    EVP_MD_CTX_free(copy);
    digest.resize(length);
    return digest;
}

QString fileSha512(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        if (error)
            *error = file.errorString();
        return {};
    }
    Sha512Digest digest;
    const std::unique_ptr<char[]> buffer(new char[BlockSize]);
    for (;;) {
        const qint64 got = file.read(buffer.get(), BlockSize);
        if (got < 0) {
            if (error)
                *error = file.errorString();
            return {};
        }
        if (got == 0)
            break;
        digest.addData(buffer.get(), got);
    }
    const QByteArray result = digest.result();
    if (result.isEmpty()) {
        if (error)
            *error = QStringLiteral("the crypto library cannot compute SHA-512");
        return {};
    }
    return QString::fromLatin1(result.toHex());
}

bool isNoDigest(const QString &text)
{
    return text.isEmpty() || text == QLatin1String("1");
}

bool isSha512Hex(const QString &text)
{
    if (text.size() != 128)
        return false;
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
    });
}

} // namespace Instora::Core
