// Prints the payload this executable carries: one line per resource,
// "<collection>/<resource> <size> <sha512>", collections and resources sorted by name.
#include "binaryformat/binarycontent.h"
#include "core/error.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <algorithm>

using namespace Instora;

// Standard output carries only the listing; errors go to standard error, with exit code 1.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);

    const QString executable = QCoreApplication::applicationFilePath();
    const QString bundleData = QFileInfo(executable).absolutePath() + QLatin1String("/../Resources/installer.dat");
    // The bundle's data file wins over the executable: for /A.app/Contents/MacOS/x it is
    // /A.app/Contents/Resources/installer.dat. Without it, the payload is read from the executable
    // itself.
    const QString path = QFileInfo::exists(bundleData) ? bundleData : executable;

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        err << "Cannot open " << path << ": " << file.errorString() << Qt::endl;
        return 1;
    }
    // Declared after the file and so destroyed before it: the device outlives the manager filled
    // from it.
    BinaryFormat::ResourceCollectionManager manager;
    try {
        BinaryFormat::BinaryContent::readBinaryContent(&file, &manager, nullptr, BinaryFormat::PayloadCookie);
    } catch (const Core::Error &error) {
        err << error.message() << Qt::endl;
        return 1;
    }

    out << "payload " << QFileInfo(path).canonicalFilePath() << Qt::endl;
    QList<BinaryFormat::ResourceCollection> collections = manager.collections();
    // Names compare by their bytes, not by locale, so "B" sorts before "a".
    std::sort(collections.begin(), collections.end(),
              [](const auto &a, const auto &b) { return a.name() < b.name(); });
    for (const BinaryFormat::ResourceCollection &collection : std::as_const(collections)) {
        out << "collection " << QString::fromUtf8(collection.name()) << Qt::endl;
        auto resources = collection.resources();
        std::sort(resources.begin(), resources.end(), [](const auto &a, const auto &b) { return a->name() < b->name(); });
        for (const auto &resource : std::as_const(resources)) {
            // A resource that does not open ends the run, but the lines already printed stay, so
            // output with exit code 1 is a partial listing.
            if (!resource->open(std::nullopt)) {
                err << "Cannot read " << resource->name() << ": " << resource->errorString() << Qt::endl;
                return 1;
            }
            QCryptographicHash hash(QCryptographicHash::Sha512);
            // Here data() is the smart pointer's raw device, not the content: addData reads from
            // it, so this must stay between open and close.
            hash.addData(resource.data());
            resource->close();
            // The 64-byte digest prints as 128 hex digits.
            out << QString::fromUtf8(collection.name()) << '/' << QString::fromUtf8(resource->name()) << ' '
                << resource->size() << ' ' << hash.result().toHex() << Qt::endl;
        }
    }
    return 0;
}
