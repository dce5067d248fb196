// The Return area's layout without a widget: a page of a text at a size and
// a font, held against a plain layout of the whole text's paragraphs, which
// breaks its lines without bounds, cuts or guesses.

#include "textpage.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QTest>
#include <QTextLayout>

namespace {

struct Line {
    qsizetype start; // in the text
    QString text;    // without its line break
    qreal height;
};

// The lines of the text from `from` (a paragraph's start), each paragraph
// laid out on its own, as a plain label breaks them; `most` of them at most.
QList<Line> plainLines(const QString &text, qsizetype from, const QFont &font, int width, int most = 400)
{
    QList<Line> lines;
    QTextOption option(Qt::AlignLeft | Qt::AlignTop);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    for (qsizetype start = from; start <= text.size() && lines.size() < most;) {
        qsizetype end = start;
        while (end < text.size() && text[end] != u'\n' && text[end] != u'\r')
            ++end;
        const QString paragraph = text.mid(start, end - start);
        QTextLayout layout(paragraph, font);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid() && lines.size() < most; line = layout.createLine()) {
            line.setLeadingIncluded(true);
            line.setLineWidth(width);
            lines.push_back({start + line.textStart(), paragraph.mid(line.textStart(), line.textLength()), line.height()});
        }
        layout.endLayout();
        if (end >= text.size())
            break;
        start = end + (text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n' ? 2 : 1);
    }
    return lines;
}

// Of those lines from the index on, the texts of the whole ones that fit the
// height, at least one.
QStringList fitting(const QList<Line> &lines, qsizetype first, int height)
{
    QStringList fit;
    qreal used = 0;
    for (qsizetype i = first; i < lines.size(); ++i) {
        used += lines[i].height;
        if (used > height && !fit.isEmpty())
            break;
        fit << lines[i].text;
    }
    return fit;
}

// A page of the text, of this size and font, its lines as wide as it is.
void setUp(TextPage &page, const QString &text, const QFont &font, int width, int height)
{
    page.setText(text);
    page.setFont(font);
    page.setSize(width, width, height);
}

QFont systemFont(qreal pointSize = 0)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (pointSize > 0)
        font.setPointSizeF(pointSize);
    return font;
}

QString repeatedUpTo(const QString &piece, qsizetype size)
{
    QString text;
    while (text.size() < size)
        text += piece;
    text.truncate(size);
    return text;
}

// Texts of a few thousand units, of the kinds that a datagram brings.
QList<std::pair<const char *, QString>> texts()
{
    const qsizetype size = 6000;
    return {
        {"letters", QString(size, u'a')},
        {"words", repeatedUpTo(QStringLiteral("word "), size)},
        {"narrow letters", QString(size, u'i')},
        {"wide letters, then narrow ones", QString(64, u'W') + QString(size - 64, u'i')},
        {"short lines, CR LF", repeatedUpTo(QStringLiteral("line\r\n"), size)},
        {"lines of LF and CR, some empty", repeatedUpTo(QStringLiteral("one\n\ntwo three\rfour\r\n"), size)},
        {"bidi mix", repeatedUpTo(QStringLiteral("abc \u05d0\u05d1\u05d2 \u0627\u0644 123 "), size)},
        {"scripts mixed", repeatedUpTo(QStringLiteral("a\u03b1\u0434\u0561\u05d0\u0628\u0915\u0995\u0b95\u0e01\u10d0 "), size)},
        {"zero-width spaces", repeatedUpTo(QStringLiteral("\u200b\u200bab "), size)},
        {"hyphenated", repeatedUpTo(QStringLiteral("0000-0001-0002-"), size)},
    };
}

} // namespace

class tst_TextPage : public QObject
{
    Q_OBJECT

private slots:
    void pages_data();
    void topShowsTheFirstLines();
    void jumpShowsTheLineThatHoldsThePosition_data() { pages_data(); }
    void jumpShowsTheLineThatHoldsThePosition();
    void endShowsTheLastLines_data() { pages_data(); }
    void endShowsTheLastLines();
    void pointsAreThePositionsOfTheirLines_data() { pages_data(); }
    void pointsAreThePositionsOfTheirLines();
    void topShowsTheFirstLines_data() { pages_data(); }
    void longClusterIsCutAndCountsWhole();
    void elidedPageEndsInEllipsis();
    void hugeTextIsLaidOutInPart_data();
    void hugeTextIsLaidOutInPart();
    void smallPageLaysOutLittle_data();
    void smallPageLaysOutLittle();
};

void tst_TextPage::pages_data()
{
    // Each text on a page of the Return area's opening size, of a large
    // window's, and of a narrow one; in the system's font and a large one.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<qreal>("pointSize");
    const qreal normal = systemFont().pointSizeF();
    for (const auto &[name, text] : texts()) {
        QTest::addRow("%s, 269x83", name) << text << 269 << 83 << normal;
        QTest::addRow("%s, 1880x900", name) << text << 1880 << 900 << normal;
        QTest::addRow("%s, 40x300", name) << text << 40 << 300 << normal;
        QTest::addRow("%s, 600x400, large font", name) << text << 600 << 400 << 2.5 * normal;
    }
}

