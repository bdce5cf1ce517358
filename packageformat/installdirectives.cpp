/*
 * Reads a package's install directives from JSON, writes them back, and translates them into
 * operation names and argument lists. fromJson builds each directive through small readers that
 * replace unusable values with defaults instead of failing. sortedDirectives then merges the exec
 * and string-replace lists into one run order, and toOperationSpec turns each entry into the text
 * arguments its operation receives. Launch directives take part in reading and writing but not in
 * the run order. Nothing here keeps state between calls.
 */
#include "packageformat/installdirectives.h"

#include "core/logging.h"

#include <QJsonArray>
#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Instora::PackageFormat {

namespace {

// The same keys serve reading and writing, so changing one here also stops existing manifests that
// use the old key from being read.
const QLatin1String kExec("exec");
const QLatin1String kStringReplace("stringReplace");
const QLatin1String kPostInstall("postInstall");
const QLatin1String kLaunch("launch");
const QLatin1String kOrder("order");
const QLatin1String kCmd("cmd");
const QLatin1String kArgs("args");
const QLatin1String kWorkingDir("workingDir");
const QLatin1String kAcceptedExitCodes("acceptedExitCodes");
const QLatin1String kElevatedRights("elevatedRights");
const QLatin1String kSearchPattern("searchPattern");
const QLatin1String kReplacement("replacement");
const QLatin1String kSearchDir("searchDir");
const QLatin1String kIncludePattern("includePattern");
const QLatin1String kUri("uri");
const QLatin1String kType("type");

// A JSON number that is integral and fits in 32 bits.
bool toInt32(const QJsonValue &value, int *result)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    // The range is tested before the cast because converting an out-of-range double to int is
    // undefined behaviour. Both int limits are exact as doubles. So 3.0 gives 3, while 3.5 and
    // 3000000000 are refused and leave *result untouched.
    if (!std::isfinite(d) || d != std::trunc(d) || d < double(std::numeric_limits<int>::min())
        || d > double(std::numeric_limits<int>::max())) {
        return false;
    }
    *result = int(d);
    return true;
}

// A missing, fractional or oversized order counts as 0, so such a directive sorts after negative
// orders and ties with those that state 0.
int readOrder(const QJsonObject &object)
{
    int order = 0;
    return toInt32(object.value(kOrder), &order) ? order : 0;
}

QStringList readArgs(const QJsonValue &value, bool dropEmpty)
{
    QStringList list;
    // A value that is not an array converts to an empty one, so it yields no arguments.
    const QJsonArray array = value.toArray();
    for (const QJsonValue &element : array) {
        // An element that is not a string, such as the number 5, reads as empty text: it is
        // dropped with dropEmpty and otherwise kept as an empty argument. Exec directives keep
        // empties so that later arguments hold their position.
        const QString text = element.toString();
        if (!dropEmpty || !text.isEmpty())
            list.append(text);
    }
    return list;
}

// An array of strings, or one string in its place; empty strings are dropped.
QStringList readStringOrArray(const QJsonValue &value)
{
    if (value.isArray())
        return readArgs(value, true);
    const QString text = value.toString();
    return text.isEmpty() ? QStringList() : QStringList{text};
}

// Accepts a boolean, the numbers 1 and 0, and the texts "true", "false", "1" and "0". Absent and
// null mean false without a warning; everything else is logged and also means false, so rights are
// raised only on a clear yes.
bool readElevatedRights(const QJsonValue &value)
{
    if (value.isUndefined() || value.isNull())
        return false;
    if (value.isBool())
        return value.toBool();
    if (value.isDouble()) {
        if (value.toDouble() == 1.0)
            return true;
        if (value.toDouble() == 0.0)
            return false;
    } else if (value.isString()) {
        const QString text = value.toString();
        const QString trimmed = text.trimmed();
        // Words may have surrounding blanks and any letter case, but digits must match exactly: "
        // TRUE " is true, while " 1 " falls through to the warning.
        if (trimmed.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || text == QLatin1String("1"))
            return true;
        if (trimmed.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 || text == QLatin1String("0"))
            return false;
    }
    qCWarning(lcPackageFormat) << "Ignoring invalid" << QString(kElevatedRights) << "value:" << value;
    return false;
}

