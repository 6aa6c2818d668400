/*
 * Converts between UTF-8 and UTF-16 by turning the input into one code point at a time and
 * encoding each into a Sink. The public functions check their arguments, resolve a length of -1
 * and choose whether the Sink counts or writes. The same loop serves the size query and the
 * conversion, so both arrive at the same number for the same input. The loop's Outcome goes to
 * finish, which turns it into the return value and, on failure, the last error.
 */
#include "platform/unicode.h"

#include <climits>
#include <cstdint>

#include "platform/errors.h"
#include "platform/faults.h"

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Collects output units: counts only for a size query, else writes while there is room.
template <typename Unit>
class Sink {
public:
    Sink(Unit* out, int capacity) : m_out(out), m_capacity(capacity) {}

    // False means the output is full: the unit is neither stored nor counted. Without an output
    // the capacity is ignored.
    bool put(Unit unit) {
        if (m_out != nullptr) {
            if (m_count >= static_cast<std::int64_t>(m_capacity)) {
                return false;
            }
            m_out[m_count] = unit;
        }
        ++m_count;
        return true;
    }

    std::int64_t count() const { return m_count; }

private:
    Unit* m_out;
    int m_capacity;
    // 64 bits wide, because a result can outgrow int: 1,000,000,000 units of three bytes each make
    // 3,000,000,000 bytes. The limit is applied in finish.
    std::int64_t m_count = 0;
};

enum class Outcome { ok, invalid, full };

// Expects a code point up to 0x10FFFF that is not a surrogate. U+20AC takes the three-byte branch
// and gives E2 82 AC. The && chain stops at the first unit that does not fit, so the first bytes
// of a character may already be written.
bool putUtf8(Sink<char>& sink, char32_t cp) {
    auto byte = [](unsigned value) { return static_cast<char>(static_cast<unsigned char>(value)); };
    if (cp < 0x80) {
        return sink.put(byte(cp));
    }
    if (cp < 0x800) {
        return sink.put(byte(0xC0 | (cp >> 6))) && sink.put(byte(0x80 | (cp & 0x3F)));
    }
    if (cp < 0x10000) {
        return sink.put(byte(0xE0 | (cp >> 12))) && sink.put(byte(0x80 | ((cp >> 6) & 0x3F))) &&
               sink.put(byte(0x80 | (cp & 0x3F)));
    }
    return sink.put(byte(0xF0 | (cp >> 18))) && sink.put(byte(0x80 | ((cp >> 12) & 0x3F))) &&
           sink.put(byte(0x80 | ((cp >> 6) & 0x3F))) && sink.put(byte(0x80 | (cp & 0x3F)));
}

bool putUtf16(Sink<char16_t>& sink, char32_t cp) {
    if (cp < 0x10000) {
        return sink.put(static_cast<char16_t>(cp));
    }
    // The remaining 20 bits are split into two halves of ten. U+1F600 leaves 0xF600, which gives
    // D83D and DE00.
    cp -= 0x10000;
    return sink.put(static_cast<char16_t>(0xD800 | (cp >> 10))) &&
           sink.put(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
}

Outcome encodeUtf8(const char16_t* in, std::int64_t length, bool strict, Sink<char>& sink) {
    for (std::int64_t i = 0; i < length; ++i) {
        char32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            // The bound is tested before the next unit is read, so a high surrogate at the very
            // end counts as unpaired.
            if (cp <= 0xDBFF && i + 1 < length && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
                // Reverses the split in putUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
                ++i;
            } else if (strict) {
                return Outcome::invalid;
            } else {
                // Only this unit is replaced; the one after it is examined afresh on the next
                // turn.
                cp = kReplacement;
            }
        }
        if (!putUtf8(sink, cp)) {
            return Outcome::full;
        }
    }
    return Outcome::ok;
}

// Decodes one scalar value at in[i]. On ill-formed input returns false and advances past the
// maximal subpart only (at least one byte), so that a following well-formed sequence survives.
bool decodeUtf8(const unsigned char* in, std::int64_t length, std::int64_t& i, char32_t& cp) {
    // Needs i < length on entry. The lead byte is consumed whatever follows, so the caller's loop
    // always moves on.
    unsigned lead = in[i++];
    if (lead < 0x80) {
        cp = lead;
        return true;
    }
    int need;
    // Range allowed for the next continuation byte. Some leads narrow it for the first one, which
    // rejects overlong forms, surrogates and values that are too large without checking the
    // finished code point.
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) {
            low = 0xA0;  // below: overlong
        } else if (lead == 0xED) {
            high = 0x9F;  // above: encoded surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) {
            low = 0x90;  // below: overlong
        } else if (lead == 0xF4) {
            high = 0x8F;  // above: beyond U+10FFFF
        }
    } else {
        return false;  // continuation byte, C0/C1 (always overlong) or F5..FF
    }
    for (int k = 0; k < need; ++k) {
        // The offending byte is not consumed, so it starts the next decode: in F0 9F 98 7A the
        // first three bytes fail together and the z survives.
        if (i >= length || in[i] < low || in[i] > high) {
            return false;
        }
        cp = (cp << 6) | (in[i++] & 0x3F);
        // The narrowed range applies to the first continuation byte only.
        low = 0x80;
        high = 0xBF;
    }
    return true;
}

