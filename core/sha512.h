#pragma once

#include <QByteArray>
#include <QString>

struct evp_md_ctx_st;

namespace Instora::Core {

// SHA-512 computed with the system's crypto library, which is about two and a half
// times as fast as Qt's own implementation: the digest of a large archive is what
// bounds a local install or a fast download. Every archive digest goes through here.
class Sha512Digest
{
public:
    Sha512Digest();
    ~Sha512Digest();
    Sha512Digest(const Sha512Digest &) = delete;
    Sha512Digest &operator=(const Sha512Digest &) = delete;

    void reset();
    void addData(const char *data, qint64 size);
    void addData(const QByteArray &data) { addData(data.constData(), data.size()); }
    // The raw digest of everything added so far; adding may go on afterwards. Empty
    // when the crypto library failed.
    QByteArray result() const;

private:
    ::evp_md_ctx_st *m_context = nullptr;
};

// The SHA-512 of a file's content as lower-case hexadecimal text, read in blocks of
// 1 MiB through any file name Qt opens (also "installer://" names). Empty, with the
// reason in *error (may be null), when the file cannot be read.
QString fileSha512(const QString &path, QString *error = nullptr);

// Whether text is a SHA-512 digest written as 128 hexadecimal digits (either case).
bool isSha512Hex(const QString &text);

// Whether a package's digest text says it has none: empty, or the "1" that the package
// server's reader stores for a package without one. Such an archive is installed
// unchecked, with a warning; any other text that is not a digest is damage.
bool isNoDigest(const QString &text);

} // namespace Instora::Core
