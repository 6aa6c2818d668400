/*
 * Exercises the client from both ends of the device connection. FakeControlSocket stands in for
 * the monitor's host and checks the bytes on the wire, while RecordRuleFiles installs a fake
 * opener that skips the socket and notes which code was sent with which file name. The rule tests
 * then read the named file back through RuleText and compare it with lines built by
 * FilterRuleLine, so they hold wherever the temporary folder happens to be mounted. The last two
 * tests check the path-to-rule mapping alone, against the fixture's disk and against a hand-made
 * mount table.
 */
#include "service/changes/filter_driver_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/locations.h"
#include "service/changes/change_monitor_fixture.h"
#include "service/selection/backup_set.h"
#include "service/selection/configuration_store.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> Utf16Z(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (char16_t c : Utf8ToUtf16(text)) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// The host's control socket as its header describes it, serving one connection at a time:
// the open answer, then one answer per request. Records what it was asked.
class FakeControlSocket {
public:
    FakeControlSocket() {
        const fs::path path = platform::runtimeDir() / (platform::productCodeName() + "filter");
        fs::create_directories(path.parent_path());
        // The listener must be bound and listening before the thread starts, because Serve returns
        // for good at the first accept that fails.
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The struct is zeroed and one byte is held back, so sun_path stays NUL-terminated
        // whatever the path's length.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(m_listener, 4), 0);
        m_thread = std::thread([this] { Serve(); });
    }
    // Shutting the listener down makes the blocked accept fail, which ends Serve and lets the join
    // return. A client connection still open at this point would keep Serve reading and the join
    // waiting.
    ~FakeControlSocket() {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }
    // Filled by the server thread before it answers, so a test may read it once the client call
    // has returned.
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> requests;
    // Sent as soon as a connection is accepted, so it has to be set before the client call that
    // should see it. Any value but 0 refuses the open.
    std::uint32_t openAnswer = 0;
    std::uint32_t rotateStatus = 0;

private:
    // A stream socket may deliver a request in pieces, so this loops until `length` bytes are in.
    // False means the peer closed or the read failed, which ends the connection.
    static bool ReadAll(int fd, void* buffer, std::size_t length) {
        auto* p = static_cast<char*>(buffer);
        while (length > 0) {
            const ssize_t n = ::read(fd, p, length);
            if (n <= 0)
                return false;
            p += n;
            length -= static_cast<std::size_t>(n);
        }
        return true;
    }
    static void Put(std::vector<std::uint8_t>& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void Serve() {
        for (;;) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::vector<std::uint8_t> open;
            Put(open, openAnswer);
            (void)::write(fd, open.data(), open.size());
            // A request starts with three 32-bit words: the control code, the input length, and a
            // third that is read only to stay in step with the stream. The input bytes follow.
            std::uint32_t head[3];
            // After a refused open no request is read; the connection is closed straight after the
            // open answer.
            while (openAnswer == 0 && ReadAll(fd, head, sizeof(head))) {
                std::vector<std::uint8_t> input(head[1]);
                if (!input.empty() && !ReadAll(fd, input.data(), input.size()))
                    break;
                requests.emplace_back(head[0], input);
                std::vector<std::uint8_t> answer;
                std::vector<std::uint8_t> output;
                std::uint32_t status = 0;
                if (head[0] == IOCTL_ZRD_GET_VERSION) {
                    // The low half goes first, so the two words read as one little-endian 64-bit
                    // number: 0x0002001400020000.
                    Put(output, 0x00020000);
                    Put(output, 0x00020014);
                } else if (head[0] == IOCTL_ZRD_GET_STATUS) {
                    // The error word comes before the status word; 7 and 0x80000005 differ so that
                    // swapped fields would show.
                    Put(output, 7);
                    Put(output, 0x80000005);
                } else {
                    status = head[0] == IOCTL_ZRD_ROTATE_LOG ? rotateStatus : 0;
                    // A refused request carries no output, only its status and a length of 0.
                    if (status == 0)
                        output = Utf16Z("/previous/log");
                }
                // An answer is the status, the output length and then the output, the order in
                // which the client has to read it.
                Put(answer, status);
                Put(answer, static_cast<std::uint32_t>(output.size()));
                answer.insert(answer.end(), output.begin(), output.end());
                (void)::write(fd, answer.data(), answer.size());
            }
            ::close(fd);
        }
    }

    int m_listener = -1;
    std::thread m_thread;
};

