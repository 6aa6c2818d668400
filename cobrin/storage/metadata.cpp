/*
 * Builds the text of the metadata header from a map, and turns percent escapes back into bytes.
 * metadataText walks the map and passes each name and value it keeps to the append functions,
 * which add to the end of the caller's string; the public writers then hand the finished string to
 * a stream or a request. Strings are escaped first and quoted second, so a reader must undo the
 * quoting before calling unescapeHeaderBytes.
 */
#include "cobrin/storage/metadata.h"

#include <charconv>
#include <cstdio>
#include <ostream>

#include "veltan/string.h"

namespace Cobrin {

std::string escapeHeaderBytes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Read as unsigned, bytes from 0x80 up pass through unchanged; as negative signed chars they
    // would fall under the 0x20 test.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || c == '%') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string unescapeHeaderBytes(const std::string& text) {
    auto digit = [](char c) { return Veltan::hexDigitValue(c); };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A percent sign without two hex digits after it is kept as it stands and not reported:
        // "%41" gives "A", but "%4" and "%zz" stay unchanged.
        if (text[i] == '%' && i + 2 < text.size() && digit(text[i + 1]) >= 0 &&
            digit(text[i + 2]) >= 0) {
            out += static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

namespace {

void appendQuoted(std::string& out, const std::string& text) {
    out += Veltan::HTTP::quote(escapeHeaderBytes(text));
}

// formatMetaTime's text, without a stream.
void appendMetaTime(std::string& out, const boost::posix_time::ptime& time) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto date = time.date();
    const auto clock = time.time_of_day();
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d",
                  days[date.day_of_week().as_number()], static_cast<int>(date.day()),
                  months[date.month() - 1], static_cast<int>(date.year()),
                  static_cast<int>(clock.hours()), static_cast<int>(clock.minutes()),
                  static_cast<int>(clock.seconds()));
    out += text;
    // The fraction counts microseconds, so it is padded to six digits: 5000 gives ".005000", where
    // ".5000" would read as half a second.
    if (const auto fraction = clock.fractional_seconds(); fraction != 0) {
        std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(fraction));
        out += text;
    }
    out += " GMT";
}

template <typename Number>
void appendNumber(std::string& out, Number n) {
    // The largest unsigned 64-bit value has 20 digits, so to_chars cannot run out of room. It
    // writes no terminator, hence the append up to its end pointer.
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, n).ptr;
    out.append(text, end);
}

void appendMetaValue(std::string& out, const MetaValue& value) {
    struct Writer {
        std::string& out;
        void operator()(std::monostate) const { out += "\"\""; }
        void operator()(bool b) const { out += b ? "true" : "false"; }
        void operator()(std::int32_t i) const { appendNumber(out, i); }
        void operator()(std::uint64_t u) const { appendNumber(out, u); }
        void operator()(const std::string& s) const { appendQuoted(out, s); }
        void operator()(const std::wstring& w) const { appendQuoted(out, Veltan::toUtf8(w)); }
        void operator()(const boost::posix_time::ptime& t) const {
            std::string text;
            appendMetaTime(text, t);
            // The text holds a comma and spaces, so it is quoted to keep its comma apart from
            // those between pairs.
            out += Veltan::HTTP::quote(text);
        }
    };
    std::visit(Writer{out}, value);
}

// The header's text, built in one string: it is made for every upload, and a stream per
// request cost more than the text.
std::string metadataText(const Metadata& metadata) {
    std::string out;
    bool first = true;
    for (const auto& [name, value] : metadata) {
        // Skipped before the separator is written, so a reserved entry in first place leaves no
        // stray comma. The entries a=1, filehash and size=5 give "a=1, size=5".
        if (name == "filehash") {
            continue;
        }
        if (!first) {
            out += ", ";
        }
        first = false;
        appendQuoted(out, name);
        out += '=';
        appendMetaValue(out, value);
    }
    return out;
}

}  // namespace

void formatMetaTime(std::ostream& os, const boost::posix_time::ptime& time) {
    // Built as a string first, so the stream's number base or fill cannot change the single
    // digits.
    std::string text;
    appendMetaTime(text, time);
    os << text;
}

void writeMetaValue(std::ostream& os, const MetaValue& value) {
    std::string text;
    appendMetaValue(text, value);
    os << text;
}

void writeMetadata(std::ostream& os, const Metadata& metadata) {
    os << metadataText(metadata);
}

void setMetaHeader(Veltan::HTTP::Request& request, const Metadata& metadata) {
    request.entity.extension["X-Meta"] = metadataText(metadata);
}

}  // namespace Cobrin
