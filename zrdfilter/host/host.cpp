/*
 * Feeds the filter driver with requests built from file system events and answers its control
 * calls over a local socket. One thread waits in a loop for watch events, stop signals and mount
 * table changes; it attaches and detaches volumes and turns each event into Irps that name a file
 * relative to its volume. A second thread accepts one root client at a time and passes its calls
 * to the same driver. The event mark ties the parts together: it leads from an event to the device
 * attached for that file system. The driver must be started before a volume is attached or a
 * client served, and it is unloaded after the control thread has ended.
 */
#include "zrdfilter/host/host.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/changewatch.h"
#include "platform/errors.h"
#include "platform/locations.h"
#include "platform/registry.h"
#include "platform/userids.h"
#include "platform/volumes.h"

namespace zrdfilter {

using platform::DWORD;
using platform::LONG;

std::string serviceKeyPath(const std::string& productCode) {
    return "SYSTEM\\CurrentControlSet\\Services\\" + productCode + "filter";
}

// Each value is written only when a query for it fails, so settings already in the key survive a
// second call. The first failed write stays in error, skips the remaining values and becomes the
// returned status. Failing to make the two folders does not stop the registration and is not
// reported.
NTSTATUS registerServiceKey(const std::string& productCode) {
    std::error_code ignored;
    std::filesystem::create_directories(platform::serviceDataDir(), ignored);
    std::filesystem::create_directories(platform::serviceConfigDir(), ignored);
    platform::HKEY key = nullptr;
    DWORD disposition = 0;
    LONG error = platform::RegCreateKeyEx(HKEY_LOCAL_MACHINE, serviceKeyPath(productCode), 0, 0,
                                          platform::KEY_ALL_ACCESS, &key, &disposition);
    if (error != 0)
        return statusFromError(static_cast<DWORD>(error));
    const std::pair<const char*, std::string> texts[] = {
        {"OEM", productCode},
        // The first name of the series the service rotates through.
        {"LogFile", (platform::serviceDataDir() / "filter_raw.log").string()},
        {"FilterFile", (platform::serviceConfigDir() / (productCode + ".flt")).string()},
        {"BlacklistFile", (platform::serviceConfigDir() / (productCode + ".blk")).string()},
    };
    for (const auto& [name, text] : texts) {
        DWORD type = 0;
        if (error == 0 && platform::RegQueryValueEx(key, name, &type, nullptr) != 0)
            error = platform::RegSetValueEx(key, name, platform::REG_SZ, text);
    }
    DWORD type = 0;
    // The explicit length 4 is needed because the literal holds zero bytes: as a C string it would
    // end after the first byte. The four bytes are the little-endian DWORD 2.
    if (error == 0 && platform::RegQueryValueEx(key, "Start", &type, nullptr) != 0)
        error = platform::RegSetValueEx(key, "Start", platform::REG_DWORD,
                                        std::string("\x02\0\0\0", 4));
    platform::RegCloseKey(key);
    return statusFromError(static_cast<DWORD>(error));
}

namespace {

// A file object standing for one event's file: it answers its own name.
struct HostFileObject : FileObject {
    std::string path;
    // Filled in by Host::handle before the rename is sent, since dispatch moves it into path.
    std::string newPath;  // a rename's target; empty when it cannot be had
};

// Holds no state of its own, so one instance serves every attached volume; what differs per event
// lives in the HostFileObject.
class HostFileSystem : public LowerFileSystem {
public:
    // The event already happened: every request has succeeded.
    void dispatch(Irp& irp) override {
        // The cast relies on Host::send, which puts a HostFileObject into each Irp it passes on.
        auto* file = static_cast<HostFileObject*>(irp.fileObject);
        irp.ioStatus = {STATUS_SUCCESS, 0};
        if (irp.major == IRP_MJ_CREATE) {
            irp.ioStatus.information = FILE_CREATED;
        } else if (irp.major == IRP_MJ_SET_INFORMATION && irp.infoClass == FileRenameInformation) {
            // From here on queryName answers the new name, where it gave the old one before the
            // dispatch. An empty newPath makes it answer STATUS_OBJECT_NAME_NOT_FOUND instead.
            file->path = file->newPath;
        }
    }
    NTSTATUS queryName(FileObject* fileObject, std::string* name) override {
        auto* file = static_cast<HostFileObject*>(fileObject);
        if (file->path.empty())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        *name = file->path;
        return STATUS_SUCCESS;
    }
};

// Far below what fills the kernel's queue (16384 events) at any rate a disk sustains.
constexpr int kMergeWindowMilliseconds = 5;

// An entry is stored in Host::m_volumes only once both the mark and the device exist; the two are
// given up together.
struct Volume {
    std::string mountPoint;
    int mark = -1;
    FilterDevice* device = nullptr;
};

class Host {
public:
    explicit Host(const HostOptions& options) : m_options(options) {}

