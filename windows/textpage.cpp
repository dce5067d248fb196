#include "textpage.h"

#include <QFontMetrics>
#include <QTextBoundaryFinder>

#include <algorithm>

void TextPage::setSize(int width, int lineWidth, int height)
{
    m_width = std::max(1, width);
    m_lineWidth = std::max(1, lineWidth);
    m_height = std::max(1, height);
}

qsizetype TextPage::inTextOf(const QList<Cut> &cuts, qsizetype start, qsizetype shown)
{
    // A position in a layout's text, which starts at `start` of the text and
    // leaves out what its cuts say, as one in the text.
    qsizetype text = start + shown;
    for (const Cut &cut : cuts) {
        if (cut.at > shown)
            break;
        text += cut.skipped;
    }
    return text;
}

QTextOption TextPage::layoutOption()
{
    QTextOption option(Qt::AlignLeft | Qt::AlignTop);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

qsizetype TextPage::toShown(qsizetype text) const
{
    text -= m_layoutStart; // before the layout's start: negative
    qsizetype skippedBefore = 0;
    for (const Cut &cut : m_cuts) {
        const qsizetype cutInText = cut.at + skippedBefore; // where the left-out units start
        if (text <= cutInText)
            break;
        if (text < cutInText + cut.skipped)
            return cut.at;
        skippedBefore += cut.skipped;
    }
    return text - skippedBefore;
}

QTextLine TextPage::lastShownLine() const
{
    return m_elided ? m_lastLine.lineAt(0) : shownLine(m_shownLineCount - 1);
}

qreal TextPage::shownTopY() const
{
    return m_firstLine > 0 && m_firstLine < m_layout.lineCount() ? m_layout.lineAt(m_firstLine).y() : 0;
}

bool TextPage::moreFollows() const
{
    return m_shownLineCount > 0 && (m_layout.lineCount() > m_firstLine + m_shownLineCount || laidOutEnd() < m_text.size());
}

qsizetype TextPage::top() const
{
    return m_shownLineCount > 0 ? toText(shownLine(0).textStart()) : m_layoutStart;
}

qsizetype TextPage::shownEnd() const
{
    return m_firstLine + m_shownLineCount < m_layout.lineCount()
        ? toText(m_layout.lineAt(m_firstLine + m_shownLineCount).textStart())
        : laidOutEnd();
}

bool TextPage::endLeavesRoom() const
{
    if (top() == 0 || m_firstLine + m_shownLineCount != m_layout.lineCount() || laidOutEnd() < m_text.size())
        return false;
    const QTextLine last = m_layout.lineAt(m_layout.lineCount() - 1);
    return last.y() - shownTopY() + 2 * last.height() <= m_height;
}

QStringList TextPage::shownLines() const
{
    QStringList lines;
    for (int i = 0; i < m_shownLineCount && m_firstLine + i < m_layout.lineCount(); ++i) {
        const bool last = i == m_shownLineCount - 1;
        qsizetype start = shownLine(i).textStart();
        qsizetype length = shownLine(i).textLength();
        if (last && m_elided) {
            const QTextLine shortened = lastShownLine();
            start += shortened.textStart();
            length = shortened.textLength();
        }
        const qsizetype from = toText(start);
        QStringView shown = QStringView(m_text).mid(from, toText(start + length) - from);
        while (!shown.isEmpty() && (shown.back() == u'\n' || shown.back() == u'\r'))
            shown.chop(1);
        lines.push_back(shown.toString());
        if (last && m_elided)
            lines.back() += QChar(0x2026);
    }
    return lines;
}

qsizetype TextPage::firstGuess(qsizetype top) const
{
    // How much of the text fills the page, from how wide the narrowest of a
    // few samples of it are: enough unless others take less room (narrower
    // letters, blanks at line ends, zero-width or combining characters).
    const QFontMetrics metrics(m_font);
    const int lines = m_height / std::max(1, metrics.lineSpacing()) + 2;
    qsizetype perLine = 0;
    qsizetype offsets[1 + std::size(SampleOffsets)] = {0};
    std::copy(std::begin(SampleOffsets), std::end(SampleOffsets), offsets + 1);
    for (const qsizetype offset : offsets) {
        const QString sample = m_text.mid(top + offset, SampleUnits);
        if (sample.isEmpty())
            break;
        const int sampleWidth = std::max(1, metrics.horizontalAdvance(sample));
        perLine = std::max(perLine,
                           qsizetype(m_lineWidth) * sample.size() * GuessMarginEighths / (8 * sampleWidth) + GuessSlackUnits);
    }
    return std::max<qsizetype>(SmallestGuessUnits, lines * perLine);
}

void TextPage::fill(qsizetype top)
{
    // The first guess, then more until the page is full. Too much costs
    // little (lines are made only down to the bottom), too little a second
    // layout.
    m_elided = false;
    m_layoutStart = top;
    m_firstLine = 0;
    const int lines = m_height / std::max(1, QFontMetrics(m_font).lineSpacing()) + 2;
    qsizetype length = firstGuess(top);
    const qsizetype most = std::min(m_text.size() - top, MaxLaidOutUnits);
    for (;;) {
        length = std::min(length, most);
        layOutPrefix(length);
        if (length == most || m_shownLineCount < m_layout.lineCount())
            break;
        // Too short: as much more as the lines it made say is needed, more
        // where they say little.
        const qsizetype made = m_layout.lineCount();
        length = made * GrowthWhenLinesSayLittle > lines ? length * lines * GuessMarginEighths / (8 * made) + SmallestGuessUnits
                                                         : length * GrowthWhenLinesSayLittle;
    }
}

void TextPage::elideWhereMoreFollows()
{
    // The last whole line ends in "…" when more of the text follows: laid
    // out again, narrower by the "…".
    m_elided = moreFollows();
    if (!m_elided)
        return;
    const QTextLine last = m_layout.lineAt(m_firstLine + m_shownLineCount - 1);
    m_lastLine.setText(m_layout.text().mid(last.textStart(), last.textLength()));
    m_lastLine.setFont(m_font);
    m_lastLine.setTextOption(m_layout.textOption());
    m_lastLine.beginLayout();
    QTextLine shortened = m_lastLine.createLine();
    shortened.setLeadingIncluded(true);
    shortened.setLineWidth(std::max(1, m_width - QFontMetrics(m_font).horizontalAdvance(QChar(0x2026))));
    shortened.setPosition(last.position());
    m_lastLine.endLayout();
}

QString TextPage::shownText(qsizetype from, qsizetype length, QList<Cut> &cuts) const
{
    // The text as a layout takes it, from `from`: a cluster longer than
    // MaxShownClusterUnits cut short (shaping one costs more than linear
    // time), and the line breaks as the layout takes them: CR LF, LF and CR
    // each end a line.
    const QStringView prefix = QStringView(m_text).mid(from, length);
    QString shown;
    shown.reserve(prefix.size());
    cuts.clear();
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, prefix.data(), prefix.size());
    qsizetype keptFrom = 0; // the start of what is copied next
    for (qsizetype start = 0; start < prefix.size();) {
        qsizetype end = clusters.toNextBoundary();
        if (end < 0)
            end = prefix.size();
        if (end - start > MaxShownClusterUnits) {
            qsizetype kept = MaxShownClusterUnits;
            if (prefix[start + kept - 1].isHighSurrogate())
                --kept;
            shown.append(prefix.mid(keptFrom, start + kept - keptFrom));
            cuts.push_back({shown.size(), end - start - kept});
            keptFrom = end;
        }
        start = end;
    }
    shown.append(prefix.mid(keptFrom));
    qsizetype skipped = 0;
    qsizetype nextCut = 0;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        while (nextCut < cuts.size() && cuts[nextCut].at <= i)
            skipped += cuts[nextCut++].skipped;
        if (shown[i] == u'\n') {
            shown[i] = QChar::LineSeparator;
        } else if (shown[i] == u'\r') {
            const qsizetype next = from + i + skipped + 1; // in the text, which may go on past the prefix
            shown[i] = next < m_text.size() && m_text[next] == u'\n' ? QChar(0x200B) : QChar::LineSeparator;
        }
    }
    return shown;
}

