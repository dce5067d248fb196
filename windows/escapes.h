#pragma once

#include <QByteArray>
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