    int run();

private:
    void refreshVolumes();
    void handle(const platform::FileSystemEvent& event);
    bool pathInVolume(const std::string& volume, const std::string& folder, const std::string& name,
                      std::string* path) const;
    void send(FilterDevice* device, HostFileObject& file, Irp irp);
    void controlLoop(int listener);
    void serveClient(int client, bool* open);

    HostOptions m_options;
    // Its address goes to the driver with each attached volume, so it has to outlive them: run
    // unloads the driver before the Host is destroyed.
    HostFileSystem m_fs;
    platform::FileSystemWatch m_watch;
    std::mutex m_volumesMutex;
    std::map<std::string, Volume> m_volumes;  // by device "major:minor"
    // Points to the same devices as m_volumes and changes together with it, under m_volumesMutex.
    // An event whose mark is missing here is dropped.
    std::map<int, FilterDevice*> m_byMark;
    std::atomic<bool> m_stopping{false};
};

// Names a file system by its device and not by its mount point, so two mounts of device 8:1 share
// the key "8:1".
std::string deviceKey(const platform::MountEntry& entry) {
    return std::to_string(entry.major) + ":" + std::to_string(entry.minor);
}

// Joins folder and name, then cuts the mount point off. With volume "/mnt/d", folder "/mnt/d/a"
// and name "f", the path is "/a/f". An empty name stands for the folder itself. False means the
// place lies outside the volume.
bool Host::pathInVolume(const std::string& volume, const std::string& folder,
                        const std::string& name, std::string* path) const {
    std::string full = folder;
    if (!name.empty())
        full += (full == "/" ? "" : "/") + name;
    // The prefix test below cannot serve the root: for "/home" the character after the prefix "/"
    // is "h", not a slash.
    if (volume == "/") {
        *path = full;
        return !full.empty() && full[0] == '/';
    }
    if (full == volume) {
        path->assign(1, '/');
        return true;
    }
    // The slash after the prefix keeps a sibling out: "/mnt/data/f" begins with "/mnt/d", but the
    // next character is "a".
    if (full.size() > volume.size() && full.compare(0, volume.size(), volume) == 0 &&
        full[volume.size()] == '/') {
        *path = full.substr(volume.size());
        return true;
    }
    return false;
}

// Compares the current mounts with m_volumes, drops what is gone and then adds what is new. It
// runs on the same thread as handle, so events that arrive between marking a file system and
// storing its device wait in the queue until both maps are filled.
void Host::refreshVolumes() {
    const std::vector<platform::MountEntry> whole = platform::readMountTable();
    std::vector<platform::MountEntry> table = whole;
    if (!m_options.only.empty()) {
        // Mount points are compared as exact strings. The full table stays in whole for the list
        // written at the end.
        std::erase_if(table, [&](const platform::MountEntry& entry) {
            return std::find(m_options.only.begin(), m_options.only.end(), entry.mountPoint) ==
                   m_options.only.end();
        });
    }
    // One filter per file system; the service walks what these mounts do not show.
    std::map<std::string, platform::MountEntry> wanted;
    for (platform::MountEntry& entry : platform::monitoredMounts(table)) {
        wanted[deviceKey(entry)] = std::move(entry);
    }
    std::lock_guard lock(m_volumesMutex);
    for (auto it = m_volumes.begin(); it != m_volumes.end();) {
        const auto now = wanted.find(it->first);
        // A file system now shown at another mount point is detached here and attached again
        // below, because its logged paths are relative to the mount point.
        if (now != wanted.end() && now->second.mountPoint == it->second.mountPoint) {
            ++it;
            continue;
        }
        ZRDDetachVolume(it->second.device);
        m_watch.unmark(it->second.mark);
        // Events of this mark that are still queued find no device in handle and are ignored.
        m_byMark.erase(it->second.mark);
        std::fprintf(stderr, "zrdfilterd: stopped watching %s\n", it->second.mountPoint.c_str());
        it = m_volumes.erase(it);
    }
    for (const auto& [key, entry] : wanted) {
        if (m_volumes.count(key))
            continue;
        const int mark = m_watch.markFileSystem(entry.mountPoint);
        // Nothing is stored for a file system that cannot be marked, so the next change of the
        // mount table tries it again. The same holds for a failed attach below, which also takes
        // the mark back.
        if (mark < 0) {
            ZRDSetError(ZRD_ERROR_MOUNT_FILTER, statusFromError(platform::GetLastError()));
            std::fprintf(stderr, "zrdfilterd: cannot watch %s (error %u)\n",
                         entry.mountPoint.c_str(), platform::GetLastError());
            continue;
        }
        FilterDevice* device = ZRDAttachVolume(entry.mountPoint, &m_fs);
        if (device == nullptr) {
            m_watch.unmark(mark);
            continue;
        }
        m_volumes[key] = {entry.mountPoint, mark, device};
        m_byMark[mark] = device;
        std::fprintf(stderr, "zrdfilterd: watching %s\n", entry.mountPoint.c_str());
    }
    // The error above is read once; the service learns here, for as long as it lasts, which
    // file systems log nothing (whatever kept their mark away) and walks them every job.
    std::vector<platform::DeviceNumbers> unmarked;
    // Goes through the unfiltered table: a file system left out by m_options.only has no mark
    // either and is listed too.
    for (const platform::MountEntry& entry : platform::monitoredMounts(whole)) {
        if (!m_volumes.count(deviceKey(entry)))
            unmarked.emplace_back(entry.major, entry.minor);
    }
    if (!platform::writeMonitorUnmarked(unmarked))
        std::fprintf(stderr,
                     "zrdfilterd: cannot write the list of unwatched file systems (error %u)\n",
                     platform::GetLastError());
}

// The Irp is taken by value, so the caller's copy keeps its fields. The file is shared by
// reference: a path changed by a rename is still changed for the close that follows.
void Host::send(FilterDevice* device, HostFileObject& file, Irp irp) {
    irp.fileObject = &file;
    ZRDPassThrough(device, irp);
}

void Host::handle(const platform::FileSystemEvent& event) {
    // Comes before the mark lookup, so lost events are reported whatever mark the event carries.
    if (event.mask & platform::kWatchOverflow) {
        ZRDReportLostChanges(ZRD_ERROR_LOST_CHANGES, STATUS_BUFFER_OVERFLOW);
        return;
    }
    // If these were logged, each log line written to a watched file system would cause an event
    // and so another line, without end.
    if (event.ownProcess)
        return;  // the host's own log writes
    FilterDevice* device;
    {
        // The lock covers just the lookup. The device stays attached after it, because
        // refreshVolumes, which detaches volumes, runs on this same thread.
        std::lock_guard lock(m_volumesMutex);
        const auto found = m_byMark.find(event.mark);
        if (found == m_byMark.end())
            return;
        device = found->second;
    }
    const std::string& volume = ZRDVolumeName(device);
    HostFileObject file;
    if (event.mask & platform::kWatchRename) {
        // Without the old name the service cannot drop the old path: it has to rescan.
        if (!event.resolved || !pathInVolume(volume, event.folder, event.name, &file.path)) {
            // The old place lies in a folder deleted since (a tool's temporary folder: the
            // folder's deletion drops the old path) or outside what this mount shows: no logged
            // path names it. A file moved so counts as made at its new place; a folder brings
            // entries no event names: that needs the rescan. Neither place shown: nothing to log.
            const bool oldUnseen = event.gone || event.resolved;
            // Example: a file moved from a folder the mount does not show into one it shows has
            // resolved and newShown set, which gives a create and a close. A folder moved the same
            // way ends in the lost-changes report. If both places are hidden, oldUnseen and
            // newUnseen hold and nothing is sent.
            const bool newShown = event.newResolved &&
                                  pathInVolume(volume, event.newFolder, event.newName, &file.path);
            const bool newUnseen = event.newGone || (event.newResolved && !newShown) ||
                                   (event.gone && !event.newResolved);
            if (oldUnseen && newShown && !(event.mask & platform::kWatchOnDirectory)) {
                Irp create;
                create.major = IRP_MJ_CREATE;
                create.createDisposition = FILE_CREATE;
                send(device, file, create);
                Irp close;
                close.major = IRP_MJ_CLOSE;
                send(device, file, close);
            } else if (!(oldUnseen && newUnseen)) {
                ZRDReportLostChanges(ZRD_ERROR_NAME_UNAVAILABLE, STATUS_OBJECT_NAME_NOT_FOUND);
            }
            return;
        }
        // The old place is known here, so the rename is sent in each case. A new place outside the
        // mount, gone or not resolved leaves newPath empty.
        if (event.newResolved) {
            pathInVolume(volume, event.newFolder, event.newName, &file.newPath);
        } else if (!event.newGone) {
            // The entry went somewhere no logged path names: the service has to rescan.
            ZRDReportLostChanges(ZRD_ERROR_NAME_UNAVAILABLE, STATUS_OBJECT_NAME_NOT_FOUND);
        }
        Irp irp;
        irp.major = IRP_MJ_SET_INFORMATION;
        irp.infoClass = FileRenameInformation;
        send(device, file, irp);
    } else {
        if (!event.resolved) {
            // An entry of a folder that is gone: the folder's own deletion is logged.
            if (!event.gone)
                ZRDReportLostChanges(ZRD_ERROR_NAME_UNAVAILABLE, STATUS_OBJECT_NAME_NOT_FOUND);
            return;
        }
        if (!pathInVolume(volume, event.folder, event.name, &file.path))
            return;
        const bool created = event.mask & platform::kWatchCreate;
        const bool deleted = event.mask & platform::kWatchDelete;
        // Content changes count for files alone; a folder's modify bits are ignored.
        const bool changed = (event.mask & (platform::kWatchModify | platform::kWatchCloseWrite)) &&
                             !(event.mask & platform::kWatchOnDirectory);
        Irp create;
        create.major = IRP_MJ_CREATE;
        create.createDisposition = FILE_CREATE;
        Irp remove;
        remove.major = IRP_MJ_SET_INFORMATION;
        remove.infoClass = FileDispositionInformation;
        remove.deleteFile = true;
        // One event may stand for several changes of one name: their order follows whether the
        // name exists now.
        const bool existsNow = created && deleted &&
                               platform::pathExists(volume == "/" ? file.path : volume + file.path);
        // Example: an event with create, modify and delete bits. If the name exists now, it was
        // removed and made again: delete, create, section. If it does not, the order is create,
        // section, delete. An event without the create bit has existsNow false, so its deletion
        // also goes last.
        if (deleted && existsNow)
            send(device, file, remove);
        if (created)
            send(device, file, create);
        if (changed) {
            file.fileSize = 0;
            // The content has already changed, so the result of the first callback goes straight
            // into the second, with success as the outcome.
            ZRDPostAcquireForSectionSynchronization(
                ZRDPreAcquireForSectionSynchronization(device, &file, SyncTypeCreateSection,
                                                       PAGE_READWRITE),
                STATUS_SUCCESS);
        }
        if (deleted && !existsNow)
            send(device, file, remove);
    }
    // Ends the requests of both branches. After a rename the file already carries its new path
    // here.
    Irp close;
    close.major = IRP_MJ_CLOSE;
    send(device, file, close);
}

// Serves one request: three 32-bit words (control code, input size, output limit), then the input.
// The answer is two words, status and output size, then the output. A call with no input and 8
// bytes of output reads 12 bytes and writes 16. A failing status is sent like any other; open
// turns false when reading or writing fails or a size is too large.
void Host::serveClient(int client, bool* open) {
    std::uint32_t header[3];
    // The sizes are checked before the buffer is allocated. An oversized request ends the
    // connection, since its unread input would otherwise be taken for the next header.
    if (!platform::readExact(client, header, sizeof header) || header[1] > kMaxTransfer ||
        header[2] > kMaxTransfer) {
        *open = false;
        return;
    }
    std::string input(header[1], '\0');
    if (!input.empty() && !platform::readExact(client, input.data(), input.size())) {
        *open = false;
        return;
    }
    std::string output;
    const NTSTATUS status = ZRDDeviceControl(header[0], input, header[2], &output);
    // Keeps the answer within the limit the client gave, so the size sent matches the bytes that
    // follow.
    if (output.size() > header[2])
        output.resize(header[2]);
    const std::uint32_t answer[2] = {static_cast<std::uint32_t>(status),
                                     static_cast<std::uint32_t>(output.size())};
    *open = platform::writeExact(client, answer, sizeof answer) &&
            platform::writeExact(client, output.data(), output.size());
}

// Runs on its own thread and holds at most one client; client is -1 while there is none. Each
// successful ZRDCreate is paired with one ZRDClose, on whichever path the client leaves.
void Host::controlLoop(int listener) {
    int client = -1;
    while (!m_stopping.load()) {
        // The result is the index of the ready descriptor. The 200 ms limit bounds how long an
        // idle loop takes to notice m_stopping.
        const int ready = platform::waitForAny({listener, client}, -1, 200);
        if (ready == 0) {
            // A client that closed just before the next one connected is let go first.
            if (client >= 0 && platform::waitForAny({client}, -1, 0) == 0) {
                // What waits may be a request and not a close: it is then answered, the client
                // keeps its place and the newcomer is turned away.
                bool open = true;
                serveClient(client, &open);
                if (!open) {
                    ZRDClose();
                    platform::closeDescriptor(client);
                    client = -1;
                }
            }
            uid_t uid = 0;
            const int peer = platform::acceptPeer(listener, &uid);
            if (peer < 0)
                continue;
            // This answer stays for a peer that is not root. A root peer gets the result of
            // ZRDCreate when the place is free, or else the already-attached status.
            std::uint32_t answer = kStatusAccessDenied;
            bool keep = false;
            if (uid == 0 && client < 0) {
                answer = static_cast<std::uint32_t>(ZRDCreate());
                keep = answer == kStatusSuccess;
            } else if (uid == 0) {
                answer = kStatusDeviceAlreadyAttached;
            }
            // A peer that could not be told it was accepted must not hold the only place, so the
            // open is undone.
            if (!platform::writeExact(peer, &answer, sizeof answer) && keep) {
                ZRDClose();
                keep = false;
            }
            if (keep)
                client = peer;
            else
                platform::closeDescriptor(peer);
        } else if (ready == 1) {
            bool open = true;
            serveClient(client, &open);
            if (!open) {
                ZRDClose();
                platform::closeDescriptor(client);
                client = -1;
            }
        }
    }
    // A client still connected at the stop has its handle closed here, before run unloads the
    // driver.
    if (client >= 0) {
        ZRDClose();
        platform::closeDescriptor(client);
    }
}

// Returns 0 after a stop signal, 1 to 4 for a start that failed at the signals, the driver, the
// watch or the socket, and 5 when waiting or reading events fails. Once DriverEntry has succeeded,
// every return is preceded by ZRDUnload.
int Host::run() {
    const int stopFd = platform::openStopSignals();
    if (stopFd < 0) {
        std::fprintf(stderr, "zrdfilterd: cannot take the stop signals\n");
        return 1;
    }
    std::string oem;
    const NTSTATUS started =
        DriverEntry(serviceKeyPath(platform::productCodeName()), m_options.limits, &oem);
    if (!NT_SUCCESS(started)) {
        std::fprintf(stderr, "zrdfilterd: the driver did not start: status %08x\n",
                     static_cast<unsigned>(started));
        return 2;
    }
    if (!m_watch.open()) {
        std::fprintf(stderr, "zrdfilterd: fanotify is not available (error %u)\n",
                     platform::GetLastError());
        ZRDUnload();
        return 3;
    }
    std::error_code ignored;
    std::filesystem::create_directories(platform::runtimeDir(), ignored);
    // Comes before the socket is opened and READY is printed, so whoever waits for that line finds
    // the first round of attaching done.
    refreshVolumes();
    const std::string socketPath = (platform::runtimeDir() / (oem + "filter")).string();
    const int listener = platform::listenPrivateSocket(socketPath);
    if (listener < 0) {
        std::fprintf(stderr, "zrdfilterd: cannot listen on %s (error %u)\n", socketPath.c_str(),
                     platform::GetLastError());
        ZRDUnload();
        return 4;
    }
    // From here two threads call the driver: this one with events, the other with control calls.
    std::thread control([&] { controlLoop(listener); });
    const int mounts = platform::openMountTableWatch();
    // The one line of standard output: whoever started the host may talk to it from now on.
    std::printf("READY %s\n", socketPath.c_str());
    // Standard output to a pipe is buffered in full, so without the flush the starter could wait
    // for the line until the host exits.
    std::fflush(stdout);
    int exitCode = 0;
    for (;;) {
        // Index 0 is the event queue, 1 the stop signal and 2 the mount table; anything else ends
        // the host with code 5.
        const int ready = platform::waitForAny({m_watch.descriptor(), stopFd}, mounts);
        if (ready == 0) {
            if (!m_watch.readEvents([&](const platform::FileSystemEvent& e) { handle(e); })) {
                exitCode = 5;
                break;
            }
            // A short pause lets the kernel merge a file's next events (a create, its writes,
            // its close) into one while they wait; a stop still ends it at once.
            if (platform::waitForAny({stopFd}, -1, kMergeWindowMilliseconds) == 0 &&
                platform::readStopSignal(stopFd) != 0)
                break;
        } else if (ready == 1) {
            if (platform::readStopSignal(stopFd) != 0)
                break;
        } else if (ready == 2) {
            refreshVolumes();
        } else {
            exitCode = 5;
            break;
        }
    }
    // The order matters: the control thread is joined before its listener is closed, and the
    // driver is unloaded last because that thread may still call ZRDClose on its way out.
    ZRDFlushOnShutdown();
    m_stopping.store(true);
    control.join();
    platform::closeDescriptor(listener);
    platform::closeDescriptor(mounts);
    platform::closeDescriptor(stopFd);
    ZRDUnload();
    return exitCode;
}

}  // namespace

int runHost(const HostOptions& options) {
    Host host(options);
    return host.run();
}

}  // namespace zrdfilter