Outcome decodeToUtf16(const char* input, std::int64_t length, bool strict, Sink<char16_t>& sink) {
    const auto* in = reinterpret_cast<const unsigned char*>(input);
    std::int64_t i = 0;
    while (i < length) {
        char32_t cp;
        if (!decodeUtf8(in, length, i, cp)) {
            if (strict) {
                return Outcome::invalid;
            }
            // A failed decode may leave a partial value in cp, so it is overwritten.
            cp = kReplacement;
        }
        if (!putUtf16(sink, cp)) {
            return Outcome::full;
        }
    }
    return Outcome::ok;
}

// Counts the terminator too, so the result is at least 1 and the terminator is converted like
// other input.
template <typename Unit>
std::int64_t lengthWithTerminator(const Unit* text) {
    std::int64_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n + 1;
}

// Returning 0 is unambiguous, because accepted input has at least one unit and so yields at least
// one.
int failConversion(DWORD error) {
    SetLastError(error);
    return 0;
}

// -1 is the only negative length accepted. A null output is allowed only with size 0, the size
// query.
template <typename Unit>
bool validArguments(unsigned int codePage, const void* input, int inputLength, const Unit* output,
                    int outputSize) {
    return codePage == CP_UTF8 && input != nullptr && inputLength != 0 && inputLength >= -1 &&
           outputSize >= 0 && (outputSize == 0 || output != nullptr);
}

int finish(Outcome outcome, std::int64_t count) {
    switch (outcome) {
        case Outcome::invalid:
            return failConversion(ERROR_NO_UNICODE_TRANSLATION);
        case Outcome::full:
            return failConversion(ERROR_INSUFFICIENT_BUFFER);
        case Outcome::ok:
            break;
    }
    // Mostly concerns size queries, whose count has no capacity to stop it.
    if (count > INT_MAX) {
        return failConversion(ERROR_INVALID_PARAMETER);
    }
    return static_cast<int>(count);
}

}  // namespace

int WideCharToMultiByte(unsigned int codePage, DWORD flags, const char16_t* wide, int wideLength,
                        char* multiByte, int multiByteSize, const char* defaultChar,
                        BOOL* usedDefaultChar) {
    // Consulted before the arguments are checked, so a test can make even a valid call fail.
    if (takeInjectedFault("WideCharToMultiByte")) {
        return 0;
    }
    // Arguments are checked before flags, so a call wrong in both reports ERROR_INVALID_PARAMETER.
    if (!validArguments(codePage, wide, wideLength, multiByte, multiByteSize) ||
        defaultChar != nullptr || usedDefaultChar != nullptr) {
        return failConversion(ERROR_INVALID_PARAMETER);
    }
    if ((flags & ~WC_ERR_INVALID_CHARS) != 0) {
        return failConversion(ERROR_INVALID_FLAGS);
    }
    std::int64_t length = wideLength == -1 ? lengthWithTerminator(wide) : wideLength;
    // Size 0 passes a null output even if the caller gave a buffer; otherwise the sink would be
    // full at the first unit instead of counting.
    Sink<char> sink(multiByteSize == 0 ? nullptr : multiByte, multiByteSize);
    Outcome outcome = encodeUtf8(wide, length, (flags & WC_ERR_INVALID_CHARS) != 0, sink);
    return finish(outcome, sink.count());
}

int MultiByteToWideChar(unsigned int codePage, DWORD flags, const char* multiByte,
                        int multiByteLength, char16_t* wide, int wideSize) {
    if (takeInjectedFault("MultiByteToWideChar")) {
        return 0;
    }
    if (!validArguments(codePage, multiByte, multiByteLength, wide, wideSize)) {
        return failConversion(ERROR_INVALID_PARAMETER);
    }
    if ((flags & ~MB_ERR_INVALID_CHARS) != 0) {
        return failConversion(ERROR_INVALID_FLAGS);
    }
    std::int64_t length = multiByteLength == -1 ? lengthWithTerminator(multiByte) : multiByteLength;
    // The capacity is in char16_t units, not bytes, so a character above U+FFFF needs two.
    Sink<char16_t> sink(wideSize == 0 ? nullptr : wide, wideSize);
    Outcome outcome = decodeToUtf16(multiByte, length, (flags & MB_ERR_INVALID_CHARS) != 0, sink);
    return finish(outcome, sink.count());
}

}  // namespace platform
