/*
 * Lays out the inside of an application bundle: icons, Info.plist, PkgInfo and the executable.
 * fillBundle takes the product's names from the vendor payload or, without one, from the defaults,
 * copies the icons, has bundleInfoPlist build the property list text, and puts the stub in last.
 * Files are written below the stage path, while the target path supplies the executable's name and
 * the paths in messages. A failed copy or write throws Core::Error and leaves what is already in
 * the stage to the caller.
 */
#include "binaryformat/binarycreator.h"

#include "core/error.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamWriter>

namespace Instora::BinaryFormat {

namespace {

QString tr(const char *text)
{
    // The context is spelled out because this is a free function; translations are looked up under
    // exactly this string.
    return QCoreApplication::translate("Instora::BinaryFormat::BinaryCreator", text);
}

// A plist dict is a flat run of keys, each followed by its value, so the two are written together.
// The writer escapes both, so a name such as A & B stays valid XML.
void writePair(QXmlStreamWriter &writer, const QString &key, const QString &value)
{
    writer.writeTextElement(QStringLiteral("key"), key);
    writer.writeTextElement(QStringLiteral("string"), value);
}

} // namespace

QString bundleInfoPlist(const QString &executable, const QString &name, const QString &identifier,
                        const QString &iconFile, const QString &iconName, const QString &version)
{
    QString text;
    QXmlStreamWriter writer(&text);
    writer.setAutoFormatting(false);
    writer.writeStartDocument(QStringLiteral("1.0"));
    writer.writeDTD(QStringLiteral("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                   "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"));
    writer.writeStartElement(QStringLiteral("plist"));
    writer.writeAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
    writer.writeStartElement(QStringLiteral("dict"));
    writePair(writer, QStringLiteral("CFBundleInfoDictionaryVersion"), QStringLiteral("6.0"));
    writePair(writer, QStringLiteral("CFBundleExecutable"), executable);
    writePair(writer, QStringLiteral("CFBundleIdentifier"), identifier);
    writePair(writer, QStringLiteral("CFBundleName"), name);
    writePair(writer, QStringLiteral("CFBundleDisplayName"), name);
    // An empty icon value leaves out its key altogether instead of writing an empty string.
    if (!iconFile.isEmpty())
        writePair(writer, QStringLiteral("CFBundleIconFile"), iconFile);
    if (!iconName.isEmpty())
        writePair(writer, QStringLiteral("CFBundleIconName"), iconName);
    writePair(writer, QStringLiteral("CFBundlePackageType"), QStringLiteral("APPL"));
    writePair(writer, QStringLiteral("CFBundleShortVersionString"), version);
    writePair(writer, QStringLiteral("CFBundleVersion"), version);
    writePair(writer, QStringLiteral("NSPrincipalClass"), QStringLiteral("NSApplication"));
    writer.writeEndElement();
    writer.writeEndElement();
    writer.writeEndDocument();
    if (!text.endsWith(QLatin1Char('\n')))
        text += QLatin1Char('\n');
    return text;
}

// Fills the bundle being built at `stage`; messages name the final target.
void BinaryCreator::fillBundle(const BinaryCreatorArgs &args, const QString &stage)
{
    const QString target = args.targetPath;
    // Contents, its Resources and its MacOS folder must already exist in the stage: nothing here
    // creates folders, and the copies and writes below fail without them.
    const QString resources = stage + QLatin1String("/Contents/Resources/");
    const QString targetResources = target + QLatin1String("/Contents/Resources/");

    QString productName;
    QString identifier;
    QString iconFile;
    QString iconCatalog;
    QString iconName;
    // Both icon names stay empty without a payload. The icon steps below rely on that when they
    // use the payload without testing it again.
    if (args.vendorConfigPayload) {
        const Core::VendorConfigPayload &payload = *args.vendorConfigPayload;
        productName = payload.productName;
        identifier = payload.bundleIdentifier;
        iconFile = payload.bundleIconResource;
        iconCatalog = payload.iconCatalogResource;
    } else {
        const Core::VendorConfig defaults = Core::VendorConfig::defaults();
        productName = defaults.productName();
        identifier = defaults.bundleIdentifier();
    }

    if (!iconFile.isEmpty()) {
        const QString source = args.vendorConfigPayload->assetFiles.value(iconFile);
        // The icon keeps its own name in the bundle, so a name that could lead out of Resources is
        // refused before the copy is tried. QFile::copy does not overwrite, so the stage must not
        // hold the file yet.
        if (iconFile.contains(QLatin1Char('/')) || iconFile == QLatin1String("..")
            || !QFile::copy(source, resources + iconFile)) {
            throw Core::Error(tr("Cannot copy bundle icon %1 to %2").arg(source, targetResources + iconFile));
        }
    }
    if (!iconCatalog.isEmpty()) {
        const QString source = args.vendorConfigPayload->assetFiles.value(iconCatalog);
        // The catalog gets a fixed name in the bundle, so iconCatalog serves only to find the
        // source file. An icon file that is itself called Assets.car makes this copy fail.
        if (!QFile::copy(source, resources + QLatin1String("Assets.car"))) {
            throw Core::Error(tr("Cannot copy bundle icon catalog %1 to %2")
                                  .arg(source, targetResources + QLatin1String("Assets.car")));
        }
        // The icon name is taken over only together with a catalog; otherwise CFBundleIconName is
        // left out.
        iconName = args.vendorConfigPayload->bundleIconName;
    }

    // Only the last suffix is cut, so Tool_1.2.app gives Tool_1.2. The same name goes into
    // CFBundleExecutable and onto the file in MacOS, and the two must agree for the bundle to
    // start.
    const QString executable = QFileInfo(target).completeBaseName();
    if (executable.isEmpty())
        throw Core::Error(tr("Cannot determine bundle executable name from %1").arg(target));

    const QByteArray plist =
        bundleInfoPlist(executable, productName, identifier, iconFile, iconName, QStringLiteral("1.0.0")).toUtf8();
    QFile plistFile(stage + QLatin1String("/Contents/Info.plist"));
    // Sizes are compared in UTF-8 bytes, not characters. The flush brings out a late write error
    // while it can still be reported.
    if (!plistFile.open(QIODevice::WriteOnly | QIODevice::Truncate) || plistFile.write(plist) != plist.size()
        || !plistFile.flush()) {
        throw Core::Error(tr("Cannot write Info.plist in %1: %2").arg(target, plistFile.errorString()));
    }
    plistFile.close();

    QFile pkgInfo(stage + QLatin1String("/Contents/PkgInfo"));
    // The first four bytes repeat the CFBundlePackageType value; the explicit length keeps the
    // terminating zero out of the file.
    if (!pkgInfo.open(QIODevice::WriteOnly | QIODevice::Truncate) || pkgInfo.write("APPL????", 8) != 8
        || !pkgInfo.flush()) {
        throw Core::Error(tr("Cannot write PkgInfo in %1: %2").arg(target, pkgInfo.errorString()));
    }
    pkgInfo.close();

    QFile stub(args.inputBinaryPath);
    const QString executablePath = stage + QLatin1String("/Contents/MacOS/") + executable;
    if (!stub.copy(executablePath)) {
        throw Core::Error(tr("Cannot copy stub to bundle %1: %2")
                              .arg(target + QLatin1String("/Contents/MacOS/") + executable, stub.errorString()));
    }
    // A copy takes over the permissions of its source, and the stub may not be executable there.
    // This sets read, write and execute for the owner and read and execute for the rest, 0755.
    QFile::setPermissions(executablePath, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                              | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser
                                              | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                              | QFileDevice::ReadOther | QFileDevice::ExeOther);
}

} // namespace Instora::BinaryFormat
