#pragma once

// A sandbox for the suites that run the built command-line programs ("orvocli" and
// "OrvoSoftwareManagementService") as child processes: a private HOME, XDG folders,
// runtime folder and TMPDIR per case, the shared settings file, and runs of orvocli in
// it. The suite defines INSTORA_ORVOCLI and INSTORA_SERVICE (the programs' paths).

#include "tests/main/programrun.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>

#include <sys/stat.h>

namespace Instora::Test {

const QString Orvocli = QStringLiteral(INSTORA_ORVOCLI);
const QString ServiceProgram = QStringLiteral(INSTORA_SERVICE);

inline bool spinUntil(const std::function<bool()> &condition, int timeoutMs = 15000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

// A private HOME/XDG/runtime/TMPDIR for one case and its programs.
class Sandbox
{
public:
    Sandbox()
    {
        static int counter = 0;
        m_root = IsolatedEnvironment::current().root() + QStringLiteral("/g%1").arg(++counter);
        for (const QString &folder : {home(), data(), tmp(), runtime(), home() + QStringLiteral("/config")})
            QDir().mkpath(folder);
        ::chmod(QFile::encodeName(runtime()).constData(), 0700);
        m_environment = programEnvironment();
        m_environment.insert(QStringLiteral("HOME"), home());
        m_environment.insert(QStringLiteral("XDG_DATA_HOME"), data());
        m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/config"));
        m_environment.insert(QStringLiteral("XDG_CACHE_HOME"), home() + QStringLiteral("/cache"));
        m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime());
        m_environment.insert(QStringLiteral("TMPDIR"), tmp());
        // Tokens go to the file store, never to a desktop keyring.
        m_environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        m_environment.remove(QStringLiteral("ORVO_ACCOUNT_PERSONAL_ACCESS_TOKEN"));
        // The service started here ends soon after its last client.
        setShared(QStringLiteral("idleShutdownTimeoutSecs"), QStringLiteral("2"));
    }
    ~Sandbox()
    {
        // A service started in this sandbox idles out within its two seconds.
        spinUntil([this] { return !QFileInfo::exists(socket()); }, 10000);
        removeTestFiles(m_root);
    }
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    QString home() const { return m_root + QStringLiteral("/h"); }
    QString data() const { return home() + QStringLiteral("/data"); }
    QString tmp() const { return m_root + QStringLiteral("/t"); }
    QString runtime() const { return m_root + QStringLiteral("/r"); }
    QString socket() const { return runtime() + QStringLiteral("/orvoclient_socket"); }
    QString serviceLog() const { return data() + QStringLiteral("/OrvoSoftwareManagementService/service.log"); }
    QString sharedSettings() const { return data() + QStringLiteral("/OrvoCompany/OrvoCompany.ini"); }
    QProcessEnvironment environment() const { return m_environment; }
    void setEnv(const QString &name, const QString &value) { m_environment.insert(name, value); }
    void unsetEnv(const QString &name) { m_environment.remove(name); }

    void setShared(const QString &key, const QString &value) const
    {
        QSettings settings(sharedSettings(), QSettings::IniFormat);
        settings.setValue(key, value);
    }

    // Runs orvocli while this process's event loop runs (for the scripted service).
    ProgramRun run(const QStringList &args, const QByteArray &input = QByteArray(), int timeoutMs = 60000,
                   const QString &program = Orvocli) const
    {
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.setWorkingDirectory(home());
        process.start(program, args);
        ProgramRun result;
        if (!process.waitForStarted(10000))
            return result;
        process.write(input);
        process.closeWriteChannel();
        const bool done = spinUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
        if (!done) {
            result.timedOut = true;
            process.kill();
            process.waitForFinished(5000);
        }
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        result.crashed = process.exitStatus() == QProcess::CrashExit;
        result.exitCode = process.exitCode();
        return result;
    }

    // "/proc/<pid>" of the stand-alone service started for this sandbox, or empty.
    QString serviceProcess() const
    {
        for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            const QString process = QStringLiteral("/proc/") + entry;
            if (!QFile::symLinkTarget(process + QStringLiteral("/exe")).endsWith(QLatin1String("OrvoSoftwareManagementService")))
                continue;
            if (readFile(process + QStringLiteral("/environ")).contains("XDG_RUNTIME_DIR=" + QFile::encodeName(runtime()) + '\0'))
                return process;
        }
        return QString();
    }

    bool serviceStarted() const
    {
        return QFileInfo::exists(socket()) || QFileInfo::exists(serviceLog());
    }

private:
    QString m_root;
    QProcessEnvironment m_environment;
};

} // namespace Instora::Test
