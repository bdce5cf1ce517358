/*
 * Tests what the installer's operations have in common: counting arguments, keeping errors and
 * named values, reading XML, being created by name through the factory, and being traced to the
 * log. The trace test reads the log through LogCapture, which puts a message handler in place that
 * fills a list at file scope. Handler and capture share that list, its mutex and the saved earlier
 * handler, so a capture has to be alive while the traced code runs.
 */
#include "operations/executeoperation.h"
#include "operations/extractarchiveoperation.h"
#include "operations/operationtracer.h"
#include "operations/replaceoperation.h"
#include "operations/updateoperationfactory.h"
#include "testsupport.h"

#include <QLoggingCategory>
#include <QMutex>

#include <limits>
#include <memory>

using namespace Instora::Operations;

namespace {

// Guards s_log, because Qt calls a message handler on whichever thread logs.
QMutex s_logMutex;
QStringList s_log;
QtMessageHandler s_previous = nullptr;

// Stores a message as category|text, for example "orvo.installer.service|Done", so that one string
// comparison checks both its source and its wording.
void captureMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        // The inner block ends the lock before the message is passed on, so the earlier handler
        // does not run with the mutex held.
        QMutexLocker locker(&s_logMutex);
        s_log.append(QStringLiteral("%1|%2").arg(QLatin1String(context.category ? context.category : ""), message));
    }
    // Debug messages stop here and stay out of the test output. Other messages still reach the
    // earlier handler, which is how QtTest matches the warnings announced with ignoreMessage.
    if (type != QtDebugMsg && s_previous)
        s_previous(type, context, message);
}

// Captures messages for as long as it lives. Only one may exist at a time: a second would save
// captureMessages itself as s_previous, and the next forwarded warning would call it without end.
class LogCapture
{
public:
    LogCapture()
    {
        // Debug output of the category is switched on explicitly, so the captured lines do not
        // depend on its default level.
        QLoggingCategory::setFilterRules(QStringLiteral("orvo.installer.service.debug=true"));
        s_log.clear();
        s_previous = qInstallMessageHandler(captureMessages);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(s_previous);
        QLoggingCategory::setFilterRules(QString());
    }
    QStringList lines() const
    {
        // Hands out a copy taken under the lock, so the caller can compare it while logging goes
        // on.
        QMutexLocker locker(&s_logMutex);
        return s_log;
    }
};

} // namespace

class tst_UpdateOperation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls the slot with the _data suffix first, then the slot it is named after once for
    // each row.
    void checkArgumentCount_data();
    void checkArgumentCount();
    void errorsAndValues();
    void xml();
    void factoryAndKinds();
    void tracer();
};

void tst_UpdateOperation::checkArgumentCount_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("expected"); // empty: the count is accepted

    // The largest int as the maximum means there is no upper limit, which gives the "at least"
    // wording.
    const int most = std::numeric_limits<int>::max();
    QTest::newRow("at least") << QStringList{"a"} << 2 << most << QString()
                              << "Invalid arguments in Replace: 1 arguments given, at least 2 arguments expected.";
    QTest::newRow("exactly") << QStringList{"a", "b", "c"} << 2 << 2 << QString()
                             << "Invalid arguments in Replace: 3 arguments given, exactly 2 arguments expected.";
    QTest::newRow("not more than") << QStringList{"a", "b", "c", "d"} << 0 << 3 << QString()
                                   << "Invalid arguments in Replace: 4 arguments given, not more than 3 arguments expected.";
    // Limits that are neighbours, 1 and 2, are joined by "or"; the wider 1 and 3 of the next row
    // by "to".
    QTest::newRow("or") << QStringList{} << 1 << 2 << QString()
                        << "Invalid arguments in Replace: 0 arguments given, 1 or 2 arguments expected.";
    QTest::newRow("to") << QStringList{} << 1 << 3 << QString()
                        << "Invalid arguments in Replace: 0 arguments given, 1 to 3 arguments expected.";
    QTest::newRow("with form") << QStringList{"a"} << 2 << 2 << QString("<from> <to>")
                               << "Invalid arguments in Replace: 1 arguments given, exactly 2 arguments expected in the form: <from> <to>.";
    // Counting stops at UNDOOPERATION: of five strings only "a" and "b" count, so exactly 2 is
    // met. The marker is case-sensitive, so the next row counts all three of its strings.
    QTest::newRow("undo part not counted") << QStringList{"a", "b", "UNDOOPERATION", "c", "d"} << 2 << 2 << QString() << QString();
    QTest::newRow("lower-case undo counted") << QStringList{"a", "b", "undooperation"} << 2 << 2 << QString()
                                             << "Invalid arguments in Replace: 3 arguments given, exactly 2 arguments expected.";
    QTest::newRow("within range") << QStringList{"a", "b"} << 1 << 3 << QString() << QString();
}

