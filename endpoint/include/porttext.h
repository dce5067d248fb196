#pragma once

#include "endpointerror.h"

#include <QString>
#include <QtGlobal>

#include <optional>

// Converts a port text as typed into a signed 32-bit integer.
// Blanks around the number are ignored, one leading sign is allowed, and the
// rest must be decimal digits. Anything else throws EndpointError
// TypeMismatch; a value outside the signed 32-bit range throws Overflow.
// The range check for a port is the caller's.
qint32 portFromText(const QString &text);
// The same with an error value instead: where the text is no such number,
// `error` holds what portFromText would throw, and the result is 0.
qint32 portFromText(const QString &text, std::optional<EndpointError> &error);

// The port in a text as typed, from `lowest` to 65535; else EndpointError
// with portFromText's number (InvalidPort for a number out of range), in
// words that name where the text came from: "To Port: "abc" is not a port
// number (1 to 65535)".
qint32 portInRange(const QString &text, int lowest, const QString &name);
// The same with an error value: -1, and `error` what portInRange would
// throw, where the text is no such port.
qint32 portInRange(const QString &text, int lowest, const QString &name, std::optional<EndpointError> &error);