class FilterDriverClientTest : public ChangeMonitorTest {
protected:
    // A device that records each control code with the name it was given.
    static void RecordRuleFiles(std::vector<std::pair<std::uint32_t, std::string>>& calls) {
        // The opener keeps a reference to `calls`, so the vector must outlive every device call
        // made while this opener is installed.
        SetFilterDeviceOpener([&calls](platform::DWORD&) -> std::unique_ptr<FilterDevice> {
            struct Recorder : FilterDevice {
                std::vector<std::pair<std::uint32_t, std::string>>* calls;
                bool Control(std::uint32_t code, const std::vector<std::uint8_t>& input,
                             std::size_t, std::vector<std::uint8_t>& output,
                             platform::DWORD&) override {
                    std::u16string text;
                    for (std::size_t i = 0; i + 1 < input.size(); i += 2)
                        text += static_cast<char16_t>(input[i] | (input[i + 1] << 8));
                    std::string name;
                    // Cuts at the first NUL, so the terminator does not become part of the
                    // recorded name; without one the whole text is kept.
                    Utf16ToUtf8(text.substr(0, text.find(u'\0')), name);
                    calls->emplace_back(code, name);
                    // The output arrives already sized and zeroed; clearing it reports that there
                    // was no previous file.
                    output.clear();
                    return true;
                }
            };
            auto device = std::make_unique<Recorder>();
            device->calls = &calls;
            return device;
        });
    }
    // The lines of a rule file.
    static std::string RuleText(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        std::u16string text;
        // The bytes go through unsigned char first, since a plain char above 0x7F would be
        // sign-extended and spoil the high half. Nothing is skipped at the start, so a byte order
        // mark would show up in the compared text.
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8));
        std::string lines;
        EXPECT_TRUE(Utf16ToUtf8(text, lines));
        return lines;
    }
};

TEST_F(FilterDriverClientTest, TheControlCodesOverTheHostsSocket) {
    // No host: every call reports the missing device as its code says.
    EXPECT_EQ(FilterDriverClient::GetVersion(), 0);
    EXPECT_EQ(FilterDriverClient::GetStatus().error, -2);
    wxString previous;
    EXPECT_FALSE(FilterDriverClient::RotateLog("/x", previous));

    FakeControlSocket host;
    EXPECT_EQ(FilterDriverClient::GetVersion(), 0x0002001400020000LL);
    const FilterDriverStatus status = FilterDriverClient::GetStatus();
    EXPECT_EQ(status.error, 7);
    EXPECT_EQ(status.status, 0x80000005u);
    // The accented letter takes two bytes in UTF-8 but one UTF-16 unit, so a name sent without
    // conversion would fail the comparison below.
    const wxString log = wxString::FromUTF8((m_root.path() / "caf\xC3\xA9.log").string());
    EXPECT_TRUE(FilterDriverClient::RotateLog(log, previous));
    EXPECT_EQ(previous, "/previous/log");
    // Version, status and rotation, one request each; the calls made before the host existed
    // reached nobody.
    ASSERT_EQ(host.requests.size(), 3u);
    EXPECT_EQ(host.requests[2].first, IOCTL_ZRD_ROTATE_LOG);
    EXPECT_EQ(host.requests[2].second, Utf16Z(log.utf8_string()));

    host.rotateStatus = 0xC000000D;  // the host refuses the name
    EXPECT_FALSE(FilterDriverClient::RotateLog(log, previous));
}

TEST_F(FilterDriverClientTest, ADeviceInUseIsNoDevice) {
    FakeControlSocket host;
    host.openAnswer = 0xC0000038;
    // The host is there but refuses the open, so the error is -2 for no device and not -3 for a
    // failed call.
    EXPECT_EQ(FilterDriverClient::GetStatus().error, -2);
}

TEST_F(FilterDriverClientTest, RuleFilesAreWrittenWholeAndHandedOver) {
    std::vector<std::pair<std::uint32_t, std::string>> calls;
    RecordRuleFiles(calls);
    // SetFilterTypePaths rebuilds the volume maps from the real mount table: use paths under
    // "/" of this machine, whose mount point holds them.
    const wxString root = wxString::FromUTF8(m_root.path().string());
    // The names are given out of order and one twice: the file must hold "a:1|%" first and "b"
    // once. The characters ":", "|" and "%" have to come out as %3A, %7C and %25.
    ASSERT_TRUE(SetFilterTypePaths({root + "/b", root + "/a:1|%", root + "/b"}, kFilterInclude));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, IOCTL_ZRD_SET_FILTER_FILE);
    EXPECT_EQ(wxString::FromUTF8(calls[0].second), GetFilterRuleFilePath(kFilterInclude));
    EXPECT_TRUE(calls[0].second.find(platform::serviceConfigDir().string()) == 0);

    const std::string lines = RuleText(calls[0].second);
    const wxString expectedA = FilterRuleLine(root + "/a:1|%");
    const wxString expectedB = FilterRuleLine(root + "/b");
    EXPECT_TRUE(expectedA.EndsWith("/a%3A1%7C%25")) << expectedA;
    EXPECT_EQ(lines, expectedA.utf8_string() + "\n" + expectedB.utf8_string() + "\n");
    EXPECT_FALSE(fs::exists(calls[0].second + ".tmp"));

    // Nothing to watch: the file is written empty and still handed over.
    ASSERT_TRUE(SetFilterTypePaths({}, kFilterExclude));
    EXPECT_EQ(calls.back().first, IOCTL_ZRD_SET_BLACKLIST_FILE);
    EXPECT_EQ(fs::file_size(calls.back().second), 0u);
}

