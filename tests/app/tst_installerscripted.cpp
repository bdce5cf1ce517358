// The installer model against the scripted stand-in of the service: progress reports,
// rules, questions, empty errors, a failed connection, and the launch of what an
// installation names.

#include "app/installermodel.h"
#include "app/uicontroller.h"
#include "guitestsupport.h"
#include "scriptedservice.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

using namespace Instora;
using namespace Instora::Test;
using Reports = QList<QPair<QString, double>>;

namespace {

// Runs App::InstallerModel against a service that says only what a test tells it to, and when.
// Scripted listens on a fresh socket, prepares the answers for settings and requirements and then
// connects a model. Its startInstallation() returns the id of the open install request, under
// which the test sends progress, questions and at last the reply or error that ends the job. Two
// tests do without Scripted and point a model at a socket nobody serves, or at one that closes
// each connection.
Client::ClientInfo identity()
{
    Client::ClientInfo info;
    info.setUserAgent(QStringLiteral("orvo-offline-gui"));
    info.setAuthor(QStringLiteral("a"));
    info.setName(QStringLiteral("n"));
    info.setVersion(QStringLiteral("1"));
    return info;
}

// The counter gives each call a path of its own (scripted-1, scripted-2 and so on), so no test
// meets the socket of an earlier one. As nothing listens there yet, the path also serves as an
// address that cannot be reached.
QString freshSocketPath()
{
    static int counter = 0;
    return IsolatedEnvironment::current().runtime() + QStringLiteral("/scripted-%1").arg(++counter);
}

// Keeps the event loop turning while it waits, as sockets and queued signals of this thread would
// otherwise stand still. The condition is tested before the deadline, so one that holds already
// returns at once, and one that comes true in the last round still counts.
bool waitFor(const std::function<bool()> &condition, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// An unsatisfied rule as the requirements answer lists it. Only the condition type and the package
// ids differ between rows; an empty id list gives a rule that names no package.
QJsonObject rule(const QString &conditionType, const QStringList &packages)
{
    QJsonArray list;
    for (const QString &id : packages)
        list.append(QJsonObject{{"packageId", id}, {"packageVersion", "1.0"}});
    return QJsonObject{{"rule", QJsonObject{{"ruleId", "r"}, {"ruleType", "installability"},
                                            {"conditionType", conditionType}}},
                       {"packages", list}};
}

// Only the id and the accept text vary, the two parts the model needs to answer for an agreement.
// The id may be empty, which questions() uses.
QJsonObject agreement(const QString &id, const QString &accept)
{
    return QJsonObject{{"id", id}, {"title", id + " title"}, {"text", "text of " + id}, {"format", "md"},
                       {"acceptText", accept}, {"rejectText", "Decline"}};
}

// A scripted service that answers the settings and the requirements, and a model that
// has connected to it.
struct Scripted
{
    // By default nothing is to be agreed to and no rule is unmet, so the model ends up connected
    // and ready to install.
    explicit Scripted(const QJsonObject &requirements = QJsonObject{{"agreements", QJsonArray()},
                                                                    {"unsatisfiedRules", QJsonArray()}})
    {
        if (!service.listen(freshSocketPath()))
            QTest::qFail("cannot listen", __FILE__, __LINE__);
        // Prepared before the model connects, because it reads and writes settings and asks for
        // the requirements while it loads.
        service.answer("settings/get", QJsonObject());
        service.answer("settings/set", QJsonObject());
        service.answer("packages/requirements", requirements);
        // The model takes no address itself; it gets the socket from these process-wide defaults,
        // so they must name this service before it is made.
        App::UiController::setServiceDefaults(service.name(), identity(), QString());
        model = std::make_unique<App::InstallerModel>();
        model->connectToService();
        // Loading also ends when the model stops in its error state, so a Scripted built with
        // unmet rules gets through here too and the test checks the state itself.
        if (!waitFor([this] { return !model->loading(); }))
            QTest::qFail("the model did not load", __FILE__, __LINE__);
    }

    // Starts the installation; the id of its request.
    QString startInstallation()
    {
        // Counted before the start, so that the wait sees the new request and not one sent
        // earlier. An empty id means that none came in time.
        const int before = int(service.requests("packages/install").size());
        model->startInstallation();
        if (!waitFor([&] { return service.requests("packages/install").size() > before; }))
            return QString();
        return service.requests("packages/install").last().id();
    }

    // Declared before the model and therefore destroyed after it: the model closes its connection
    // while the service still exists.
    ScriptedService service;
    std::unique_ptr<App::InstallerModel> model;
};

} // namespace

// Keeps no members between tests; each builds its own service and model. What they share is the
// service defaults in UiController, which each test sets anew before it makes a model.
class tst_InstallerScripted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Progress reports become a fraction and a phase; the reports of a failed job stay.
    void progress_data()
    {
        QTest::addColumn<Reports>("reports");
        QTest::addColumn<double>("progress");
        QTest::addColumn<int>("phase");
        using R = QList<QPair<QString, double>>;
        const int preparing = int(App::InstallerModel::Phase::Preparing);
        const int downloading = int(App::InstallerModel::Phase::Downloading);
        const int unpacking = int(App::InstallerModel::Phase::Unpacking);
        // Percent becomes a fraction, 40 to 0.4, and the type of the report picks the phase.
        QTest::newRow("download 40") << R{{"download", 40}} << 0.4 << downloading;
        QTest::newRow("download 100 ignored") << R{{"download", 40}, {"download", 100}} << 0.4 << downloading;
        // A download report of 100 is dropped whole: on its own it moves neither the bar nor the
        // phase, which stay at 0 and Preparing.
        QTest::newRow("download 100 alone") << R{{"download", 100}} << 0.0 << preparing;
        QTest::newRow("install 40") << R{{"install", 40}} << 0.4 << unpacking;
        // Unpacking is not left again: a download report of 50 after an install report of 40
        // changes neither the phase nor the 0.4.
        QTest::newRow("later download ignored") << R{{"install", 40}, {"download", 50}} << 0.4 << unpacking;
        // Neither 70 nor 90 gets through, as other report types leave both values at the last
        // download report.
        QTest::newRow("remove and query ignored") << R{{"download", 20}, {"remove", 70}, {"query", 90}} << 0.2
                                                  << downloading;
    }

