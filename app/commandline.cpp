#include "commandline.h"

#include "endpointerror.h"
#include "porttext.h"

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

CommandLine failure(const QString &program, const QString &what, const QString &usage)
{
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
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions); // Qt's -platform and the like
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption server(QStringLiteral("server"),
                                    QStringLiteral("Runs the server without a window or a display, until Ctrl+C."));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("The port the server listens on (0: a free one; default: 3001)."),
                                  QStringLiteral("port"), QStringLiteral("3001"));
    const QCommandLineOption noAnswers(QStringLiteral("no-answers"),
                                       QStringLiteral("The server shows what arrives and answers nothing."));
    if (program == Program::Desktop)
        parser.addOption(server);
    parser.addOptions({port, noAnswers});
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
    helpText.replace(0, helpText.indexOf(u'\n'), usage);

    if (!parser.parse(arguments))
        return failure(name, parser.errorText(), usage);
    if (!parser.positionalArguments().isEmpty())
        return failure(name, QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().front()), usage);

    CommandLine line;
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all")) || parser.isSet(version)) {
        line.run = Run::Exit;
        line.text = parser.isSet(version) ? name + u' ' + QCoreApplication::applicationVersion() + u'\n' : helpText;
        return line;
    }
    const bool serves = program == Program::Server || parser.isSet(server);
    if (!serves) {
        for (const QCommandLineOption &option : {port, noAnswers}) {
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
    line.answers = !parser.isSet(noAnswers);
    try {
        portInRange(line.port, 0, QStringLiteral("--port"));
    } catch (const EndpointError &error) {
        return failure(name, error.report(), usage);
    }
    return line;
}

CommandLine CommandLine::read(Program program, int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return read(program, arguments);
}
