// Shared body of the head-parser targets: any bytes parse without crashing, a complete block
// ends right after an LF, and the machine gives the same state, the same count and the same
// record over two pieces as over one (the first piece is overwritten after use, so a position
// kept into an old piece shows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

namespace fuzzing {

inline void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The record as the head writer writes it; a value the writer refuses (CR, LF, NUL) gives a
// fixed text, the same for both parses.
template <typename Record>
std::string written(const Record& record) {
    try {
        std::ostringstream os;
        os << record;
        return os.str();
    } catch (const std::exception&) {
        return "<refused>";
    }
}

// `sameRecord` compares what the writer does not show.
template <typename Record, typename Parser, typename SameRecord>
int parseWholeAndInPieces(const std::uint8_t* data, std::size_t size, SameRecord sameRecord) {
    std::string text(reinterpret_cast<const char*>(data), size);

    Record whole;
    Parser wholeParser(whole);
    std::size_t wholeConsumed = wholeParser.run(text);
    if (wholeParser.complete()) {
        check(!wholeParser.error());
        check(wholeConsumed > 0 && text[wholeConsumed - 1] == '\n');
    }

    std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    Record pieces;
    Parser pieceParser(pieces);
    pieceParser.init();
    std::string first = text.substr(0, cut);
    std::string second = text.substr(cut);
    std::size_t consumed = pieceParser.run(first.data(), first.size(), false);
    first.assign(first.size(), '#');
    if (consumed == cut && !pieceParser.error() && !pieceParser.complete()) {
        consumed += pieceParser.run(second.data(), second.size(), true);
    }

    check(pieceParser.error() == wholeParser.error());
    check(pieceParser.complete() == wholeParser.complete());
    if (!wholeParser.error()) {
        check(consumed == wholeConsumed);
        check(written(pieces) == written(whole));
        check(sameRecord(pieces, whole));
    }
    return 0;
}

}  // namespace fuzzing
