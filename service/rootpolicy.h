#pragma once

#include "packageformat/ipackage.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace Instora::Service {

// What root is asked to do for one install request, and whether another account could
// turn it elsewhere. Pure policy over the packages and the disk as it stands; the
// service judges it before anybody is asked for rights.

// A program that runs with administrator rights, as it will be started: its command with
// the variables replaced, and the file it is taken from (empty for a bare name that the
// elevated search path does not hold: nothing of it could be started).
struct RootProgram
{
    QString command;
    // The file as named (found in the elevated search path for a bare name), and as it
    // lies on the disk, its links resolved: what is judged, named in the question and
    // started.
    QString named;
    QString path;
    bool declared = false; // asks for the rights itself ("elevatedRights")
    PackageFormat::IPackage *package = nullptr;
};

// The programs of the packages that run as root: those that declare "elevatedRights",
// and every one when the whole request works with administrator rights (`allElevated`).
QList<RootProgram> rootPrograms(const QList<PackageFormat::IPackage *> &packages, const QString &installRoot,
                                bool allElevated);

// Hands each package the programs of it that root runs as judged (path, by command), in
// its property named Operations::JudgedProgramsValue, which the executor hands on to its
// operations, so that root starts exactly those paths.
void keepJudgedPrograms(const QList<RootProgram> &programs);

// The folders root writes the packages into when the request works with administrator
// rights: each archive package's install folder, resolved against the root.
QStringList packageFolders(const QList<PackageFormat::IPackage *> &packages, const QString &installRoot);

// Root's work for one request.
struct RootWork
{
    // Root installs: it writes into the root, its "LicenseAgreements" folder and every
    // package folder. Otherwise it only runs programs, and passes the root.
    bool writesFolders = false;
    QStringList packageFolders;
    QList<RootProgram> programs;
};

// Whether another account (anyone but root and `requester`) could change what root
// writes into or runs for the request, so that root would write or run something else:
// every folder on the way that it could change, a folder root writes into that it could
// write (group- or other-writable, sticky or not), a program file it owns or could
// write, a link on the way it owns in a folder it can write. The refusal, naming the
// component and why, or nothing.
std::optional<QString> foreignChainRefusal(const QString &installRoot, const RootWork &work, uint requester);

} // namespace Instora::Service