// Texts must be decimal integers in int range, or they are logged and skipped. Other elements are
// always kept, as 0 when they are no 32-bit integer. So [3010, "5", "x", 1.5] gives 3010, 5, 0.
QList<int> readExitCodes(const QJsonValue &value)
{
    QList<int> codes;
    const QJsonArray array = value.toArray();
    for (const QJsonValue &element : array) {
        if (element.isString()) {
            bool ok = false;
            const int code = element.toString().toInt(&ok, 10);
            if (ok)
                codes.append(code);
            else
                qCWarning(lcPackageFormat) << "Ignoring invalid acceptedExitCodes value:" << element.toString();
            continue;
        }
        int code = 0;
        codes.append(toInt32(element, &code) ? code : 0);
    }
    return codes;
}

ExecDirective readExec(const QJsonObject &object)
{
    ExecDirective directive;
    directive.order = readOrder(object);
    directive.cmd = object.value(kCmd).toString();
    directive.args = readArgs(object.value(kArgs), false);
    directive.workingDir = object.value(kWorkingDir).toString();
    directive.acceptedExitCodes = readExitCodes(object.value(kAcceptedExitCodes));
    directive.elevatedRights = readElevatedRights(object.value(kElevatedRights));
    return directive;
}

StringReplaceDirective readStringReplace(const QJsonObject &object)
{
    StringReplaceDirective directive;
    directive.order = readOrder(object);
    directive.searchPattern = object.value(kSearchPattern).toString();
    directive.replacement = object.value(kReplacement).toString();
    directive.searchDir = readStringOrArray(object.value(kSearchDir));
    directive.includePattern = readStringOrArray(object.value(kIncludePattern));
    return directive;
}

LaunchDirective readLaunch(const QJsonObject &object)
{
    LaunchDirective directive;
    directive.order = readOrder(object);
    directive.uri = object.value(kUri).toString();
    // Only the exact lower-case text "link" selects Link; a missing or unknown type means
    // Executable.
    directive.type = object.value(kType).toString() == QLatin1String("link")
        ? LaunchDirective::Type::Link : LaunchDirective::Type::Executable;
    directive.args = readArgs(object.value(kArgs), true);
    return directive;
}

QJsonArray toArray(const QStringList &list)
{
    return QJsonArray::fromStringList(list);
}

// Works for every type in the variant as long as each has an "order" member.
int orderOf(const SortedDirective &directive)
{
    return std::visit([](const auto &d) { return d.order; }, directive);
}

} // namespace

// A missing key or one of the wrong type reads as an empty list. An element that is not an object
// still adds a directive, with default values, so each list keeps the length of its array.
InstallDirectives InstallDirectives::fromJson(const QJsonObject &object)
{
    InstallDirectives directives;
    for (const QJsonValue &element : object.value(kExec).toArray())
        directives.exec.append(readExec(element.toObject()));
    for (const QJsonValue &element : object.value(kStringReplace).toArray())
        directives.stringReplace.append(readStringReplace(element.toObject()));
    const QJsonObject postInstall = object.value(kPostInstall).toObject();
    for (const QJsonValue &element : postInstall.value(kLaunch).toArray())
        directives.postInstall.launch.append(readLaunch(element.toObject()));
    return directives;
}

