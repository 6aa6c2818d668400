// The host under real file-system events: loop-mounted ext4 and btrfs inside a private mount
// namespace (the tests re-run themselves under `unshare -m`), the host started on them, and a
// client of its control socket.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/locations.h"
#include "testing/support/announcing_child.h"
#include "testing/support/beside_program.h"
#include "testing/support/testing.h"
#include "zrdfilter/control.h"
#include "zrdfilter/lineformat.h"

namespace zrdfilter {

// Only the variable's presence is tested, so an empty value also counts as being inside the
// namespace.
inline constexpr const char* kInsideNamespace = "ZRDFILTER_TEST_IN_NAMESPACE";

// One connection to the control socket (one open handle of the device).
class ControlClient {
public:
    // The host speaks first: after the connect it sends a 4-byte status before any request. A
    // failed connect or a short read leaves ~0u, overwriting whatever part of the status had
    // arrived, so openStatus() tells a refused open from a good one.
    explicit ControlClient(const std::string& path) {
        // SOCK_CLOEXEC keeps programs the tests spawn from inheriting this handle, which would
        // hold the connection open after the client closes it.
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            !readAll(&m_openStatus, 4))
            m_openStatus = ~0u;
    }
    ~ControlClient() { ::close(m_fd); }
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    std::uint32_t openStatus() const { return m_openStatus; }

    // Sends one request; the answer's status, and its output in *output.
    std::uint32_t call(std::uint32_t code, const std::string& input, std::uint32_t outputLength,
                       std::string* output = nullptr) {
        // The frame is three 32-bit words in the machine's byte order, then the input. Rotating to
        // "/a" sends 4 bytes of UTF-16 plus a 2-byte terminator, so the header says 6 and the
        // frame is 18 bytes long.
        const std::uint32_t header[3] = {code, static_cast<std::uint32_t>(input.size()),
                                         outputLength};
        std::string frame(reinterpret_cast<const char*>(header), sizeof header);
        frame += input;
        // MSG_NOSIGNAL turns a host that has gone away into a failed send; otherwise SIGPIPE would
        // end the test process.
        if (::send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(frame.size()))
            return ~0u;
        // The answer starts with the status and the output's length, and that many bytes follow. A
        // length of 0 makes the second readAll return at once without touching the socket.
        std::uint32_t answer[2];
        if (!readAll(answer, sizeof answer))
            return ~0u;
        std::string out(answer[1], '\0');
        if (!readAll(out.data(), out.size()))
            return ~0u;
        // *output is written only after a complete exchange. status() relies on this to notice a
        // broken connection.
        if (output != nullptr)
            *output = out;
        return answer[0];
    }

    std::uint32_t rotate(const std::string& path) {
        return call(IOCTL_ZRD_ROTATE_LOG, utf16leBytes(utf16FromUtf8(path)) + std::string(2, '\0'),
                    8192);
    }

    // Both words stay ~0u unless exactly 8 bytes came back, so a failed call cannot be mistaken
    // for a status of zeros.
    std::pair<std::uint32_t, std::uint32_t> status() {
        std::string out;
        call(IOCTL_ZRD_GET_STATUS, "", 8, &out);
        std::uint32_t words[2] = {~0u, ~0u};
        if (out.size() == 8)
            std::memcpy(words, out.data(), 8);
        return {words[0], words[1]};
    }

private:
    // A stream socket may hand over fewer bytes than asked for, so this loops until the count is
    // met. A closed connection (0) and an error (-1) both end it with false, leaving the buffer
    // partly filled.
    bool readAll(void* data, std::size_t size) {
        auto* at = static_cast<char*>(data);
        while (size > 0) {
            const ssize_t got = ::recv(m_fd, at, size, 0);
            if (got <= 0)
                return false;
            at += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

    int m_fd = -1;
    std::uint32_t m_openStatus = ~0u;
};

// A log line's fields (the volume and path unescaped); nothing for a line that is not whole.
struct LogLine {
    std::string time, volume, path, operation, parameters;
};

// Decodes the log as little-endian UTF-16, splits it at newlines and then at bars. Text after the
// last newline does not become a LogLine; it goes to *partialTail, which ends up empty when the
// log ends with a newline.
inline std::vector<LogLine> parseLog(const std::string& bytes, std::string* partialTail = nullptr) {
    std::u16string text;
    // The bytes 7C 00 become u'|'. The casts to unsigned char stop bytes from 0x80 up being
    // sign-extended into the other half of the unit, and an odd last byte is dropped.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                      static_cast<unsigned char>(bytes[i + 1]) << 8);
    std::vector<LogLine> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(u'\n', start)) != std::u16string::npos;
         start = end + 1) {
        const std::string line = utf8FromUtf16(text.substr(start, end - start)).value_or("");
        // Fields are split before names are unescaped, so a bar that unescaping produces inside a
        // path cannot shift the later fields.
        std::vector<std::string> fields;
        std::size_t from = 0;
        for (std::size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1)
            fields.push_back(line.substr(from, bar - from));
        fields.push_back(line.substr(from));
        // Makes the five indexes below valid: "t|v|p|CREATE" gets an empty parameters field, and
        // fields past the fifth are dropped.
        fields.resize(5);
        lines.push_back({fields[0], unescapeName(fields[1]).value_or("?"),
                         unescapeName(fields[2]).value_or("?"), fields[3], fields[4]});
    }
    if (partialTail != nullptr)
        *partialTail = utf8FromUtf16(text.substr(start)).value_or("?");
    return lines;
}

