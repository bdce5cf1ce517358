/*
 * Checks that error objects keep their message and their dynamic type when they are copied,
 * cloned, thrown and carried through a future. The plain cases use Error and TaskException
 * directly, while a local subclass with its own raise() and clone() shows whether the type
 * survives calls made through the base. The future test runs one body for both types, picked by a
 * data row.
 */
#include "core/error.h"
#include "testsupport.h"

#include <QFuture>
#include <QPromise>
#include <QtConcurrent>

using namespace Instora::Core;

namespace {

// A task failure of another subsystem: overrides raise() and clone() itself.
class AuthenticationRequired : public TaskException
{
public:
    using TaskException::TaskException;
    // A throw expression copies by static type, so each subclass has to override this itself; a
    // version in the base could throw no more than the base part, and handlers for the subclass
    // would miss it.
    void raise() const override { throw *this; }
    AuthenticationRequired *clone() const override { return new AuthenticationRequired(*this); }
};

} // namespace

class TestErrors : public QObject
{
    Q_OBJECT
private slots:
    void errorCarriesItsMessage()
    {
        const Error error(QStringLiteral("Copy failed: disk full"));
        const Error copy(error);
        QCOMPARE(copy.message(), QStringLiteral("Copy failed: disk full"));
        std::unique_ptr<Error> clone(error.clone());
        QCOMPARE(clone->message(), error.message());
        try {
            error.raise();
            QFAIL("raise() did not throw");
        } catch (const Error &caught) {
            QCOMPARE(caught.message(), error.message());
        }
    }

    void defaultTaskExceptionIsEmpty()
    {
        QVERIFY(TaskException().message().isEmpty());
        QVERIFY(QMetaType::fromType<TaskException>().isValid());
    }

    void taskExceptionCrossesToTheFuture_data()
    {
        QTest::addColumn<bool>("subclass");
        QTest::newRow("base") << false;
        QTest::newRow("subclass") << true;
    }

    void taskExceptionCrossesToTheFuture()
    {
        QFETCH(bool, subclass);
        // Taking a QPromise lets the task store its exception with setException() instead of
        // throwing it out of the lambda.
        QFuture<int> future = QtConcurrent::run([subclass](QPromise<int> &promise) {
            if (subclass)
                promise.setException(AuthenticationRequired(QStringLiteral("needs login")));
            else
                promise.setException(TaskException(QStringLiteral("task broke")));
        });
        bool sawSubclass = false;
        QString message;
        // The subclass handler stands first because the first match wins; with the base handler in
        // front, both rows would end there and sawSubclass would stay false.
        try {
            future.waitForFinished();
            QFAIL("the future did not rethrow");
        } catch (const AuthenticationRequired &e) {
            sawSubclass = true;
            message = e.message();
        } catch (const TaskException &e) {
            message = e.message();
        }
        QCOMPARE(sawSubclass, subclass);
        QCOMPARE(message, subclass ? QStringLiteral("needs login") : QStringLiteral("task broke"));
    }

    void cloneOfSubclassKeepsTypeThroughBase()
    {
        const AuthenticationRequired original(QStringLiteral("token expired"));
        const TaskException &asBase = original;
        // Goes through the virtual clone() of the base; copying asBase by value would slice the
        // object and the casts below would give null.
        std::unique_ptr<TaskException> clone(asBase.clone());
        QVERIFY(dynamic_cast<AuthenticationRequired *>(clone.get()));
        try {
            clone->raise();
            QFAIL("raise() did not throw");
        } catch (const TaskException &caught) {
            QVERIFY(dynamic_cast<const AuthenticationRequired *>(&caught));
            QCOMPARE(caught.message(), QStringLiteral("token expired"));
        }
    }
};

INSTORA_TEST_MAIN(TestErrors)
#include "tst_errors.moc"
