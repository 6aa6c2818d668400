// Change-monitor logs: any bytes split into lines and parse without crashing; the escapes of
// every name decode, and a decoded name escapes back to a form that decodes to the same bytes
// and can hold no separator.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/wide.h"
#include "service/changes/change_log_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    // Odd-sized reads, so that lines and units straddle them.
    ChangeLogReader reader([&](void* buffer, std::size_t length) {
        const std::size_t n = std::min({length, size - at, std::size_t{7}});
        std::memcpy(buffer, data + at, n);
        at += n;
        return n;
    });
    std::u16string text;
    while (reader.Next(text)) {
        if (text.find(u'\n') != std::u16string::npos)
            std::abort();
        const ChangeLogLine line = ParseChangeLogLine(text);
        if (line.kind != ChangeLogLine::change || line.nameMalformed)
            continue;
        if (line.absolutePath.empty() || line.absolutePath[0] != '/' ||
            line.absolutePath.find('\0') != std::string::npos)
            std::abort();
        const std::string escaped = EncodeLogName(line.absolutePath);
        std::string decoded;
        if (escaped.find_first_of("|\n\r") != std::string::npos ||
            !DecodeLogName(escaped, decoded) || decoded != line.absolutePath)
            std::abort();
        if (line.nameNotText == platform::nameIsText(line.absolutePath) ||
            (!line.nameNotText && !IsValidUtf8(line.absolutePath)))
            std::abort();
        // Ranges are file offsets: never wrapped, never past the signed 64-bit range.
        if (line.paramValid && line.op == 0 &&
            (line.end < line.start || line.end > static_cast<std::uint64_t>(INT64_MAX)))
            std::abort();
    }
    return 0;
}
