/*
 * Puts per-command options on top of QCommandLineParser, which holds one flat set of option names.
 * The command table is filled first, rows before their options. A parse then runs the Qt parser
 * over the whole line to find the command word and, when that fails, again over a shortened line
 * whose undeclared options have moved to m_unknownOptions; values and positional arguments are
 * read from the last of these runs. The fault check walks the saved raw line instead, because the
 * Qt parser accepts another command's option and takes a following option as a value. The help
 * lists need only the table.
 */
#include "cli/commandparser.h"

#include "cli/terminalio.h"

#include <algorithm>

namespace Instora::OrvoCLI {

namespace {

// The help groups, in the order the help lists them. Rows of any other group are
// parsed like every row but are not listed.
const QStringList &categoryOrder()
{
    static const QStringList order = {
        QStringLiteral("Package management"), QStringLiteral("Authentication"),
        QStringLiteral("Info"), QStringLiteral("Settings"), QStringLiteral("Telemetry"),
    };
    return order;
}

QString displayName(const CommandDescriptor &command)
{
    return command.alias.isEmpty() ? command.name
                                   : command.name + QStringLiteral(", ") + command.alias;
}

bool isOptionLike(const QString &argument)
{
    // A lone "-" or "--" counts as an ordinary argument, so the fallback parse keeps it and the Qt
    // parser still sees the end-of-options mark.
    return argument.startsWith(QLatin1Char('-')) && argument != QLatin1String("-")
        && argument != QLatin1String("--");
}

} // namespace

CommandParser::CommandParser() = default;

void CommandParser::registerCommand(const CommandDescriptor &command)
{
    for (CommandDescriptor &row : m_commands) {
        if (row.name == command.name) {
            // The assignment also drops the options already added to the row, so a command has to
            // be registered before addCommandOption() is called for it.
            row = command;
            return;
        }
    }
    m_commands.append(command);
}

const CommandDescriptor *CommandParser::findCommand(const QString &name) const
{
    for (const CommandDescriptor &row : m_commands) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

void CommandParser::addCommandOption(const QString &command, const QCommandLineOption &option)
{
    CommandDescriptor *target = nullptr;
    for (CommandDescriptor &row : m_commands) {
        if (row.name == command) {
            target = &row;
            break;
        }
    }
    if (!target)
        return;

    // The names are compared before the option joins its row below; the other way round the scan
    // would find the option itself and never hand it to the Qt parser. One shared name is enough
    // to count as known, since QCommandLineParser refuses an option whose name it already has.
    const QStringList newNames = option.names();
    bool known = false;
    for (const CommandDescriptor &row : std::as_const(m_commands)) {
        for (const QCommandLineOption &existing : row.options) {
            const QStringList names = existing.names();
            known = std::any_of(names.begin(), names.end(),
                                [&newNames](const QString &name) { return newNames.contains(name); });
            if (known)
                break;
        }
        if (known)
            break;
    }

    target->options.append(option);
    // The underlying parser knows no commands: a name shared by several commands is
    // registered with it once, with the texts of its first registration.
    if (!known)
        m_commandLineParser.addOption(option);
}

bool CommandParser::parse(const QStringList &arguments)
{
    m_lineArguments = arguments;
    bool ok = m_commandLineParser.parse(arguments);
    // The command is taken from the first run even when that run failed, because the fallback
    // needs it to tell declared options from the others.
    setActiveCommand();
    m_unknownOptions.clear();

    QStringList parsed = arguments;
    // With `search --colour red` the first run fails on the unregistered name; the fallback stores
    // "red" under "--colour", and the second run sees only `search` and succeeds.
    if (!ok) {
        const QStringList remaining = parseKnownAndUnknownArguments(arguments);
        if (!remaining.isEmpty()) {
            ok = m_commandLineParser.parse(remaining);
            // The end-of-line check has to see what the last run saw: `search --size 3 --host-os
            // --colour red` shrinks to `search --host-os`, which lacks a value although the full
            // line ends in "red".
            parsed = remaining;
        }
    }
    // A command's own option at the end of the line without its value is a line the
    // user did not finish; running the command without it would do something else.
    if (!ok && lacksValueAtEnd(parsed))
        return false;
    // A line without a command word also succeeds when its options pass, so a true result does not
    // imply that there is an active command.
    return ok || !m_activeCommand.isEmpty();
}

void CommandParser::setActiveCommand()
{
    m_activeCommand.clear();
    const QStringList positional = m_commandLineParser.positionalArguments();
    if (!positional.isEmpty() && findCommand(positional.first()))
        m_activeCommand = positional.first();
}

// The value of a declared option needs no handling here: it does not look like an option, so the
// next turn of the loop keeps it. `search --host-os linux --colour red` leaves the program path,
// `search`, `--host-os` and `linux`, in that order.
QStringList CommandParser::parseKnownAndUnknownArguments(const QStringList &arguments)
{
    QStringList remaining;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (!isOptionLike(argument)) {
            remaining.append(argument);
            continue;
        }
        QString name;
        if (argument.startsWith(QLatin1String("--"))) {
            name = argument.mid(2);
        } else if (argument.size() >= 3) {
            // A group of short options goes to the underlying parser as written.
            remaining.append(argument);
            continue;
        } else {
            name = argument.mid(1);
        }

        if (isKnownOption(name)) {
            remaining.append(argument);
            continue;
        }
        QStringList &values = m_unknownOptions[argument];
        // An argument that starts with a dash is not taken as the value: `--colour --size 3` gives
        // "--colour" one empty string and "--size" the value "3". Each occurrence appends one
        // entry, so a repeated option keeps its values in order.
        if (i + 1 < arguments.size() && !arguments.at(i + 1).startsWith(QLatin1Char('-'))) {
            values.append(arguments.at(i + 1));
            ++i;
        } else {
            values.append(QString());
        }
    }
    return remaining;
}

bool CommandParser::isKnownOption(const QString &name) const
{
    const CommandDescriptor *row = findCommand(m_activeCommand);
    // Without an active command nothing counts as declared, so the fallback then also sets aside
    // options that some row does declare.
    if (m_activeCommand.isEmpty() || !row)
        return false;
    return std::any_of(row->options.begin(), row->options.end(),
                       [&name](const QCommandLineOption &option) { return option.names().contains(name); });
}

// Looking at the last argument is enough, because the Qt parser takes whatever follows a value
// option as its value. `--config=x` does not match, as the text after the dashes must equal an
// option name.
bool CommandParser::lacksValueAtEnd(const QStringList &parsed) const
{
    const CommandDescriptor *row = m_activeCommand.isEmpty() ? nullptr : findCommand(m_activeCommand);
    if (!row || parsed.size() < 2 || !parsed.last().startsWith(QLatin1String("--")))
        return false;
    const QString name = parsed.last().mid(2);
    return std::any_of(row->options.begin(), row->options.end(), [&name](const QCommandLineOption &option) {
        return !option.valueName().isEmpty() && option.names().contains(name);
    });
}

// Answers from the last parser run, so an option that was set aside has to be read through
// unknownOptions(). For a repeated option the Qt parser returns the last value.
QString CommandParser::value(const QString &optionName) const
{
    return m_commandLineParser.value(optionName);
}

// Tells whether the option was on the line, not whether the active command declares it: with the
// general commands, `install --pat` passes the first run and "pat" is set, while optionFault()
// reports it.
bool CommandParser::isSet(const QString &optionName) const
{
    return m_commandLineParser.isSet(optionName);
}

QStringList CommandParser::commandNames() const
{
    QStringList names;
    names.reserve(m_commands.size());
    for (const CommandDescriptor &row : m_commands)
        names.append(row.name);
    return names;
}

// At most one word is dropped: `install install` still leaves one "install" as an argument.
QStringList CommandParser::positionalArguments() const
{
    QStringList positional = m_commandLineParser.positionalArguments();
    if (!positional.isEmpty() && findCommand(positional.first()))
        positional.removeFirst();
    return positional;
}

QString CommandParser::errorText() const
{
    return m_commandLineParser.errorText();
}

bool CommandParser::isProgramSwitch(const QString &name)
{
    static const QStringList programSwitches = {QStringLiteral("no-console-log"), QStringLiteral("no-file-log")};
    return programSwitches.contains(name);
}

CommandParser::OptionFault CommandParser::optionFault() const
{
    const CommandDescriptor *row = m_activeCommand.isEmpty() ? nullptr : findCommand(m_activeCommand);
    if (!row)
        return {};
    const auto declared = [row](const QString &name) -> const QCommandLineOption * {
        for (const QCommandLineOption &option : row->options) {
            if (option.names().contains(name))
                return &option;
        }
        return nullptr;
    };

    for (qsizetype i = 1; i < m_lineArguments.size(); ++i) {
        const QString &argument = m_lineArguments.at(i);
        // Everything after "--" is a positional argument, as for the underlying parser.
        if (argument == QLatin1String("--"))
            break;
        if (!isOptionLike(argument))
            continue;
        const qsizetype equals = argument.indexOf(QLatin1Char('='));
        const QString written = equals < 0 ? argument : argument.left(equals);
        // This table has no short options: a single dash is never one of them.
        const bool isLong = written.startsWith(QLatin1String("--"));
        const QString name = written.mid(2);
        if (isLong && isProgramSwitch(name) && equals < 0)
            continue;
        const QCommandLineOption *option = isLong ? declared(name) : nullptr;
        if (!option)
            return {OptionFault::Kind::Undeclared, written};
        if (option->valueName().isEmpty()) {
            // A switch that was given a value is reported as the whole argument, such as
            // `--pat=x`, because its bare name is one the command does declare.
            if (equals >= 0)
                return {OptionFault::Kind::Undeclared, argument};
            continue;
        }
        // The value follows the "=" or is the next argument. That argument is no value when
        // it is itself an option of the command (or a switch of the program): the user
        // left the value out, and the option would otherwise swallow the next one.
        const QString value = equals >= 0 ? argument.mid(equals + 1) : m_lineArguments.value(i + 1);
        // `install --install-folder --accept-telemetry` is refused here, but the same text after
        // an "=" is accepted as the folder. A next argument that is an undeclared option also
        // passes as the value.
        if (equals < 0) {
            const QString next = value.section(QLatin1Char('='), 0, 0);
            if (next.startsWith(QLatin1String("--")) && (declared(next.mid(2)) || isProgramSwitch(next.mid(2))))
                return {OptionFault::Kind::EmptyValue, written};
            // Skips the value, so that a folder named "-x" is not examined as an option on the
            // next turn.
            ++i;
        }
        // Past the end of the line value(i + 1) yields an empty string, so a missing last value
        // and `--config=` both end here.
        if (value.isEmpty())
            return {OptionFault::Kind::EmptyValue, written};
    }
    return {};
}

QString CommandParser::optionFaultText(const QString &programName) const
{
    const OptionFault fault = optionFault();
    if (fault.kind == OptionFault::Kind::None)
        return QString();
    const QString what = fault.kind == OptionFault::Kind::Undeclared ? QStringLiteral("Unknown option: ")
                                                                      : QStringLiteral("Missing value for option: ");
    return what + visibleText(fault.option) + QStringLiteral(". ") + helpPointer(programName);
}

QString CommandParser::helpPointer(const QString &programName) const
{
    if (m_activeCommand.isEmpty())
        return QString();
    return QStringLiteral("See \"") + visibleText(programName) + QStringLiteral(" help ") + m_activeCommand
        + QStringLiteral("\" for the options of '") + m_activeCommand + QStringLiteral("'.");
}

QString CommandParser::helpText() const
{
    return QStringLiteral("\n") + generateCommandsHelp();
}

QString CommandParser::generateCommandsHelp() const
{
    QString text;
    bool first = true;
    for (const QString &group : categoryOrder()) {
        QString lines;
        for (const CommandDescriptor &row : m_commands) {
            if (row.group == group)
                lines += formatCommandInfo(row);
        }
        if (lines.isEmpty())
            continue;
        if (!first)
            text += QLatin1Char('\n');
        first = false;
        text += group + QStringLiteral(":\n") + lines;
    }
    return text;
}

QString CommandParser::formatCommandInfo(const CommandDescriptor &command) const
{
    // One column width for every group, so the descriptions line up across the list.
    qsizetype width = 0;
    for (const CommandDescriptor &row : m_commands)
        width = std::max(width, displayName(row).size());
    // With "remove-installation" (19 characters) as the longest name the width is 21, so "list" is
    // followed by 17 spaces.
    width += 2;
    return QStringLiteral("  ") + displayName(command).leftJustified(width) + command.description
        + QLatin1Char('\n');
}

QString CommandParser::commandHelpText(const QString &name) const
{
    const CommandDescriptor *row = findCommand(name);
    if (!row)
        return QStringLiteral("Unknown command: ") + name;

    QString text = QStringLiteral("Synopsis: ") + row->description;
    if (!row->examples.isEmpty())
        text += QStringLiteral("\nExamples:\n  ") + row->examples;
    text += QStringLiteral("\n\nOptions:\n");
    QStringList displayNames;
    addDisplayNameAndOptions(displayNames, text, row->options);
    text += QLatin1Char('\n');
    return text;
}

void CommandParser::addDisplayNameAndOptions(QStringList &displayNames, QString &text,
                                             const QList<QCommandLineOption> &options)
{
    const qsizetype first = displayNames.size();
    qsizetype width = 0;
    for (const QCommandLineOption &option : options) {
        QString name = option.names().join(QStringLiteral(", "));
        if (!option.valueName().isEmpty())
            name += QStringLiteral(" <") + option.valueName() + QLatin1Char('>');
        width = std::max(width, name.size());
        displayNames.append(name);
    }
    width += 2;
    for (qsizetype i = 0; i < options.size(); ++i) {
        text += QStringLiteral("  --") + displayNames.at(first + i).leftJustified(width)
            + options.at(i).description() + QLatin1Char('\n');
    }
}

} // namespace Instora::OrvoCLI
