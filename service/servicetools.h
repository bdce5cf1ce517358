#pragma once

#include <QString>
#include <QStringList>

namespace Instora::Service {

// The service's command-line tools, copied from an offline installer into the user's
// local binary folder.
//
// A tool name that is already taken there by a file that no installation's record put
// there (its bytes are not the ones a record names), and whose bytes differ from the
// installer's, is the user's own (a wrapper, another program): it is kept aside under a
// new name beside it, never replaced without a word.
struct ToolsCopy
{
    // "<name>/<digest>" of every tool copied (Core::RecordedTool), in the order copied.
    QStringList copied;
    // Per tool of the user's kept aside: its path and the path it now has.
    QList<QPair<QString, QString>> keptAside;
};

// Copies every file directly inside sourceFolder into targetFolder (made when missing),
// under the lock file lockPath, so that the tools in the folder come from one installer.
// `recorded` holds the tool entries of every installation's record (Core::RecordedTool);
// a name without a digest (recorded by an earlier build) counts as put there by it. What
// was copied before a failure is in *result too. False with the reason in *error.
bool copyServiceTools(const QString &sourceFolder, const QString &targetFolder, const QString &lockPath,
                      const QStringList &recorded, ToolsCopy *result, QString *error);

} // namespace Instora::Service
