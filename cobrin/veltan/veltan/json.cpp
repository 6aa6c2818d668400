/*
 * Helpers that turn validated JSON tokens into tree values: array growth, number conversion and
 * text unescaping. They do no grammar checks of their own and report no errors, so they rely on
 * the caller passing only tokens the grammar has accepted.
 */
#include "veltan/json.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "veltan/string.h"

namespace Veltan {
namespace JSON {

namespace {

// Expects a hex digit; other input gives a meaningless number. Setting bit 0x20 folds case: 'A'
// (0x41) becomes 'a' (0x61), giving 10.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return (c | 0x20) - 'a' + 10;
}

// Numbers are read in the C locale whatever the process's locale is.
locale_t cLocale() {
    // Created once, on first use, and kept for the life of the process.
    static locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

}  // namespace

Value& Parser::appendElement(Array& array) {
    // Growing here, at full capacity, means emplace_back below never reallocates. Growth
    // invalidates references to earlier elements.
    if (array.size() == array.capacity()) {
        Array grown;
        grown.reserve(array.empty() ? 4 : array.size() * 2);
        for (Value& element : array) {
            grown.push_back(std::move(element));
        }
        array.swap(grown);
    }
    return array.emplace_back();
}

void Parser::storeNumber(Value& target, const char* begin, const char* end, bool fraction) {
    if (fraction) {
        // strtod_l needs a terminating null, which the token in the input lacks. A magnitude too
        // large for a double yields infinity.
        std::string text(begin, end);
        target = strtod_l(text.c_str(), nullptr, cLocale());
        return;
    }
    std::int64_t value = 0;
    auto result = std::from_chars(begin, end, value);
    // from_chars leaves value untouched on overflow, so the sign picks the limit.
    if (result.ec == std::errc::result_out_of_range) {
        value = *begin == '-' ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
    }
    target = value;
}

std::string Parser::unescape(const char* text, std::size_t length) {
    if (std::memchr(text, '\\', length) == nullptr) {
        return std::string(text, length);
    }
    std::string result;
    result.reserve(length);
    std::uint32_t previous = 0;  // the unit of the escape just before, 0 when none
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        // A backslash that is the last byte is kept as it stands.
        if (c != '\\' || i + 1 >= length) {
            result += c;
            previous = 0;
            continue;
        }
        char kind = text[++i];
        // i is at the 'u', so all four digits must lie before length.
        if (kind == 'u' && i + 4 < length) {
            std::uint32_t unit = 0;
            for (int k = 1; k <= 4; ++k) {
                unit = unit * 16 + static_cast<std::uint32_t>(hexValue(text[i + k]));
            }
            i += 4;
            if (previous >= 0xD800 && previous <= 0xDBFF && unit >= 0xDC00 && unit <= 0xDFFF) {
                // The three bytes written for the high half give way to the whole pair.
                result.resize(result.size() - 3);
                result += codepointToUtf8(static_cast<std::uint16_t>(previous),
                                          static_cast<std::uint16_t>(unit));
            } else {
                result += codepointToUtf8(unit);
            }
            // After a pair this holds a low half, which cannot start another pair.
            previous = unit;
            continue;
        }
        previous = 0;
        switch (kind) {
            case 'b':
                result += '\b';
                break;
            case 'f':
                result += '\f';
                break;
            case 'n':
                result += '\n';
                break;
            case 'r':
                result += '\r';
                break;
            case 't':
                result += '\t';
                break;
            default:  // '"', '\\', '/'
                result += kind;
                break;
        }
    }
    return result;
}

}  // namespace JSON
}  // namespace Veltan
