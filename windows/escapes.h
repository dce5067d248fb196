#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// Send Text with its escapes read: \r, \n, \t, \0, \\ and \xHH (two hex
// digits) become those bytes; the rest of the text goes as UTF-8. Where
// an escape is bad or unfinished, the bytes are none and `fault` says
// which and where.
struct ReadEscapes {
    std::optional<QByteArray> bytes;
    QString fault;

    static ReadEscapes from(const QString &text);
};

// Bytes as the Return area shows them where Show bytes is on: a line for
// each 16, with the offset, the bytes in hex and those that are printable
// ASCII ("." for the others), as hexdump -C writes them:
//   0000  48 65 6c 6c 6f 0d 0a 00  ff fe 41 42 43 44 45 46  |Hello.....ABCDEF|
QString bytesView(QByteArrayView bytes);
// How many of the bytes are not part of a UTF-8 sequence (and show as
// U+FFFD in the text).
qsizetype bytesNotUtf8(QByteArrayView bytes);
