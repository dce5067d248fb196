#include "benchsupport.h"

#include "datagramendpoint.h"
#include "form2.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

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
