// Any bytes as a token list: parsing never crashes, every stored element is a non-empty token,
// and two pieces give the same state and list as one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "veltan/http/parser.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The range test runs first, so a NUL byte never reaches strchr, which would match it against the
// string's own terminator.
bool isToken(const std::string& text) {
    static const char kSeparators[] = "()<>@,;:\\\"/[]?={} \t";
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 32 || byte >= 127 || std::strchr(kSeparators, c) != nullptr) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> whole;
    Veltan::HTTP::ListParser wholeParser(whole);
    wholeParser.run(text);
    for (const std::string& token : whole) {
        check(isToken(token));
    }
    // Checked one way only: a list that did not complete may still have stored elements before it
    // stopped.
    if (wholeParser.complete()) {
        check(!wholeParser.error() && !whole.empty());
    }

    // The cut falls anywhere from 0 to size, so either piece may be empty: with 4 bytes starting
    // with 'a' (97), 97 % 5 cuts after 2.
    std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    std::vector<std::string> pieces;
    Veltan::HTTP::ListParser pieceParser(pieces);
    pieceParser.init();
    std::string first = text.substr(0, cut);
    std::string second = text.substr(cut);
    pieceParser.run(first.data(), first.size(), false);
    // Overwrites the consumed piece, so a parser that kept a pointer into it instead of copying
    // would give a different list below.
    first.assign(first.size(), '#');
    if (!pieceParser.error()) {
        pieceParser.run(second.data(), second.size(), true);
    }

    check(pieceParser.error() == wholeParser.error());
    check(pieceParser.complete() == wholeParser.complete());
    check(pieces == whole);

    Veltan::HTTP::StringSet set;
    Veltan::HTTP::ListParser setParser(set);
    setParser.run(text);
    check(setParser.complete() == wholeParser.complete());
    // A set holds equal elements once, so a repeated token makes it smaller than the vector.
    check(set.size() <= whole.size());
    return 0;
}
