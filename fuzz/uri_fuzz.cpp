// Any text: parsing never crashes, and whatever parses is written in a form that parses to the
// same text again; resolution against a base gives a URI that writes back the same way; the
// machine gives the same result over two pieces as over one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "veltan/uri.h"

using Veltan::URI;
using Veltan::URIParser;

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// toString of a parsed URI is stable: writing, parsing and writing again gives the same text.
void checkStable(const URI& uri) {
    std::string once = uri.toString();
    URI again(once);
    check(again.toString() == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    URI whole;
    URIParser wholeParser(whole);
    wholeParser.run(text);
    bool valid = !wholeParser.error() && wholeParser.complete();

    // Two pieces, cut where the first byte says.
    std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    URI pieces;
    URIParser pieceParser(pieces);
    pieceParser.init();
    std::string first = text.substr(0, cut);
    std::string second = text.substr(cut);
    pieceParser.run(first.data(), first.size(), false);
    first.assign(first.size(), '#');
    pieceParser.run(second.data(), second.size(), true);
    check(pieceParser.error() == wholeParser.error());
    check(pieceParser.complete() == wholeParser.complete());
    if (valid) {
        check(pieces == whole);
    }

    if (valid) {
        checkStable(whole);
        URI normal(whole);
        normal.normalize();
        checkStable(normal);
        URI base("http://a/b/c/d;p?q");
        checkStable(URI::resolveReference(base, whole));
        if (whole.schemeDefined()) {
            checkStable(URI::resolveReference(whole, URI("../g?x=%26#f")));
        }
        try {
            URI::QueryString qs = whole.queryString();
            check(URI::QueryString(qs.toString()) == qs);
        } catch (const std::invalid_argument&) {
            // a query may use bytes that the query-string grammar refuses
        }
    }

    try {
        URI::Authority authority;
        authority = text;
        check(authority.port() <= 65535);
        check(authority.host().find('\0') == std::string::npos);
    } catch (const std::invalid_argument&) {
    }
    try {
        URI::Path path;
        path = text;
        URI::Path copy;
        copy = path.toString();
        check(copy == path);
        path.removeDotComponents();
    } catch (const std::invalid_argument&) {
    }
    check(URI::decode(URI::encode(text)) == text);
    return 0;
}
