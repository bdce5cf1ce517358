#pragma once

// Stand-ins for three members of the service that are built later: the package-server
// REST client, the store of licence agreements accepted during a run, and the prompter
// that asks for the agreements still unanswered. Each keeps only what the service frame
// hands it today, under the interface its replacement keeps.

#include <QObject>
#include <QString>

namespace Instora::Auth {
class OrvoCredentialStorage;
}

namespace Instora::Service {

class ClientQuestionSender;

// Stands in for the package-server REST client: keeps the environment id it would send
// with every request and the telemetry consent of its consent header. Owned by the
// service as a child object.
class PackageServerClientStandIn : public QObject
{
public:
    PackageServerClientStandIn(Auth::OrvoCredentialStorage *credentials, const QString &environmentId,
                               QObject *parent = nullptr)
        : QObject(parent), m_credentials(credentials), m_environmentId(environmentId)
    {
    }

    QString environmentId() const { return m_environmentId; }
    bool telemetryConsent() const { return m_telemetryConsent; }
    void setTelemetryConsent(bool consent) { m_telemetryConsent = consent; }

private:
    Auth::OrvoCredentialStorage *m_credentials; // not owned
    QString m_environmentId;
    bool m_telemetryConsent = false;
};

// Stands in for the licence agreements accepted during this run; holds none yet.
class AcceptedAgreementsStandIn
{
};

// Stands in for the licence prompter; it will ask through the question sender and
// record into the accepted agreements, neither of which it owns.
class AgreementPrompterStandIn
{
public:
    AgreementPrompterStandIn(ClientQuestionSender *questions, AcceptedAgreementsStandIn *accepted)
        : m_questions(questions), m_accepted(accepted)
    {
    }

private:
    ClientQuestionSender *m_questions;
    AcceptedAgreementsStandIn *m_accepted;
};

} // namespace Instora::Service