void tst_UpdateOperation::checkArgumentCount()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, minimum);
    QFETCH(int, maximum);
    QFETCH(QString, description);
    QFETCH(QString, expected);

    ReplaceOperation operation;
    operation.setArguments(arguments);
    const bool ok = operation.checkArgumentCount(minimum, maximum, description);
    // An empty expected text means success, so this one column decides the result, the error code
    // (0 or 1) and the message.
    QCOMPARE(ok, expected.isEmpty());
    QCOMPARE(operation.error(), ok ? 0 : 1);
    QCOMPARE(operation.errorString(), expected);
}

void tst_UpdateOperation::errorsAndValues()
{
    ReplaceOperation operation;
    QCOMPARE(operation.name(), QStringLiteral("Replace"));
    QCOMPARE(operation.group(), UpdateOperation::DefaultGroup);
    QVERIFY(!operation.requiresElevation());
    operation.setRequiresElevation(true);
    QVERIFY(operation.requiresElevation());
    // The elevation flag is visible as the named value "admin", so code that reads either one sees
    // the same setting.
    QCOMPARE(operation.value("admin"), QVariant(true));
    QVERIFY(!operation.hasValue("package"));
    QVERIFY(!operation.value("package").isValid());

    operation.setError(1, QStringLiteral("first"));
    // Setting a code without a text keeps the earlier text; passing an empty text, as below,
    // clears it.
    operation.setError(1);
    QCOMPARE(operation.errorString(), QStringLiteral("first"));
    operation.setError(128, QString(""));
    QCOMPARE(operation.error(), 128);
    QCOMPARE(operation.errorString(), QString());

    operation.setArguments({"a", "UNDOOPERATION", "b"});
    QCOMPARE(operation.parsePerformOperationArguments(), QStringList{"a"});
    QCOMPARE(operation.sizeHint(), quint64(1));
}

void tst_UpdateOperation::xml()
{
    ReplaceOperation operation;
    QVERIFY(operation.toXml().isNull());
    QVERIFY(operation.fromXml(QStringLiteral("<operation><name>x</name></operation>")));
    // The announcement must come before the call that warns, and the test also fails if the
    // warning does not arrive. The column is left open.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Error parsing xml error= .* line= 1 column= "));
    QVERIFY(!operation.fromXml(QStringLiteral("<operation><name>")));
}

void tst_UpdateOperation::factoryAndKinds()
{
    UpdateOperationFactory factory;
    // A new factory knows no operation and returns null until registerOperations has filled it.
    QVERIFY(!factory.create(QStringLiteral("Execute")));
    registerOperations(factory);

    const QList<QPair<QString, UpdateOperation::OperationGroup>> kinds{
        {"Execute", UpdateOperation::DefaultGroup},
        {"Extract", UpdateOperation::UnpackGroup},
        {"Replace", UpdateOperation::DefaultGroup},
    };
    for (const auto &kind : kinds) {
        // The caller owns what create returns; the unique_ptr frees it on each pass, even when a
        // check returns early.
        std::unique_ptr<UpdateOperation> operation(factory.create(kind.first));
        QVERIFY(operation);
        QCOMPARE(operation->name(), kind.first);
        QCOMPARE(operation->group(), kind.second);
    }
    QVERIFY(!factory.create(QStringLiteral("execute")));

    // The QObject kinds cast to the interface through their meta-object.
    ExecuteOperation execute;
    QObject *object = &execute;
    // The interface pointer may differ in address from the QObject pointer, so the cast is
    // compared with what static_cast gives, not with object.
    QCOMPARE(qobject_cast<UpdateOperation *>(object), static_cast<UpdateOperation *>(&execute));
    ExtractArchiveOperation extract;
    object = &extract;
    QCOMPARE(qobject_cast<UpdateOperation *>(object), static_cast<UpdateOperation *>(&extract));
    // A lookup by name finds only registered types, and the name has to match in full, namespaces
    // and asterisk included.
    QVERIFY(QMetaType::fromName("Instora::Operations::UpdateOperation*").isValid());
}

void tst_UpdateOperation::tracer()
{
    LogCapture capture;
    ExtractArchiveOperation operation;
    operation.setValue("package", "example.package");
    operation.setArguments({"/a/pkg.tar.gz", "/target"});
    {
        // The inner scope matters: "Done" is logged when the tracer is destroyed, so the lines can
        // be compared only after the closing brace.
        OperationTracer tracer(&operation);
        tracer.trace("perform");
    }
    QCOMPARE(capture.lines(), (QStringList{"orvo.installer.service|perform example.package operation: Extract",
                                           "orvo.installer.service|\t- arguments: /a/pkg.tar.gz, /target",
                                           "orvo.installer.service|Done"}));

    ReplaceOperation progress;
    progress.setName("MinimumProgress");
    // An operation named MinimumProgress is not traced at all, so the count stays at the 3 lines
    // logged above.
    const qsizetype before = capture.lines().size();
    {
        OperationTracer tracer(&progress);
        tracer.trace("backup");
    }
    QCOMPARE(capture.lines().size(), before);
}

INSTORA_TEST_MAIN(tst_UpdateOperation)
#include "tst_updateoperation.moc"
