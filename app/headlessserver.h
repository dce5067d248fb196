#pragma once

#include "answerlimit.h"
#include "datagramendpoint.h"
#include "linetime.h"
#include "linewriter.h"
#include "returntimeanswer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

#include <QHash>

#include <optional>

// What the server window does, with no window and no display: it listens
// on a port (or an address or a group, as Listen Port takes them) and,
// unless told not to, answers every arrival as the server window does with
// Auto Return Time String ticked. Each arrival is one line on the output:
// the time, the sender's address and port (and "to" the group, for a
// datagram sent to a multicast group), the size and the text, escaped so
// that the line stays one line. Failures are lines on the standard error,
// at most one a second of each kind, through a writer of their own: neither
// output can hold the answers.
class HeadlessServer : public QObject
{
    Q_OBJECT

public:
    // `program` names the program in its reports. `answersPerSecond`
    // limits the answers to each source (AnswerLimit); 0: no limit.
    HeadlessServer(bool answers, int answersPerSecond, LineWriter &out, LineWriter &err, const QString &program);

    // Binds the port (as Listen Port's text); throws EndpointError.
    void listen(const QString &port);
    qint32 port() const { return m_endpoint.LocalPort(); }
    // What it says once it listens: the port, and where this computer can
    // be reached, by interface.
    QString startText() const;

    // Appends the bytes as the line shows them: UTF-8 as it is, except what a
    // terminal acts on or what reorders the line, which is escaped: the C0
    // controls and DEL (\r, \n, \t, \x1b), the C1 controls, the line and
    // paragraph separators and the bidi controls (\u009b, \u2028, \u202e),
    // and the backslash (\\); bytes that are no UTF-8 show as \xNN.
    static void appendEscaped(QByteArray &line, QByteArrayView bytes);

signals:
    // Receiving failed for good (reported on the standard error).
    void receivingFailed();

private:
    void DataArrival(qint32 bytesTotal);
    // A failure, as one line on the standard error.
    void failed(const EndpointFailure &failure);
    // A report on the standard error; of a kind told less than a second
    // ago, only counted, and told as "(N more like it)" with the next.
    void report(const QString &kind, const QString &text);

    DatagramEndpoint m_endpoint;
    ReturnTimeAnswer m_answer;
    struct Told {
        qint64 atMs; // ProgramTime: the reports' and the limit's seconds
        qint64 more = 0;
    };

    QByteArray m_received; // the arrival's bytes, kept from arrival to arrival
    LineTime m_time;
    QByteArray m_line; // kept from arrival to arrival
    NetAddress m_lastSender;
    QByteArray m_senderText; // the last sender, as the lines write it
    bool m_answers;
    std::optional<AnswerLimit> m_limit;
    LineWriter &m_out;
    LineWriter &m_err;
    QHash<QString, Told> m_told;
    QString m_program;
    qint32 m_port = 0;
    std::optional<EndpointFailure> m_answerFailure; // the last reported; none once an answer goes out
};

// Runs the server without a window until SIGINT, SIGTERM or SIGHUP (on
// Windows the console's Ctrl+C, Ctrl+Break or close), with status 0; until
// receiving fails for good, with status 1; or until the reader of its
// standard output goes away, with status ReaderGoneStatus: the program's
// exit status. `program` names the program in what it writes.
inline constexpr int ReaderGoneStatus = 141; // as a program that SIGPIPE ends
int runHeadlessServer(int argc, char **argv, const QString &program, const QString &port, bool answers, int answersPerSecond);
