/*
 * Looks up the loggers and the rebase setting on first use and keeps them in function-local
 * statics, which C++ initialises once even with several threads; the other helpers keep no state.
 */
#include "service/upload/upload_log.h"

#include <wx/thread.h>

#include "platform/findfile.h"
#include "service/db/manifest_entry.h"
#include "veltan/config.h"

namespace upload {

Veltan::Logger::ptr SendLog() {
    static Veltan::Logger::ptr log = Veltan::lookupLogger("brelloc:send_files");
    return log;
}

Veltan::Logger::ptr SendCtxLog() {
    static Veltan::Logger::ptr log = Veltan::lookupLogger("brelloc:send_files_ctx");
    return log;
}

Veltan::Logger::ptr PrepareLog() {
    static Veltan::Logger::ptr log = Veltan::lookupLogger("brelloc:prepare");
    return log;
}

Veltan::Logger::ptr BackupLog() {
    static Veltan::Logger::ptr log = Veltan::lookupLogger("brelloc:backup");
    return log;
}

std::int64_t AttributeSize(const platform::WIN32_FILE_ATTRIBUTE_DATA& attributes) {
    // Widened before the shift, as shifting a 32-bit value by 32 is undefined. High 1 and low 5
    // give 4294967301.
    return static_cast<std::int64_t>((std::uint64_t{attributes.nFileSizeHigh} << 32) |
                                     attributes.nFileSizeLow);
}

double RebaseThreshold() {
    static auto var = Veltan::Config::lookup<double>(
        "patch.rebasethreshold", 95.0,
        "If we're patching more than this percentage of a file, just rebase it.");
    return var->val();
}

bool StopRequested() {
    wxThread* thread = wxThread::This();
    return thread != nullptr && !wxThread::IsMain() && thread->TestDestroy();
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so that a byte above 0x7F cannot give a negative index.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Unhex(const std::string& hex) {
    // Checked before decoding, because the buffer holds exactly 20 bytes. Both letter cases pass,
    // though Hex writes only lower case.
    if (hex.size() != 40 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return {};
    }
    unsigned char bytes[20];
    DecodeHash(hex, bytes);
    return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

}  // namespace upload
