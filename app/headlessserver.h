#pragma once

#include "datagramendpoint.h"
#include "returntimeanswer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

#include <cstdio>
#include <optional>

// What the server window does, with no window and no display: it listens
// on a port and, unless told not to, answers every arrival as the server
// window does with Auto Return Time String ticked. Each arrival is one line
// on the output: the time, the sender's address and port, the size and the
// text, escaped so that the line stays one line.
class HeadlessServer : public QObject
{
    Q_OBJECT

public:
    HeadlessServer(bool answers, std::FILE *out);

    // Binds the port (as Listen Port's text); throws EndpointError.
    void listen(const QString &port);
    qint32 port() const { return m_endpoint.LocalPort(); }

    // The bytes as the line shows them: UTF-8 as it is, except control
    // characters, line and paragraph separators and the backslash, which are
    // escaped (\r, \n, \t, \\, \u2028, \x00), and bytes that are no UTF-8,
    // which show as \xNN.
    static QByteArray escaped(QByteArrayView bytes);

signals:
    // Receiving failed for good (reported on the standard error).
    void receivingFailed();

private:
    void DataArrival(qint32 bytesTotal);
    // A failure, as one line on the standard error.
    void failed(const EndpointFailure &failure);

    DatagramEndpoint m_endpoint;
    ReturnTimeAnswer m_answer;
    bool m_answers;
    std::FILE *m_out;
    qint32 m_port = 0;
    std::optional<EndpointFailure> m_answerFailure; // the last reported; none once an answer goes out
};

// Runs the server without a window until SIGINT or SIGTERM (on Windows the
// console's Ctrl+C, Ctrl+Break or close), with status 0, or until receiving
// fails for good, with status 1: the program's exit status.
int runHeadlessServer(int argc, char **argv, const QString &port, bool answers);
