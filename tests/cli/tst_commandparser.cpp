/*
 * Feeds whole argument lists to CommandParser and compares what it reports afterwards. Each test
 * builds a fresh parser, has fill() register the same three commands, puts the program's path
 * before the row's words and calls parse(); the active command, positional arguments, unknown
 * options, values and error text are read from the parser only after that. Judging the options
 * against the active command is a separate question, put through optionFault(). The last two tests
 * cover registration and the generated help texts, where order and column width count.
 */
#include "cli/commandparser.h"
#include "testsupport.h"

#include <QCommandLineOption>

using namespace Instora::OrvoCLI;

namespace {

// parse() takes a whole argument vector, so this path stands first in each list; without it the
// first real word would be taken for the program's name.
const QString Program = QStringLiteral("/opt/installer");

// Leaves alias, examples and options at their defaults. Options join a command afterwards through
// addCommandOption(), which finds it by name, so the row has to be registered first.
CommandDescriptor row(const QString &name, const QString &description, const QString &group)
{
    CommandDescriptor command;
    command.name = name;
    command.description = description;
    command.group = group;
    return command;
}

// "install" with a value option and a flag, "help" and "version": the shapes the
// program's own table has.
void fill(CommandParser &parser)
{
    // The order of registration is visible later: commandNames() and the help list are expected to
    // give install, help, version in this order.
    parser.registerCommand(row(QStringLiteral("install"), QStringLiteral("Installs packages"),
                               QStringLiteral("Package management")));
    // The third argument names a value, which makes this an option that takes one. The next option
    // has no such name and is therefore a plain flag.
    parser.addCommandOption(QStringLiteral("install"),
                            QCommandLineOption(QStringLiteral("install-folder"), QStringLiteral("Folder."),
                                               QStringLiteral("directory")));
    parser.addCommandOption(QStringLiteral("install"),
                            QCommandLineOption(QStringLiteral("accept-telemetry"), QStringLiteral("Flag.")));
    parser.registerCommand(row(QStringLiteral("help"), QStringLiteral("Shows help"), QStringLiteral("Info")));
    parser.registerCommand(row(QStringLiteral("version"), QStringLiteral("Shows version"), QStringLiteral("Info")));
}

// The unknown options as "argument=value" entries, in the map's order.
QStringList flatten(const QMap<QString, QStringList> &options)
{
    // QMap iterates in ascending key order, so "--bogus" comes before "--install-folder=/p"
    // however the line was written. An option without a value shows up as "--bogus=", which needs
    // one empty string in its list; an empty list would yield no entry at all.
    QStringList entries;
    for (auto it = options.begin(); it != options.end(); ++it) {
        for (const QString &value : it.value())
            entries.append(it.key() + QLatin1Char('=') + value);
    }
    return entries;
}

} // namespace

