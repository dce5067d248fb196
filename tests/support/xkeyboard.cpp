#include "xkeyboard.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QSet>
#include <QProcess>
#include <QTest>

QString xdotool(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    if (!process.waitForFinished(20000))
        qWarning("xdotool %s did not finish", qPrintable(arguments.join(u' ')));
    // A search that meets a window as it goes away fails with an X error:
    // callers that search try again.
    const QByteArray errors = process.readAllStandardError().trimmed();
    if (!errors.isEmpty())
        qWarning("xdotool %s: %s", qPrintable(arguments.join(u' ')), errors.constData());
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

QStringList windowsNamed(const QString &caption)
{
    return xdotool({"search", "--onlyvisible", "--name", QStringLiteral("^%1$").arg(caption)}).split(u'\n', Qt::SkipEmptyParts);
}

Keyboard::Keyboard(const QString &caption)
{
    QStringList found;
    if (QTest::qWaitFor(
            [&] {
                found = windowsNamed(caption);
                return !found.isEmpty();
            },
            20000))
        m_window = found.front();
}

QRect geometryOf(const QString &window)
{
    QHash<QString, int> values;
    for (const QString &line : xdotool({"getwindowgeometry", "--shell", window}).split(u'\n')) {
        const QStringList pair = line.split(u'=');
        if (pair.size() == 2)
            values[pair[0]] = pair[1].toInt();
    }
    if (!values.contains(QStringLiteral("WIDTH")))
        return {};
    return QRect(values.value(QStringLiteral("X")), values.value(QStringLiteral("Y")), values.value(QStringLiteral("WIDTH")),
                 values.value(QStringLiteral("HEIGHT")));
}

QString placeText(const QRect &place)
{
    return QStringLiteral("%1,%2 %3x%4").arg(place.x()).arg(place.y()).arg(place.width()).arg(place.height());
}

QString focusedWindow()
{
    return xdotool({"getwindowfocus"});
}

bool Keyboard::focus()
{
    xdotool({"windowfocus", "--sync", m_window});
    return QTest::qWaitFor([&] { return focusedWindow() == m_window; }, 5000);
}

QList<quint16> udpPortsOf(qint64 pid)
{
    QSet<QByteArray> inodes;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo &fd : fds.entryInfoList(QDir::Files | QDir::System)) {
        const QString target = fd.symLinkTarget().section(u'/', -1);
        if (target.startsWith(QLatin1String("socket:[")))
            inodes.insert(target.mid(8).chopped(1).toLatin1());
    }
    QList<quint16> ports;
    for (const char *table : {"udp", "udp6"}) {
        QFile file(QStringLiteral("/proc/%1/net/%2").arg(pid).arg(QLatin1String(table)));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // the heading
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            if (fields.size() > 9 && inodes.contains(fields[9]))
                ports.push_back(quint16(fields[1].split(':').last().toUInt(nullptr, 16)));
        }
    }
    return ports;
}

quint16 newUdpPort(qint64 pid, const QList<quint16> &before, int ms)
{
    quint16 found = 0;
    const bool bound = QTest::qWaitFor(
        [&] {
            for (quint16 port : udpPortsOf(pid)) {
                if (!before.contains(port))
                    found = port;
            }
            return found != 0;
        },
        ms);
    return bound ? found : 0;
}

QList<qint64> processesRunning(const QString &name)
{
    QList<qint64> found;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &entry : proc.entryList(QDir::Dirs)) {
        bool isNumber = false;
        const qint64 pid = entry.toLongLong(&isNumber);
        QFile commandLine(proc.filePath(entry + QLatin1String("/cmdline")));
        if (isNumber && commandLine.open(QIODevice::ReadOnly) && commandLine.readAll().contains(name.toLocal8Bit()))
            found.push_back(pid);
    }
    return found;
}

bool endProgram(QProcess &program, int ms)
{
    if (program.state() != QProcess::NotRunning) {
        program.kill();
        program.waitForFinished();
    }
    return QTest::qWaitFor(
        [] { return windowsNamed(QStringLiteral("Server")).isEmpty() && windowsNamed(QStringLiteral("Client")).isEmpty(); }, ms);
}

void Keyboard::clickToFocus()
{
    xdotool({"mousemove", "--window", m_window, "5", "5", "click", "1"});
    QTest::qWait(300);
}

void Keyboard::key(const QString &keys, int delayMs)
{
    xdotool(QStringList {"key", "--delay", QString::number(delayMs)} + keys.split(u' ', Qt::SkipEmptyParts));
}

void Keyboard::type(const QString &text, int delayMs)
{
    xdotool({"type", "--delay", QString::number(delayMs), text});
}

void Keyboard::tabAndRetype(const QString &text)
{
    key(QStringLiteral("Tab"));
    key(QStringLiteral("ctrl+a"));
    type(text);
}

// Pixel rows of the window that hold text: rows with pixels darker than
// the window's background.
int inkRows(const QString &window)
{
    QProcess capture;
    capture.start(QStringLiteral("import"), {QStringLiteral("-window"), window, QStringLiteral("png:-")});
    if (!capture.waitForFinished(20000))
        return -1;
    const QImage image = QImage::fromData(capture.readAllStandardOutput(), "PNG");
    int rows = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qGray(image.pixel(x, y)) < 96) {
                ++rows;
                break;
            }
        }
    }
    return rows;
}