// The include rules name what selected sets and the base folders hold on local volumes; the
// exclude rules name the default exclusions.
TEST_F(FilterDriverClientTest, RulesFromTheBackupSets) {
    std::vector<std::pair<std::uint32_t, std::string>> calls;
    RecordRuleFiles(calls);
    const wxString root = wxString::FromUTF8(m_root.path().string());
    // Makes a set whose paths are marked with everything below them. Only `selected` and
    // `excluded` vary between the sets of this test.
    auto set = [&](const std::vector<wxString>& paths, bool selected, bool excluded) {
        BackupFilesystem tree(1);
        for (const wxString& p : paths)
            tree.SetFlags(p, kSelMarked | kSelRecursive);
        return BackupSet("{g}", "s", {}, {}, tree, BackupFilesystem(1), tree, false, selected,
                         excluded, false, false, false, 1);
    };
    defaultExcluded = {"cache"};
    ConfigurationStore store;
    // Only root/docs may come from these sets: the server path is on no local volume, the second
    // set is excluded and the third is not selected.
    store.sets = std::make_unique<BackupSetCollection>(
        std::vector<BackupSet>{set({root + "/docs", "//server/share/y"}, true, false),
                               set({root + "/excluded"}, true, true),
                               set({root + "/unselected"}, false, false)},
        std::set<wxString>{});
    store.fileSystem = std::make_unique<BackupFilesystem>(1);
    store.fileSystem->SetFlags(root + "/photos", kSelMarked | kSelRecursive);
    UpdateFilterRules(store, {root + "/vss"});
    // The include file is handed over first and the exclude file second; the checks below rely on
    // that order.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(RuleText(calls[0].second), FilterRuleLine(root + "/docs").utf8_string() + "\n" +
                                             FilterRuleLine(root + "/photos").utf8_string() + "\n" +
                                             FilterRuleLine(root + "/vss").utf8_string() + "\n");
    EXPECT_EQ(calls[1].first, IOCTL_ZRD_SET_BLACKLIST_FILE);
    // The excluded set's folder is absent here too: excluding a set keeps it out of the include
    // rules but adds no exclude rule.
    EXPECT_EQ(RuleText(calls[1].second), FilterRuleLine(P("cache")).utf8_string() + "\n");
}

TEST_F(FilterDriverClientTest, RuleLines) {
    // The fixture's disk is a mount of its own.
    EXPECT_EQ(FilterRuleLine(P("docs/a.txt")), wxString::FromUTF8(disk.string()) + ":/docs/a.txt");
    EXPECT_EQ(FilterRuleLine(P("")), wxString::FromUTF8(disk.string()) + ":/");
    // A mount point named without its last "/" is still that volume's root.
    EXPECT_EQ(FilterRuleLine(wxString::FromUTF8(disk.string())),
              wxString::FromUTF8(disk.string()) + ":/");
    EXPECT_EQ(FilterRuleLine("//server/share/x"), "");
    EXPECT_EQ(FilterRuleLine("relative"), "");
}

// A folder of the disk bind-mounted elsewhere: the monitor logs its files under the disk's own
// mount, so rules name them there, and a logged file is found under both paths.
TEST_F(FilterDriverClientTest, ABindMountIsNamedAsTheMonitorLogsIt) {
    const std::string bind = (m_root.path() / "bind").string();
    // The second and third entries share device 8:2. The third shows that device's /docs folder at
    // `bind`, so bind/a.txt and disk/docs/a.txt are one file.
    std::vector<platform::MountEntry> mounts(3);
    mounts[0] = {1, 0, 8, 1, "/", "/", "ext4", "/dev/sda1"};
    mounts[1] = {2, 1, 8, 2, "/", disk.string(), "ext4", "/dev/sdb1"};
    mounts[2] = {3, 1, 8, 2, "/docs", bind, "ext4", "/dev/sdb1"};
    // The volume identity follows the minor number, so the disk and its bind mount both become
    // "disk-uuid".
    VolumeLocationHelper::UpdateVolumeMapsFrom(mounts, [](const platform::MountEntry& m) {
        return VolumeLocationHelper::MountFacts{
            platform::DRIVE_FIXED, m.minor == 1 ? "root-uuid" : "disk-uuid", {}};
    });
    const wxString diskText = wxString::FromUTF8(disk.string());
    const wxString bindText = wxString::FromUTF8(bind);
    EXPECT_EQ(FilterRuleLine(bindText + "/a.txt"), diskText + ":/docs/a.txt");
    EXPECT_EQ(FilterRuleLine(bindText), diskText + ":/docs");
    EXPECT_EQ(VolumeLocationHelper::GetPathsFromDevice({"disk-uuid", "/docs/a.txt"}),
              (std::vector<wxString>{diskText + "/docs/a.txt", bindText + "/a.txt"}));
    // A file outside /docs is not visible through the bind mount, so only the disk's path comes
    // back.
    EXPECT_EQ(VolumeLocationHelper::GetPathsFromDevice({"disk-uuid", "/other/b.txt"}),
              (std::vector<wxString>{diskText + "/other/b.txt"}));
}

}  // namespace
