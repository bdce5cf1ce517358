#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>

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

// The same reading one block at a time, so that it can pause after any block and go on
// later, on another thread (one at a time).
class FileSha512Reading
{
public:
    enum class Step { More, Done, Failed };

    explicit FileSha512Reading(const QString &path);
    ~FileSha512Reading();
    FileSha512Reading(const FileSha512Reading &) = delete;
    FileSha512Reading &operator=(const FileSha512Reading &) = delete;

    // Reads the next block: More while the file goes on, then Done (result() holds the
    // digest) or Failed (error() says why).
    Step step();
    // Reads the rest: Done or Failed.
    Step finish();
    QString result() const { return m_result; }
    QString error() const { return m_error; }

private:
    QFile m_file;
    Sha512Digest m_digest;
    std::unique_ptr<char[]> m_buffer;
    Step m_state = Step::More;
    QString m_result;
    QString m_error;
};

// Whether text is a SHA-512 digest written as 128 hexadecimal digits (either case).
bool isSha512Hex(const QString &text);

// Whether a package's digest text says it has none: empty, or the "1" that the package
// server's reader stores for a package without one. Such an archive is installed
// unchecked, with a warning; any other text that is not a digest is damage.
bool isNoDigest(const QString &text);

} // namespace Instora::Core