#define PAGE_FROM_ROW(page)                                                                                                      \
    QFETCH(QString, text);                                                                                                       \
    QFETCH(int, width);                                                                                                          \
    QFETCH(int, height);                                                                                                         \
    QFETCH(qreal, pointSize);                                                                                                    \
    const QFont font = systemFont(pointSize);                                                                                    \
    TextPage page;                                                                                                               \
    setUp(page, text, font, width, height)

void tst_TextPage::topShowsTheFirstLines()
{
    PAGE_FROM_ROW(page);
    page.fill(0);
    const QList<Line> plain = plainLines(text, 0, font, width);
    QCOMPARE(page.shownLines(), fitting(plain, 0, height));
    QCOMPARE(page.top(), 0);
    const bool more = plain.size() > page.shownLineCount();
    QCOMPARE(page.moreFollows(), more);
    QCOMPARE(page.shownEnd(), more ? plain[page.shownLineCount()].start : text.size());
}

void tst_TextPage::jumpShowsTheLineThatHoldsThePosition()
{
    // Into the middle, and near the end: the first line shown holds the
    // position, and the lines are those of the whole text from there (a
    // paragraph longer than JumpBackLimit breaks as if it began that far
    // back).
    PAGE_FROM_ROW(page);
    for (const qsizetype position : {text.size() / 2 + 7, text.size() - 40}) {
        page.fillAround(position);
        const qsizetype from = page.paragraphOrLimitBefore(position, TextPage::JumpBackLimit);
        QVERIFY2(position - from <= TextPage::JumpBackLimit + 1, qPrintable(QString::number(position - from)));
        const QList<Line> plain = plainLines(text, from, font, width);
        qsizetype first = 0;
        while (first + 1 < plain.size() && plain[first + 1].start <= position)
            ++first;
        QCOMPARE(page.top(), plain[first].start);
        QVERIFY(page.top() <= position);
        QCOMPARE(page.shownLines(), fitting(plain, first, height));
    }
}

void tst_TextPage::endShowsTheLastLines()
{
    // The end: the last line of the text at the bottom, and as many before
    // it as fit.
    PAGE_FROM_ROW(page);
    page.fill(0);
    page.fillEnd();
    QVERIFY(!page.moreFollows());
    QCOMPARE(page.shownEnd(), text.size());
    // The lines from where the page laid out: the last ones that fit.
    const QList<Line> plain = plainLines(text, page.laidOutStart(), font, width, 100000);
    qsizetype first = plain.size();
    qreal room = height;
    while (first > 0 && plain[first - 1].height <= room)
        room -= plain[--first].height;
    QCOMPARE(page.shownLines(), fitting(plain, first, height));
    QCOMPARE(page.top(), plain[first].start);
}

void tst_TextPage::pointsAreThePositionsOfTheirLines()
{
    // The left edge of each shown line is that line's start; above the page
    // its top; below the last line, what it shows is all behind the point.
    PAGE_FROM_ROW(page);
    page.fillAround(text.size() / 3);
    qreal y = 0;
    for (int i = 0; i < page.shownLineCount(); ++i) {
        const QTextLine line = page.shownLine(i);
        const qsizetype start = page.toText(line.textStart());
        const qsizetype at = page.positionAt(QPointF(0, y + line.height() / 2));
        const bool rightToLeft = line.cursorToX(line.textStart()) > 1; // a line that starts on the right
        if (!rightToLeft)
            QVERIFY2(at == start, qPrintable(QStringLiteral("line %1: %2, starts at %3").arg(i).arg(at).arg(start)));
        y += line.height();
    }
    QCOMPARE(page.positionAt(QPointF(5, -3)), page.top());
    QCOMPARE(page.positionAt(QPointF(5, height + 100)), page.laidOutEnd());
}

void tst_TextPage::longClusterIsCutAndCountsWhole()
{
    // A letter with 20,000 marks is one cluster: laid out cut short, shown
    // whole as a line's text, and what follows it keeps its positions.
    const QString text = QStringLiteral("a") + QString(20000, QChar(0x0301)) + QStringLiteral(" hello\nnext line");
    TextPage page;
    setUp(page, text, systemFont(), 269, 83);
    page.fill(0);
    QVERIFY(page.layout().text().size() < 100);
    const QStringList shown = page.shownLines();
    QVERIFY2(shown.size() >= 2, qPrintable(shown.join(u'|').right(40)));
    QCOMPARE(shown.join(QString()), text.left(text.indexOf(u'\n')) + QStringLiteral("next line"));
    const qsizetype hello = text.indexOf(u'h');
    QCOMPARE(page.toText(page.toShown(hello)), hello);
    QCOMPARE(page.toShown(hello - 5000), TextPage::MaxShownClusterUnits); // inside the cut: where it is cut
}

