#pragma once

// What the wizard's native suites share: vendor configurations with image files made at
// test time, and a record of the log lines written while it lives.

#include "core/vendorconfig.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QTest>

#include <optional>

namespace Instora::Test {

// The bytes of a filled image in a format ("PNG", "JPG").
inline QByteArray imageBytes(const QSize &size, const char *format, const QColor &color = Qt::red)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A vendor configuration whose assets are files written into `folder` (asset key to file
// name and bytes); fails the running test when it cannot be made.
inline Core::VendorConfig vendorConfigWith(const QString &folder,
                                           const QList<std::tuple<QString, QString, QByteArray>> &assets,
                                           const QJsonObject &texts = {})
{
    QJsonObject assetSection;
    for (const auto &[key, name, bytes] : assets) {
        QFile file(folder + QLatin1Char('/') + name);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            QTest::qFail("cannot write an asset", __FILE__, __LINE__);
        assetSection.insert(key, name);
    }
    const QJsonObject root{{"formatVersion", 1},
                           {"product", QJsonObject{{"name", "Fixture Product"}, {"vendor", "Fixture Vendor"},
                                                   {"version", "2.0.0"}}},
                           {"assets", assetSection},
                           {"texts", texts}};
    QStringList errors;
    const std::optional<Core::VendorConfig> config =
        Core::VendorConfig::fromJson(root, QDir(folder), Core::VendorConfig::Relaxed, &errors);
    if (!config)
        QTest::qFail(qPrintable(errors.join(QLatin1Char('\n'))), __FILE__, __LINE__);
    return config.value_or(Core::VendorConfig());
}

// Every log message written (from any thread) while it lives; the previous handler
// comes back at the end.
class LogRecorder
{
public:
    LogRecorder()
    {
        instance() = this;
        m_previous = qInstallMessageHandler(&LogRecorder::handle);
    }
    ~LogRecorder()
    {
        qInstallMessageHandler(m_previous);
        instance() = nullptr;
    }

    QStringList lines() const
    {
        QMutexLocker locker(&m_mutex);
        return m_lines;
    }
    QStringList linesContaining(const QString &text) const { return lines().filter(text); }
    void clear()
    {
        QMutexLocker locker(&m_mutex);
        m_lines.clear();
    }

private:
    static LogRecorder *&instance()
    {
        static LogRecorder *current = nullptr;
        return current;
    }
    static void handle(QtMsgType, const QMessageLogContext &context, const QString &message)
    {
        LogRecorder *recorder = instance();
        if (!recorder)
            return;
        QMutexLocker locker(&recorder->m_mutex);
        recorder->m_lines.append(QString::fromLatin1(context.category ? context.category : "default")
                                 + QLatin1String(": ") + message);
    }

    mutable QMutex m_mutex;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};

} // namespace Instora::Test