// Leaves out empty lists and optional fields at their defaults, which fromJson restores on
// reading. A search folder given as a single string comes back as an array of one, which reads the
// same.
QJsonObject InstallDirectives::toJson() const
{
    QJsonObject object;
    if (!exec.isEmpty()) {
        QJsonArray array;
        for (const ExecDirective &d : exec) {
            QJsonObject item{{kOrder, d.order}, {kCmd, d.cmd}, {kArgs, toArray(d.args)}};
            if (!d.workingDir.isEmpty())
                item.insert(kWorkingDir, d.workingDir);
            if (!d.acceptedExitCodes.isEmpty()) {
                QJsonArray codes;
                for (int code : d.acceptedExitCodes)
                    codes.append(code);
                item.insert(kAcceptedExitCodes, codes);
            }
            // Written only when true, since an absent key already reads as false.
            if (d.elevatedRights)
                item.insert(kElevatedRights, true);
            array.append(item);
        }
        object.insert(kExec, array);
    }
    if (!stringReplace.isEmpty()) {
        QJsonArray array;
        for (const StringReplaceDirective &d : stringReplace) {
            QJsonObject item{{kOrder, d.order}, {kSearchPattern, d.searchPattern},
                             {kReplacement, d.replacement}};
            if (!d.searchDir.isEmpty())
                item.insert(kSearchDir, toArray(d.searchDir));
            if (!d.includePattern.isEmpty())
                item.insert(kIncludePattern, toArray(d.includePattern));
            array.append(item);
        }
        object.insert(kStringReplace, array);
    }
    if (!postInstall.isEmpty()) {
        QJsonArray array;
        for (const LaunchDirective &d : postInstall.launch) {
            array.append(QJsonObject{
                {kOrder, d.order},
                {kUri, d.uri},
                {kType, d.type == LaunchDirective::Type::Link ? QStringLiteral("link") : QStringLiteral("executable")},
                {kArgs, toArray(d.args)}});
        }
        object.insert(kPostInstall, QJsonObject{{kLaunch, array}});
    }
    return object;
}

QList<SortedDirective> InstallDirectives::sortedDirectives() const
{
    QList<SortedDirective> list;
    list.reserve(exec.size() + stringReplace.size());
    // Exec directives go in first because the stable sort keeps this insertion order among equal
    // orders.
    for (const ExecDirective &d : exec)
        list.append(d);
    for (const StringReplaceDirective &d : stringReplace)
        list.append(d);
    // Exec orders 2 and 1 with a replacement of order 1 come out as exec 1, replacement 1, exec 2.
    // A plain sort could swap the two that share order 1.
    std::stable_sort(list.begin(), list.end(), [](const SortedDirective &a, const SortedDirective &b) {
        return orderOf(a) < orderOf(b);
    });
    return list;
}

// Optional parts come before the command, and everything after it belongs to the program. Codes 0
// and 3010, folder "/opt/app", command "setup" and argument "-q" give "{0,3010}",
// "workingdirectory=/opt/app", "setup", "-q".
OperationSpec toOperationSpec(const ExecDirective &directive)
{
    OperationSpec spec;
    spec.name = QStringLiteral("Execute");
    spec.elevated = directive.elevatedRights;
    if (!directive.acceptedExitCodes.isEmpty()) {
        QStringList codes;
        for (int code : directive.acceptedExitCodes)
            codes.append(QString::number(code));
        spec.arguments.append(QLatin1Char('{') + codes.join(QLatin1Char(',')) + QLatin1Char('}'));
    }
    if (!directive.workingDir.isEmpty())
        spec.arguments.append(QLatin1String("workingdirectory=") + directive.workingDir);
    spec.arguments.append(directive.cmd);
    spec.arguments.append(directive.args);
    return spec;
}

// The pattern and the replacement always take the first two places, even when empty, because they
// carry no prefix to tell them apart. Folders and file patterns follow, each under its own prefix
// and repeated once per entry.
OperationSpec toOperationSpec(const StringReplaceDirective &directive)
{
    OperationSpec spec;
    spec.name = QStringLiteral("Replace");
    spec.arguments << directive.searchPattern << directive.replacement;
    for (const QString &dir : directive.searchDir)
        spec.arguments.append(QLatin1String("searchDir=") + dir);
    for (const QString &pattern : directive.includePattern)
        spec.arguments.append(QLatin1String("include=") + pattern);
    return spec;
}

} // namespace Instora::PackageFormat
