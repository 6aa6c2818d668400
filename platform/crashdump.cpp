/*
 * Installs one handler for the fatal signals that writes a text dump with registers, backtrace and
 * memory map, then lets the signal kill the process. Installation copies the settings into fixed
 * global buffers, from which the handler builds the dump's path and the log line. The first
 * crashing thread claims g_crashingThread; others that crash wait for the process to end. The
 * handler runs on an alternate stack, which belongs to one thread, so each further thread needs
 * its own call of prepareThreadForCrashDump.
 */
#include "platform/crashdump.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/errors.h"

namespace platform {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
constexpr std::size_t kTextMax = 1024;
// Has to hold the signal frame and the handler's locals, among them a 3072-byte path and 4096-byte
// read blocks.
constexpr std::size_t kAltStackSize = 64 * 1024;

// Fixed storage: the handler may not allocate.
char g_folder[kTextMax];
char g_prefix[kTextMax];
char g_program[kTextMax];
char g_logPath[kTextMax];
char g_logLinePrefix[kTextMax];
long g_utcOffset = 0;  // seconds east of UTC at installation
// 0 means that no thread has crashed. The claim is not given back, so a second crash cannot start
// another dump.
std::atomic<pid_t> g_crashingThread{0};

// Writes through a small buffer with write(2) only.
class Writer {
public:
    explicit Writer(int fd) : m_fd(fd) {}
    // Sends what is still buffered, so a Writer must end before its descriptor is closed.
    ~Writer() { flush(); }

    Writer& text(const char* s) {
        while (*s != '\0') {
            put(*s++);
        }
        return *this;
    }
    // Digits are produced lowest first and written in reverse: dec(7, 2) gives 07. A value longer
    // than the width is written in full; 64 bits need at most 20 digits.
    Writer& dec(std::uint64_t value, int width = 0) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (int i = n; i < width; ++i) {
            put('0');
        }
        while (n > 0) {
            put(digits[--n]);
        }
        return *this;
    }
    // The width is fixed: hex(0x1F, 8) gives 0x0000001f, and bits above the width are dropped.
    Writer& hex(std::uint64_t value, int width = 16) {
        static const char digits[] = "0123456789abcdef";
        text("0x");
        for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) {
            put(digits[(value >> shift) & 0xF]);
        }
        return *this;
    }
    // Carries on after short writes and interruptions. After a failure the buffered rest is
    // dropped, and m_failed stays set, so later calls return false too.
    bool flush() {
        std::size_t done = 0;
        while (done < m_used) {
            const ssize_t n = ::write(m_fd, m_buffer + done, m_used - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                m_failed = true;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        m_used = 0;
        return !m_failed;
    }
    bool failed() const { return m_failed; }

private:
    void put(char c) {
        if (m_used == sizeof m_buffer) {
            flush();
        }
        m_buffer[m_used++] = c;
    }

    int m_fd;
    char m_buffer[512];
    std::size_t m_used = 0;
    bool m_failed = false;
};

struct Civil {
    int year, month, day, hour, minute, second;
};

// Local calendar fields without the time-zone code (not async-signal-safe): the offset in
// force at installation.
Civil civilNow() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t local = static_cast<std::int64_t>(now.tv_sec) + g_utcOffset;
    std::int64_t days = local / 86400;
    std::int64_t secs = local % 86400;
    // Division truncates toward zero, so a time before 1970 needs this step: -1 s becomes day -1,
    // second 86399.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Days since 1970-01-01 to a proleptic Gregorian date.
    days += 719468;
    // An era is 400 years, or 146097 days. The shift above makes years start on 1 March, which
    // puts the leap day last. For 1970-01-01, days is 719468, era 4 and doe 135080.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. The same example has yoe 369, doy 306 and mp 10, which gives
    // day 1, month 1 and year 369 + 1600 + 1 = 1970; January and February belong to the next
    // calendar year.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    return {year,
            month,
            day,
            static_cast<int>(secs / 3600),
            static_cast<int>(secs / 60 % 60),
            static_cast<int>(secs % 60)};
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        case SIGSYS:
            return "SIGSYS";
        default:
            return "signal";
    }
}