// Loop-mounted file systems and the host on them, inside the namespace.
class HostOnRealMounts : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv(kInsideNamespace) == nullptr)
            GTEST_SKIP() << "runs only inside the private mount namespace of RealEvents.Run";
        m_ext4 = mount("ext4", "mkfs.ext4 -q");
        m_btrfs = mount("btrfs", "mkfs.btrfs -q");
        // The service's folders on a watched file system: the host must not log its own log.
        m_root = m_ext4 + "/root";
        ::setenv(platform::kLocationRootVariable, m_root.c_str(), 1);
        // These paths are asked for only after the root variable is set, so that they land under
        // m_root on the ext4 mount.
        std::filesystem::create_directories(platform::serviceDataDir());
        std::filesystem::create_directories(platform::serviceConfigDir());
        m_include = (platform::serviceConfigDir() / "brelloc.flt").string();
        m_exclude = (platform::serviceConfigDir() / "brelloc.blk").string();
        m_logs = platform::serviceDataDir().string();
    }

    // Google Test calls this after a skipped SetUp as well, when m_mounts is still empty. The host
    // goes first, so its log is finished before it is printed and its watches are gone before the
    // unmounting.
    void TearDown() override {
        stopHost(SIGTERM);
        if (HasFailure())
            std::fprintf(stderr, "host log:\n%s\n",
                         testing_support::readWhole(m_dir.path() / "host.log").c_str());
        ::unsetenv(platform::kLocationRootVariable);
        // Unmounts in reverse order of mounting. The lazy -l detaches a mount even while something
        // still holds it busy.
        for (auto it = m_mounts.rbegin(); it != m_mounts.rend(); ++it)
            std::system(("umount -l " + *it).c_str());
    }

    // Image and mount point are both named after the type, so one test can mount a given type only
    // once.
    std::string mount(const std::string& type, const std::string& mkfs) {
        const std::string image = (m_dir.path() / (type + ".img")).string();
        const std::string point = (m_dir.path() / type).string();
        testing_support::runCommand("truncate -s 128M " + image + " && " + mkfs + " " + image +
                                    " && mkdir -p " + point + " && mount -o loop " + image + " " +
                                    point);
        m_mounts.push_back(point);
        return point;
    }

    void writeRules(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& rules) {
        std::string bytes;
        for (const auto& [volume, rulePath] : rules)
            bytes += ruleLine(volume, rulePath);
        testing_support::writeWhole(path, bytes);
    }

    // Watches `only` (the ext4 and btrfs mounts when empty).
    void startHost(const std::vector<std::pair<std::string, std::string>>& include,
                   const std::vector<std::pair<std::string, std::string>>& exclude,
                   std::vector<std::string> only = {}) {
        writeRules(m_include, include);
        writeRules(m_exclude, exclude);
        testing_support::runCommand(std::string(ZRDFILTERD_PATH) + " --register");
        if (only.empty())
            only = {m_ext4, m_btrfs};
        // With the default mounts the arguments are --only, the ext4 point, --only, the btrfs
        // point, because the program takes one mount per --only.
        std::vector<std::string> command{ZRDFILTERD_PATH};
        for (const std::string& mount : only) {
            command.push_back("--only");
            command.push_back(mount);
        }
        m_host = testing_support::spawnAnnouncing(command, m_dir.path() / "host.log", "zrdfilterd");
        // The first line must begin with "READY "; the 6 characters are cut off and the rest is
        // the socket path, so "READY /tmp/s" gives "/tmp/s". A failed ASSERT leaves only this
        // function, not the test that called it.
        ASSERT_EQ(m_host.firstLine.rfind("READY ", 0), 0u) << m_host.firstLine;
        m_socket = m_host.firstLine.substr(6);
        m_client = std::make_unique<ControlClient>(m_socket);
        ASSERT_EQ(m_client->openStatus(), kStatusSuccess);
    }

    // Ends the host with `signal`; its exit status.
    int stopHost(int signal) {
        // Lets a test stop the host itself: pid is set to -1 below, so the call in TearDown does
        // nothing and returns -1.
        if (m_host.pid <= 0)
            return -1;
        m_client.reset();
        ::kill(m_host.pid, signal);
        int status = 0;
        ::waitpid(m_host.pid, &status, 0);
        ::close(m_host.input);
        m_host.pid = -1;
        // This is the raw word from waitpid, to be taken apart with WIFEXITED, WTERMSIG and the
        // like.
        return status;
    }

    // Every line logged up to the CREATE of a marker file in `folder`: rotates until a marker's
    // line has come (events arrive in order), so nothing logged before it is missed. Each round
    // writes a new marker, for a file system the host may not watch yet.
    std::vector<LogLine> linesUntilMarker(const std::string& folder) {
        std::set<std::string> markers;
        std::vector<LogLine> all;
        for (;;) {
            // The counter runs on across calls, so a marker's name is new within the test and its
            // file is created, not just rewritten.
            const std::string marker = folder + "/marker-" + std::to_string(++m_markers);
            markers.insert(marker);
            testing_support::writeWhole(marker, "");
            const std::string next = m_logs + "/log." + std::to_string(++m_rotations);
            if (m_client->rotate(next) != kStatusSuccess) {
                ADD_FAILURE() << "the host does not rotate its log";
                return all;
            }
            // The first round rotates to log.1 and reads filter_raw.log; the next rotates to log.2
            // and reads log.1. m_currentLog moves on only after a successful rotation, so every
            // file is read once and in order.
            const std::string previous =
                m_currentLog.empty() ? m_logs + "/filter_raw.log" : m_currentLog;
            m_currentLog = next;
            for (LogLine& line : parseLog(testing_support::readWhole(previous)))
                all.push_back(std::move(line));
            // A marker from any round of this call ends the wait, even if its line comes a few
            // rotations late. Lines that follow the marker in the same file are returned too,
            // since the next call starts with the next file.
            for (const LogLine& line : all) {
                // Volume "/" already supplies the leading slash, so joining it to "/mnt/marker-1"
                // would give "//mnt/marker-1" and match no marker. Other volumes are simply put in
                // front of the path.
                if (line.operation == "CREATE" &&
                    markers.count(line.volume == "/" ? line.path : line.volume + line.path))
                    return all;
            }
        }
    }

    static bool has(const std::vector<LogLine>& lines, const std::string& volume,
                    const std::string& path, const std::string& operation) {
        for (const LogLine& line : lines) {
            if (line.volume == volume && line.path == path && line.operation == operation)
                return true;
        }
        return false;
    }

    // The index of the first line with these fields at or after `from`; -1 when none.
    static int find(const std::vector<LogLine>& lines, const std::string& volume,
                    const std::string& path, const std::string& operation, int from = 0) {
        for (int i = from; i < static_cast<int>(lines.size()); ++i) {
            if (lines[i].volume == volume && lines[i].path == path &&
                lines[i].operation == operation)
                return i;
        }
        return -1;
    }

    testing_support::TempDir m_dir;
    std::vector<std::string> m_mounts;
    std::string m_ext4, m_btrfs, m_root, m_include, m_exclude, m_logs, m_socket;
    testing_support::AnnouncingChild m_host;
    std::unique_ptr<ControlClient> m_client;
    // Empty until the first successful rotation, which stands for filter_raw.log.
    std::string m_currentLog;
    int m_rotations = 0;
    int m_markers = 0;
};

}  // namespace zrdfilter
