/*
 * Turns the arguments into a CommandLine that says what to run, or what to print and with which
 * status to end. read() declares the options of the given program, parses, and then checks in
 * stages: words that are no option, repeated options, help and version, options that do not fit
 * the mode, and last the values. The first stage that objects decides the result. Nothing is
 * printed or ended here; the caller acts on what is returned.
 */
#include "commandline.h"

#include "endpointerror.h"
#include "listenaddress.h"

#include <QCommandLineParser>
#include <QCoreApplication>

namespace {

// Qt's options for a program with windows (QGuiApplication, QApplication),
// which QApplication takes off the command line: those that take a value,
// and those that do not.
const char *const qtValueOptions[] = {"platform",      "platformpluginpath",
                                      "platformtheme", "plugin",
                                      "qmljsdebugger", "qwindowgeometry",
                                      "qwindowicon",   "qwindowtitle",
                                      "display",       "geometry",
                                      "style",         "stylesheet",
                                      "session",       "name",
                                      "title",         "fontengine",
                                      "dialogs"};
const char *const qtFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

QString programName(CommandLine::Program program)
{
    return program == CommandLine::Program::Desktop ? QStringLiteral("udp-peers") : QStringLiteral("udp-peers-server");
}

QString description(CommandLine::Program program)
{
#ifdef Q_OS_WIN
    const QString more = QStringLiteral("README.txt, beside the program, says more.");
#else
    const QString more = program == CommandLine::Program::Desktop ? QStringLiteral("See udp-peers(1).")
                                                                  : QStringLiteral("See udp-peers-server(1).");
#endif
    if (program == CommandLine::Program::Server) {
        return QStringLiteral("Listens for UDP datagrams and answers each as the Server window of udp-peers\n"
                              "does with Auto Return Time String ticked: \"Return Time: \", the date and time,\n"
                              "CR LF and the text. Each arrival is a line on the standard output. ")
            + more;
    }
    return QStringLiteral("Two windows, Client and Server, that exchange UDP datagrams: every edit of\n"
                          "Send Text goes out as one datagram to To Ip and To Port, and every datagram\n"
                          "that arrives on Listen Port shows in the Return area. ")
        + more
        + QStringLiteral("\nWith --server, no window: what the Server window does, with Auto Return\n"
                         "Time String ticked, and a line on the standard output for each arrival.");
}

// What a report quotes of an argument ('...'), cut to a readable length:
// an argument may be as long as the system allows.
QString cutQuoted(const QString &report)
{
    constexpr qsizetype Kept = 60;
    // From the first quote to the last, so a quote within the argument does not end it. An
    // argument of 100 characters keeps its first 60, then the ellipsis, the closing quote and what
    // follows it. A report with no quote, or with a single one, comes back whole.
    const qsizetype open = report.indexOf(u'\'');
    const qsizetype close = report.lastIndexOf(u'\'');
    if (open < 0 || close - open - 1 <= Kept)
        return report;
    return report.left(open + 1 + Kept) + QStringLiteral("\u2026") + report.mid(close);
}

CommandLine failure(const QString &program, const QString &what, const QString &usage)
{
    // Every refusal is made here, so all of them share the status, the stream and the usage line.
    CommandLine line;
    line.run = CommandLine::Run::Exit;
    line.status = 2;
    line.toError = true;
    line.text = program + QLatin1String(": ") + what + u'\n' + usage + u'\n';
    return line;
}

} // namespace

