#include "binaryformat/binaryformatengine.h"

#include "core/error.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <algorithm>

namespace Instora::BinaryFormat {

namespace {

constexpr qsizetype SchemeLength = 12; // "installer://"

// The entries of one listing, taken when the listing begins.
class StringListIterator : public QAbstractFileEngineIterator
{
public:
    StringListIterator(const QStringList &entries, QDir::Filters filters,
                       const QStringList &nameFilters)
        : QAbstractFileEngineIterator(filters, nameFilters)
        , m_entries(entries)
    {
    }

    // The index rests on the entry returned last and is -1 before the first, so with two entries
    // this is true at -1 and 0 and false at 1.
    bool hasNext() const override { return m_index + 1 < m_entries.size(); }

    QString next() override
    {
        if (!hasNext())
            return QString();
        ++m_index;
        // The base class builds the path from currentFileName(), so the index must already stand
        // on the new entry.
        return currentFilePath();
    }

    QString currentFileName() const override
    {
        return (m_index >= 0 && m_index < m_entries.size()) ? m_entries.at(m_index) : QString();
    }

private:
    QStringList m_entries;
    qsizetype m_index = -1;
};

// Without filters every non-empty name is kept; otherwise one matching filter is enough. The
// converted wildcards are anchored, so *.xml keeps a.XML but not a.xml.bak.
QStringList filterResults(const QStringList &names, const QStringList &nameFilters)
{
    QList<QRegularExpression> patterns;
    for (const QString &filter : nameFilters) {
        patterns.append(QRegularExpression(QRegularExpression::wildcardToRegularExpression(filter),
                                           QRegularExpression::CaseInsensitiveOption));
    }
    QStringList kept;
    for (const QString &name : names) {
        if (name.isEmpty())
            continue;
        if (patterns.isEmpty()
            || std::any_of(patterns.cbegin(), patterns.cend(),
                           [&](const QRegularExpression &re) { return re.match(name).hasMatch(); })) {
            kept.append(name);
        }
    }
    return kept;
}

} // namespace

void splitInstallerName(const QString &fileName, QByteArray *collection, QByteArray *resource)
{
    QStringView rest = QStringView(fileName).mid(std::min(SchemeLength, fileName.size()));
    while (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    const qsizetype first = rest.indexOf(QLatin1Char('/'));
    if (first < 0) {
        *collection = rest.toUtf8();
        *resource = QByteArray();
        return;
    }
    *collection = rest.left(first).toUtf8();
    const qsizetype second = rest.indexOf(QLatin1Char('/'), first + 1);
    *resource = (second < 0 ? rest.mid(first + 1) : rest.mid(first + 1, second - first - 1)).toUtf8();
}

BinaryFormatEngine::BinaryFormatEngine(const QHash<QByteArray, ResourceCollection> &collections,
                                       const QString &fileName)
    : m_collections(collections)
{
    setFileName(fileName);
}

BinaryFormatEngine::~BinaryFormatEngine()
{
    close();
}

void BinaryFormatEngine::setFileName(const QString &file)
{
    // The reader belongs to the resource chosen before, so it has to go before the name changes.
    close();
    m_fileName = file;
    QByteArray resourceName;
    splitInstallerName(file, &m_collectionName, &resourceName);
    const auto it = m_collections.constFind(m_collectionName);
    // An unregistered name gets an empty collection, so lookups and listings need no separate case
    // for it.
    m_collection = it != m_collections.cend() ? it.value() : ResourceCollection(m_collectionName);
    // A name without a resource part is the collection itself, never a resource
    // that happens to have an empty name.
    m_resource = resourceName.isEmpty() ? QSharedPointer<Resource>()
                                        : m_collection.resourceByName(resourceName);
}

bool BinaryFormatEngine::open(QIODevice::OpenMode openMode,
                              std::optional<QFile::Permissions> permissions)
{
    Q_UNUSED(openMode) // always read-only: a payload is never written through its name
    Q_UNUSED(permissions)
    const QString notOpened =
        QCoreApplication::translate("Resource", "Cannot open resource %1 for reading.").arg(m_fileName);
    // A second open without a close in between fails and leaves the first reader in place.
    if (!m_resource || m_opened) {
        setError(QFile::OpenError, notOpened);
        return false;
    }
    // A reader of its own: its own descriptor and position, so that any number of file
    // objects, on any threads, read one resource at once.
    auto reader = std::make_unique<Resource>(m_resource->backingFileName(), m_resource->segment());
    // This constructor names the reader after its backing file, so the registered name is set
    // again for the reader's own error messages.
    reader->setName(m_resource->name());
    QString errorText;
    if (!reader->tryOpen(&errorText)) {
        // tryOpen can fail without filling in the text; the general message is used then.
        setError(QFile::OpenError, errorText.isEmpty() ? notOpened : errorText);
        return false;
    }
    m_reader = std::move(reader);
    m_opened = true;
    return true;
}

bool BinaryFormatEngine::close()
{
    // The destructor and setFileName call this without knowing whether anything is open, so a
    // closed engine is an ordinary case.
    if (!m_opened)
        return false;
    m_opened = false;
    m_reader.reset();
    return true;
}

qint64 BinaryFormatEngine::size() const
{
    // Taken from the resolved resource, so the size is known without opening it; a folder reports
    // 0.
    return m_resource ? m_resource->size() : 0;
}

qint64 BinaryFormatEngine::pos() const
{
    return m_opened ? m_reader->pos() : 0;
}

bool BinaryFormatEngine::seek(qint64 pos)
{
    if (!m_opened)
        return false;
    if (!m_reader->seek(pos)) {
        setError(QFile::PositionError, m_reader->errorString());
        return false;
    }
    return true;
}

qint64 BinaryFormatEngine::read(char *data, qint64 maxlen)
{
    if (!m_opened)
        return -1;
    const qint64 got = m_reader->read(data, maxlen);
    if (got < 0)
        setError(QFile::ReadError, m_reader->errorString());
    // At the end of the resource this is 0, even when the backing file goes on after it.
    return got;
}

bool BinaryFormatEngine::copy(const QString &newName)
{
    // Checked first for a clear message; NewOnly below still refuses a file that appears between
    // the two steps.
    if (QFile::exists(newName)) {
        setError(QFile::CopyError, QCoreApplication::translate("BinaryFormatEngine", "Destination file exists"));
        return false;
    }
    QFile target(newName);
    if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        setError(QFile::CopyError, target.errorString());
        return false;
    }
    // Nothing half-written is left where a complete copy is expected.
    const auto giveUp = [&](const QString &text) {
        target.close();
        target.remove();
        setError(QFile::CopyError, text);
        return false;
    };
    // The engine must be closed when copy is called: open refuses a second reader, and the copy
    // then fails with the new target removed.
    if (!open(QIODevice::ReadOnly))
        return giveUp(errorString());

    try {
        Resource::copyData(m_reader.get(), &target);
    } catch (const Core::Error &error) {
        // Drops the reader opened above, so a failed copy leaves the engine closed just as a
        // finished one does.
        close();
        return giveUp(error.message());
    }
    close();
    // A write error may show only when the buffered bytes go out, so the copy counts as complete
    // only after this.
    if (!target.flush())
        return giveUp(target.errorString());
    target.close();
    return true;
}

QStringList BinaryFormatEngine::entryList(QDir::Filters filters, const QStringList &filterNames) const
{
    if (m_resource)
        return {};
    QStringList names;
    // A collection lists only files and the root only folders, so QDir::Dirs inside a collection,
    // or QDir::Files at the root, gives nothing. The other filter bits play no part.
    if (!m_collectionName.isEmpty()) {
        if (filters & QDir::Files) {
            for (const QSharedPointer<Resource> &resource : m_collection.resources())
                names.append(QString::fromUtf8(resource->name()));
        }
    } else if (filters & QDir::Dirs) {
        // The order is that of the hash, so callers cannot rely on it.
        for (auto it = m_collections.cbegin(); it != m_collections.cend(); ++it)
            names.append(QString::fromUtf8(it.key()));
    }
    return filterResults(names, filterNames);
}

QAbstractFileEngine::Iterator *BinaryFormatEngine::beginEntryList(QDir::Filters filters,
                                                                  const QStringList &filterNames)
{
    // The names are fixed and already filtered at this point; the filters are passed on for the
    // base class.
    return new StringListIterator(entryList(filters, filterNames), filters, filterNames);
}

QAbstractFileEngine::FileFlags BinaryFormatEngine::fileFlags(FileFlags type) const
{
    // The argument is a mask: a flag that applies but was not asked for is left out.
    FileFlags flags;
    if ((type & FileType) && m_resource)
        flags |= FileType;
    if ((type & DirectoryType) && !m_resource)
        flags |= DirectoryType;
    if ((type & ExistsFlag) && (m_resource || !m_collectionName.isEmpty()))
        flags |= ExistsFlag;
    return flags;
}

QString BinaryFormatEngine::fileName(FileName file) const
{
    switch (file) {
    case DefaultName:
    case AbsoluteName:
    case CanonicalName:
        return m_fileName;
    case PathName:
    case AbsolutePathName:
    case CanonicalPathName:
        return m_fileName.section(QLatin1Char('/'), 0, -2, QString::SectionSkipEmpty);
    case BaseName:
        return m_fileName.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
    default:
        return QString();
    }
}

} // namespace Instora::BinaryFormat
