#include "service/upload/upload_log.h"

#include "service/db/manifest_entry.h"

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

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Unhex(const std::string& hex) {
    if (hex.size() != 40 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return {};
    }
    unsigned char bytes[20];
    DecodeHash(hex, bytes);
    return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

}  // namespace upload