void TextPage::layOutPrefix(qsizetype length, bool all, qsizetype showFrom)
{
    // From m_layoutStart; shown from line m_firstLine on, or, where
    // showFrom is given, from the line that holds that position.
    m_laidOut = length;
    m_layout.setText(shownText(m_layoutStart, length, m_cuts));
    m_layout.setFont(m_font);
    m_layout.setTextOption(layoutOption());

    // Whole lines down to the page's bottom (at least one), and one more
    // where the text goes on: it tells that more follows. (All of them,
    // where asked.)
    m_shownLineCount = 0;
    qreal y = 0;
    qreal top = 0;
    m_layout.beginLayout();
    for (int index = 0;; ++index) {
        QTextLine line = m_layout.createLine();
        if (!line.isValid())
            break;
        line.setLeadingIncluded(true);
        line.setLineWidth(m_lineWidth);
        line.setPosition(QPointF(0, y));
        if (showFrom >= 0 && toText(line.textStart()) <= showFrom) {
            m_firstLine = index;
            m_shownLineCount = 0;
            top = y;
        } else if (showFrom < 0 && index == m_firstLine) {
            top = y;
        }
        y += line.height();
        if (index < m_firstLine)
            continue;
        if (y - top > m_height && m_shownLineCount > 0) {
            if (all)
                continue;
            break;
        }
        ++m_shownLineCount;
    }
    m_layout.endLayout();
}

