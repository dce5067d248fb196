#include "xkeyboard.h"

#include <QImage>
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
    return xdotool({"search", "--onlyvisible", "--name", QStringLiteral("^%1$").arg(caption)})
        .split(u'\n', Qt::SkipEmptyParts);
}

Keyboard::Keyboard(const QString &caption)
{
    QStringList found;
    if (QTest::qWaitFor([&] {
            found = windowsNamed(caption);
            return !found.isEmpty();
        }, 20000))
        m_window = found.front();
}

void Keyboard::focus()
{
    xdotool({"windowfocus", "--sync", m_window});
    QTest::qWait(100);
}

bool endProgram(QProcess &program, int ms)
{
    if (program.state() != QProcess::NotRunning) {
        program.kill();
        program.waitForFinished();
    }
    return QTest::qWaitFor([] {
        return windowsNamed(QStringLiteral("Server")).isEmpty() && windowsNamed(QStringLiteral("Client")).isEmpty();
    }, ms);
}

void Keyboard::clickToFocus()
{
    xdotool({"mousemove", "--window", m_window, "5", "5", "click", "1"});
    QTest::qWait(300);
}

void Keyboard::key(const QString &keys, int delayMs)
{
    xdotool(QStringList{"key", "--delay", QString::number(delayMs)} + keys.split(u' ', Qt::SkipEmptyParts));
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
