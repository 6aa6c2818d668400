/*
 * Builds the CONNECT request of a SOCKS 4, 4a or 5 client and carries out the exchange with the
 * proxy over a byte stream. connectRequest checks the target and encodes it; handshake takes the
 * version from the first byte of that request, so the two need no other shared state. For SOCKS 5
 * a method negotiation comes before the request. Replies are read by exact length, so the first
 * bytes of the tunnelled connection stay in the stream for the caller.
 */
#include "veltan/socks.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "veltan/streams/stream.h"

namespace Veltan {
namespace SOCKS {
namespace {

constexpr int kFamilyIPv4 = 2;

// A write may take only part of the data, so the loop continues from the first unwritten byte.
void writeAll(Stream& stream, const unsigned char* data, std::size_t length) {
    while (length > 0) {
        std::size_t written = stream.write(data, length);
        data += written;
        length -= written;
    }
}

// Overwrites buffer[0], so the buffer must not be empty; the value is returned as a copy and
// survives later reads.
unsigned char readByte(Stream& stream, std::vector<unsigned char>& buffer) {
    if (stream.read(buffer.data(), 1) == 0) {
        VELTAN_THROW(UnexpectedEofException());
    }
    return buffer[0];
}

// Reads and discards `length` bytes, never asking for more than the buffer holds.
void skip(Stream& stream, std::vector<unsigned char>& buffer, std::size_t length) {
    while (length > 0) {
        std::size_t got = stream.read(buffer.data(), std::min(length, buffer.size()));
        if (got == 0) {
            VELTAN_THROW(UnexpectedEofException());
        }
        length -= got;
    }
}

void putPort(std::vector<unsigned char>& request, std::uint16_t port) {
    // Network byte order whatever the host's: 1080 is 0x0438 and goes out as 0x04, 0x38.
    request.push_back(static_cast<unsigned char>(port >> 8));
    request.push_back(static_cast<unsigned char>(port & 0xFF));
}

}  // namespace

std::vector<unsigned char> connectRequest(const IPAddress::ptr& targetIP,
                                          const std::string& targetDomain, std::uint16_t targetPort,
                                          unsigned char version) {
    if (version != 4 && version != 5) {
        VELTAN_THROW(std::invalid_argument("SOCKS version"));
    }
    // The length byte of a SOCKS 5 domain would wrap, and a NUL would end a SOCKS 4a domain
    // early, so the proxy would connect somewhere else.
    if (!targetIP) {
        if (version == 5 && targetDomain.size() > 255) {
            VELTAN_THROW(std::invalid_argument("SOCKS domain too long"));
        }
        if (version == 4 && targetDomain.find('\0') != std::string::npos) {
            VELTAN_THROW(std::invalid_argument("SOCKS domain"));
        }
    } else if (version == 4 && targetIP->family() != kFamilyIPv4) {
        VELTAN_THROW(std::invalid_argument("SOCKS 4 target must be IPv4"));
    }
    std::vector<unsigned char> request;
    // An address brings its own port; `targetPort` counts only for a domain.
    std::uint16_t port = targetIP ? targetIP->port() : targetPort;
    if (version == 5) {
        request = {5, 1, 0};
        if (!targetIP) {
            request.push_back(3);
            // The cast loses nothing, as longer domains were refused above. "ab" with port 80
            // becomes 5, 1, 0, 3, 2, 'a', 'b', 0, 80.
            request.push_back(static_cast<unsigned char>(targetDomain.size()));
            request.insert(request.end(), targetDomain.begin(), targetDomain.end());
        } else if (targetIP->family() == kFamilyIPv4) {
            request.push_back(1);
            auto sin = reinterpret_cast<const sockaddr_in*>(targetIP->name());
            auto bytes = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
            // The address is already in network byte order in the sockaddr and is copied as it
            // stands.
            request.insert(request.end(), bytes, bytes + 4);
        } else {
            request.push_back(4);
            auto sin6 = reinterpret_cast<const sockaddr_in6*>(targetIP->name());
            auto bytes = reinterpret_cast<const unsigned char*>(&sin6->sin6_addr);
            request.insert(request.end(), bytes, bytes + 16);
        }
        putPort(request, port);
    } else {
        request = {4, 1};
        putPort(request, port);
        if (targetIP) {
            auto sin = reinterpret_cast<const sockaddr_in*>(targetIP->name());
            auto bytes = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
            request.insert(request.end(), bytes, bytes + 4);
        } else {
            request.insert(request.end(), {0, 0, 0, 1});
        }
        request.push_back(0);  // empty user id
        if (!targetIP) {
            request.insert(request.end(), targetDomain.begin(), targetDomain.end());
            request.push_back(0);
        }
    }
    return request;
}

void handshake(Stream& stream, const std::vector<unsigned char>& request) {
    // An empty request throws std::out_of_range here, before anything is written.
    unsigned char version = request.at(0);
    // At least 16 bytes even for a short request, so that skipping a reply takes few reads.
    std::vector<unsigned char> buffer(std::max<std::size_t>(16, request.size()));
    if (version == 5) {
        // Version 5, one method offered, method 0 for no authentication; any other choice by the
        // proxy is therefore an error.
        const unsigned char offer[] = {5, 1, 0};
        writeAll(stream, offer, sizeof(offer));
        if (readByte(stream, buffer) != 5) {
            VELTAN_THROW(ProtocolViolationException());
        }
        unsigned char method = readByte(stream, buffer);
        if (method == 0xFF) {
            VELTAN_THROW(NoAcceptableAuthenticationMethodException());
        }
        if (method != 0) {
            VELTAN_THROW(ProtocolViolationException());
        }
    }

    writeAll(stream, request.data(), request.size());

    // A SOCKS 4 reply starts with 0, not with the version number.
    if (readByte(stream, buffer) != (version == 4 ? 0 : 5)) {
        VELTAN_THROW(ProtocolViolationException());
    }
    unsigned char status = readByte(stream, buffer);
    if (version == 4) {
        if (status != 90) {
            VELTAN_THROW(InvalidResponseException(status));
        }
        // Two bytes of port and four of address complete the eight-byte reply.
        skip(stream, buffer, 6);
        return;
    }
    if (status != 0) {
        VELTAN_THROW(InvalidResponseException(status));
    }
    unsigned char reserved = readByte(stream, buffer);
    if (reserved != 0) {
        VELTAN_THROW(InvalidResponseException(reserved));
    }
    // The bound address has no use here but must be consumed, with its two port bytes: 4 + 2 for
    // IPv4, 16 + 2 for IPv6, and for a domain its length byte plus 2.
    switch (readByte(stream, buffer)) {
        case 1:
            skip(stream, buffer, 6);
            break;
        case 4:
            skip(stream, buffer, 18);
            break;
        case 3:
            skip(stream, buffer, readByte(stream, buffer) + 2u);
            break;
        default:
            VELTAN_THROW(ProtocolViolationException());
    }
}

}  // namespace SOCKS
}  // namespace Veltan
