#include "benchsupport.h"

#include "datagramendpoint.h"
#include "form2.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

quint16 openAnsweringServer(QWidget *&window, bool ticked)
{
    auto *server = new Form2;
    server->show();
    if (!QTest::qWaitForWindowExposed(server))
        qWarning("the server window was not exposed");
    server->findChild<QCheckBox *>()->setChecked(ticked);
    server->findChild<QLineEdit *>(QStringLiteral("Text2"))->setText(QStringLiteral("0"));
    server->findChild<QPushButton *>()->click();
    window = server;
    return quint16(server->findChild<DatagramEndpoint *>()->LocalPort());
}

BlockingSocket::BlockingSocket(int timeoutMs)
{
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self);
    socklen_t length = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &length);
    port = ntohs(self.sin_port);
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const int size = 4 << 20; // as the endpoint asks for
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

BlockingSocket::~BlockingSocket()
{
    ::close(fd);
}

bool BlockingSocket::sendTo(const QByteArray &bytes, quint16 toPort) const
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(toPort);
    return ::sendto(fd, bytes.constData(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to)
        == bytes.size();
}

long BlockingSocket::receive(char *buffer, long size, quint16 *fromPort) const
{
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const long n = ::recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr *>(&from), &length);
    if (fromPort)
        *fromPort = ntohs(from.sin_port);
    return n;
}

double median(std::vector<double> values)
{
    return percentile(std::move(values), 50);
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = std::min(values.size() - 1, size_t(p / 100.0 * double(values.size())));
    return values[index];
}

long option(const QStringList &arguments, const char *name, long fallback)
{
    const qsizetype at = arguments.indexOf(QLatin1String(name));
    return at >= 0 && at + 1 < arguments.size() ? arguments[at + 1].toLong() : fallback;
}
