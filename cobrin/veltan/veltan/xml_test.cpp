/*
 * Checks the XML event parser by turning its callbacks into lists of strings and comparing them
 * with what a document should give. `parse` runs a whole document at once and returns the events
 * with the two end states, complete and error; both matter, since a document that merely breaks
 * off has neither. Other tests feed the same parser in pieces or from a stream, where the events
 * must not depend on where the input is cut. The last test runs Python's SAX parser over the same
 * documents, after both outputs have been brought to one line format.
 */
#include "veltan/xml.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/scripted_stream.h"
#include "testing/support/testing.h"
#include "veltan/string.h"

namespace Veltan {
namespace {

using ::testing::ElementsAre;
using Events = std::vector<std::string>;

// Writes each callback as one string, its kind followed by its argument. Building the string
// copies the argument, which is needed because the parser's text is valid only during the call.
class Recorder : public XMLParserEventHandler {
public:
    void startTag(const std::string& name) override { events.push_back("start " + name); }
    void endTag(const std::string& name) override { events.push_back("end " + name); }
    void emptyTag() override { events.push_back("empty"); }
    void attributeName(const std::string& name) override { events.push_back("attr " + name); }
    void attributeValue(const std::string& value) override { events.push_back("value " + value); }
    void innerText(const std::string& text) override { events.push_back("text " + text); }
    void reference(const std::string& text) override { events.push_back("ref " + text); }