// Looks up the tracer's process number in the kernel's status text. If the file cannot be opened
// or the field is not found, the answer is false and the dump goes ahead.
bool debuggerAttached() {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char status[4096];
    std::size_t used = 0;
    // One byte stays free for the terminator that strstr needs.
    for (ssize_t n; used < sizeof status - 1 &&
                    (n = ::read(fd, status + used, sizeof status - 1 - used)) > 0;) {
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    status[used] = '\0';
    const char* tracer = std::strstr(status, "TracerPid:");
    if (tracer == nullptr) {
        return false;
    }
    // Steps over the ten characters of the label. The number has no leading zeros, so a first
    // digit of 0 means no tracer.
    tracer += 10;
    while (*tracer == ' ' || *tracer == '\t') {
        ++tracer;
    }
    return *tracer != '0';
}

void writeRegisters(Writer& out, const void* context) {
    if (context == nullptr) {
        return;
    }
    const auto* uc = static_cast<const ucontext_t*>(context);
    out.text("registers:\n");
#if defined(__x86_64__)
    // The order is that of the gregs array, so a name must not be moved or left out.
    static const char* const names[] = {"r8",     "r9",  "r10",    "r11",     "r12", "r13",
                                        "r14",    "r15", "rdi",    "rsi",     "rbp", "rbx",
                                        "rdx",    "rax", "rcx",    "rsp",     "rip", "eflags",
                                        "csgsfs", "err", "trapno", "oldmask", "cr2"};
    for (int i = 0; i < NGREG && i < static_cast<int>(sizeof names / sizeof names[0]); ++i) {
        out.text("  ").text(names[i]).text(" = ");
        out.hex(static_cast<std::uint64_t>(uc->uc_mcontext.gregs[i])).text("\n");
    }
#elif defined(__aarch64__)
    for (int i = 0; i < 31; ++i) {
        out.text("  x").dec(static_cast<std::uint64_t>(i)).text(" = ");
        out.hex(uc->uc_mcontext.regs[i]).text("\n");
    }
    out.text("  sp = ").hex(uc->uc_mcontext.sp).text("\n");
    out.text("  pc = ").hex(uc->uc_mcontext.pc).text("\n");
    out.text("  pstate = ").hex(uc->uc_mcontext.pstate).text("\n");
#else
    out.text("  (not recorded on this processor)\n");
#endif
}

// The dump itself; false when a write failed.
bool writeDump(int fd, int sig, const siginfo_t* info, const void* context, pid_t thread) {
    {
        Writer out(fd);
        out.text("crash dump\nsignal: ").dec(static_cast<std::uint64_t>(sig)).text(" (");
        out.text(signalName(sig)).text(")\ncode: ");
        // The step through unsigned keeps a negative code to 32 bits: -6 is written as 4294967290.
        out.dec(static_cast<std::uint64_t>(static_cast<unsigned>(info ? info->si_code : 0)));
        out.text("\naddress: ");
        out.hex(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr)).text("\n");
        out.text("process: ").dec(static_cast<std::uint64_t>(::getpid())).text("\n");
        out.text("thread: ").dec(static_cast<std::uint64_t>(thread)).text("\n");
        writeRegisters(out, context);
        out.text("backtrace:\n");
        // The buffer must be empty before backtrace_symbols_fd writes to the descriptor directly,
        // or the header would land after the frames.
        if (!out.flush()) {
            return false;
        }
    }
    // The newest frames come first, the handler's own among them; a deeper stack loses its
    // outermost ones. backtrace_symbols_fd, unlike backtrace_symbols, does not call malloc.
    void* frames[128];
    const int count = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, count, fd);
    Writer out(fd);
    out.text("maps:\n");
    if (!out.flush()) {
        return false;
    }
    // The map gives the load addresses needed to place the backtrace's raw addresses within their
    // modules. If it cannot be opened, the dump still counts as written.
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        char block[4096];
        for (ssize_t n; (n = ::read(maps, block, sizeof block)) > 0;) {
            if (::write(fd, block, static_cast<std::size_t>(n)) != n) {
                ::close(maps);
                return false;
            }
        }
        ::close(maps);
    }
    return true;
}

// Appends one line to the log. A null `suffix` leaves the error out; `hexError` chooses eight
// hexadecimal digits over decimal. The log must already exist, since open gets no O_CREAT, and a
// log that cannot be opened is passed over silently.
void logOutcome(const char* message, const char* path, const char* suffix, std::uint64_t error,
                bool hexError) {
    if (g_logPath[0] == '\0') {
        return;
    }
    const int fd = ::open(g_logPath, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return;
    }
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const Civil now = civilNow();
    {
        Writer out(fd);
        // The stamp looks like 05Mar2024 13:07:09.
        out.dec(static_cast<std::uint64_t>(now.day), 2).text(months[(now.month - 1) % 12]);
        out.dec(static_cast<std::uint64_t>(now.year), 4).text(" ");
        out.dec(static_cast<std::uint64_t>(now.hour), 2).text(":");
        out.dec(static_cast<std::uint64_t>(now.minute), 2).text(":");
        out.dec(static_cast<std::uint64_t>(now.second), 2).text(" ");
        out.text(g_logLinePrefix).text("Error: ").text(message).text(path);
        if (suffix != nullptr) {
            out.text(suffix);
            if (hexError) {
                out.hex(error, 8);
            } else {
                out.dec(error);
            }
        }
        out.text("\r\n");
    }
    ::close(fd);
}

// Raises the signal again under its default action, so that the parent sees the process killed by
// that signal. The signal is blocked while its handler runs, so this call returns, and the handler
// must then return for the signal to take effect.
void dieWith(int sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    // Pending until the handler returns; a fault that repeats on return kills as well.
    ::raise(sig);
}

