// Test clients of the service pipe: a client speaking raw frames over a blocking Unix socket,
// as a foreign program would, and a child process that does so as another user.
//
// Header-only; pipe and service tests include it.
#pragma once

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "service/pipe/pipe_message.h"
#include "testing/support/announcing_child.h"

namespace brelloc::pipe {

class RawClient {
public:
    explicit RawClient(const std::filesystem::path& path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (!m_connected) {
            std::fprintf(stderr, "connect %s: %s\n", path.c_str(), std::strerror(errno));
        }
    }
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void Close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    bool connected() const { return m_connected; }

    void SendBytes(const void* data, std::size_t size) {
        ASSERT_EQ(::send(m_fd, data, size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
    }
    void Send(const PipeMessageBase& message) {
        PipeBuffer frame;
        message.Serialize(frame);
        SendBytes(frame.data(), frame.size());
    }

    // How long Receive waits for the next bytes before it fails; kWaitBound unless a test of
    // the bound itself shortens it.
    void SetWaitBound(std::chrono::milliseconds bound) { m_bound = bound; }

    // The next message, or null when the connection ended or none came within the wait bound,
    // which fails the test naming `what` (what the caller waited for).
    std::unique_ptr<PipeMessageBase> Receive(const std::string& what = "a message") {
        for (;;) {
            std::uint8_t header[8];
            if (!ReadExactly(header, sizeof header, what)) {
                return nullptr;
            }
            PipeMessageHeader h = ReadPipeMessageHeader(header);
            PipeBuffer payload(h.length);
            if (!ReadExactly(payload.data(), payload.size(), what)) {
                return nullptr;
            }
            if (auto message = CreatePipeMessage(payload, h.id)) {
                return message;
            }
        }
    }

    // The next message of `type`, skipping others (broadcasts); null as Receive.
    std::unique_ptr<PipeMessageBase> ReceiveType(PipeMessageType type,
                                                 const std::string& what = "a message") {
        for (;;) {
            auto message = Receive(what);
            if (!message || message->type == type) {
                return message;
            }
        }
    }

    // Sends `request` and returns the result code its QM_REQUEST_RESULT carries, skipping
    // other messages: kConnectionEnded when none came, kOtherAnswer when another request's did.
    static constexpr std::int64_t kConnectionEnded = -1;
    static constexpr std::int64_t kOtherAnswer = -2;
    std::int64_t ResultOf(const PipeMessageBase& request, PipeMessageId id) {
        Send(request);
        for (;;) {
            auto message = Receive("the answer to a request");
            if (!message) {
                return kConnectionEnded;
            }
            if (message->type != PipeMessageType::PM_GENERIC) {
                continue;
            }
            const auto& generic = static_cast<const PipeMessage&>(*message);
            if (generic.id == PipeMessageId::QM_REQUEST_RESULT) {
                return generic.value == toU32(id) ? std::int64_t{generic.int1} : kOtherAnswer;
            }
        }
    }

    // Reads until the server ends the connection; the number of frames seen.
    std::size_t DrainUntilClosed() {
        std::size_t frames = 0;
        while (Receive() != nullptr) {
            ++frames;
        }
        return frames;
    }

private:
    bool ReadExactly(void* buffer, std::size_t size, const std::string& what) {
        auto* at = static_cast<std::uint8_t*>(buffer);
        while (size > 0) {
            if (!testing_support::waitReadableWithin({m_fd}, m_bound)) {
                ADD_FAILURE() << what << " never came from the service pipe within "
                              << static_cast<double>(m_bound.count()) / 1000 << " s";
                return false;
            }
            ssize_t n = ::read(m_fd, at, size);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            at += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
    std::chrono::milliseconds m_bound = testing_support::kWaitBound;
};

// A client of uid and gid 65534 at `path`, forked before any thread of the test runs: once
// `go` can be read it connects, takes its state snapshot and exits with what `body` returns
// (10 and 11 when it could not get that far).
inline pid_t ForkOtherUserClient(const std::filesystem::path& path, int go,
                                 const std::function<int(RawClient&)>& body) {
    pid_t child = ::fork();
    if (child == 0) {
        char byte;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0 || ::read(go, &byte, 1) != 1) {
            ::_exit(10);
        }
        RawClient client(path);
        auto first = client.Receive();
        if (!first || first->type != PipeMessageType::QM_STATE) {
            ::_exit(11);
        }
        ::_exit(body(client));
    }
    return child;
}

}  // namespace brelloc::pipe
