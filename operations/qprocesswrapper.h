#pragma once

#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QReadWriteLock>
#include <QTimer>

namespace Instora::Operations {

// The part of the process interface that the operations use. A program runs as a
// child of this process; programs that need administrator rights run in the
// privileged server once that channel is present, behind the same interface.
class QProcessWrapper : public QObject
{
    Q_OBJECT

public:
    explicit QProcessWrapper(QObject *parent = nullptr);
    ~QProcessWrapper() override;

    void setWorkingDirectory(const QString &dir);
    void setProcessEnvironment(const QProcessEnvironment &environment);
    void setProcessChannelMode(QProcess::ProcessChannelMode mode);

    void start(const QString &program, const QStringList &arguments,
               QIODevice::OpenMode mode = QIODevice::ReadWrite);
    bool waitForStarted(int msecs = 30000);
    bool waitForFinished(int msecs = 30000);
    void terminate();
    void kill();

    int exitCode() const;
    QProcess::ExitStatus exitStatus() const;
    QProcess::ProcessState state() const;
    QByteArray readAll();
    QByteArray readAllStandardError();
    QString errorString() const;

    // Starts the program detached with the remembered umask; an empty working
    // directory keeps the caller's current one.
    static bool startDetached(const QString &program, const QStringList &arguments,
                              const QString &workingDirectory = QString());

public Q_SLOTS:
    // Collects the signals of a program in the privileged server; nothing to do for a
    // local one.
    void processSignals();

Q_SIGNALS:
    void started();
    void finished(int exitCode, QProcess::ExitStatus exitStatus);
    void errorOccurred(QProcess::ProcessError error);
    void readyRead();

private:
    QProcess m_process;
    QTimer m_timer;
    QReadWriteLock m_lock;
};

} // namespace Instora::Operations