void tst_TextPage::elidedPageEndsInEllipsis()
{
    // Where more follows than the page shows, its last whole line ends in
    // "…", narrower by it; the lines before are the text's first ones.
    const QString text = repeatedUpTo(QStringLiteral("word "), 3000);
    const QFont font = systemFont();
    TextPage page;
    setUp(page, text, font, 269, 83);
    page.fill(0);
    page.elideWhereMoreFollows();
    QVERIFY(page.elided());
    const QStringList shown = page.shownLines();
    const QStringList plain = fitting(plainLines(text, 0, font, 269), 0, 83);
    QCOMPARE(shown.size(), plain.size());
    QCOMPARE(shown.mid(0, shown.size() - 1), plain.mid(0, plain.size() - 1));
    // The "…" stands at the end of the last line, once, and that line
    // begins where the text's own line there begins, no longer than it
    // (as long where that line had room for the "…" besides).
    const QString last = shown.back();
    QVERIFY2(last.endsWith(QChar(0x2026)) && last.count(QChar(0x2026)) == 1, qPrintable(last));
    const QString kept = last.chopped(1).trimmed();
    QVERIFY2(!kept.isEmpty() && plain.back().startsWith(kept), qPrintable(QStringLiteral("%1 | %2").arg(last, plain.back())));
    for (const QString &line : shown.mid(0, shown.size() - 1))
        QVERIFY2(!line.contains(QChar(0x2026)), qPrintable(line));
    QVERIFY(page.lastShownLine().naturalTextWidth() + QFontMetrics(font).horizontalAdvance(QChar(0x2026)) <= 269);
}

void tst_TextPage::hugeTextIsLaidOutInPart_data()
{
    QTest::addColumn<QString>("text");
    const qsizetype largest = 65527;
    QTest::newRow("one line of letters") << QString(largest, u'a');
    QTest::newRow("narrow letters") << QString(largest, u'i');
    QTest::newRow("zero-width spaces") << QString(largest, QChar(0x200B));
    QTest::newRow("10,000 short lines") << repeatedUpTo(QStringLiteral("line\r\n"), largest);
}

void tst_TextPage::hugeTextIsLaidOutInPart()
{
    // The largest datagram's text on a large screen's page: at most
    // MaxLaidOutUnits laid out at its top and its end, and past a jump to
    // its middle (with the JumpBackLimit before it); the page at the end
    // whole lines of the text, in order.
    QFETCH(QString, text);
    TextPage page;
    setUp(page, text, systemFont(), 3840, 2000);
    page.fill(0);
    QVERIFY(page.laidOutEnd() <= TextPage::MaxLaidOutUnits);
    QVERIFY(page.layout().text().size() <= TextPage::MaxLaidOutUnits);
    page.fillAround(text.size() / 2);
    QVERIFY(page.laidOutEnd() - page.laidOutStart() <= TextPage::MaxLaidOutUnits + TextPage::JumpBackLimit);
    QVERIFY(page.top() <= text.size() / 2 && page.shownEnd() > text.size() / 2);
    page.fillEnd();
    QCOMPARE(page.shownEnd(), text.size());
    QString joined = page.shownLines().join(QString());
    QString rest = text.mid(page.top());
    rest.remove(u'\r').remove(u'\n');
    QCOMPARE(joined.size(), rest.size());
    QVERIFY(joined == rest);
}

void tst_TextPage::smallPageLaysOutLittle_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("words") << repeatedUpTo(QStringLiteral("word "), 65000);
    QTest::newRow("letters") << QString(65000, u'a');
    QTest::newRow("short lines") << repeatedUpTo(QStringLiteral("line\r\n"), 65000);
}

void tst_TextPage::smallPageLaysOutLittle()
{
    // The largest text on the opening size's page, from its top and after
    // a jump: what is laid out is a little more than what is shown, not
    // all that a page may lay out (work that no look at the page shows).
    QFETCH(QString, text);
    TextPage page;
    setUp(page, text, systemFont(), 269, 83);
    page.fill(0);
    const auto laidOut = [&] { return page.laidOutEnd() - page.laidOutStart(); };
    const auto shown = [&] { return page.shownEnd() - page.top(); };
    const qsizetype little = 4 * TextPage::SmallestGuessUnits;
    QVERIFY2(laidOut() <= 4 * shown() + little, qPrintable(QStringLiteral("%1 laid out, %2 shown").arg(laidOut()).arg(shown())));
    page.fillAround(text.size() / 2); // and, where the line begins before, up to JumpBackLimit more
    QVERIFY2(laidOut() <= 4 * shown() + little + TextPage::JumpBackLimit,
             qPrintable(QStringLiteral("%1 laid out, %2 shown").arg(laidOut()).arg(shown())));
}

QTEST_MAIN(tst_TextPage)
#include "tst_textpage.moc"
