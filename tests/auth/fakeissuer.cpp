#include "fakeissuer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTimer>

namespace Instora::Test {

FakeIssuer::FakeIssuer(QObject *parent) : QObject(parent)
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, &FakeIssuer::onNewConnection);
}

QUrl FakeIssuer::issuerUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/oidc").arg(m_server.serverPort()));
}

QString FakeIssuer::makeJwt(const QJsonObject &claims)
{
    const auto encode = [](const QByteArray &data) {
        return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    const QByteArray header = encode(R"({"alg":"none","typ":"JWT"})");
    const QByteArray payload = encode(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    return QString::fromLatin1(header + '.' + payload + '.');
}

void FakeIssuer::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void FakeIssuer::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    Request request;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.url = QUrl(QString::fromLatin1(requestLine.value(1)));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines.at(i).indexOf(':');
        if (colon > 0)
            request.headers.insert(lines.at(i).left(colon).trimmed().toLower(),
                                   lines.at(i).mid(colon + 1).trimmed());
    }
    const qsizetype length = request.headers.value("content-length").toLongLong();
    if (buffer.size() < headerEnd + 4 + length)
        return;
    request.body = buffer.mid(headerEnd + 4, length);
    buffer.clear();
    handle(socket, request);
}

void FakeIssuer::send(QTcpSocket *socket, int status, const QByteArray &body,
                      const QByteArray &contentType,
                      const QList<QPair<QByteArray, QByteArray>> &headers)
{
    if (!socket)
        return;
    QByteArray reason = status == 200 ? "OK" : status == 302 ? "Found" : "Error";
    QByteArray answer = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    answer += "Content-Type: " + contentType + "\r\n";
    for (const auto &header : headers)
        answer += header.first + ": " + header.second + "\r\n";
    answer += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    answer += body;
    socket->write(answer);
    socket->disconnectFromHost();
}

QJsonObject FakeIssuer::issueTokens(const QString &nonce, bool withIdToken)
{
    ++m_counter;
    QJsonObject answer;
    const QString access = QStringLiteral("access-%1-%2").arg(m_server.serverPort()).arg(m_counter);
    issuedAccessTokens << access;
    if (!omitAccessToken)
        answer.insert(QStringLiteral("access_token"), access);
    answer.insert(QStringLiteral("token_type"), QStringLiteral("Bearer"));
    if (expiresIn > 0)
        answer.insert(QStringLiteral("expires_in"), expiresIn);
    if (issueRefreshToken) {
        const QString refresh = QStringLiteral("refresh-%1-%2").arg(m_server.serverPort()).arg(m_counter);
        m_refreshTokens.insert(refresh);
        answer.insert(QStringLiteral("refresh_token"), refresh);
    }
    if (withIdToken) {
        QJsonObject claims{{QStringLiteral("iss"), issuerUrl().toString()},
                           {QStringLiteral("aud"), clientId},
                           {QStringLiteral("sub"), subject},
                           {QStringLiteral("iat"), QDateTime::currentSecsSinceEpoch()},
                           {QStringLiteral("exp"), QDateTime::currentSecsSinceEpoch() + 600}};
        if (!nonce.isEmpty())
            claims.insert(QStringLiteral("nonce"), nonce);
        if (!idTokenEmail.isEmpty())
            claims.insert(QStringLiteral("email"), idTokenEmail);
        if (adjustClaims)
            adjustClaims(claims);
        answer.insert(QStringLiteral("id_token"), makeJwt(claims));
    }
    return answer;
}

