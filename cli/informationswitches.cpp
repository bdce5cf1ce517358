/*
 * Rewrites a raw argument list so that help and version switches become ordinary command words,
 * and words the warning for a line the parser refused. The rewriting works on plain strings and
 * needs no parser, just the names of the registered commands. The warning reads its text from a
 * parser that has already failed.
 */
#include "cli/informationswitches.h"

#include "cli/clilogging.h"
#include "cli/commandparser.h"

namespace Instora::OrvoCLI {

void warnUnparsedArguments(const CommandParser &parser, const QString &programName)
{
    const QString pointer = parser.helpPointer(programName);
    if (pointer.isEmpty())
        qCWarning(lcCli) << "Cannot parse arguments." << parser.errorText();
    else
        qCWarning(lcCli) << "Cannot parse arguments." << parser.errorText() << pointer.toUtf8().constData();
}

QStringList informationSwitchesAsCommands(const QStringList &arguments, const QStringList &commandNames)
{
    if (arguments.isEmpty())
        return arguments;
    // The program path is left out of the search, so it can never count as a switch.
    const QStringList rest = arguments.mid(1);
    const auto hasAny = [&rest](std::initializer_list<QLatin1String> switches) {
        for (const QLatin1String &name : switches) {
            if (rest.contains(name))
                return true;
        }
        return false;
    };
    // Help wins when both kinds are present: "--version -h" becomes "help".
    const bool help = hasAny({QLatin1String("-h"), QLatin1String("--help")});
    if (!help && !hasAny({QLatin1String("--version"), QLatin1String("-v")}))
        return arguments;

    QStringList result{arguments.first()};
    if (help) {
        result.append(QStringLiteral("help"));
        // A help switch was found, so the list is not empty. The topic must come first: "--help
        // install" gives plain "help", and "help --help" does not become "help help".
        const QString &first = rest.first();
        if (!first.startsWith(QLatin1Char('-')) && first != QLatin1String("help") && commandNames.contains(first))
            result.append(first);
    } else {
        result.append(QStringLiteral("version"));
    }
    // Read from the raw arguments by the logging set-up; kept so the line stays what it was.
    for (const QLatin1String &logging : {QLatin1String("--no-console-log"), QLatin1String("--no-file-log")}) {
        if (rest.contains(logging))
            result.append(logging);
    }
    return result;
}

} // namespace Instora::OrvoCLI