void crashHandler(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    pid_t expected = 0;
    if (!g_crashingThread.compare_exchange_strong(expected, self)) {
        // The failed exchange has stored the claiming thread's number in `expected`, which tells a
        // nested fault from a crash elsewhere.
        if (expected != self) {
            // Another thread is writing the dump and will end the process.
            for (;;) {
                ::pause();
            }
        }
        // This is a different signal from the one being handled, such as SIGBUS during a SIGSEGV
        // dump; a fault that repeats a blocked signal is killed by the kernel at once.
        dieWith(sig);  // a fault inside this handler
        return;
    }
    // A traced process gets neither a dump nor a log line.
    if (debuggerAttached()) {
        dieWith(sig);
        errno = savedErrno;
        return;
    }
    char path[3 * kTextMax];
    {
        const Civil now = civilNow();
        char* p = path;
        // Stops one byte before the end of `path`, which leaves room for the terminator; a longer
        // name is cut.
        auto add = [&](const char* s) {
            while (*s != '\0' && p < path + sizeof path - 1) {
                *p++ = *s++;
            }
        };
        // Writes exactly `width` digits, at most 7 because of the terminator: addNumber(7, 2)
        // gives 07.
        auto addNumber = [&](int value, int width) {
            char digits[8];
            for (int i = width - 1; i >= 0; --i) {
                digits[i] = static_cast<char>('0' + value % 10);
                value /= 10;
            }
            digits[width] = '\0';
            add(digits);
        };
        // Folder /dumps, prefix pre_ and program app give /dumps/pre_app-20240305-130709.dmp.
        add(g_folder);
        add("/");
        add(g_prefix);
        add(g_program);
        add("-");
        addNumber(now.year, 4);
        addNumber(now.month, 2);
        addNumber(now.day, 2);
        add("-");
        addNumber(now.hour, 2);
        addNumber(now.minute, 2);
        addNumber(now.second, 2);
        add(".dmp");
        *p = '\0';
    }
    // Mode 0600 keeps the process's register contents to its owner. O_NOFOLLOW refuses a symbolic
    // link as the last part of the path, and O_TRUNC empties an existing dump of the same second.
    const int fd =
        ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        logOutcome("Failed to create minidump file ", path, ", error ", errorFromErrno(errno),
                   false);
    } else {
        const bool written = writeDump(fd, sig, info, context, self);
        // Taken before fsync and close, which may change errno.
        const int writeErrno = errno;
        ::fsync(fd);
        ::close(fd);
        if (written) {
            logOutcome("Saved minidump file to ", path, nullptr, 0, false);
        } else {
            logOutcome("Failed to save minidump file to ", path, ", error ",
                       errorFromErrno(writeErrno), true);
        }
    }
    dieWith(sig);
    errno = savedErrno;
}

// The longest text accepted has 1023 bytes, as the terminator is copied too; a longer one leaves
// the buffer untouched.
bool copySetting(char* to, const std::string& from) {
    if (from.size() >= kTextMax) {
        return false;
    }
    std::memcpy(to, from.c_str(), from.size() + 1);
    return true;
}

}  // namespace

// Gives the calling thread an alternate signal stack; without one, a stack overflow would leave
// the handler no room to run. A thread that already has one keeps it, whatever its size.
BOOL prepareThreadForCrashDump() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return TRUE;
    }
    void* memory = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kAltStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
        // Read before munmap can change errno.
        setLastErrorFromErrno(errno);
        ::munmap(memory, kAltStackSize);
        return FALSE;
    }
    return TRUE;
}

// The buffers are filled before the handler is set, so that a crash right after the first
// installation finds them complete. An empty folder is refused, while an empty log path is
// accepted and turns the log line off.
BOOL installCrashDumpHandler(const CrashDumpSettings& settings) {
    if (settings.folder.empty() || !copySetting(g_folder, settings.folder) ||
        !copySetting(g_prefix, settings.prefix) || !copySetting(g_program, settings.program) ||
        !copySetting(g_logPath, settings.logPath) ||
        !copySetting(g_logLinePrefix, settings.logLinePrefix)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    // With 7200, 22:30 UTC is stamped 00:30 of the next day. A later change to or from
    // daylight-saving time is not followed.
    g_utcOffset = local.tm_gmtoff;
    // The first backtrace loads the unwinder; the handler must not be the one to do it.
    void* warmUp[4];
    ::backtrace(warmUp, 4);
    if (!prepareThreadForCrashDump()) {
        return FALSE;
    }
    struct sigaction action {};
    action.sa_sigaction = crashHandler;
    // SA_SIGINFO delivers the fault address and registers to the handler; SA_ONSTACK moves it to
    // the alternate stack.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // No other signal is blocked, so a different fault inside the handler enters it again and
    // meets the g_crashingThread test.
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) {
        if (::sigaction(sig, &action, nullptr) != 0) {
            setLastErrorFromErrno(errno);
            return FALSE;
        }
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace platform
