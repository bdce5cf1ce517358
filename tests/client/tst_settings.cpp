// Client settings against the real service (stored values, a refused installation path)
// and against no service at all: each accessor answers, and never waits in vain.

#include "client/settings.h"
#include "clientkit.h"
#include "servicekit.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSignalSpy>

using namespace Instora;
using namespace Instora::Test;
using Client::Error;
using Client::Session;
using Client::Settings;
using ClientIPC::ErrorCode;

// Drives the client's Settings accessors in three setups: a real service held by a fixture, a
// socket path with no service, and a fake service that records the requests it gets. Each test
// builds its own Settings on a Session and reads results two ways, through return values and
// through lastError() with the errorOccurred signal. The last error is state that outlives the
// call that caused it, so the order of calls within a test matters.
class tst_Settings : public QObject
{
    Q_OBJECT

private slots:
    void storedTelemetryValue_data()
    {
        QTest::addColumn<QString>("stored"); // null: never stored
        QTest::addColumn<bool>("consentSet");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("never decided") << QString() << false << false;
        QTest::newRow("true") << "true" << true << true;
        // Only the exact lowercase text "true" counts as enabled, while any stored value at all
        // counts as a decision made.
        QTest::newRow("True is set but not enabled") << "True" << true << false;
        QTest::newRow("1 is set but not enabled") << "1" << true << false;
        QTest::newRow("false") << "false" << true << false;
    }

    void storedTelemetryValue()
    {
        QFETCH(QString, stored);
        QFETCH(bool, consentSet);
        QFETCH(bool, enabled);
        ServiceFixture fixture;
        // A null string means the key is never written, which differs from storing an empty one.
        // The write comes before start(), so the service comes up with the value in place.
        if (!stored.isNull())
            writeSetting(QStringLiteral("telemetry"), stored);
        fixture.start();
        Session session(completeInfo());
        session.setServiceSocket(fixture.socketName);
        Settings settings(session);
        QCOMPARE(settings.isTelemetryConsentSet(), consentSet);
        QCOMPARE(settings.telemetryEnabled(), enabled);
        // "Never decided" is an ordinary answer, not a failure, so no error may be left behind
        // even in that row.
        QCOMPARE(settings.lastError().code(), ErrorCode::None);
    }

    void refusedPathAndLastError()
    {
        ServiceFixture fixture;
        fixture.start();
        Session session(completeInfo());
        session.setServiceSocket(fixture.socketName);
        Settings settings(session);
        QSignalSpy errors(&settings, &Settings::errorOccurred);

        QVERIFY(!settings.setInstallationPath(QStringLiteral("relative/folder")));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(settings.lastError().code(), ErrorCode::InvalidManagedDirectory);
        QCOMPARE(settings.lastError().category(), ClientIPC::ErrorCategory::None);
        // Kept to prove further down that the later successes leave the text unchanged as well as
        // the code.
        const QString message = settings.lastError().message();
        QVERIFY(!message.isEmpty());

        // A success later leaves the last error as it was.
        QVERIFY(settings.setTelemetryEnabled(false));
        // Storing false still records a decision, so consent is set while telemetry stays
        // disabled.
        QVERIFY(settings.isTelemetryConsentSet());
        QVERIFY(!settings.telemetryEnabled());
        const QString path = fixture.folders.home() + QStringLiteral("/Apps");
        QVERIFY(settings.setInstallationPath(path));
        QCOMPARE(settings.installationPath(), path);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(settings.lastError().code(), ErrorCode::InvalidManagedDirectory);
        QCOMPARE(settings.lastError().message(), message);
    }

    void noServiceNeverWaits()
    {
        Session session(completeInfo());
        session.setServiceSocket(freshSocketPath());
        Settings settings(session);
        QSignalSpy errors(&settings, &Settings::errorOccurred);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(settings.installationPath(), QString());
        QVERIFY(!settings.telemetryEnabled());
        QVERIFY(!settings.isTelemetryConsentSet());
        QVERIFY(!settings.setTelemetryEnabled(true));
        QVERIFY(!settings.setInstallationPath(QStringLiteral("/opt/x")));
        // The limit covers all five calls together, in milliseconds. The measured time is printed
        // if the check fails.
        QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
        // Getters report a failed connection just as setters do: five calls, five signals.
        QCOMPARE(errors.size(), 5);
        QCOMPARE(settings.lastError().code(), ErrorCode::ConnectionFailed);
    }

    // What goes over the wire, and the accessors that have no counterpart at the service.
    void wireAndFixedAnswers()
    {
        FakeServiceSession fake;
        // The answer is registered first because setTelemetryEnabled() returns the outcome
        // directly and so needs the reply during the call.
        fake.service.answer(QStringLiteral("settings/set"), QJsonObject());
        Settings settings(fake.session);
        QVERIFY(settings.setTelemetryEnabled(false));
        const ClientIPC::JsonRPCMessage set = fake.service.waitForRequest(QStringLiteral("settings/set"));
        // The boolean travels as the text "false" inside one object, which is itself the only
        // element of the parameter array.
        QCOMPARE(set.params().toArray(),
                 (QJsonArray{QJsonObject{{"key", "telemetry"}, {"value", "false"}, {"type", 1}}}));

        // Taken after the telemetry request, so any growth in the count comes from the calls
        // below.
        const int before = int(fake.service.received().size());
        QVERIFY(!settings.value(QStringLiteral("any"), 5).isValid());
        QVERIFY(!settings.setValue(QStringLiteral("any"), 5));
        QVERIFY(!settings.setProxySettings(Client::ProxySettings::create(QStringLiteral("proxy"), 8080)));
        QCOMPARE(settings.proxySettings().port(), 0);
        QVERIFY(!settings.setMetadataCachePath(QStringLiteral("/c")));
        QVERIFY(!settings.setDownloadCachePath(QStringLiteral("/c")));
        QCOMPARE(settings.downloadCachePath(), QString());
        // Gives a stray request time to arrive; comparing at once could miss one still on its way.
        QTest::qWait(50);
        QCOMPARE(int(fake.service.received().size()), before);
        const Client::ProxySettings proxy = Client::ProxySettings::create(QStringLiteral("proxy"), 8080);
        QCOMPARE(proxy.username(), QString());
        QCOMPARE(proxy.password(), QString());
    }
};

INSTORA_TEST_MAIN(tst_Settings)
#include "tst_settings.moc"