    Events events;
};

struct Outcome {
    Events events;
    bool complete;
    bool error;
};

// The recorder is declared first because the parser keeps a reference to it and so must be
// destroyed before it. The events are copied into the result before both go away.
Outcome parse(const std::string& text) {
    Recorder recorder;
    XMLParser parser(recorder);
    parser.run(text);
    return {recorder.events, parser.complete(), parser.error()};
}

TEST(XMLParser, EventsOfOneElement) {
    // Covers both quote styles, one holding the other's quote. The empty `z` gives a name without
    // a value, and `&amp;` splits the text into "t", the reference and "u". The entry with two
    // spaces is the prefix "text " followed by the single space between `<b/>` and `<c>`.
    Outcome o = parse("<a x=\"1\" y='it\"s' z=\"\">t&amp;u<b/> <c>&#x41;</c></a>");
    EXPECT_TRUE(o.complete);
    EXPECT_THAT(o.events, ElementsAre("start a", "attr x", "value 1", "attr y", "value it\"s",
                                      "attr z", "text t", "ref &amp;", "text u", "start b", "empty",
                                      "text  ", "start c", "ref &#x41;", "end c", "end a"));
}

TEST(XMLParser, EmptyRootRaisesEmptyTagOnWhatFollows) {
    EXPECT_THAT(parse("<r/>").events, ElementsAre("start r", "empty"));
    Outcome spaced = parse("<r a='&lt;'/>\n<?pi data?>\n");
    EXPECT_TRUE(spaced.complete);
    EXPECT_THAT(spaced.events, ElementsAre("start r", "attr a", "value &lt;", "empty"));
    // The "x" is the byte on which emptyTag would have been raised. As it is refused there, only
    // the start tag is reported, whereas in the first case the end of input raises the event.
    Outcome junk = parse("<r/>x");
    EXPECT_TRUE(junk.error);
    EXPECT_THAT(junk.events, ElementsAre("start r"));
}

TEST(XMLParser, PrologIsSkipped) {
    // Each row is a different prolog before the same root, so the expected events are the same for
    // all of them and any event from the prolog would show up as an extra entry.
    for (const char* text : {
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r/>",
             "<?xml version='1.0' encoding='utf-8' standalone='yes' ?><r/>",
             "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"r.dtd\"><r/>",
             "<!DOCTYPE r PUBLIC \"-//A//B//EN\" 'r.dtd'>\n<r/>",
             "<?xml version=\"1.0\"?><?style a?><?other?>\n<r/>",
             " \t\r\n<r/>",
         }) {
        Outcome o = parse(text);
        EXPECT_TRUE(o.complete && !o.error) << text;
        EXPECT_THAT(o.events, ElementsAre("start r", "empty")) << text;
    }
}

TEST(XMLParser, Refused) {
    // Some rows are well-formed XML outside the accepted subset, such as the comment, the CDATA
    // section and the processing instruction before a DOCTYPE. Others are malformed, such as the
    // unquoted value or the missing space between two attributes. In the last row 0xC3 may start a
    // name, but the 0xA9 after it is not a name byte, so that UTF-8 letter fails halfway.
    for (const char* text : {
             "<r><!-- c --></r>",
             "<r><![CDATA[x]]></r>",
             "<!-- c --><r/>",
             "<r><?pi?></r>",
             "<?pi?><!DOCTYPE r><r/>",
             "<!DOCTYPE r><?pi?><r/>",
             "<?xml version=\"1.0\"?><?xml version=\"1.0\"?><r/>",
             "<!DOCTYPE r><!DOCTYPE r><r/>",
             "<!DOCTYPE r [ <!ELEMENT r EMPTY> ]><r/>",
             "<!doctype r><r/>",
             "<?xml-stylesheet href='a'?><r/>",
             "text<r/>",
             "<r/><r/>",
             "<r/>text",
             "<r>a & b</r>",
             "<r>&#;</r>",
             "<r>&#x;</r>",
             "<1r/>",
             "<r a=b/>",
             "<r a='<'/>",
             "<r a='1'b='2'/>",
             "<r \xC3\xA9='1'/>",
         }) {
        EXPECT_TRUE(parse(text).error) << text;
    }
}

TEST(XMLParser, EventsBeforeAnErrorStay) {
    Outcome o = parse("<r><a>x</a><!-- no --></r>");
    EXPECT_TRUE(o.error);
    EXPECT_THAT(o.events, ElementsAre("start r", "start a", "text x", "end a"));
    Outcome name = parse("<r><\xC3\xA9/></r>");  // fails at the second byte of the name
    EXPECT_TRUE(name.error);
    // The name had begun but not ended when the error came, so it is not reported, not even in
    // part.
    EXPECT_THAT(name.events, ElementsAre("start r"));
}

TEST(XMLParser, EndTagsAreNotMatched) {
    // The space before ">" is allowed and is not part of the reported name. A handler that needs
    // matching tags has to compare the names itself.
    Outcome o = parse("<a>x</b >");
    EXPECT_TRUE(o.complete);
    EXPECT_THAT(o.events, ElementsAre("start a", "text x", "end b"));
}

TEST(XMLParser, IncompleteDocuments) {
    // Input that stops early, even an empty document, is not an error, so a caller that tests only
    // error() would take it for a good one. In the last row `<a/>` has ended but the root is still
    // open.
    for (const char* text : {"", "<r>", "<r", "<r a='1'", "<?xml version='1.0'?>", "<r><a/>"}) {
        Outcome o = parse(text);
        EXPECT_FALSE(o.complete) << text;
        EXPECT_FALSE(o.error) << text;
    }
}

// Nesting and tokens are bounded: an element one level too deep, or a run of text past the
// bound given in pieces, is an error; at the bounds the document is read.
TEST(XMLParser, NestingAndTokensAreBounded) {
    auto nested = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) {
            text += "<e>";
        }
        for (std::size_t i = 0; i < depth; ++i) {
            text += "</e>";
        }
        return text;
    };
    Outcome o = parse(nested(XMLParser::kMaxDepth));
    EXPECT_TRUE(o.complete);
    // One start and one end event for each level: 2 * 512 = 1024.
    EXPECT_EQ(o.events.size(), 2u * XMLParser::kMaxDepth);
    EXPECT_TRUE(parse(nested(XMLParser::kMaxDepth + 1)).error);

