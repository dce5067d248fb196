#pragma once

#include <QString>
#include <QtGlobal>

// Converts a port text as typed into a signed 32-bit integer.
// Blanks around the number are ignored, one leading sign is allowed, and the
// rest must be decimal digits. Anything else throws EndpointError
// TypeMismatch; a value outside the signed 32-bit range throws Overflow.
// The range check for a port is the caller's.
qint32 portFromText(const QString &text);

// The port in a text as typed, from `lowest` to 65535; else EndpointError
// with portFromText's number (InvalidPort for a number out of range), in
// words that name where the text came from: "To Port: "abc" is not a port
// number (1 to 65535)".
qint32 portInRange(const QString &text, int lowest, const QString &name);
