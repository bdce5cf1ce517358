#pragma once

#include <QException>
#include <QMetaType>
#include <QString>

namespace Instora::Core {

// The general failure of a file, archive, payload or service operation.
// Carries exactly one human-readable message; read it through message().
class Error : public QException
{
public:
    explicit Error(const QString &message) : m_message(message) {}
    Error(const Error &other) = default;
    ~Error() override = default;

    QString message() const { return m_message; }

    void raise() const override { throw *this; }
    Error *clone() const override { return new Error(*this); }

private:
    QString m_message;
};

// The failure of a concurrent task. Cloneable, so that it keeps its dynamic type on
// its way from the task's promise to the thread that reads the future. Subclasses
// override raise() and clone() themselves.
class TaskException : public QException
{
public:
    TaskException() = default;
    explicit TaskException(const QString &message) : m_message(message) {}
    TaskException(const TaskException &other) = default;
    ~TaskException() override = default;

    QString message() const { return m_message; }

    void raise() const override { throw *this; }
    TaskException *clone() const override { return new TaskException(*this); }

private:
    QString m_message;
};

} // namespace Instora::Core

Q_DECLARE_METATYPE(Instora::Core::TaskException)