    auto inPieces = [](const std::string& text) {
        Recorder recorder;
        XMLParser parser(recorder);
        // Input in pieces needs one init() before the first piece and a last run() with true to
        // mark the end of input, here with no bytes. The loop stops feeding once the parser is in
        // error. The events are left out, as only the end states are compared.
        parser.init();
        const std::size_t piece = 65536;
        for (std::size_t at = 0; at < text.size() && !parser.error(); at += piece) {
            parser.run(text.data() + at, std::min(piece, text.size() - at), false);
        }
        parser.run(nullptr, 0, true);
        return Outcome{{}, parser.complete(), parser.error()};
    };
    // The runs are one piece shorter and one piece longer than the bound: 1048576 - 65536 = 983040
    // bytes pass and 1114112 are refused. The exact byte at which the parser gives up is therefore
    // not fixed by this test. The last case applies the same bound to an attribute value.
    const std::size_t bound = XMLParser::kMaxTokenBytes;
    EXPECT_TRUE(inPieces("<r>" + std::string(bound - 65536, 't') + "</r>").complete);
    EXPECT_TRUE(inPieces("<r>" + std::string(bound + 65536, 't') + "</r>").error);
    EXPECT_TRUE(inPieces("<r a='" + std::string(bound + 65536, 'v') + "'/>").error);
}

TEST(XMLParser, PiecesSplitAtEveryByte) {
    const std::string text =
        "<?xml version=\"1.0\"?>\n<list kind='all' n=\"2\"><item id=\"a&amp;b\">one &lt; "
        "two</item><item/>\n</list>\n";
    Outcome whole = parse(text);
    ASSERT_TRUE(whole.complete);
    // Both ends are included, so the first or the second piece is empty once. In between, the cut
    // falls inside every name, value, reference and tag of the document.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        Recorder recorder;
        XMLParser parser(recorder);
        parser.init();
        std::string first = text.substr(0, cut);
        std::string second = text.substr(cut);
        parser.run(first.data(), first.size(), false);
        // Overwrites the first piece in place once it has been parsed. A parser that kept a
        // pointer into it, instead of a copy of the unfinished token, would report "#" characters.
        first.assign(first.size(), '#');
        parser.run(second.data(), second.size(), true);
        EXPECT_TRUE(parser.complete()) << cut;
        EXPECT_EQ(recorder.events, whole.events) << cut;
    }
}

TEST(XMLParser, StreamWithShortReads) {
    testing_support::ScriptedStream stream("<r><a k='v'>text</a></r>");
    // Caps successive reads at a few bytes, so tags and names arrive split. run() must still
    // return the length of the whole document, and the events must be unbroken.
    stream.readLimits = {1, 2, 3, 1, 4};
    Recorder recorder;
    XMLParser parser(recorder);
    EXPECT_EQ(parser.run(stream), stream.data.size());
    EXPECT_TRUE(parser.complete());
    EXPECT_THAT(recorder.events, ElementsAre("start r", "start a", "attr k", "value v", "text text",
                                             "end a", "end r"));
}

// ---- Python's SAX parser as an oracle ----