// Qt Test runs a slot once per row of the slot with the same name and "_data" at its end; the two
// last tests have no rows and run once.
class tst_CommandParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The options of a line judged against the active command's own: what is named, as
    // written, when one is not the command's or lacks its value.
    void optionFault_data()
    {
        // The column names and types have to match the QFETCH lines of optionFault(), which look
        // them up by name at run time.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("kind"); // OptionFault::Kind
        QTest::addColumn<QString>("option");
        // The kind travels as an int, so the enum needs no metatype of its own to be stored in a
        // row.
        const int none = int(CommandParser::OptionFault::Kind::None);
        const int undeclared = int(CommandParser::OptionFault::Kind::Undeclared);
        const int empty = int(CommandParser::OptionFault::Kind::EmptyValue);
        QTest::newRow("own options") << QStringList{"install", "--install-folder", "/x", "--accept-telemetry"} << none
                                     << QString();
        QTest::newRow("own value with =") << QStringList{"install", "--install-folder=/x"} << none << QString();
        // "--x" is no option of the command, so it counts as the folder's value. Compare the row
        // further down where "--accept-telemetry" follows instead: that is an option of install,
        // and the value counts as missing.
        QTest::newRow("a value that looks like an option")
            << QStringList{"install", "--install-folder", "--x"} << none << QString();
        QTest::newRow("logging switches") << QStringList{"install", "--no-file-log", "--no-console-log"} << none
                                          << QString();
        QTest::newRow("after --") << QStringList{"install", "--", "--made-up"} << none << QString();
        // Without an active command there is no set of options to judge against, so even a made-up
        // option is no fault here.
        QTest::newRow("no command") << QStringList{"--made-up"} << none << QString();
        QTest::newRow("misspelt") << QStringList{"install", "--install-foldr", "/x"} << undeclared
                                  << "--install-foldr";
        QTest::newRow("misspelt with =") << QStringList{"install", "--install-foldr=/x"} << undeclared
                                         << "--install-foldr";
        // An option written ahead of the command word is judged too, against the command that
        // follows it.
        QTest::newRow("before the command") << QStringList{"--made-up", "install"} << undeclared << "--made-up";
        QTest::newRow("short") << QStringList{"install", "-v"} << undeclared << "-v";
        // The parser knows this option, but from install; the version command declares none, so it
        // is undeclared there.
        QTest::newRow("another command's") << QStringList{"version", "--install-folder", "/x"} << undeclared
                                           << "--install-folder";
        // A flag given a value is named whole, "=1" included, while the misspelt option above is
        // named without its "=/x".
        QTest::newRow("a value for a flag") << QStringList{"install", "--accept-telemetry=1"} << undeclared
                                            << "--accept-telemetry=1";
        QTest::newRow("empty value") << QStringList{"install", "--install-folder", ""} << empty << "--install-folder";
        QTest::newRow("empty value with =") << QStringList{"install", "--install-folder="} << empty
                                            << "--install-folder";
        // The next option of the command is no value: the user left it out.
        QTest::newRow("an option of the command as the value")
            << QStringList{"install", "--install-folder", "--accept-telemetry"} << empty << "--install-folder";
        // The logging switches are accepted with install though fill() never declares them, and
        // like the command's own options they do not pass as a value.
        QTest::newRow("a logging switch as the value")
            << QStringList{"install", "--install-folder", "--no-file-log", "--accept-telemetry"} << empty
            << "--install-folder";
        // Text joined by "=" is the value whatever it looks like, so this is no fault, unlike the
        // same words written apart.
        QTest::newRow("an option's name after =") << QStringList{"install", "--install-folder=--accept-telemetry"}
                                                  << none << QString();
    }

    void optionFault()
    {
        QFETCH(QStringList, args);
        QFETCH(int, kind);
        QFETCH(QString, option);
        CommandParser parser;
        fill(parser);
        // The result is not checked, since a row is about the fault alone; parse() still has to
        // run first because optionFault() speaks of the line parsed last.
        parser.parse(QStringList{Program} + args);
        const CommandParser::OptionFault fault = parser.optionFault();
        QCOMPARE(int(fault.kind), kind);
        QCOMPARE(fault.option, option);
    }

    void parse_data()
    {
        // "unknown" holds the entries flatten() makes, in key order, and "error" is compared only
        // where a row gives a text.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("positional");
        QTest::addColumn<QStringList>("unknown");
        QTest::addColumn<QString>("error");

        const QString none;
        // An option the parser does not know takes the next word as its value, so "/some/path"
        // ends up in the unknown options and not among the positional arguments.
        QTest::newRow("made-up option after the command takes the path")
            << QStringList{QStringLiteral("install"), QStringLiteral("--made-up"), QStringLiteral("/some/path")}
            << true << "install" << QStringList() << QStringList{QStringLiteral("--made-up=/some/path")} << none;
        // The word "install" counts twice: as the value of the made-up option and as the command.
        QTest::newRow("made-up option before the command takes the command word")
            << QStringList{QStringLiteral("--made-up"), QStringLiteral("install")} << true << "install"
            << QStringList() << QStringList{QStringLiteral("--made-up=install")} << none;
        QTest::newRow("made-up option alone")
            << QStringList{QStringLiteral("--made-up")} << true << "" << QStringList()
            << QStringList{QStringLiteral("--made-up=")} << none;
        // Grouped short letters make parse() fail and are named one by one in the error; the
        // unknown options stay empty, unlike with a long made-up option.
        QTest::newRow("group of unknown short options")
            << QStringList{QStringLiteral("-abc")} << false << "" << QStringList() << QStringList()
            << "Unknown options: a, b, c.";
        // The key is the argument as written, "--x=1", and its value is empty, hence the second
        // "=" that flatten() appends.
        QTest::newRow("option with its value in one argument, set aside whole")
            << QStringList{QStringLiteral("install"), QStringLiteral("--x=1")} << true << "install" << QStringList()
            << QStringList{QStringLiteral("--x=1=")} << none;
        // Once an unknown option is on the line, a declared one in its "=" form is listed among
        // the unknown options as well. The entries are sorted by key, not by their place on the
        // line.
        QTest::newRow("own option with equals sign in the fallback")
            << QStringList{QStringLiteral("install"), QStringLiteral("--install-folder=/p"), QStringLiteral("--bogus")}
            << true << "install" << QStringList()
            << QStringList{QStringLiteral("--bogus="), QStringLiteral("--install-folder=/p=")} << none;
        // The command is still known after the failure, so a caller can point to the help of
        // "install".
        QTest::newRow("own option without its value at the end")
            << QStringList{QStringLiteral("install"), QStringLiteral("--install-folder")} << false << "install"
            << QStringList() << QStringList() << "Missing value after '--install-folder'.";
        // "--bogus" does not swallow the option behind it: it is set aside with an empty value,
        // and the missing value of "--install-folder" is still reported.
        QTest::newRow("own option without its value after an unknown one")
            << QStringList{QStringLiteral("install"), QStringLiteral("--bogus"), QStringLiteral("--install-folder")}
            << false << "install" << QStringList() << QStringList{QStringLiteral("--bogus=")}
            << "Missing value after '--install-folder'.";
        // The same missing value is no error under "version", which does not declare the option.
        QTest::newRow("another command's option without value is set aside")
            << QStringList{QStringLiteral("version"), QStringLiteral("--install-folder")} << true << "version"
            << QStringList() << QStringList{QStringLiteral("--install-folder=")} << none;
        QTest::newRow("help with a topic")
            << QStringList{QStringLiteral("help"), QStringLiteral("install")} << true << "help"
            << QStringList{QStringLiteral("install")} << QStringList() << none;
        // The command word itself is left out of the positional arguments; the second word stays
        // there although it names a command too.
        QTest::newRow("only the first word names the command")
            << QStringList{QStringLiteral("install"), QStringLiteral("help")} << true << "install"
            << QStringList{QStringLiteral("help")} << QStringList() << none;
        // parse() succeeds on a word that is no command. The empty active command together with
        // the leftover word is what tells a caller.
        QTest::newRow("a word that is no command")
            << QStringList{QStringLiteral("list")} << true << "" << QStringList{QStringLiteral("list")}
            << QStringList() << none;
    }

    void parse()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, ok);
        QFETCH(QString, command);
        QFETCH(QStringList, positional);
        QFETCH(QStringList, unknown);
        QFETCH(QString, error);

        CommandParser parser;
        fill(parser);
        QCOMPARE(parser.parse(QStringList{Program} + args), ok);
        QCOMPARE(parser.activeCommand(), command);
        QCOMPARE(parser.positionalArguments(), positional);
        QCOMPARE(flatten(parser.unknownOptions()), unknown);
        // Rows with an empty expectation leave the error text open, so a new failing row has to
        // name its text to have it checked.
        if (!error.isEmpty())
            QCOMPARE(parser.errorText(), error);
    }

    // The option's value: given, given empty (which the line accepts), or not given.
    void optionValues_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("set");
        QTest::addColumn<QString>("value");
        QTest::newRow("separate value") << QStringList{QStringLiteral("install"), QStringLiteral("--install-folder"),
                                                       QStringLiteral("/opt/x")}
                                        << true << "/opt/x";
        // isSet() and value() together tell an empty value from none: here true and "", for the
        // row "not given" false and "".
        QTest::newRow("empty after equals sign")
            << QStringList{QStringLiteral("install"), QStringLiteral("--install-folder=")} << true << "";
        QTest::newRow("the last of two") << QStringList{QStringLiteral("install"), QStringLiteral("--install-folder=/a"),
                                                        QStringLiteral("--install-folder=/b")}
                                         << true << "/b";
        QTest::newRow("not given") << QStringList{QStringLiteral("install")} << false << "";
        // A value can be read whatever command is active; that the option does not belong to
        // "version" is for optionFault() to say.
        QTest::newRow("after another command") << QStringList{QStringLiteral("version"), QStringLiteral("--install-folder"),
                                                              QStringLiteral("/opt/x")}
                                               << true << "/opt/x";
    }

    void optionValues()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, set);
        QFETCH(QString, value);
        CommandParser parser;
        fill(parser);
        QVERIFY(parser.parse(QStringList{Program} + args));
        QCOMPARE(parser.isSet(QStringLiteral("install-folder")), set);
        QCOMPARE(parser.value(QStringLiteral("install-folder")), value);
    }

    // A row registered again replaces the old one whole and keeps its place.
    void reRegistrationReplacesInPlace()
    {
        CommandParser parser;
        fill(parser);
        // The replacement carries no options, so the two that fill() gave to install must be gone
        // afterwards.
        CommandDescriptor replacement = row(QStringLiteral("install"), QStringLiteral("New text"), QStringLiteral("Info"));
        parser.registerCommand(replacement);
        QCOMPARE(parser.commandNames(),
                 (QStringList{QStringLiteral("install"), QStringLiteral("help"), QStringLiteral("version")}));
        const CommandDescriptor *found = parser.findCommand(QStringLiteral("install"));
        QVERIFY(found);
        QCOMPARE(found->description, QStringLiteral("New text"));
        QVERIFY(found->options.isEmpty());
        QCOMPARE(parser.commandHelpText(QStringLiteral("install")), QStringLiteral("Synopsis: New text\n\nOptions:\n\n"));
        // All three commands are now in "Info", so the heading "Package management" disappears.
        // The column is the longest name plus two blanks: "version" has 7 letters, giving 9, and
        // "help" is followed by 5 blanks.
        QCOMPARE(parser.helpText(), QStringLiteral("\nInfo:\n"
                                                   "  install  New text\n"
                                                   "  help     Shows help\n"
                                                   "  version  Shows version\n"));

        // An option for a name nobody registered is dropped: it neither creates a command nor
        // changes the count.
        parser.addCommandOption(QStringLiteral("nosuch"), QCommandLineOption(QStringLiteral("flag")));
        QCOMPARE(parser.commandNames().size(), 3);
        QVERIFY(!parser.findCommand(QStringLiteral("nosuch")));
    }

    // A command of a group outside the five is parsed and has its own help, but the list
    // leaves it out; its name still widens the column of every group.
    void groupOutsideTheFiveIsNotListed()
    {
        CommandParser parser;
        fill(parser);
        CommandDescriptor hidden = row(QStringLiteral("a-rather-long-command"), QStringLiteral("Hidden"),
                                       QStringLiteral("Elsewhere"));
        // The alias is part of the width: 21 characters of name, ", " and 5 of alias make 28, and
        // two blanks more give the column of 30 used below.
        hidden.alias = QStringLiteral("alias");
        hidden.examples = QStringLiteral("installer a-rather-long-command");
        parser.registerCommand(hidden);
        parser.addCommandOption(hidden.name, QCommandLineOption({QStringLiteral("s"), QStringLiteral("sure")},
                                                                QStringLiteral("Sure."), QStringLiteral("how")));

        const QString padding(30 - 7, QLatin1Char(' ')); // "a-rather-long-command, alias" is 28 long
        QCOMPARE(parser.helpText(), QStringLiteral("\nPackage management:\n  install") + padding
                     + QStringLiteral("Installs packages\n\nInfo:\n  help") + QString(30 - 4, QLatin1Char(' '))
                     + QStringLiteral("Shows help\n  version") + QString(30 - 7, QLatin1Char(' '))
                     + QStringLiteral("Shows version\n"));
        // Both names of the option stand on one line, with the dashes before the first name alone,
        // followed by the name of its value in angle brackets.
        QCOMPARE(parser.commandHelpText(hidden.name),
                 QStringLiteral("Synopsis: Hidden\nExamples:\n  installer a-rather-long-command\n\nOptions:\n"
                                "  --s, sure <how>  Sure.\n\n"));
        QCOMPARE(parser.commandHelpText(QStringLiteral("nosuch")), QStringLiteral("Unknown command: nosuch"));
        QVERIFY(parser.parse({Program, hidden.name, QStringLiteral("--sure"), QStringLiteral("yes")}));
        QCOMPARE(parser.activeCommand(), hidden.name);
        // The value was given through "--sure" and is read through "s": the names of one option
        // lead to the same value.
        QCOMPARE(parser.value(QStringLiteral("s")), QStringLiteral("yes"));
    }
};

INSTORA_TEST_MAIN(tst_CommandParser)
#include "tst_commandparser.moc"
