#pragma once

#include <QDomDocument>
#include <QFlags>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace Instora::Operations {

// One step of installing a package: a named kind ("Execute", "Extract", "Replace")
// with string arguments, named values and an error code with a text. The executor
// runs it as Backup, then Perform.
class UpdateOperation
{
    Q_DISABLE_COPY(UpdateOperation)

public:
    enum OperationGroup {
        UnpackGroup = 0x1,
        DefaultGroup = 0x2,
    };
    Q_DECLARE_FLAGS(OperationGroups, OperationGroup)

    enum OperationType {
        Backup,
        Perform,
    };

    enum OperationError {
        NoOperationError = 0,
        InvalidOperationArguments = 1,
        OperationFailed = 128,
    };

    UpdateOperation();
    virtual ~UpdateOperation();

    // Prepares or checks before the real work; a failure shows only in error().
    virtual void backup() = 0;
    virtual bool performOperation() = 0;
    virtual bool undoOperation() = 0;
    virtual bool testOperation() = 0;
    virtual QDomDocument toXml() const;
    virtual bool fromXml(const QString &xml);
    virtual bool fromXml(const QDomDocument &doc);
    // The operation's weight for progress; 1 unless a kind says otherwise.
    virtual quint64 sizeHint();

    QString name() const;
    void setName(const QString &name);

    OperationGroup group() const;
    void setGroup(const OperationGroup &group);

    QStringList arguments() const;
    void setArguments(const QStringList &args);

    bool hasValue(const QString &name) const;
    QVariant value(const QString &name) const;
    void setValue(const QString &name, const QVariant &value);

    // The named value "admin".
    bool requiresElevation() const;
    void setRequiresElevation(bool required);

    int error() const;
    QString errorString() const;
    // Stores the code; the text replaces the stored one only when it is not null.
    void setError(int error, const QString &errorString = QString());
    void setErrorString(const QString &errorString);

    // The arguments before the first "UNDOOPERATION" (all when there is none).
    QStringList parsePerformOperationArguments() const;

    // Whether the perform arguments number between minArgCount and maxArgCount; if
    // not, sets code 1 and the text naming the expected count.
    bool checkArgumentCount(int minArgCount, int maxArgCount,
                            const QString &argDescription = QString());
    bool checkArgumentCount(int argCount);

private:
    QString m_name;
    OperationGroup m_group = DefaultGroup;
    QStringList m_arguments;
    QString m_errorString;
    int m_error = NoOperationError;
    QMap<QString, QVariant> m_values;
};

} // namespace Instora::Operations

Q_DECLARE_OPERATORS_FOR_FLAGS(Instora::Operations::UpdateOperation::OperationGroups)
Q_DECLARE_INTERFACE(Instora::Operations::UpdateOperation, "Operation")
Q_DECLARE_METATYPE(Instora::Operations::UpdateOperation *)
