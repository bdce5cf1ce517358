#pragma once

#include "core/rootchain.h"

#include <QString>

#include <functional>
#include <optional>

namespace Instora::Operations {

// A program the privileged server starts for the account it works for, reached the way
// root reaches everything there: its folder walked exactly from "/" (no link followed,
// no folder another account could change), the file itself a regular file of root or
// that account that nobody else can write; the same for the working folder. The program
// is then started through the descriptors of those folders, so nothing on the way can
// be swapped between the judgment and the start. Holds the descriptors until it goes;
// the start must happen while it lives.
class RootProgram
{
public:
    // `program` as the service sends it: an absolute path (the service resolves the
    // links of the path it judged before it asks), a path relative to the working
    // folder, or a bare name, searched in the elevated search path (root's own folders,
    // whose links it may follow). Nothing, with the reason in *error, when the program
    // or the working folder cannot be reached that way.
    static std::optional<RootProgram> reach(const QString &program, const QString &workingDirectory, uint account,
                                            QString *error);

    // What to start: the program, and the working folder (empty: the caller's), both
    // named through the descriptors.
    QString program() const;
    QString workingDirectory() const;
    // The descriptor the started program must inherit: a script's interpreter opens the
    // script again by the name program() gives.
    int inheritedDescriptor() const { return m_program.folder.get(); }
    // `base` (may be empty), then what lets the child keep that descriptor across its
    // start; only async-signal-safe calls.
    std::function<void()> childModifier(const std::function<void()> &base) const;

private:
    RootProgram() = default;

    Core::ExactEntry m_program;
    Core::UniqueFd m_workingDirectory;
};

} // namespace Instora::Operations