CommandLine CommandLine::read(Program program, const QStringList &arguments)
{
    const QString name = programName(program);
    QCommandLineParser parser;
    parser.setApplicationDescription(description(program));
    // In Qt's default mode -platform would be read as the single letters -p, -l, -a and so on.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions); // Qt's -platform and the like
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption server(QStringLiteral("server"),
                                    QStringLiteral("Runs the server without a window or a display, until Ctrl+C."));
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("Where the server listens: a port (0: a free one; default: 3001), an address of this "
                       "computer and a port (192.0.2.10:3001, [2001:db8::10]:3001), or a "
                       "multicast group and a port (239.255.255.250:1900, [ff02::fb%eth0]:5353)."),
        QStringLiteral("port"), QStringLiteral("3001"));
    const QCommandLineOption noAnswers(QStringLiteral("no-answers"),
                                       QStringLiteral("The server shows what arrives and answers nothing."));
    const QCommandLineOption answersPerSecond(
        QStringLiteral("answers-per-second"),
        QStringLiteral("Answers at most this many arrivals a second from each source (an IPv4 address, an IPv6 /64); "
                       "the others are shown, not answered (default: no limit)."),
        QStringLiteral("count"));
    const QCommandLineOption sendOnEnter(
        QStringLiteral("send-on-enter"),
        QStringLiteral("Send Text sends its line on Enter only, not at each edit (its context menu switches it)."));
    // The server program does not declare these two, so there they end as unknown options when the
    // line is parsed.
    if (program == Program::Desktop)
        parser.addOptions({server, sendOnEnter});
    parser.addOptions({port, noAnswers, answersPerSecond});
    // Declared only so that the strict parsing lets them through; their values are not read here.
    // The flags must be kept apart from those with a value, or a flag would swallow the next
    // argument.
    if (program == Program::Desktop) {
        for (const char *option : qtValueOptions) {
            QCommandLineOption qt(QString::fromLatin1(option), QString(), QStringLiteral("value"));
            qt.setFlags(QCommandLineOption::HiddenFromHelp);
            parser.addOption(qt);
        }
        for (const char *option : qtFlagOptions) {
            QCommandLineOption qt(QString::fromLatin1(option));
            qt.setFlags(QCommandLineOption::HiddenFromHelp);
            parser.addOption(qt);
        }
    }
    // The usage line names the program as it is installed, whatever started it.
    QString helpText = parser.helpText();
    const QString usage = QStringLiteral("Usage: %1 [options]").arg(name);
    // Replaces the first line of Qt's help text, up to its line end. The text is taken after the
    // last addOption(), so it lists every option that is not hidden.
    helpText.replace(0, helpText.indexOf(u'\n'), usage);

    // parse() and not process(): process() would print and end the program by itself on an error
    // or on --help.
    if (!parser.parse(arguments))
        return failure(name, cutQuoted(parser.errorText()), usage);
    // A port without its option, such as "udp-peers-server 3001", ends here.
    if (!parser.positionalArguments().isEmpty())
        return failure(name, cutQuoted(QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().front())),
                       usage);
    // Given twice, an option would take one of its values silently.
    const QStringList given = parser.optionNames();
    // optionNames() lists an option once for each time it was given. Qt's own options are not in
    // this list, so they may be repeated.
    for (const QCommandLineOption &option : {server, sendOnEnter, port, noAnswers, answersPerSecond}) {
        if (given.count(option.names().front()) > 1)
            return failure(name, QStringLiteral("--%1 is given more than once.").arg(option.names().front()), usage);
    }

    CommandLine line;
    // --help-all comes with addHelpOption(), which returns only the option for --help, so it is
    // asked for by name. Help is given only on a line that passed the checks above, but before
    // values are looked at: "--help --port x" still prints the help. With --help and --version
    // together, the version is printed.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all")) || parser.isSet(version)) {
        line.run = Run::Exit;
        line.text = parser.isSet(version) ? name + u' ' + QCoreApplication::applicationVersion() + u'\n' : helpText;
        return line;
    }
    // The server program is compared first, so isSet() is not asked about an option that was not
    // declared for it.
    const bool serves = program == Program::Server || parser.isSet(server);
    if (program == Program::Desktop && serves && parser.isSet(sendOnEnter))
        return failure(name, QStringLiteral("--send-on-enter is an option of the windows, which --server opens none of"), usage);
    if (!serves) {
        line.sendOnEnter = parser.isSet(sendOnEnter);
        // These would have no effect on the windows, so they are refused instead of ignored. For
        // --port the report ends with "udp-peers --server --port PORT"; --no-answers takes no
        // value, so nothing follows it.
        for (const QCommandLineOption &option : {port, noAnswers, answersPerSecond}) {
            if (parser.isSet(option))
                return failure(name,
                               QStringLiteral("--%1 is an option of the server without a window: %2 --server --%1%3")
                                   .arg(option.names().front(), name,
                                        option.valueName().isEmpty() ? QString() : u' ' + option.valueName().toUpper()),
                               usage);
        }
        return line;
    }
    line.run = Run::Server;
    line.port = parser.value(port);
    // From here on the fields are filled before they are checked; a failure returns a line of its
    // own, so a bad value never reaches the caller.
    line.answers = !parser.isSet(noAnswers);
    if (parser.isSet(answersPerSecond)) {
        bool isNumber = false;
        const QString count = parser.value(answersPerSecond);
        // "abc", an empty value and a number too large for an int all leave isNumber false. 0 is a
        // number but is refused too, as 0 in this field stands for no limit.
        line.answersPerSecond = count.toInt(&isNumber);
        if (!isNumber || line.answersPerSecond < 1 || line.answersPerSecond > MaxAnswersPerSecond)
            return failure(name,
                           cutQuoted(QStringLiteral("--answers-per-second: '%1' is not a count from 1 to %2.")
                                         .arg(count)
                                         .arg(MaxAnswersPerSecond)),
                           usage);
    }
    // Only the exception matters here: the address read is dropped and line.port stays text, which
    // is what HeadlessServer::listen() takes. A bad port is thus told with the usage line, before
    // a server is made.
    try {
        ListenAddress::fromText(line.port, QStringLiteral("--port"));
    } catch (const EndpointError &error) {
        return failure(name, error.report(), usage);
    }
    return line;
}

CommandLine CommandLine::read(Program program, int argc, char **argv)
{
    QStringList arguments;
    // The system hands over the arguments in its local encoding. The program's name at index 0 is
    // kept, since the parser skips the first entry.
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return read(program, arguments);
}
