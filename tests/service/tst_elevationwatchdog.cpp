#include "endtoend.h"

using namespace Instora::Test;

// The road of the end-to-end test with the real program and the real times: a keep-
// alive every 5 s keeps the server for more than a minute, and it ends about 30 s after
// the service is gone.
class tst_ElevationWatchdog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void realWatchdog()
    {
        qunsetenv("INSTORA_TEST_WATCHDOG_MS");
        runEndToEnd(programCopy(QStringLiteral(INSTORA_BINARYSTUB)), {5000, 30000, 62000});
    }
};

INSTORA_TEST_MAIN(tst_ElevationWatchdog, {QStringLiteral("service"), runServiceChild})
#include "tst_elevationwatchdog.moc"
