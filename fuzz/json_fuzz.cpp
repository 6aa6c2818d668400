// Any text: parsing never crashes or overflows the stack, and gives the same state and value
// over two pieces as over one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "veltan/json.h"

namespace {
void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    Veltan::JSON::Value whole;
    Veltan::JSON::Parser wholeParser(whole);
    wholeParser.run(text);

    std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    Veltan::JSON::Value pieces;
    Veltan::JSON::Parser pieceParser(pieces);
    pieceParser.init();
    std::string first = text.substr(0, cut);
    std::string second = text.substr(cut);
    pieceParser.run(first.data(), first.size(), false);
    first.assign(first.size(), '#');
    pieceParser.run(second.data(), second.size(), true);

    check(pieceParser.error() == wholeParser.error());
    check(pieceParser.complete() == wholeParser.complete());
    if (!wholeParser.error()) {
        // NaN never comes out of the grammar's numbers, so values compare reliably.
        check(pieces == whole);
    }
    Veltan::JSON::Value copy = whole;
    check(copy == whole);
    return 0;
}
