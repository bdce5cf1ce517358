#pragma once

#include "core/rootchain.h"

#include <QString>

#include <functional>
#include <optional>

namespace Instora::Operations {

// A program the privileged server starts for the account it works for, reached the way
// root reaches everything there: its folder walked exactly from "/" (no link followed,
// no folder another account could change), the file itself a regular file of root or
// that account that nobody else can write; the same for the working folder. Where every
// folder of the walk is root's and nothing in them can be swapped by anybody else, the
// program starts by its installed path, so its "$0" and argv[0] are true. Where a folder
// of the account lies on the way, it starts through the server's descriptor of its
// folder, so nothing on the way can be swapped between the judgment and the start; the
// program and its descendants inherit no descriptor of it. Holds the descriptors until it
// goes: keep it while the program starts (a script's interpreter opens the script by the
// name program() gives).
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

    // What to start while this object lives: the installed path, or the program through
    // this process's descriptor of its folder; and the working folder (empty: the
    // caller's), named through its descriptor (the child enters it before its start).
    QString program() const;
    QString workingDirectory() const;
    // A detached program outlives this object: where a folder of the account lies on the
    // way, it is named through a descriptor that the detached program must inherit
    // (detachedDescriptor(), -1 when none is needed).
    QString detachedProgram() const;
    int detachedDescriptor() const;
    // Nobody but root can swap a component of the program's path.
    bool startsByInstalledPath() const { return m_program.rootsOnly; }

private:
    RootProgram() = default;

    Core::ExactEntry m_program;
    Core::UniqueFd m_workingDirectory;
};

} // namespace Instora::Operations
