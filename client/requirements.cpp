/*
 * Turns the service's JSON into licence agreements and unmet rules, and judges and words a rule
 * for the user. Reading is lenient: a missing key or a value of another type becomes an empty
 * string, object or array and raises no error, so a caller has to test for empty fields itself.
 * isResolvableByUser() goes by conditionType and userMessage() by ruleType, so neither answer
 * tells anything about the other.
 */
#include "client/requirements.h"

#include <QJsonArray>
#include <QJsonValue>

namespace Instora::Client {

namespace {
const int s_registered = [] {
    qRegisterMetaType<PackageRequirements>();
    return 0;
}();
} // namespace

LicenseAgreement LicenseAgreement::fromJson(const QJsonObject &object)
{
    LicenseAgreement agreement;
    agreement.id = object.value(QLatin1String("id")).toString();
    agreement.title = object.value(QLatin1String("title")).toString();
    agreement.text = object.value(QLatin1String("text")).toString();
    agreement.format = object.value(QLatin1String("format")).toString();
    agreement.acceptText = object.value(QLatin1String("acceptText")).toString();
    agreement.rejectText = object.value(QLatin1String("rejectText")).toString();
    return agreement;
}

UnsatisfiedRule UnsatisfiedRule::fromJson(const QJsonObject &object)
{
    UnsatisfiedRule rule;
    const QJsonObject inner = object.value(QLatin1String("rule")).toObject();
    rule.ruleId = inner.value(QLatin1String("ruleId")).toString();
    rule.ruleType = inner.value(QLatin1String("ruleType")).toString();
    rule.conditionType = inner.value(QLatin1String("conditionType")).toString();
    rule.conditionId = inner.value(QLatin1String("conditionId")).toString();
    const QJsonArray packages = object.value(QLatin1String("packages")).toArray();
    // An entry that is not an object still adds a reference made of two empty strings, so the list
    // keeps the array's length and order.
    for (const QJsonValue &value : packages) {
        const QJsonObject package = value.toObject();
        rule.packages.append(PackageReference(package.value(QLatin1String("packageId")).toString(),
                                              package.value(QLatin1String("packageVersion")).toString()));
    }
    return rule;
}

bool UnsatisfiedRule::isResolvableByUser() const
{
    // The match is exact and case-sensitive; an empty conditionType, as a missing key leaves it,
    // counts as blocking.
    return conditionType == QLatin1String("la_accepted");
}

QString UnsatisfiedRule::userMessage() const
{
    if (ruleType == QLatin1String("installability"))
        return QStringLiteral("Package requires an unmet installation condition");
    return QStringLiteral("Unmet installation requirement (rule type: ") + ruleType
        + QLatin1Char(')');
}

} // namespace Instora::Client
