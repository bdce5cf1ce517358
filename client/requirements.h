#pragma once

#include "client/packagereference.h"

#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>

namespace Instora::Client {

// A licence agreement the user is asked to accept before an installation.
struct LicenseAgreement
{
    QString id;
    QString title;
    QString text;
    QString format;     // "md", "text", or empty when the service names none
    QString acceptText; // the reply that accepts
    QString rejectText;

    static LicenseAgreement fromJson(const QJsonObject &object);
};

// The user's decision on one agreement, sent with a command call; replyChoice must
// equal the agreement's acceptText exactly to accept it.
struct LicenseAnswer
{
    QString id;
    QString replyChoice;
};

// A rule of the package server that the requested packages do not satisfy yet.
struct UnsatisfiedRule
{
    QString ruleId;
    QString ruleType;
    QString conditionType;
    QString conditionId;
    QList<PackageReference> packages;

    // Reads the four texts from the nested "rule" object and the packages from "packages"
    // beside it.
    static UnsatisfiedRule fromJson(const QJsonObject &object);

    // Only accepting the licence agreements removes a rule; every other rule blocks.
    bool isResolvableByUser() const;
    QString userMessage() const;
};

// What an installation requires: the agreements to accept and the unmet rules, both in
// the order the service sent them.
class PackageRequirements
{
public:
    QList<LicenseAgreement> licenseAgreements() const { return m_licenseAgreements; }
    QList<UnsatisfiedRule> unsatisfiedRules() const { return m_unsatisfiedRules; }
    void setLicenseAgreements(const QList<LicenseAgreement> &agreements)
    {
        m_licenseAgreements = agreements;
    }
    void setUnsatisfiedRules(const QList<UnsatisfiedRule> &rules) { m_unsatisfiedRules = rules; }

private:
    QList<LicenseAgreement> m_licenseAgreements;
    QList<UnsatisfiedRule> m_unsatisfiedRules;
};

} // namespace Instora::Client

Q_DECLARE_METATYPE(Instora::Client::PackageRequirements)
