#include "testsupport.h"


int errorOf(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const EndpointError &error) {
        return error.number();
    }
    return 0;
}

int systemErrorOf(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const EndpointError &error) {
        return error.source() == EndpointError::Source::System ? error.number() : -error.number();
    }
    return 0;
}

quint16 portNobodyHolds(QHostAddress::SpecialAddress loopback)
{
    const LoopbackPeer gone(loopback);
    return gone.port(); // free again once it goes
}