    void progress()
    {
        QFETCH(Reports, reports);
        QFETCH(double, progress);
        QFETCH(int, phase);
        Scripted scripted;
        const QString id = scripted.startInstallation();
        QVERIFY(!id.isEmpty());
        for (const auto &[type, percent] : reports)
            scripted.service.notify("service/progress", {{"id", id}, {"type", type}, {"progress", percent}});
        scripted.service.replyError(id, 13000, QStringLiteral("stopped here"));
        // Made after the error was sent and still in time: the model reads its socket only once
        // wait() runs the event loop.
        QSignalSpy failed(scripted.model.get(), &App::InstallerModel::installFailed);
        QVERIFY(failed.wait(5000));
        // The reports went out before the error on the same connection, so when the failure has
        // arrived they have all been handled and the values are final.
        QCOMPARE(scripted.model->progress(), progress);
        QCOMPARE(int(scripted.model->phase()), phase);
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("stopped here"));
        QCOMPARE(scripted.model->statusMessage(), QStringLiteral("Installation failed: stopped here"));
    }

    // Each package the service starts on is named in the status line; the percent of
    // such a report is the one before, so the bar stays where it was.
    void packageInStatus()
    {
        Scripted scripted;
        const QString id = scripted.startInstallation();
        QVERIFY(!id.isEmpty());
        // The text about connecting is gone once the installation starts, and nothing replaces it
        // until a package is named.
        QCOMPARE(scripted.model->statusMessage(), QString());
        scripted.service.notify("service/progress", {{"id", id}, {"type", "install"}, {"progress", 0},
                                                     {"message", "Installing"}, {"package", "Demo Runtime"}});
        // Polls, because the notification is still on its way through the socket when the line
        // above returns.
        QTRY_COMPARE(scripted.model->statusMessage(), QStringLiteral("Installing Demo Runtime…"));
        scripted.service.notify("service/progress", {{"id", id}, {"type", "install"}, {"progress", 50},
                                                     {"message", "Installing"}});
        // Repeats the 50 of the report before and changes only the package, so the new status line
        // has to come from the name alone.
        scripted.service.notify("service/progress", {{"id", id}, {"type", "install"}, {"progress", 50},
                                                     {"message", "Installing"}, {"package", "Demo Tools"}});
        QTRY_COMPARE(scripted.model->statusMessage(), QStringLiteral("Installing Demo Tools…"));
        QCOMPARE(scripted.model->progress(), 0.5);
        scripted.service.replyError(id, 13000, QStringLiteral("stopped here"));
        QSignalSpy failed(scripted.model.get(), &App::InstallerModel::installFailed);
        QVERIFY(failed.wait(5000));
        QCOMPARE(scripted.model->statusMessage(), QStringLiteral("Installation failed: stopped here"));
    }

    // Rules the user cannot resolve stop the wizard with one line each.
    void rules_data()
    {
        QTest::addColumn<QJsonArray>("rules");
        QTest::addColumn<QString>("status");
        const QString unmet = QStringLiteral("Package requires an unmet installation condition");
        // One rule makes one line, with its packages joined by commas after the text.
        QTest::newRow("one rule, two packages") << QJsonArray{rule("pkg_installed", {"a", "b"})}
                                                << unmet + ": a, b";
        // Three rules make two lines: la_accepted is left out because accepting the licence
        // resolves it, and os_version has no packages, so its line ends without a colon and a
        // list.
        QTest::newRow("two rules") << QJsonArray{rule("pkg_installed", {"a"}), rule("la_accepted", {"x"}),
                                                 rule("os_version", {})}
                                   << unmet + ": a\n" + unmet;
        // An empty status marks the rows in which the model must connect as usual.
        QTest::newRow("resolvable only") << QJsonArray{rule("la_accepted", {"a"})} << QString();
    }

    void rules()
    {
        QFETCH(QJsonArray, rules);
        QFETCH(QString, status);
        // Both agreements are sent in each row, so an empty licence list in the error case means
        // that the model withheld them, not that there were none.
        Scripted scripted(QJsonObject{{"agreements", QJsonArray{agreement("eula", "Accept"), agreement("tos", "Yes")}},
                                      {"unsatisfiedRules", rules}});
        QVERIFY(!scripted.model->loading());
        if (status.isEmpty()) {
            QCOMPARE(scripted.model->state(), App::InstallerModel::State::Connected);
            QCOMPARE(scripted.model->licenses().size(), 2);
        } else {
            QCOMPARE(scripted.model->state(), App::InstallerModel::State::Error);
            QCOMPARE(scripted.model->statusMessage(), status);
            QVERIFY(scripted.model->licenses().isEmpty());
        }
    }

    // The acceptance travels with the request; a question about a listed agreement gets its
    // accept text, any other question is refused, and the job's failure shows.
    void questions()
    {
        // The second agreement has no id, so no answer could be matched to it; the request below
        // must carry the answer for "eula" alone.
        Scripted scripted(QJsonObject{{"agreements", QJsonArray{agreement("eula", "I accept"), agreement("", "Ok")}},
                                      {"unsatisfiedRules", QJsonArray()}});
        const QString id = scripted.startInstallation();
        QCOMPARE(scripted.service.requests("packages/install").last().params().toObject().value("answers").toArray(),
                 (QJsonArray{QJsonObject{{"id", "eula"}, {"replyChoice", "I accept"}}}));

        // Asked under the id of the install request, which is also how the replies are looked up.
        // The model answers with the agreement's accept text, not with the first of the choices.
        scripted.service.ask("service/question",
                             {{"type", "choice"}, {"id", "eula"}, {"title", "EULA"}, {"choices", "I accept,Decline"}},
                             id);
        QVERIFY(scripted.service.waitForReplies(id));
        QCOMPARE(scripted.service.repliesTo(id).at(0).result().toObject(),
                 (QJsonObject{{"id", "eula"}, {"replyChoice", "I accept"}}));

        scripted.service.ask("service/question", {{"type", "choice"}, {"id", "other"}, {"title", "Other"}}, id);
        // Replies add up over the test, so the second question waits for two in all and is read at
        // index 1.
        QVERIFY(scripted.service.waitForReplies(id, 2));
        QCOMPARE(scripted.service.repliesTo(id).at(1).error().value("code").toInt(), 10000);
        // Refusing a question does not end the job on the model's side; it stays Installing until
        // the service reports the failure.
        QCOMPARE(scripted.model->state(), App::InstallerModel::State::Installing);

        QSignalSpy failed(scripted.model.get(), &App::InstallerModel::installFailed);
        scripted.service.replyError(id, 10000, QStringLiteral("Installation aborted: license agreement not accepted."));
        QVERIFY(failed.wait(5000));
        QCOMPARE(failed.at(0).at(0).toString(),
                 QStringLiteral("Installation aborted: license agreement not accepted."));
        QCOMPARE(scripted.model->state(), App::InstallerModel::State::Error);
    }

    // A failure without words still reads as a failure.
    void emptyErrorText()
    {
        Scripted scripted;
        const QString id = scripted.startInstallation();
        QSignalSpy failed(scripted.model.get(), &App::InstallerModel::installFailed);
        QSignalSpy finished(scripted.model.get(), &App::InstallerModel::installFinished);
        // The error has a code but no text. The model puts in "Unknown error" once, for both the
        // signal and the status line.
        scripted.service.replyError(id, 13000, QString());
        QVERIFY(failed.wait(5000));
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Unknown error"));
        QCOMPARE(scripted.model->statusMessage(), QStringLiteral("Installation failed: Unknown error"));
        QCOMPARE(scripted.model->state(), App::InstallerModel::State::Error);
        QCOMPARE(finished.size(), 0);
    }

    // No event loop runs between the call and the checks, so the failure has to be complete when
    // connectToService() returns. That is also why the spy is made before the call.
    void failedConnection()
    {
        App::UiController::setServiceDefaults(freshSocketPath(), identity(), QString());
        App::InstallerModel model;
        QSignalSpy loadingChanged(&model, &App::InstallerModel::loadingChanged);
        model.connectToService();
        QCOMPARE(model.state(), App::InstallerModel::State::Error);
        const QString prefix = QStringLiteral("Cannot connect to the installation service: ");
        QVERIFY2(model.statusMessage().startsWith(prefix), qPrintable(model.statusMessage()));
        // Something must follow the prefix: the reason for the failure, whose wording is left
        // open.
        QVERIFY(model.statusMessage().size() > prefix.size());
        QVERIFY(!model.loading());
        QCOMPARE(loadingChanged.size(), 1);
    }

    // A service that accepts each connection and closes it at once: the model's write of
    // the consent reconnects, and the reconnect must not run the connected steps again
    // inside the first ones; the model ends in its error state.
    void connectionClosedAtOnce()
    {
        // A bare local server that speaks no protocol, since the connection has to succeed and
        // then break before any answer.
        QLocalServer server;
        QVERIFY(server.listen(freshSocketPath()));
        int accepted = 0;
        connect(&server, &QLocalServer::newConnection, &server, [&] {
            // One signal may stand for several waiting connections, so the queue is emptied until
            // it returns null.
            while (QLocalSocket *socket = server.nextPendingConnection()) {
                ++accepted;
                // Drops the connection at once, without waiting for pending data. The socket is
                // deleted later because its own code may still be running.
                socket->abort();
                socket->deleteLater();
            }
        });
        App::UiController::setServiceDefaults(server.fullServerName(), identity(), QString());
        App::InstallerModel model;
        model.connectToService();
        QVERIFY(waitFor([&] { return !model.loading(); }));
        QCOMPARE(model.state(), App::InstallerModel::State::Error);
        QVERIFY2(model.statusMessage().startsWith(QStringLiteral("Cannot connect to the installation service: ")),
                 qPrintable(model.statusMessage()));
        // Shows that the model did get through and lost the connection, unlike failedConnection(),
        // where there is nobody to accept it.
        QVERIFY(accepted > 0);
    }

    // What a launch entry may start: links of a few schemes through the desktop's opener,
    // programs by their path (absolute, or below the accepted folder), nothing from PATH.
    void launch_data()
    {
        // Where both "opened" and "ran" are empty, nothing may start. The temporary folders are
        // known only at run time, so @TOOLS@ and @INSTALL@ stand for them here.
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("opened");   // what xdg-open got
        QTest::addColumn<QString>("ran");      // which marker ran, and with what
        QTest::newRow("https") << "https://example.com/docs?a=b" << "link" << QStringList()
                               << "https://example.com/docs?a=b" << QString();
        QTest::newRow("file") << "file:///opt/x/readme.html" << "link" << QStringList() << "file:///opt/x/readme.html"
                              << QString();
        QTest::newRow("mailto") << "mailto:help@example.com" << "link" << QStringList() << "mailto:help@example.com"
                                << QString();
        QTest::newRow("javascript") << "javascript:x" << "link" << QStringList() << QString() << QString();
        // Handed to xdg-open, this would be read as an option instead of an address.
        QTest::newRow("option-like") << "-x" << "link" << QStringList() << QString() << QString();
        QTest::newRow("ftp") << "ftp://h/x" << "link" << QStringList() << QString() << QString();
        // The arguments must arrive one by one, neither split nor dropped: "a b" stays a single
        // argument, and the bar at the end of the record is the empty third one.
        QTest::newRow("absolute program") << "@TOOLS@/marker" << "executable" << QStringList{"a b", "--c", ""}
                                          << QString() << "@TOOLS@/marker|a b|--c|";
        // Resolved against the accepted installation folder, so bin/marker runs as the copy below
        // it and not as the one in the tools folder.
        QTest::newRow("relative program") << "bin/marker" << "executable" << QStringList{"x"} << QString()
                                          << "@INSTALL@/bin/marker|x";
        // A program of this name is first on PATH, so a lookup there would find and run it; the
        // record must stay absent.
        QTest::newRow("bare name") << "onpath" << "executable" << QStringList() << QString() << QString();
    }

    void launch()
    {
        QFETCH(QString, uri);
        QFETCH(QString, type);
        QFETCH(QStringList, args);
        QFETCH(QString, opened);
        QFETCH(QString, ran);
        QTemporaryDir root;
        const QString tools = root.filePath(QStringLiteral("tools"));
        const QString install = root.filePath(QStringLiteral("install"));
        // The recorders write their own path and each argument, separated by bars, to a temporary
        // name and then rename it. The record thus appears complete, and its existence is enough
        // to wait for.
        const QString record = root.filePath(QStringLiteral("record"));
        // A recording "xdg-open" and "onpath" first on PATH; the marker program in the
        // tools folder and below the installation folder.
        const QByteArray recorder = "#!/bin/sh\n{ printf '%s' \"$0\"; for a in \"$@\"; do printf '|%s' \"$a\"; done; }"
                                    " > \"" + record.toUtf8() + ".tmp\" && mv \"" + record.toUtf8() + ".tmp\" \""
                                    + record.toUtf8() + "\"\n";
        QVERIFY(writeProgram(tools + "/xdg-open", recorder));
        QVERIFY(writeProgram(tools + "/onpath", recorder));
        QVERIFY(writeProgram(tools + "/marker", recorder));
        QVERIFY(writeProgram(install + "/bin/marker", recorder));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", tools.toUtf8() + ":" + path);
        // Runs on each way out, also when a failing check returns early, so the altered PATH does
        // not reach the next row.
        const auto restorePath = qScopeGuard([path] { qputenv("PATH", path); });

        Scripted scripted;
        scripted.model->setTargetDir(install);
        // The scripted service takes any folder. Once accepted, this is the folder that relative
        // programs are looked up in.
        QVERIFY(scripted.model->setInstallationPath());
        const QString id = scripted.startInstallation();
        // Works on a copy, because replace() changes the string it is called on.
        const QString expandedUri = QString(uri).replace("@TOOLS@", tools);
        QJsonArray argArray;
        for (const QString &arg : args)
            argArray.append(arg);
        scripted.service.reply(id, QJsonObject{{"launch", QJsonArray{QJsonObject{{"order", 1}, {"uri", expandedUri},
                                                                                  {"type", type},
                                                                                  {"args", argArray}}}}});
        QSignalSpy finished(scripted.model.get(), &App::InstallerModel::installFinished);
        QVERIFY(finished.wait(5000));
        // Refused entries are listed as well: what may start is decided when an entry is executed,
        // not when the list arrives.
        QCOMPARE(scripted.model->launchDirectives().size(), 1);

        // Out-of-range indexes do nothing.
        scripted.model->executeLaunchDirective(-1);
        // With a single entry, 1 is the first index past the end.
        scripted.model->executeLaunchDirective(1);
        scripted.model->executeLaunchDirective(0);

        QString expected;
        // Builds the record as the script writes it: for "https" it is the path of xdg-open in the
        // tools folder, a bar and the address.
        if (!opened.isEmpty())
            expected = tools + "/xdg-open|" + opened;
        else if (!ran.isEmpty())
            expected = QString(ran).replace("@TOOLS@", tools).replace("@INSTALL@", install);
        if (expected.isEmpty()) {
            // Refused: nothing starts (the recorders would have written by now).
            QTest::qWait(500);
            QVERIFY2(!QFile::exists(record), QFile::exists(record) ? readAll(record).constData() : "");
        } else {
            // The program runs in a process of its own and may finish well after the call, so its
            // record is waited for.
            QVERIFY(waitFor([&] { return QFile::exists(record); }, 10000));
            QCOMPARE(QString::fromUtf8(readAll(record)), expected);
        }
    }

private:
    // Makes the folder, writes the script and marks it executable for its owner; a short write or
    // a failed step gives false. The file is closed on return, which matters because Linux refuses
    // to run a program that is still open for writing.
    static bool writeProgram(const QString &path, const QByteArray &text)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.flush()
            && file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // A file that cannot be opened reads as empty, so the comparison in launch() then fails and
    // shows the missing text.
    static QByteArray readAll(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

INSTORA_GUI_TEST_MAIN(tst_InstallerScripted)
#include "tst_installerscripted.moc"
