// Any text: parsing never crashes, and raises the same events over two pieces as over one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "veltan/xml.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Flattens the callbacks into one ordered list, with a prefix for the kind: innerText("x") records
// "tx" and reference("x") records "rx", so the same text raised as another kind still compares
// unequal.
class Recorder : public Veltan::XMLParserEventHandler {
public:
    void startTag(const std::string& name) override { events.push_back("<" + name); }
    void endTag(const std::string& name) override { events.push_back("</" + name); }
    void emptyTag() override { events.push_back("/>"); }
    void attributeName(const std::string& name) override { events.push_back("@" + name); }
    void attributeValue(const std::string& value) override { events.push_back("=" + value); }
    void innerText(const std::string& text) override { events.push_back("t" + text); }
    void reference(const std::string& text) override { events.push_back("r" + text); }
    std::vector<std::string> events;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    Recorder whole;
    Veltan::XMLParser wholeParser(whole);
    wholeParser.run(text);

    // The size test keeps data[0] from being read on empty input. For 7 bytes starting with '<'
    // (60), 60 % 8 cuts after 4.
    std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    Recorder pieces;
    Veltan::XMLParser pieceParser(pieces);
    pieceParser.init();
    std::string first = text.substr(0, cut);
    std::string second = text.substr(cut);
    pieceParser.run(first.data(), first.size(), false);
    first.assign(first.size(), '#');
    // Runs even when the first piece failed, so the error has to outlast this call to match the
    // whole run.
    pieceParser.run(second.data(), second.size(), true);

    check(pieceParser.error() == wholeParser.error());
    check(pieceParser.complete() == wholeParser.complete());
    // Compared after a failed parse too: events raised before the error must also agree.
    check(pieces.events == whole.events);
    return 0;
}
