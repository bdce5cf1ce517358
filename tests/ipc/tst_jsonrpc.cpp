/*
 * Checks how a JSON-RPC message is built, serialized, parsed back, classified and edited, and pins
 * the numbers and names of the IPC constants and error enumerations. Expected values are written
 * as JSON text and turned into QJsonObject by the helpers at the top, so comparisons do not depend
 * on member order or spacing. Qt Test pairs a slot ending in _data with the slot of the same name
 * and runs the latter once per row. The test class has no fields, so no slot relies on another
 * having run first.
 */
#include "ipc/constants.h"
#include "ipc/errorcodes.h"
#include "ipc/jsonrpcmessage.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QVariant>

using namespace Instora::ClientIPC;

namespace {

// Malformed text gives an empty object. Valid JSON with an array at the top does too, because
// QJsonDocument::object() returns an empty object for it. A result of {} therefore does not prove
// that the text parsed.
QJsonObject parse(const QByteArray &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    return error.error == QJsonParseError::NoError ? document.object() : QJsonObject();
}

// Lets table rows hold raw string literals. A typing mistake in one shows up as an empty object,
// not as a parse error.
QJsonObject object(const char *json)
{
    return parse(QByteArray(json));
}

} // namespace

class TestJsonRpc : public QObject
{
    Q_OBJECT
private slots:
    void requestWithoutIdGetsFreshUuid()
    {
        // An omitted id and an explicitly empty one must behave alike: both ask for a generated
        // id.
        const JsonRPCMessage first = JsonRPCMessage::request(QStringLiteral("settings/get"), {});
        const JsonRPCMessage second = JsonRPCMessage::request(QStringLiteral("settings/get"), {},
                                                              QString());
        // Lower-case hex without braces: 8+4+4+4+12 digits plus 4 hyphens make the 36 characters
        // checked below.
        static const QRegularExpression uuid(
            QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
        for (const JsonRPCMessage &message : {first, second}) {
            QCOMPARE(message.id().size(), 36);
            QCOMPARE(message.id().count(QLatin1Char('-')), 4);
            QVERIFY2(uuid.match(message.id()).hasMatch(), qPrintable(message.id()));
            // The generated id must also be in the serialized text, not just in what id() returns.
            QCOMPARE(parse(message.serialize()).value("id").toString(), message.id());
        }
        QVERIFY(first.id() != second.id());
        // An id given by the caller is kept as it is, with no UUID check.
        QCOMPARE(JsonRPCMessage::request(QStringLiteral("m"), {}, QStringLiteral("abc")).id(),
                 QStringLiteral("abc"));
    }

    void shapes_data()
    {
        // Values are streamed into a row in column order and with exactly these types, so a new
        // column means extending each row below.
        QTest::addColumn<JsonRPCMessage>("message");
        QTest::addColumn<QJsonObject>("expected");
        QTest::addColumn<bool>("notification");
        QTest::addColumn<bool>("response");

        // Undefined and null are different inputs: an undefined value leaves the member out of the
        // object, while null is written as a member.
        const QJsonValue undefined(QJsonValue::Undefined);
        const QJsonValue null(QJsonValue::Null);
        QTest::newRow("request")
            << JsonRPCMessage::request("packages/install", QJsonObject{{"x", 1}}, "7")
            << object(R"({"jsonrpc":"2.0","method":"packages/install","params":{"x":1},"id":"7"})")
            << false << false;
        QTest::newRow("request, undefined params")
            << JsonRPCMessage::request("m", undefined, "7")
            << object(R"({"jsonrpc":"2.0","method":"m","id":"7"})") << false << false;
        QTest::newRow("request, null params")
            << JsonRPCMessage::request("m", null, "7")
            << object(R"({"jsonrpc":"2.0","method":"m","params":null,"id":"7"})") << false << false;
        QTest::newRow("notification")
            << JsonRPCMessage::notification("service/progress", QJsonArray{1, "a"})
            << object(R"({"jsonrpc":"2.0","method":"service/progress","params":[1,"a"]})") << true
            << false;
        QTest::newRow("notification, undefined params")
            << JsonRPCMessage::notification("service/message", undefined)
            << object(R"({"jsonrpc":"2.0","method":"service/message"})") << true << false;
        QTest::newRow("response") << JsonRPCMessage::response("5", 3)
                                  << object(R"({"jsonrpc":"2.0","id":"5","result":3})") << false
                                  << true;
        QTest::newRow("response, null result")
            << JsonRPCMessage::response("5", null)
            << object(R"({"jsonrpc":"2.0","id":"5","result":null})") << false << true;
        // Without a result or an error member the object is not classed as a response, although it
        // has an id.
        QTest::newRow("response, undefined result")
            << JsonRPCMessage::response("5", undefined) << object(R"({"jsonrpc":"2.0","id":"5"})")
            << false << false;
        QTest::newRow("error response")
            << JsonRPCMessage::errorResponse("42", 9000, "x")
            << object(R"({"jsonrpc":"2.0","id":"42","error":{"code":9000,"message":"x"}})") << false
            << true;

        // Received objects with a wrong version are neither kind.
        for (const char *version : {"2", "\"2\"", "\"2.00\""}) {
            // The version text brings its own quotes, so the first pass yields
            // {"jsonrpc":2,"method":"m"} with a number and the others yield strings. Only the
            // exact string 2.0 counts.
            const QByteArray notification =
                QByteArray(R"({"jsonrpc":)") + version + R"(,"method":"m"})";
            // addRow() formats the row name like printf, which keeps the names distinct for each
            // version in the loop.
            QTest::addRow("jsonrpc %s, notification shape", version)
                << JsonRPCMessage(parse(notification)) << parse(notification) << false << false;
            const QByteArray response =
                QByteArray(R"({"jsonrpc":)") + version + R"(,"id":"1","result":1})";
            QTest::addRow("jsonrpc %s, response shape", version)
                << JsonRPCMessage(parse(response)) << parse(response) << false << false;
        }
        // Has an id and an error, so the absent version alone keeps it from being a response.
        QTest::newRow("missing jsonrpc") << JsonRPCMessage(object(R"({"id":"1","error":{}})"))
                                         << object(R"({"id":"1","error":{}})") << false << false;
        // The id rules out a notification, and the lack of result and error rules out a response.
        QTest::newRow("method with id is a request")
            << JsonRPCMessage(object(R"({"jsonrpc":"2.0","method":"m","id":"1"})"))
            << object(R"({"jsonrpc":"2.0","method":"m","id":"1"})") << false << false;
    }

    void shapes()
    {
        QFETCH(JsonRPCMessage, message);
        QFETCH(QJsonObject, expected);
        QFETCH(bool, notification);
        QFETCH(bool, response);

        const QByteArray text = message.serialize();
        // Serialized text must stay on a single line, so the compact JSON form is required.
        QVERIFY2(!text.contains('\n') && !text.contains('\r'), text.constData());
        // Compared as objects, because the order of members in the text is not part of the
        // expectation.
        QCOMPARE(parse(text), expected);
        QCOMPARE(message.isNotification(), notification);
        QCOMPARE(message.isResponse(), response);
        QCOMPARE(message.type(), QByteArray("JSON"));

        // The accessors read the same members back.
        QCOMPARE(message.method(), expected.value("method").toString());
        // QJsonObject::value() returns Undefined for a missing key, so rows without params also
        // check that the accessor reports Undefined and not null.
        QCOMPARE(message.params(), expected.value("params"));
        QCOMPARE(message.result(), expected.value("result"));
        // A missing error converts to an empty object, which is what error() must return for
        // messages that carry none.
        QCOMPARE(message.error(), expected.value("error").toObject());
        QCOMPARE(message.id(), expected.value("id").toString());
    }

    void accessorsNeverFail()
    {
        // Each of id, method and error has the wrong JSON type here, and params is missing. The
        // string and object accessors must fall back to empty values instead of converting 42 or
        // true to text.
        const JsonRPCMessage message(
            object(R"({"jsonrpc":"2.0","id":42,"method":true,"error":"broken","result":1})"));
        QCOMPARE(message.id(), QString());
        QCOMPARE(message.method(), QString());
        QCOMPARE(message.error(), QJsonObject());
        QVERIFY(message.params().isUndefined());
        QCOMPARE(message.result(), QJsonValue(1));
        // The id is present, even though it is not a string.
        QVERIFY(message.isResponse());

        // A default-constructed message holds no members at all, not even jsonrpc.
        const JsonRPCMessage empty;
        QCOMPARE(empty.serialize(), QByteArray("{}"));
        QVERIFY(empty.result().isUndefined());
        QVERIFY(!empty.isNotification());
        QVERIFY(!empty.isResponse());
    }

    void setFieldAddsAndReplaces()
    {
        JsonRPCMessage message = JsonRPCMessage::request("packages/list", QJsonValue::Undefined, "1");
        message.setField("userAgent", "cli/1.0");
        // The id exists already, so this must overwrite "1" with "2", whereas userAgent above is a
        // new member.
        message.setField("id", "2");
        QCOMPARE(parse(message.serialize()),
                 object(R"({"jsonrpc":"2.0","method":"packages/list","id":"2","userAgent":"cli/1.0"})"));
    }

    void deserialize_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QJsonObject>("expected");
        QTest::newRow("object") << QByteArray(R"({"jsonrpc":"2.0","id":"9","result":[]})")
                                << object(R"({"jsonrpc":"2.0","id":"9","result":[]})");
        // Text cut off in the middle of an object must not leave a partly filled message.
        QTest::newRow("invalid JSON") << QByteArray(R"({"jsonrpc":)") << QJsonObject();
        // Well-formed JSON that is not an object ends up the same as a parse error: an empty
        // message.
        QTest::newRow("array") << QByteArray("[1,2]") << QJsonObject();
        QTest::newRow("string") << QByteArray(R"("text")") << QJsonObject();
        QTest::newRow("empty") << QByteArray() << QJsonObject();
    }

