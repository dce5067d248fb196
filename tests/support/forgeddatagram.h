#pragma once

#include <QByteArray>
#include <QHostAddress>

// Sends a UDP datagram to 127.0.0.1 (or, from an IPv6 source, to ::1) with
// a source that the test
// chooses (a broadcast or multicast address, port 0, the receiver itself),
// through a raw socket. That needs CAP_NET_RAW: root, or a network namespace
// of the test's own (unshare -rn). Whether it was sent.
bool sendForged(const QHostAddress &source, quint16 sourcePort, quint16 toPort, const QByteArray &payload);
