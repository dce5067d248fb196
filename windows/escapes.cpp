#include "escapes.h"

#include <QCoreApplication>

ReadEscapes ReadEscapes::from(const QString &text)
{
    ReadEscapes read;
    QByteArray bytes;
    bytes.reserve(text.size());
    const auto hexValue = [](QChar c) {
        const char16_t u = c.unicode();
        if (u >= u'0' && u <= u'9')
            return int(u - u'0');
        if (u >= u'a' && u <= u'f')
            return int(u - u'a' + 10);
        if (u >= u'A' && u <= u'F')
            return int(u - u'A' + 10);
        return -1;
    };
    qsizetype plainFrom = 0;
    for (qsizetype at = 0; at < text.size(); ++at) {
        if (text.at(at) != u'\\')
            continue;
        bytes += QStringView(text).sliced(plainFrom, at - plainFrom).toUtf8();
        const qsizetype position = at + 1; // as a person counts characters
        if (at + 1 >= text.size()) {
            read.fault = QCoreApplication::translate("ReadEscapes",
                                                     "the escape at character %1 is unfinished: a "
                                                     "backslash ends the text")
                             .arg(position);
            return read;
        }
        const QChar kind = text.at(at + 1);
        switch (kind.unicode()) {
        case u'r':
            bytes += '\r';
            break;
        case u'n':
            bytes += '\n';
            break;
        case u't':
            bytes += '\t';
            break;
        case u'0':
            bytes += '\0';
            break;
        case u'\\':
            bytes += '\\';
            break;
        case u'x': {
            const int high = at + 2 < text.size() ? hexValue(text.at(at + 2)) : -1;
            const int low = at + 3 < text.size() ? hexValue(text.at(at + 3)) : -1;
            if (high < 0 || low < 0) {
                read.fault = QCoreApplication::translate("ReadEscapes",
                                                         "the escape \\x at character %1 takes two hex digits (\\x00 to \\xff)")
                                 .arg(position);
                return read;
            }
            bytes += char(high << 4 | low);
            at += 2;
            break;
        }
        default:
            read.fault
                = QCoreApplication::translate("ReadEscapes", "\\%1 at character %2 is no escape (\\r \\n \\t \\0 \\\\ \\xHH)")
                      .arg(QString(kind), QString::number(position));
            return read;
        }
        ++at;
        plainFrom = at + 1;
    }
    bytes += QStringView(text).sliced(plainFrom).toUtf8();
    read.bytes = bytes;
    return read;
}
