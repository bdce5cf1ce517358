#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <variant>

namespace Instora::PackageFormat {

// A program run after unpacking; becomes the operation "Execute".
struct ExecDirective
{
    int order = 0;
    QString cmd;
    QStringList args;
    QString workingDir;
    QList<int> acceptedExitCodes; // empty: only exit code 0 is accepted
    bool elevatedRights = false;

    friend bool operator==(const ExecDirective &, const ExecDirective &) = default;
};

// A text replacement in installed files; becomes the operation "Replace".
struct StringReplaceDirective
{
    int order = 0;
    QString searchPattern;
    QString replacement;
    QStringList searchDir;
    QStringList includePattern;

    friend bool operator==(const StringReplaceDirective &, const StringReplaceDirective &) = default;
};

// Something offered to the user once the installation has finished.
struct LaunchDirective
{
    enum class Type { Executable = 0, Link = 1 };

    int order = 0;
    QString uri;
    Type type = Type::Executable;
    QStringList args;

    friend bool operator==(const LaunchDirective &, const LaunchDirective &) = default;
};

struct PostInstallDirectives
{
    QList<LaunchDirective> launch;

    bool isEmpty() const { return launch.isEmpty(); }

    friend bool operator==(const PostInstallDirectives &, const PostInstallDirectives &) = default;
};

// The name and the arguments of the operation a directive turns into.
struct OperationSpec
{
    QString name;
    QStringList arguments;
    bool elevated = false;

    friend bool operator==(const OperationSpec &, const OperationSpec &) = default;
};

using SortedDirective = std::variant<ExecDirective, StringReplaceDirective>;

struct InstallDirectives
{
    QList<ExecDirective> exec;
    QList<StringReplaceDirective> stringReplace;
    PostInstallDirectives postInstall;

    // Never fails: unusable values fall back to their defaults; only an unrecognised
    // "elevatedRights" and an "acceptedExitCodes" text that is no 32-bit integer are
    // logged as warnings.
    static InstallDirectives fromJson(const QJsonObject &object);
    QJsonObject toJson() const;

    // Exec and string-replace directives in run order: ascending "order", ties keeping
    // every exec directive before every string-replace directive, each in list order.
    QList<SortedDirective> sortedDirectives() const;

    friend bool operator==(const InstallDirectives &, const InstallDirectives &) = default;
};

OperationSpec toOperationSpec(const ExecDirective &directive);
OperationSpec toOperationSpec(const StringReplaceDirective &directive);

} // namespace Instora::PackageFormat
