#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace Instora::OrvoCLI {

// One row of the command table. A plain value; assignment replaces every field.
struct CommandDescriptor
{
    QString name;        // the command word (exact, case-sensitive)
    QString alias;       // shown in the help list only; never accepted on the line
    QString description; // one line: the help list's text and the command's synopsis
    QString examples;    // shown under "Examples:" when not empty
    QString group;       // the help group the command is listed under
    QList<QCommandLineOption> options; // the command's own options, in the order added
};

// Turns the argument list into one active command with its options and positional
// arguments, and writes the help texts. The command word is the first positional
// argument. Options that the active command does not declare are set aside, with the
// value that follows them, instead of failing the line. Filled once, parsed once, then
// only read; a plain class of the thread that uses it.
class CommandParser
{
public:
    CommandParser();

    // Replaces a row of the same name in place (its position stays), else appends.
    void registerCommand(const CommandDescriptor &command);
    // The first row with exactly this name, or null; valid until the table changes.
    const CommandDescriptor *findCommand(const QString &name) const;
    // Adds the option to the command's row; nothing when the command is not registered.
    // An option name already known from any row is not registered again underneath.
    void addCommandOption(const QString &command, const QCommandLineOption &option);

    // Parses the whole argument list (program path first). True when the line was
    // understood, and always when its first positional argument names a command,
    // unless an option of that command is the last argument and lacks its value.
    bool parse(const QStringList &arguments);

    QString activeCommand() const { return m_activeCommand; }
    QString value(const QString &optionName) const;
    bool isSet(const QString &optionName) const;
    // Options set aside by the fallback parse: the argument as written → its values
    // in order (an empty string for a missing value).
    QMap<QString, QStringList> unknownOptions() const { return m_unknownOptions; }
    // Whether `name` (without its dashes) is a switch of the program itself
    // ("no-console-log", "no-file-log"), which every line may carry.
    static bool isProgramSwitch(const QString &name);
    QStringList commandNames() const;
    // Positional arguments without the first one when it names a registered command.
    QStringList positionalArguments() const;
    QString errorText() const;

    // What is wrong with the options of the line for the active command: the first
    // option that the command does not declare (written as on the line, without an "="
    // part), or the first of its own options that needs a value and was given an empty
    // one, or none: an option of the command (or a program switch) as the next argument
    // is no value. The logging switches that the program reads for itself are everybody's.
    struct OptionFault
    {
        enum class Kind { None, Undeclared, EmptyValue };
        Kind kind = Kind::None;
        QString option;
    };
    OptionFault optionFault() const;
    // The words for the user of optionFault(), with a pointer to the command's help in
    // `programName` ("Missing value for option: --x. See \"p help c\" for the options of
    // 'c'."), control characters shown as escapes; empty when there is no fault.
    QString optionFaultText(const QString &programName) const;
    // "See \"p help c\" for the options of 'c'." for the active command c and `programName`
    // p; empty without an active command.
    QString helpPointer(const QString &programName) const;

    QString helpText() const;
    QString commandHelpText(const QString &name) const;

private:
    void setActiveCommand();
    QStringList parseKnownAndUnknownArguments(const QStringList &arguments);
    bool isKnownOption(const QString &name) const;
    bool lacksValueAtEnd(const QStringList &parsed) const;
    QString generateCommandsHelp() const;
    QString formatCommandInfo(const CommandDescriptor &command) const;
    static void addDisplayNameAndOptions(QStringList &displayNames, QString &text,
                                         const QList<QCommandLineOption> &options);

    QCommandLineParser m_commandLineParser;
    QList<CommandDescriptor> m_commands;
    QString m_activeCommand;
    QMap<QString, QStringList> m_unknownOptions;
    QStringList m_lineArguments; // the line of the last parse, program path first
};

} // namespace Instora::OrvoCLI
