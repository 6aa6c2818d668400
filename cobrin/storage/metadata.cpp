#include "cobrin/storage/metadata.h"

#include <cstdio>
#include <sstream>

#include "veltan/string.h"

namespace Cobrin {

std::string escapeHeaderBytes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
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

void writeQuoted(std::ostream& os, const std::string& text) {
    os << Veltan::HTTP::quote(escapeHeaderBytes(text));
}

}  // namespace

void formatMetaTime(std::ostream& os, const boost::posix_time::ptime& time) {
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
    os << text;
    if (const auto fraction = clock.fractional_seconds(); fraction != 0) {
        std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(fraction));
        os << text;
    }
    os << " GMT";
}

void writeMetaValue(std::ostream& os, const MetaValue& value) {
    struct Writer {
        std::ostream& os;
        void operator()(std::monostate) const { os << "\"\""; }
        void operator()(bool b) const { os << (b ? "true" : "false"); }
        void operator()(std::int32_t i) const { os << i; }
        void operator()(std::uint64_t u) const { os << u; }
        void operator()(const std::string& s) const { writeQuoted(os, s); }
        void operator()(const std::wstring& w) const { writeQuoted(os, Veltan::toUtf8(w)); }
        void operator()(const boost::posix_time::ptime& t) const {
            std::ostringstream text;
            formatMetaTime(text, t);
            os << Veltan::HTTP::quote(text.str());
        }
    };
    std::visit(Writer{os}, value);
}

void writeMetadata(std::ostream& os, const Metadata& metadata) {
    bool first = true;
    for (const auto& [name, value] : metadata) {
        if (name == "filehash") {
            continue;
        }
        if (!first) {
            os << ", ";
        }
        first = false;
        writeQuoted(os, name);
        os << '=';
        writeMetaValue(os, value);
    }
}

void setMetaHeader(Veltan::HTTP::Request& request, const Metadata& metadata) {
    std::ostringstream text;
    writeMetadata(text, metadata);
    request.entity.extension["X-Meta"] = text.str();
}

}  // namespace Cobrin