    void deserialize()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QJsonObject, expected);
        // Starts from a filled message, so the rows expecting {} also prove that the old method
        // and params are dropped when the input is unusable.
        JsonRPCMessage message = JsonRPCMessage::notification("old", "content");
        message.deserialize(bytes);
        QCOMPARE(parse(message.serialize()), expected);
    }

    void travelsThroughTheMetaTypeSystem()
    {
        // Lookup by name succeeds only for a type registered under this exact spelling, so moving
        // or renaming the namespace breaks it.
        const QMetaType type = QMetaType::fromName("Instora::ClientIPC::JsonRPCMessage");
        QVERIFY(type.isValid());
        QCOMPARE(type, QMetaType::fromType<JsonRPCMessage>());
        const JsonRPCMessage message = JsonRPCMessage::response("1", "ok");
        const QVariant variant = QVariant::fromValue(message);
        // Comparing the serialized text shows that the content survives the trip through QVariant.
        QCOMPARE(variant.value<JsonRPCMessage>().serialize(), message.serialize());
    }

    void constants()
    {
        QCOMPARE(Instora::IPC::Constants::scJsonType, QByteArray("JSON"));
        // The numeric values are pinned, so reordering the enumerators fails here.
        QCOMPARE(int(Instora::IPC::Constants::SettingsType::Transient), 0);
        QCOMPARE(int(Instora::IPC::Constants::SettingsType::Persistent), 1);
    }

    // Both enumerations cross process boundaries as numbers and are printed by name.
    void errorEnumerations()
    {
        // Dividing a code by 1000 gives the number of its category in the next table: 5002 / 1000
        // is 5, Package. Keep new codes within that scheme; the loop below checks each table
        // separately and does not check this relation.
        const QList<QPair<const char *, int>> codes = {
            {"None", 0},
            {"ConnectionFailed", 1000},
            {"ConnectionTimeout", 1001},
            {"InvalidState", 1002},
            {"SocketError", 1003},
            {"UnknownCommand", 2000},
            {"InvalidArguments", 2001},
            {"InvalidResponseFormat", 2002},
            {"InvalidRequestFormat", 2003},
            {"UnknownResponseType", 2004},
            {"MissingToken", 3000},
            {"ElevatedProcessFailed", 4000},
            {"NoSuchPackage", 5000},
            {"InvalidMetadata", 5001},
            {"UnsatisfiedRequirements", 5002},
            {"HostNotFound", 6000},
            {"NetworkError", 6001},
            {"SslVerifyError", 6002},
            {"ProxyError", 6003},
            {"InvalidCache", 7000},
            {"NotEnoughDiskSpace", 8000},
            {"OperationNotPermitted", 8001},
            {"InvalidManagedDirectory", 9000},
            {"UserCancelled", 10000},
            {"ServiceNotFound", 11000},
            {"ServiceStartFailed", 11001},
            {"ServiceStartTimeout", 11002},
            {"ServiceStopFailed", 11003},
            {"InternalError", 12000},
            {"UnknownError", 13000},
        };
        // UserCanceled has one l here, while the code is spelled UserCancelled. Names are matched
        // exactly, so the two spellings must stay as they are.
        const QList<QPair<const char *, int>> categories = {
            {"None", 0},           {"ServiceConnection", 1}, {"ServiceProtocol", 2},
            {"Authentication", 3}, {"Authorization", 4},     {"Package", 5},
            {"Network", 6},        {"Cache", 7},             {"Filesystem", 8},
            {"Configuration", 9},  {"UserCanceled", 10},     {"ServiceLifecycle", 11},
            {"Service", 12},       {"Unknown", 13},
        };
        const QList<QPair<QMetaEnum, QList<QPair<const char *, int>>>> enums = {
            {QMetaEnum::fromType<ErrorCode>(), codes},
            {QMetaEnum::fromType<ErrorCategory>(), categories},
        };
        for (const auto &[metaEnum, table] : enums) {
            QVERIFY(metaEnum.isValid());
            QVERIFY(metaEnum.isScoped());
            // An enumerator added without a row in the table fails here, so the list above always
            // covers the whole enumeration.
            QCOMPARE(metaEnum.keyCount(), table.size());
            for (const auto &[name, value] : table) {
                bool ok = false;
                // keyToValue() returns -1 for an unknown name, and ok tells that apart from a real
                // value.
                QCOMPARE(metaEnum.keyToValue(name, &ok), value);
                QVERIFY2(ok, name);
                // The way back from number to name would also expose two enumerators sharing one
                // number, since only one name can be returned.
                QCOMPARE(metaEnum.valueToKey(value), name);
            }
        }
        // The enumerations must be registered with the namespace's meta-object, not with some
        // class.
        QCOMPARE(QMetaEnum::fromType<ErrorCode>().enclosingMetaObject()->className(),
                 "Instora::ClientIPC");
        QCOMPARE(int(ErrorCode::InvalidManagedDirectory), 9000);
        QCOMPARE(int(ErrorCategory::UserCanceled), 10);
    }
};

// The moc include has to follow the class, because Q_OBJECT is used in a .cpp file and the
// generated code needs the full definition.
INSTORA_TEST_MAIN(TestJsonRpc)
#include "tst_jsonrpc.moc"
