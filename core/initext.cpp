#include "core/initext.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QSettings>
#include <QTemporaryDir>

namespace Instora::Core {

namespace {

// A folder of this process's own (mode 0700), removed with the object.
class PrivateCopy
{
public:
    PrivateCopy() : m_folder(QDir::tempPath() + QStringLiteral("/ini-XXXXXX")) {}
    bool isValid(QString *error) const
    {
        if (!m_folder.isValid() && error)
            *error = QStringLiteral("cannot make a private folder in %1: %2").arg(QDir::tempPath(), m_folder.errorString());
        return m_folder.isValid();
    }
    QString path() const { return m_folder.filePath(QStringLiteral("settings.ini")); }

private:
    QTemporaryDir m_folder;
};

// A key or section name as QSettings escapes it in an INI file.
void appendIniKey(QStringView key, QByteArray &out)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    for (const QChar c : key) {
        const char16_t ch = c.unicode();
        if (ch == u'/') {
            out += '\\';
        } else if ((ch >= u'a' && ch <= u'z') || (ch >= u'A' && ch <= u'Z') || (ch >= u'0' && ch <= u'9')
                   || ch == u'_' || ch == u'-' || ch == u'.') {
            out += char(ch);
        } else if (ch <= 0xff) {
            out += '%';
            out += Hex[ch >> 4];
            out += Hex[ch & 0xf];
        } else {
            out += "%U";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += Hex[(ch >> shift) & 0xf];
        }
    }
}

// A string value as QSettings writes it in an INI file; false for text it writes in a
// form of its own (control characters, broken UTF-16), which is then left to it.
bool appendIniString(const QString &value, QByteArray &out)
{
    const qsizetype start = out.size();
    bool needsQuotes = false;
    // A leading '@' would read as the start of a typed value.
    if (value.startsWith(u'@'))
        out += '@';
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char16_t ch = value.at(i).unicode();
        if (ch < 0x20)
            return false;
        if (ch == u';' || ch == u',' || ch == u'=')
            needsQuotes = true;
        if (ch == u'"' || ch == u'\\') {
            out += '\\';
            out += char(ch);
        } else if (ch < 0x80) {
            out += char(ch);
        } else if (QChar::isSurrogate(ch)) {
            if (!QChar::isHighSurrogate(ch) || i + 1 == value.size() || !value.at(i + 1).isLowSurrogate())
                return false;
            out += QStringView(value).mid(i, 2).toUtf8();
            ++i;
        } else {
            out += QStringView(value).mid(i, 1).toUtf8();
        }
    }
    if (needsQuotes || (out.size() > start && (out.at(start) == ' ' || out.back() == ' '))) {
        out.insert(start, '"');
        out += '"';
    }
    return true;
}

// The INI text QSettings writes for plain string values in a file of its own, made here
// without its copy: that copy is locked and brought to the disk twice over, for a text
// that never needs to last. Nothing for values it writes in a form of its own.
std::optional<QByteArray> plainIniText(const QVariantMap &values)
{
    // By section, then key, in the order QSettings sorts them; keys without a section
    // are the general ones.
    QMap<QString, QMap<QString, const QString *>> sections;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const QString &key = it.key();
        if (it.value().metaType() != QMetaType::fromType<QString>() || key.isEmpty() || key.startsWith(u'/')
            || key.endsWith(u'/') || key.contains(QStringLiteral("//"))) {
            return std::nullopt;
        }
        const qsizetype slash = key.indexOf(u'/');
        const QString section = slash < 0 ? QString() : key.left(slash);
        sections[section].insert(key.mid(slash + 1), static_cast<const QString *>(it.value().constData()));
    }
    QByteArray text;
    for (auto section = sections.cbegin(); section != sections.cend(); ++section) {
        QByteArray name;
        appendIniKey(section.key(), name);
        if (section != sections.cbegin())
            text += '\n';
        if (name.isEmpty())
            text += "[General]";
        else if (name.compare("general", Qt::CaseInsensitive) == 0)
            text += "[%General]";
        else
            text += '[' + name + ']';
        text += '\n';
        for (auto entry = section->cbegin(); entry != section->cend(); ++entry) {
            appendIniKey(entry.key(), text);
            text += '=';
            if (!appendIniString(*entry.value(), text))
                return std::nullopt;
            text += '\n';
        }
    }
    return text;
}

} // namespace

std::optional<QVariantMap> parseIniText(const QByteArray &text, QString *error, bool *unparsable)
{
    if (unparsable)
        *unparsable = false;
    PrivateCopy copy;
    if (!copy.isValid(error))
        return std::nullopt;
    QFile file(copy.path());
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(text) != text.size() || !file.flush()) {
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    file.close();
    QVariantMap values;
    QSettings settings(copy.path(), QSettings::IniFormat);
    const QStringList keys = settings.allKeys(); // every section parsed now
    if (settings.status() != QSettings::NoError) {
        if (error)
            *error = QStringLiteral("it is not a valid INI file");
        if (unparsable)
            *unparsable = true;
        return std::nullopt;
    }
    for (const QString &key : keys)
        values.insert(key, settings.value(key));
    return values;
}

std::optional<QByteArray> formatIniText(const QVariantMap &values, QString *error)
{
    if (std::optional<QByteArray> text = plainIniText(values))
        return text;
    PrivateCopy copy;
    if (!copy.isValid(error))
        return std::nullopt;
    {
        QSettings settings(copy.path(), QSettings::IniFormat);
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            settings.setValue(it.key(), it.value());
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            if (error)
                *error = QStringLiteral("the settings cannot be written in %1").arg(QDir::tempPath());
            return std::nullopt;
        }
    }
    QFile file(copy.path());
    if (values.isEmpty() && !file.exists())
        return QByteArray();
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    return file.readAll();
}

} // namespace Instora::Core