// Both sides are brought to one vocabulary: character data merged into one text with the
// references resolved, "/>" written as the end of the element, attributes as name=value.
std::string escapeText(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

// Takes the reference with its "&" and ";" and strips both. "&#x42;" becomes "#x42", whose digits
// after the "x" are read as hex: 0x42, the letter B. "&#65;" is read as decimal and gives A. A
// name other than the five predefined ones is returned unchanged.
std::string resolveReference(const std::string& ref) {
    std::string name = ref.substr(1, ref.size() - 2);
    if (name[0] == '#') {
        std::uint32_t code = name[1] == 'x' ? std::stoul(name.substr(2), nullptr, 16)
                                            : std::stoul(name.substr(1), nullptr, 10);
        return codepointToUtf8(code);
    }
    if (name == "amp")
        return "&";
    if (name == "lt")
        return "<";
    if (name == "gt")
        return ">";
    if (name == "quot")
        return "\"";
    if (name == "apos")
        return "'";
    return ref;
}

// Collects text and resolved references until the next tag, because this parser breaks text at
// references and SAX may break it anywhere. An attribute's line is written with its "=" at the
// name and completed by the value, so an empty value, which raises no event, still gives the same
// line as Python.
class NormalisingRecorder : public XMLParserEventHandler {
public:
    void startTag(const std::string& name) override {
        flushText();
        m_open.push_back(name);
        lines.push_back("start " + name);
    }
    void endTag(const std::string& name) override {
        flushText();
        lines.push_back("end " + name);
    }
    void emptyTag() override {
        flushText();
        // emptyTag carries no name, so the last one started is used. That is right although names
        // are not removed at end tags, because an empty tag comes before any other element starts.
        lines.push_back("end " + m_open.back());
    }
    void attributeName(const std::string& name) override { lines.push_back("attr " + name + "="); }
    void attributeValue(const std::string& value) override { lines.back() += value; }
    void innerText(const std::string& text) override { m_text += text; }
    void reference(const std::string& text) override { m_text += resolveReference(text); }

    std::string output() {
        flushText();
        std::string out;
        for (const std::string& line : lines) {
            out += line + "\n";
        }
        return out;
    }

    std::vector<std::string> lines;

private:
    void flushText() {
        if (!m_text.empty()) {
            lines.push_back("text " + escapeText(m_text));
            m_text.clear();
        }
    }
    std::vector<std::string> m_open;
    std::string m_text;
};

// Prints the same lines as NormalisingRecorder, under a heading for each file. UTF-8 output with
// plain "\n" is set so that the bytes do not depend on the platform's defaults. `esc` replaces
// backslashes first, or it would double those it adds for newlines and tabs.
const char* const kSaxScript = R"PY(
import sys, xml.sax
sys.stdout.reconfigure(encoding="utf-8", newline="\n")
def esc(t):
    return t.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")
class H(xml.sax.ContentHandler):
    def __init__(self):
        self.text = ""
    def flush(self):
        if self.text:
            print("text " + esc(self.text))
            self.text = ""
    def startElement(self, name, attrs):
        self.flush()
        print("start " + name)
        for k in attrs.getNames():
            print("attr " + k + "=" + attrs.getValue(k))
    def endElement(self, name):
        self.flush()
        print("end " + name)
    def characters(self, content):
        self.text += content
    def endDocument(self):
        self.flush()
for path in sys.argv[1:]:
    print("=== " + path)
    xml.sax.parse(path, H())
)PY";

TEST(XMLParser, AgreesWithPythonSax) {
    testing_support::TempDir dir;
    {
        std::ofstream script(dir / "sax.py");
        script << kSaxScript;
    }
    // No attribute value here holds a reference, a tab or a newline: SAX would resolve or
    // normalise them, while the recorder keeps values raw, and the outputs would differ. In the
    // second document "&#233;" and the two raw bytes after it must come out as the same character.
    const std::vector<std::string> documents = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ListBucketResult><Name>b</Name><IsTruncated>false</IsTruncated>\n"
        "  <NamedObject type=\"directory\" deleted=\"true\"><id>42</id>"
        "<fullpath>/home/u/a &amp; b.txt</fullpath>\n"
        "    <Version type='baseline' format='bindiff'><size>10</size>"
        "<mtime>Sun, 06 Nov 1994 08:49:37 GMT</mtime><metadata name=\"k\" value=\"\"/>"
        "</Version></NamedObject>\n</ListBucketResult>\n",
        "<r>&lt;&gt;&quot;&apos;&#65;&#x42;&#233;\xC3\xA9</r>",
        "<!DOCTYPE doc SYSTEM \"doc.dtd\">\n<doc a='1' b=\"x'y\"><e/><e></e>\t<f:g h:i='2'/></doc>"
        "\n<?after the root?>\n",
        "<?xml version='1.0'?><?pi one?><a><b><c><d>deep</d></c></b>tail</a>",
        "<STATUS>success<SSID>abc-123</SSID><FAILUREREASON></FAILUREREASON></STATUS>",
    };
    // One interpreter for all documents: its start-up dominates the run time.
    std::string command = testing_support::pythonProgram() + " " + (dir / "sax.py").string();
    std::string ours;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        std::string file = (dir / ("doc" + std::to_string(i) + ".xml")).string();
        {
            // Binary mode keeps the newlines as they are, so Python reads the same bytes as the
            // parser. The scope closes the file before the command runs.
            std::ofstream out(file, std::ios::binary);
            out << documents[i];
        }
        command += " " + file;

        NormalisingRecorder recorder;
        XMLParser parser(recorder);
        parser.run(documents[i]);
        EXPECT_TRUE(parser.complete() && !parser.error()) << documents[i];
        ours += "=== " + file + "\n" + recorder.output();
    }
    EXPECT_EQ(ours, testing_support::runCommand(command));
}

}  // namespace
}  // namespace Veltan
