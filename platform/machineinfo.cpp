/*
 * Reads small system files, sysfs entries and two system calls, and turns them into byte strings
 * and plain structs. File-based answers share one path: a size-limited read, a cut to the first
 * line or a split into lines, then a parser that refuses or skips what does not fit. Failures are
 * not reported separately, so an unreadable source and an empty one look the same to the caller.
 * No state is kept between calls.
 */
#include "platform/machineinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/hexdigits.h"

namespace platform {

namespace {

// A small text file of the system; at most `limit` bytes.
std::string readSmallFile(const std::string& path, size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    std::string text;
    char buffer[4096];
    // One read may return less than asked, so reading goes on until end of file, an error or the
    // limit. A longer file is cut at the limit, not refused, and an error keeps what was read so
    // far.
    while (text.size() < limit) {
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// Text without a newline is taken whole, as find then gives npos. Trailing blanks and "\r" are
// dropped so that length checks and quote matching see the bare value.
std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

// "aa:bb:cc:dd:ee:ff" (any count of two-digit groups) to bytes; empty when malformed.
std::string parseHardwareAddress(const std::string& text) {
    std::string bytes;
    // Each step covers two digits and a separator. In "aa:bb" the step at 0 needs ":" at index 2,
    // and the step at 3 ends exactly at the text's end, where no separator is required.
    for (size_t i = 0; i < text.size(); i += 3) {
        if (i + 2 > text.size() || (i + 2 < text.size() && text[i + 2] != ':'))
            return std::string();
        std::uint64_t value = 0;
        if (!readHexDigits(text, i, 2, value))
            return std::string();
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

std::string unquote(const std::string& value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        return value.substr(1, value.size() - 2);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < value.size(); ++i) {
            // A backslash is dropped and the character after it kept, so \" becomes a plain quote.
            // The bound leaves the closing quote out: a backslash just before it has nothing to
            // escape and is kept.
            if (value[i] == '\\' && i + 2 < value.size())
                ++i;
            out += value[i];
        }
        return out;
    }
    return value;
}

}  // namespace

std::string computerName() {
    char name[256] = {};
    // A truncated name may come back without a terminator; the zeroed last byte, withheld from the
    // call, supplies one.
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}

std::string readMachineId(const std::string& path) {
    std::string line = firstLine(readSmallFile(path, 256));
    // Checking the exact length first means that each pair below has both its digits: 32 digits
    // give 16 bytes.
    if (line.size() != 32)
        return std::string();
    std::string bytes;
    for (size_t i = 0; i < line.size(); i += 2) {
        std::uint64_t value = 0;
        if (!readHexDigits(line, i, 2, value))
            return std::string();
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

std::vector<std::string> physicalNetworkAddresses(const std::string& sysfsNetRoot) {
    std::vector<std::string> addresses;
    // The deleter closes the directory on every way out of the function.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(sysfsNetRoot.c_str()), ::closedir);
    if (!dir)
        return addresses;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string device = sysfsNetRoot + "/" + name;
        struct stat info {};
        // stat follows the link, so the entry counts when its target exists.
        if (::stat((device + "/device").c_str(), &info) != 0)
            continue;
        std::string assign = firstLine(readSmallFile(device + "/addr_assign_type", 64));
        if (!assign.empty() && assign != "0")
            continue;
        std::string bytes =
            parseHardwareAddress(firstLine(readSmallFile(device + "/address", 256)));
        // Drops malformed addresses, which parse to nothing, and addresses made up of zero bytes.
        if (bytes.empty() || bytes.find_first_not_of('\0') == std::string::npos)
            continue;
        addresses.push_back(bytes);
    }
    // readdir promises no order; sorting makes the list the same for the same set of devices.
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

void parseKernelRelease(const std::string& release, KernelVersion& version) {
    std::uint32_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (std::uint32_t* field : fields)
        *field = 0;
    size_t at = 0;
    for (std::uint32_t* field : fields) {
        while (at < release.size() && release[at] >= '0' && release[at] <= '9') {
            std::uint32_t digit = static_cast<std::uint32_t>(release[at] - '0');
            // Tests before multiplying, so the sum cannot wrap. For digit 5 the bound is
            // (4294967295 - 5) / 10 = 429496729, which still allows 4294967295; for digit 6 it
            // falls to 429496728 and the same prefix is refused.
            if (*field > (UINT32_MAX - digit) / 10) {
                // A number no kernel has: the version is unknown rather than a wrong one.
                for (std::uint32_t* each : fields)
                    *each = 0;
                return;
            }
            *field = *field * 10 + digit;
            ++at;
        }
        // Anything but a dot ends the parse and leaves later fields at 0: "6.8" gives 6, 8, 0. In
        // "6.1.0-18-amd64" the "-" stops it after the third field.
        if (at >= release.size() || release[at] != '.')
            break;
        ++at;
    }
}

KernelVersion kernelVersion() {
    KernelVersion version;
    struct utsname names {};
    // On failure the caller gets empty texts and zero numbers.
    if (::uname(&names) != 0)
        return version;
    version.release = names.release;
    version.machine = names.machine;
    parseKernelRelease(version.release, version);
    return version;
}

OsRelease parseOsRelease(const std::string& text) {
    OsRelease result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline; start then moves past the end and the loop stops.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos || equals == 0)
            continue;
        std::string key = line.substr(0, equals);
        // Trimming comes before unquoting: a "\r" after the closing quote would otherwise hide it
        // and leave the quotes in the value. When a key is repeated, the last line wins.
        std::string value = unquote(firstLine(line.substr(equals + 1)));
        if (key == "ID")
            result.id = value;
        else if (key == "NAME")
            result.name = value;
        else if (key == "VERSION_ID")
            result.versionId = value;
        else if (key == "PRETTY_NAME")
            result.prettyName = value;
    }
    return result;
}

std::string systemLocaleName(const std::string& path) {
    for (const std::string& file : {path, std::string("/etc/locale.conf")}) {
        const std::string text = readSmallFile(file, 64 * 1024);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = std::min(text.find('\n', start), text.size());
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            // Matches at the start of the line only, so "LANGUAGE=" and "#LANG=" are passed over.
            // The first match decides even when its value is empty, and the second file is then
            // not read.
            if (line.rfind("LANG=", 0) == 0)
                return unquote(firstLine(line.substr(5)));
        }
        if (path != "/etc/default/locale")
            break;  // a test's file alone
    }
    return std::string();
}

OsRelease readOsRelease(const std::string& path) {
    constexpr size_t kLimit = 64 * 1024;
    std::string text = readSmallFile(path, kLimit);
    // An empty default file leads to the fallback just as an absent one does, because both read as
    // empty text.
    if (text.empty() && path == "/etc/os-release")
        text = readSmallFile("/usr/lib/os-release", kLimit);
    return parseOsRelease(text);
}

}  // namespace platform
