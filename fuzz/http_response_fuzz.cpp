// Any bytes as a response head: parsing never crashes, a complete head ends right after an LF,
// and the machine gives the same state, the same count and the same record over two pieces as
// over one (the pieces are overwritten after use, so a position kept into an old piece shows).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

#include "veltan/http/parser.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The record as the head writer writes it; a value the writer refuses (CR, LF, NUL) gives a
// fixed text, the same for both parses.
std::string written(const Veltan::HTTP::Response& response) {
    try {
        std::ostringstream os;
        os << response;
        return os.str();
    } catch (const std::exception&) {
        return "<refused>";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    Veltan::HTTP::Response whole;
    Veltan::HTTP::ResponseParser wholeParser(whole);
    std::size_t wholeConsumed = wholeParser.run(text);
    if (wholeParser.complete()) {
        check(!wholeParser.error());
        check(wholeConsumed > 0 && text[wholeConsumed - 1] == '\n');
    }

    std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    Veltan::HTTP::Response pieces;
    Veltan::HTTP::ResponseParser pieceParser(pieces);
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
        check(pieces.response.location == whole.response.location);
        check(pieces.entity.extension == whole.entity.extension);
    }
    return 0;
}