void FakeIssuer::handle(QTcpSocket *socket, const Request &request)
{
    const QString path = request.url.path();
    const QString base = issuerUrl().path();
    if (path == base + QStringLiteral("/.well-known/openid-configuration")) {
        if (!discoveryBody.isEmpty()) {
            send(socket, 200, discoveryBody);
            return;
        }
        const QString root = issuerUrl().toString();
        QJsonObject document{{QStringLiteral("issuer"), root},
                             {QStringLiteral("authorization_endpoint"), root + QStringLiteral("/authorize")},
                             {QStringLiteral("token_endpoint"), root + QStringLiteral("/token")},
                             {QStringLiteral("userinfo_endpoint"), root + QStringLiteral("/userinfo")}};
        for (auto it = discoveryOverrides.begin(); it != discoveryOverrides.end(); ++it)
            document.insert(it.key(), it.value());
        for (const QString &key : std::as_const(discoveryRemovals))
            document.remove(key);
        send(socket, 200, QJsonDocument(document).toJson());
    } else if (path == base + QStringLiteral("/authorize")) {
        const QUrlQuery query(request.url);
        authorizeRequests << query;
        QUrl target(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
        QUrlQuery back;
        const QString state = authorizeStateOverride.isEmpty()
                                  ? query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded)
                                  : authorizeStateOverride;
        if (!authorizeError.isEmpty()) {
            back.addQueryItem(QStringLiteral("error"), authorizeError);
        } else {
            const QString code = QStringLiteral("code-%1").arg(++m_counter);
            m_codes.insert(code, {query.queryItemValue(QStringLiteral("code_challenge")),
                                  query.queryItemValue(QStringLiteral("nonce"), QUrl::FullyDecoded),
                                  target.toString(),
                                  query.queryItemValue(QStringLiteral("client_id"), QUrl::FullyDecoded)});
            back.addQueryItem(QStringLiteral("code"), code);
        }
        back.addQueryItem(QStringLiteral("state"), state);
        target.setQuery(back);
        send(socket, 302, QByteArray(), "text/plain", {{"Location", target.toEncoded()}});
    } else if (path == base + QStringLiteral("/token") && request.method == "POST") {
        const QUrlQuery form(QString::fromUtf8(request.body));
        tokenRequests << form;
        handleToken(socket, form);
    } else if (path == base + QStringLiteral("/userinfo")) {
        ++userinfoRequests;
        const QByteArray authorization = request.headers.value("authorization");
        if (!authorization.startsWith("Bearer ")
            || !issuedAccessTokens.contains(QString::fromLatin1(authorization.mid(7)))) {
            send(socket, 401, R"({"error":"invalid_token"})");
            return;
        }
        QJsonObject details{{QStringLiteral("sub"), userinfoSub.isEmpty() ? subject : userinfoSub},
                            {QStringLiteral("email"), userinfoEmail}};
        send(socket, 200, QJsonDocument(details).toJson());
    } else {
        send(socket, 404, R"({"error":"not_found"})");
    }
}

void FakeIssuer::handleToken(QTcpSocket *socket, const QUrlQuery &form)
{
    const QString grantType = form.queryItemValue(QStringLiteral("grant_type"), QUrl::FullyDecoded);
    if (grantType == QLatin1String("authorization_code")) {
        const QString code = form.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
        const CodeGrant grant = m_codes.take(code);
        const QByteArray verifier =
            form.queryItemValue(QStringLiteral("code_verifier"), QUrl::FullyDecoded).toLatin1();
        const QString challenge = QString::fromLatin1(
            QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        const bool ok = !grant.challenge.isEmpty() && challenge == grant.challenge
                        && form.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded)
                               == grant.redirectUri
                        && form.queryItemValue(QStringLiteral("client_id"), QUrl::FullyDecoded)
                               == clientId;
        if (!ok || refuseCodeExchange) {
            send(socket, 400, R"({"error":"invalid_grant"})");
            return;
        }
        send(socket, 200, QJsonDocument(issueTokens(grant.nonce, issueIdToken)).toJson());
        return;
    }
    if (grantType == QLatin1String("refresh_token")) {
        ++refreshRequests;
        if (onRefreshRequest)
            onRefreshRequest();
        m_heldRefreshes.append({QPointer<QTcpSocket>(socket), form});
        if (m_heldRefreshes.size() < refreshBarrier)
            return;
        const auto held = std::exchange(m_heldRefreshes, {});
        for (const auto &entry : held)
            answerRefresh(entry.first, entry.second);
        return;
    }
    send(socket, 400, R"({"error":"unsupported_grant_type"})");
}

void FakeIssuer::answerRefresh(QTcpSocket *socket, const QUrlQuery &form)
{
    const QString token = form.queryItemValue(QStringLiteral("refresh_token"), QUrl::FullyDecoded);
    if (refuseRefresh || !m_refreshTokens.remove(token)) {
        QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(refusalDelayMs, this, [this, guard] {
            send(guard, 400, R"({"error":"invalid_grant","error_description":"refresh token not valid"})");
        });
        return;
    }
    send(socket, 200, QJsonDocument(issueTokens(QString(), issueIdToken)).toJson());
}

} // namespace Instora::Test
