#include "escapes.h"

#include <QCoreApplication>

#include <algorithm>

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

QString bytesView(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return QCoreApplication::translate("ReadEscapes", "(no bytes: the datagram was empty)");
    static const char hex[] = "0123456789abcdef";
    QByteArray view;
    view.reserve((bytes.size() / 16 + 1) * 75);
    for (qsizetype line = 0; line < bytes.size(); line += 16) {
        if (line > 0)
            view += '\n';
        for (int shift = 12; shift >= 0; shift -= 4)
            view += hex[(line >> shift) & 0xf];
        view += "  ";
        for (qsizetype i = line; i < line + 16; ++i) {
            if (i == line + 8)
                view += ' ';
            if (i < bytes.size()) {
                const quint8 byte = quint8(bytes[i]);
                view += hex[byte >> 4];
                view += hex[byte & 0xf];
                view += ' ';
            } else {
                view += "   ";
            }
        }
        view += " |";
        for (qsizetype i = line; i < std::min(line + 16, bytes.size()); ++i) {
            const char c = bytes[i];
            view += c >= 0x20 && c < 0x7f ? c : '.';
        }
        view += '|';
    }
    return QString::fromLatin1(view);
}

qsizetype bytesNotUtf8(QByteArrayView bytes)
{
    // A sequence: its lead and the continuation bytes it asks for, within
    // the ranges that make it a code point (no overlong form, no surrogate,
    // nothing beyond U+10FFFF). A byte that begins none counts.
    qsizetype stray = 0;
    for (qsizetype at = 0; at < bytes.size();) {
        const quint8 lead = quint8(bytes[at]);
        int length = 0;
        quint8 low = 0x80, high = 0xbf; // the second byte's range
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            low = lead == 0xe0 ? 0xa0 : 0x80;
            high = lead == 0xed ? 0x9f : 0xbf;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            low = lead == 0xf0 ? 0x90 : 0x80;
            high = lead == 0xf4 ? 0x8f : 0xbf;
        }
        bool whole = length > 0 && at + length <= bytes.size();
        for (int i = 1; whole && i < length; ++i) {
            const quint8 next = quint8(bytes[at + i]);
            whole = i == 1 ? next >= low && next <= high : (next & 0xc0) == 0x80;
        }
        if (whole) {
            at += length;
        } else {
            ++stray;
            ++at;
        }
    }
    return stray;
}
