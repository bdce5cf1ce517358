/*
 * Computes SHA-512 digests through OpenSSL's EVP interface, of bytes handed over piece by piece or
 * of a whole file, and checks digest texts. A file reading opens its file in the constructor, then
 * each step() feeds one block to its digest until a read returns nothing, when the digest becomes
 * hexadecimal text. fileSha512() runs that same reading to its end in one call. A missing context
 * surfaces as an empty digest, which the reading turns into a failure.
 */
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
    // A negative size would become a huge count in the cast to size_t.
    if (m_context && size > 0)
        EVP_DigestUpdate(m_context, data, size_t(size));
}

QByteArray Sha512Digest::result() const
{
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    // Finalising ends a context, so a copy is finished and m_context can take more data.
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
    FileSha512Reading reading(path);
    if (reading.finish() == FileSha512Reading::Step::Failed) {
        if (error)
            *error = reading.error();
        return {};
    }
    return reading.result();
}

FileSha512Reading::FileSha512Reading(const QString &path) : m_file(path)
{
    if (!m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        m_error = m_file.errorString();
        m_state = Step::Failed;
        return;
    }
    m_buffer.reset(new char[BlockSize]);
}

FileSha512Reading::~FileSha512Reading() = default;

FileSha512Reading::Step FileSha512Reading::step()
{
    if (m_state != Step::More)
        return m_state;
    // The end shows as a read of 0 bytes: a file of exactly 2 MiB normally gives More twice and
    // Done on the third step.
    const qint64 got = m_file.read(m_buffer.get(), BlockSize);
    if (got < 0) {
        m_error = m_file.errorString();
        m_state = Step::Failed;
    } else if (got > 0) {
        m_digest.addData(m_buffer.get(), got);
    } else {
        const QByteArray result = m_digest.result();
        if (result.isEmpty()) {
            m_error = QStringLiteral("the crypto library cannot compute SHA-512");
            m_state = Step::Failed;
        } else {
            m_result = QString::fromLatin1(result.toHex());
            m_state = Step::Done;
            // The file is not needed any more; whoever holds the reading may keep it.
            m_file.close();
        }
    }
    return m_state;
}

FileSha512Reading::Step FileSha512Reading::finish()
{
    // Ends because Done and Failed are final: step() returns them again without reading.
    while (step() == Step::More) {
    }
    return m_state;
}

bool isNoDigest(const QString &text)
{
    return text.isEmpty() || text == QLatin1String("1");
}

bool isSha512Hex(const QString &text)
{
    if (text.size() != 128)
        return false;
    // Explicit ranges, because QChar::isDigit() also accepts digits of other scripts.
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
    });
}

} // namespace Instora::Core
