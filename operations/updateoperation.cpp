/*
 * Holds the state that the kinds of operation share: name, group, arguments, named values and the
 * last error. Kinds read their arguments from here and report failure by storing a code and a text
 * before returning false. Nothing here clears an earlier error by itself, so a stored code remains
 * until setError() replaces it.
 */
#include "operations/updateoperation.h"

#include <QCoreApplication>
#include <QDebug>

#include <limits>

namespace Instora::Operations {

UpdateOperation::UpdateOperation()
{
    // So that queued signals and QVariants can carry operation pointers.
    static const int registered = qRegisterMetaType<UpdateOperation *>();
    // The static's initializer runs once per process, at the first construction; its value is not
    // needed.
    Q_UNUSED(registered)
}

UpdateOperation::~UpdateOperation() = default;

QDomDocument UpdateOperation::toXml() const
{
    return QDomDocument();
}

// Parses and hands over to the document overload, which is virtual, so a kind that overrides only
// that one is reached from text too. Malformed text is logged and gives false, without touching
// error().
bool UpdateOperation::fromXml(const QString &xml)
{
    QDomDocument doc;
    QString message;
    int line = 0;
    int column = 0;
    if (!doc.setContent(xml, &message, &line, &column)) {
        qWarning() << "Error parsing xml error=" << message << "line=" << line << "column=" << column;
        return false;
    }
    return fromXml(doc);
}

bool UpdateOperation::fromXml(const QDomDocument &)
{
    return true;
}

quint64 UpdateOperation::sizeHint()
{
    return 1;
}

QString UpdateOperation::name() const
{
    return m_name;
}

void UpdateOperation::setName(const QString &name)
{
    m_name = name;
}

UpdateOperation::OperationGroup UpdateOperation::group() const
{
    return m_group;
}

void UpdateOperation::setGroup(const OperationGroup &group)
{
    m_group = group;
}

QStringList UpdateOperation::arguments() const
{
    return m_arguments;
}

void UpdateOperation::setArguments(const QStringList &args)
{
    m_arguments = args;
}

bool UpdateOperation::hasValue(const QString &name) const
{
    return m_values.contains(name);
}

// An unknown name gives an invalid QVariant; use hasValue() to tell it from a stored one.
QVariant UpdateOperation::value(const QString &name) const
{
    return m_values.value(name);
}

void UpdateOperation::setValue(const QString &name, const QVariant &value)
{
    m_values.insert(name, value);
}

// Kept among the named values, so setValue("admin", ...) changes it as well. When it was not set,
// the invalid value converts to false.
bool UpdateOperation::requiresElevation() const
{
    return value(QStringLiteral("admin")).toBool();
}

void UpdateOperation::setRequiresElevation(bool required)
{
    setValue(QStringLiteral("admin"), required);
}

int UpdateOperation::error() const
{
    return m_error;
}

QString UpdateOperation::errorString() const
{
    return m_errorString;
}

// Null and empty differ here: setError(128) keeps the old text, while an empty but non-null string
// erases it.
void UpdateOperation::setError(int error, const QString &errorString)
{
    m_error = error;
    if (!errorString.isNull())
        m_errorString = errorString;
}

void UpdateOperation::setErrorString(const QString &errorString)
{
    m_errorString = errorString;
}

QStringList UpdateOperation::parsePerformOperationArguments() const
{
    // Only a whole argument with exactly this spelling counts: "a", "b", "UNDOOPERATION", "c" has
    // it at index 2 and yields "a", "b". At index 0 the result is empty.
    const qsizetype undo = m_arguments.indexOf(QStringLiteral("UNDOOPERATION"));
    return undo < 0 ? m_arguments : m_arguments.mid(0, undo);
}

// Both bounds are inclusive, and the largest int as maximum means no upper limit. Success leaves
// an earlier error as it was.
bool UpdateOperation::checkArgumentCount(int minArgCount, int maxArgCount,
                                         const QString &argDescription)
{
    const int argCount = int(parsePerformOperationArguments().size());
    if (argCount >= minArgCount && argCount <= maxArgCount)
        return true;

    QString expected;
    // The order of the cases matters, since equal bounds must be caught first: 2 and 2 give
    // "exactly 2", 1 and 2 "1 or 2", 1 and 3 "1 to 3", 0 and 3 "not more than 3".
    if (minArgCount == maxArgCount) {
        expected = QCoreApplication::translate("UpdateOperation", "exactly %1").arg(minArgCount);
    } else if (maxArgCount == std::numeric_limits<int>::max()) {
        expected = QCoreApplication::translate("UpdateOperation", "at least %1").arg(minArgCount);
    } else if (minArgCount != 0) {
        expected = maxArgCount == minArgCount + 1
            ? QCoreApplication::translate("UpdateOperation", "%1 or %2").arg(minArgCount).arg(maxArgCount)
            : QCoreApplication::translate("UpdateOperation", "%1 to %2").arg(minArgCount).arg(maxArgCount);
    } else {
        expected = QCoreApplication::translate("UpdateOperation", "not more than %1").arg(maxArgCount);
    }

    // translate() fills %n from argCount and picks the plural form. The texts go into one arg()
    // call, so a "%2" inside the name is not replaced in turn.
    const QString text = argDescription.isEmpty()
        ? QCoreApplication::translate("UpdateOperation",
                                      "Invalid arguments in %1: %n arguments given, "
                                      "%2 arguments expected.", nullptr, argCount)
              .arg(name(), expected)
        : QCoreApplication::translate("UpdateOperation",
                                      "Invalid arguments in %1: %n arguments given, "
                                      "%2 arguments expected in the form: %3.", nullptr, argCount)
              .arg(name(), expected, argDescription);
    setError(InvalidOperationArguments);
    setErrorString(text);
    return false;
}

// Passes no description, so the error text names the count but no expected form.
bool UpdateOperation::checkArgumentCount(int argCount)
{
    return checkArgumentCount(argCount, argCount);
}

} // namespace Instora::Operations
