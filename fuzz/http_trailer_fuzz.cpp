// Any bytes as a trailer or body-part head: parsing never crashes, a complete block ends right
// after an LF, and two pieces give the same state, count and record as one.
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

std::string written(const Veltan::HTTP::EntityHeaders& entity) {
    try {
        std::ostringstream os;
        os << entity;
        return os.str();
    } catch (const std::exception&) {
        return "<refused>";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    Veltan::HTTP::EntityHeaders whole;
    Veltan::HTTP::TrailerParser wholeParser(whole);
    std::size_t wholeConsumed = wholeParser.run(text);
    if (wholeParser.complete()) {
        check(!wholeParser.error());
        check(wholeConsumed > 0 && text[wholeConsumed - 1] == '\n');
    }

    std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    Veltan::HTTP::EntityHeaders pieces;
    Veltan::HTTP::TrailerParser pieceParser(pieces);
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
        check(pieces.extension == whole.extension);
    }
    return 0;
}
