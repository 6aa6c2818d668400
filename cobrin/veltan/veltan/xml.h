// An event parser for the XML that the service's peers send (object listings, bandwidth answers,
// sign-on assertions). No tree is built: each construct is reported to a handler as it is read.
//
// XMLParserEventHandler  the callbacks; every one does nothing by default. Text arguments are
//                        the raw bytes of the document (no encoding is decoded, no reference
//                        resolved, no whitespace normalised) and are valid only during the call.
// XMLParser              the generated machine. Each element's content is a sub-machine called
//                        at the start tag and returned from at the end tag. Elements nest at
//                        most kMaxDepth deep and one name, value or run of text holds at most
//                        kMaxTokenBytes: past either the parser is in the error state, so a
//                        peer cannot make it grow without end. The handler is not owned and
//                        must outlive the parser.
//
// Accepted documents (a subset of XML 1.0):
//   - prolog, skipped without events: whitespace; an optional XML declaration (version,
//     encoding, standalone); then either processing instructions or one DOCTYPE with an
//     optional SYSTEM or PUBLIC identifier and no internal subset;
//   - one root element, then only whitespace and processing instructions;
//   - names start with an ASCII letter, "_", ":" or a byte 0xC0-0xD6, 0xD8-0xF6, 0xF8-0xFF and
//     go on with those, ASCII digits, ".", "-" and 0xB7;
//   - attribute values in either quote, holding anything but "<" and their own quote;
//   - content: character data, references ("&name;", "&#digits;", "&#xhex;") and elements.
// Refused (`error`): comments, CDATA sections, processing instructions inside an element or
// with a target starting "xml-", an internal DTD subset, text before or after the root, a bare
// "&". End tags are reported as written, not matched against their start tags.
//
// Event order for one element: startTag (as soon as the name ends), attributeName and
// attributeValue for each attribute (no attributeValue for an empty value), then emptyTag
// (on the byte after "/>", or at the end of input) or the content's events and endTag.
// innerText reports each non-empty run of character data, whitespace between elements
// included; reference reports a reference from "&" to ";".
//
// The parser raises nothing: a byte the grammar does not allow puts it in the error state
// (events already made stay made, none follow). `complete` holds once the root element has
// ended. Exceptions thrown by the handler pass out of `run`.
//
// Threads: one fiber at a time.
#pragma once

#include <cstddef>
#include <string>

#include "veltan/ragel.h"

namespace Veltan {

class XMLParserEventHandler {
public:
    virtual ~XMLParserEventHandler() = default;
    virtual void startTag(const std::string& name) { (void)name; }
    virtual void endTag(const std::string& name) { (void)name; }
    // The element whose start tag was reported last ended with "/>".
    virtual void emptyTag() {}
    virtual void attributeName(const std::string& name) { (void)name; }
    virtual void attributeValue(const std::string& value) { (void)value; }
    virtual void innerText(const std::string& text) { (void)text; }
    virtual void reference(const std::string& text) { (void)text; }
};

class XMLParser : public RagelParserWithStack {
public:
    static constexpr std::size_t kMaxDepth = 512;
    static constexpr std::size_t kMaxTokenBytes = 1024 * 1024;

    explicit XMLParser(XMLParserEventHandler& handler) : m_handler(handler) {
        maxCarryOver = kMaxTokenBytes;
    }

    void init() override;
    bool completeBeforeEnd() const override { return false; }
    bool complete() const override;

protected:
    void exec() override;

private:
    std::string token() const { return std::string(mark, static_cast<std::size_t>(p - mark)); }

    XMLParserEventHandler& m_handler;
};

}  // namespace Veltan