void TextPage::countShownLines()
{
    // Whole lines from m_firstLine down to the page's bottom, at least one.
    m_shownLineCount = 0;
    const qreal top = shownTopY();
    for (int i = m_firstLine; i < m_layout.lineCount(); ++i) {
        const QTextLine line = m_layout.lineAt(i);
        if (line.y() + line.height() - top > m_height && m_shownLineCount > 0)
            break;
        ++m_shownLineCount;
    }
}

qsizetype TextPage::pageUnits() const
{
    // From the units, the height and the width of the lines laid out from
    // the top (lines of other scripts may be taller than the font's), for
    // the page as wide as it is now.
    const int made = m_layout.lineCount() - m_firstLine;
    if (made < 2)
        return BackLimit;
    const QTextLine last = m_layout.lineAt(m_layout.lineCount() - 1);
    const qsizetype units = toText(last.textStart()) - toText(shownLine(0).textStart());
    const qreal laidOutArea = std::max<qreal>(1, (last.y() - shownTopY()) * m_layout.lineAt(0).width());
    return std::clamp<qsizetype>(qsizetype(qreal(units) * m_height * m_lineWidth / laidOutArea * GuessMarginEighths / 8),
                                 SmallestGuessUnits, MaxLaidOutUnits);
}

void TextPage::fillEnd()
{
    // Back from the end as far as a page holds, in one layout where the
    // paragraph is that long (farther where that did not fill the page);
    // shown from the line at which the last line is the bottom one.
    m_elided = false;
    qsizetype back = pageUnits();
    for (int attempt = 0;; ++attempt) {
        // A paragraph's start (or a cluster's, JumpBackLimit into a long one)
        // at least `back` before the end.
        m_layoutStart = paragraphOrLimitBefore(std::max<qsizetype>(0, m_text.size() - back), JumpBackLimit);
        m_firstLine = 0;
        layOutPrefix(m_text.size() - m_layoutStart, true);
        int first = m_layout.lineCount();
        qreal room = m_height;
        while (first > 0 && m_layout.lineAt(first - 1).height() <= room)
            room -= m_layout.lineAt(--first).height();
        // A page that holds more than a layout may (narrow letters on a
        // large screen) shows what one holds, as at the top.
        if (first > 0 || m_layoutStart == 0 || attempt == EndAttempts || back >= MaxLaidOutUnits) {
            m_firstLine = std::min(first, std::max(0, m_layout.lineCount() - 1));
            break;
        }
        // Too little to fill the page: as much more as the lines it made
        // say is needed, at least twice as much.
        const QTextLine last = m_layout.lineAt(m_layout.lineCount() - 1);
        const qreal made = std::max<qreal>(1, last.y() + last.height());
        back = std::max(back * 2, qsizetype(qreal(back) * m_height / made * EndGrowthQuarters / 4));
    }
    countShownLines();
}

