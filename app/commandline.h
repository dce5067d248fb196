#pragma once

#include <QString>
#include <QStringList>

// What the command line asks of either program: udp-peers (the windows, or
// with --server the server without a window) or udp-peers-server (only the
// server). Strict: an unknown option, a missing or bad value, an option
// given twice, or a word that is no option ends the program with status 2
// and a line that says what was wrong (what it quotes of an argument cut
// to a readable length), then the usage line; no window opens.
struct CommandLine {
    static constexpr int MaxAnswersPerSecond = 1'000'000;
    enum class Run { Windows, Server, Exit };
    enum class Program { Desktop, Server }; // udp-peers, udp-peers-server

    Run run = Run::Windows;
    QString port = QStringLiteral("3001"); // for the server, checked as Listen Port checks it
    bool answers = true;                   // unless --no-answers
    int answersPerSecond = 0;              // to each source; 0: no limit (--answers-per-second)
    bool sendOnEnter = false;              // the windows' Send Text sends on Enter only (--send-on-enter)
    // For Exit: the status, and what to print first (on standard output for
    // --help and --version, else on standard error).
    int status = 0;
    QString text;
    bool toError = false;

    // `arguments` with the program's name first. udp-peers takes Qt's own
    // options for the windows too (-platform, -style, ...), and leaves
    // them to QApplication.
    static CommandLine read(Program program, const QStringList &arguments);
    static CommandLine read(Program program, int argc, char **argv);
};