bool TextPage::fillAround(qsizetype position)
{
    const qsizetype units = pageUnits();
    m_elided = false;
    m_layoutStart = paragraphOrLimitBefore(position, JumpBackLimit);
    m_firstLine = 0;
    layOutPrefix(std::min(m_text.size(), position + units) - m_layoutStart, false, position);
    return m_firstLine + m_shownLineCount < m_layout.lineCount() || laidOutEnd() >= m_text.size() || units >= MaxLaidOutUnits;
}

qsizetype TextPage::positionAt(const QPointF &point) const
{
    if (point.y() < 0 || m_shownLineCount == 0)
        return top();
    const qreal topY = shownTopY();
    for (int i = 0; i < m_shownLineCount; ++i) {
        const QTextLine line = shownLine(i);
        if (point.y() + topY >= line.y() + line.height())
            continue;
        if (i == m_shownLineCount - 1 && m_elided)
            return toText(line.textStart() + lastShownLine().xToCursor(point.x()));
        return toText(line.xToCursor(point.x()));
    }
    // Below the shown lines: all the rest.
    return m_elided ? m_text.size() : toText(m_layout.text().size());
}

QList<TextPage::Line> TextPage::linesIn(qsizetype from, qsizetype to) const
{
    // So that the line that holds `to` breaks where it does when shown.
    QList<Cut> cuts;
    const qsizetype length
        = std::min(m_text.size(), to + std::max(64, m_lineWidth)) - from; // a line has fewer units than pixels, mostly
    QTextLayout probe(shownText(from, length, cuts), m_font);
    probe.setTextOption(layoutOption());
    const auto inText = [&](qsizetype shown) { return inTextOf(cuts, from, shown); };
    QList<Line> lines;
    probe.beginLayout();
    for (;;) {
        QTextLine line = probe.createLine();
        if (!line.isValid())
            break;
        line.setLeadingIncluded(true);
        line.setLineWidth(m_lineWidth);
        const qsizetype start = inText(line.textStart());
        if (start >= to && !lines.isEmpty())
            break;
        lines.push_back({start, line.height()});
    }
    probe.endLayout();
    return lines;
}

qsizetype TextPage::paragraphOrLimitBefore(qsizetype position, qsizetype back) const
{
    const qsizetype limit = std::max<qsizetype>(0, position - back);
    for (qsizetype i = position - 1; i >= limit; --i) {
        if (m_text[i] == u'\n' || (m_text[i] == u'\r' && (i + 1 >= m_text.size() || m_text[i + 1] != u'\n')))
            return i + 1;
    }
    if (limit == 0)
        return 0;
    // The next cluster's start, looked for in a little of the text only; in
    // a longer cluster, where it is cut.
    const QStringView near = QStringView(m_text).mid(limit - 1, 256);
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, near.data(), near.size());
    clusters.setPosition(1);
    const qsizetype next = clusters.isAtBoundary() ? 1 : clusters.toNextBoundary();
    return next > 0 && next < near.size() ? limit - 1 + next : limit;
}

qsizetype TextPage::startOfLinesBefore(qsizetype position, qsizetype back) const
{
    // The start of its paragraph, or, where the position starts a
    // paragraph, of the one before.
    const qsizetype from = paragraphOrLimitBefore(position, back);
    return from == position && position > 0 ? paragraphOrLimitBefore(position - 1, back) : from;
}
