/*
 * Feeds response heads, trailers and token lists to the HTTP parsers and checks the records they
 * fill, their error and complete flags and the number of bytes they take. Most response tests go
 * through parseResponse, or through head, which adds the status line and blank line and expects a
 * complete parse. Whole texts are passed to run directly; input in pieces needs init first, then
 * run for each piece with a flag that tells whether it is the last. One large sample head is
 * parsed whole, cut at each position, byte by byte and from a stream, and describe turns records
 * into text for comparing the results.
 */
#include "veltan/http/parser.h"

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "testing/support/scripted_stream.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/buffered.h"

namespace Veltan {
namespace HTTP {

namespace {

using boost::posix_time::time_from_string;
using testing::ElementsAre;
using testing::Pair;

// Ends with its own line break, so header lines or a blank line can be appended directly.
const char kStatus[] = "HTTP/1.1 200 OK\r\n";

struct Parsed {
    Response response;
    std::size_t consumed = 0;
    // With error and complete both false the parser has accepted everything so far and is waiting
    // for more input.
    bool error = false;
    bool complete = false;
};

Parsed parseResponse(const std::string& text) {
    Parsed parsed;
    // The parser keeps a reference to the response inside parsed, so parsed is declared first and
    // outlives it.
    ResponseParser parser(parsed.response);
    parsed.consumed = parser.run(text);
    parsed.error = parser.error();
    parsed.complete = parser.complete();
    return parsed;
}

// A complete head made of the status line, the given header lines and the blank line.
Response head(const std::string& headers) {
    // EXPECT is used because ASSERT cannot appear in a function that returns a value; after a
    // failure the caller still receives the partly filled response.
    Parsed parsed = parseResponse(kStatus + headers + "\r\n");
    EXPECT_FALSE(parsed.error) << headers;
    EXPECT_TRUE(parsed.complete) << headers;
    return parsed.response;
}

// An unset date gets a mark of its own, so that an absent date and a parsed one differ in the
// description.
std::string text(const Date& date) {
    return date.is_not_a_date_time() ? "-" : boost::posix_time::to_simple_string(date);
}

// Everything a parse can fill, as text, so that two parses can be compared whole.
std::string describe(const Response& r) {
    // Separators are written even for empty fields, so a value that lands in the wrong field
    // changes the text.
    std::ostringstream os;
    auto map = [&](const StringMap& m) {
        for (const auto& [k, v] : m)
            os << k << "=" << v << ";";
        os << "|";
    };
    auto set = [&](const StringSet& s) {
        for (const auto& t : s)
            os << t << ",";
        os << "|";
    };
    auto challenges = [&](const ChallengeList& l) {
        for (const auto& c : l) {
            os << c.scheme << " " << c.param << " ";
            map(c.parameters);
        }
        os << "|";
    };
    // The version numbers are 8-bit integers, which a stream would print as characters; the casts
    // print them as numbers.
    os << r.status.status << "|" << r.status.reason << "|" << int(r.status.version.major) << "."
       << int(r.status.version.minor) << "|";
    set(r.general.connection);
    set(r.general.proxyConnection);
    set(r.general.trailer);
    set(r.response.acceptRanges);
    os << text(r.general.date) << "|";
    for (const auto& c : r.general.transferEncoding) {
        os << c.value << ":";
        map(c.parameters);
    }
    for (const auto& p : r.general.upgrade)
        os << p.product << "/" << p.version << ",";
    os << "|" << r.response.eTag.weak << r.response.eTag.unspecified << r.response.eTag.value << "|"
       << r.response.location.toString() << "|";
    challenges(r.response.wwwAuthenticate);
    challenges(r.response.proxyAuthenticate);
    // retryAfter holds either a number of seconds or a date, and the alternative in use decides
    // how it is written.
    if (const auto* seconds = std::get_if<std::uint64_t>(&r.response.retryAfter)) {
        os << *seconds << "|";
    } else {
        os << text(std::get<Date>(r.response.retryAfter)) << "|";
    }
    // Comments are put in parentheses, so a comment cannot be mistaken for a product with the same
    // text.
    for (const auto& e : r.response.server) {
        if (const auto* p = std::get_if<Product>(&e)) {
            os << p->product << "/" << p->version << ",";
        } else {
            os << "(" << std::get<std::string>(e) << "),";
        }
    }
    const EntityHeaders& e = r.entity;
    os << "|";
    for (const auto& c : e.contentEncoding)
        os << c << ",";
    os << "|" << e.contentLength << "|" << e.contentRange.first << "-" << e.contentRange.last << "/"
       << e.contentRange.instance << "|" << e.contentType.type << "/" << e.contentType.subtype;
    map(e.contentType.parameters);
    os << text(e.expires) << "|" << text(e.lastModified) << "|";
    map(e.extension);
    return os.str();
}

// A head that touches every known header, the generic store and folding.
const std::string kRichHead =
    "HTTP/1.1 206 Partial Content\r\n"
    "Accept-Ranges: bytes\r\n"
    "Connection: close, Keep-Alive\r\n"
    "Content-Encoding: gzip,deflate\r\n"
    "Content-Length: 1234\r\n"
    "Content-Range: bytes 0-1233/5000\r\n"
    "Content-Type: multipart/byteranges;boundary=\"a \\\"b\\\" c\";charset=utf-8\r\n"
    "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "ETag: W/\"xyz\\\"1\"\r\n"
    "Expires: Sunday, 06-Nov-94 08:49:37 GMT\r\n"
    "Last-Modified: Sun Nov  6 08:49:37 1994\r\n"
    "Location: http://user@example.com:8080/a%20b/c?x=%41#frag\r\n"
    "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"
    "Proxy-Connection: keep-alive\r\n"
    "Retry-After: 120\r\n"
    "Server: Apache/2.4 (Unix (Debian)) mod_x\r\n"
    "Trailer: Content-MD5\r\n"
    "Transfer-Encoding: gzip;level=9, chunked\r\n"
    "Upgrade: HTTP/2.0, websocket\r\n"
    "WWW-Authenticate: Digest realm=\"r\", qop=\"auth,auth-int\", nonce=abc, Negotiate "
    "YII+/w==\r\n"
    "X-Custom: one\r\n"
    "X-Folded: first\r\n"
    " second\r\n"
    "\tthird\r\n"
    "x-custom:two  \r\n"
    "\r\n";

TEST(ResponseParserTest, StatusLine) {
    struct Case {
        const char* text;
        bool error;
        bool complete;
        int status;
        const char* reason;
        int major;
        int minor;
    };
    // A bare LF ends a line as well as CRLF does. The reason may be empty, but the space before it
    // is required: "204 " passes and "200" directly before the line end fails. The status has
    // exactly three digits. Version numbers are kept modulo 256, so minor version 300 is stored as
    // 44.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", false, true, 200, "OK", 1, 1},
        {"HTTP/1.0 404 Not Found\n\n", false, true, 404, "Not Found", 1, 0},
        {"HTTP/1.1 204 \r\n\r\n", false, true, 204, "", 1, 1},
        {"HTTP/1.1 200 Very\tGood \xc3\xa9\r\n\r\n", false, true, 200, "Very\tGood \xc3\xa9", 1, 1},
        {"HTTP/12.300 200 OK\r\n\r\n", false, true, 200, "OK", 12, 300 % 256},
        {"HTTP/1.1 200\r\n\r\n", true, false, 0, nullptr, 0, 0},
        {"http/1.1 200 OK\r\n\r\n", true, false, 0, nullptr, 0, 0},
        {"HTTP/1.1 2000 OK\r\n\r\n", true, false, 0, nullptr, 0, 0},
        {"HTTP/1.1 20 OK\r\n\r\n", true, false, 0, nullptr, 0, 0},
        {"HTTP/1.1  200 OK\r\n\r\n", true, false, 0, nullptr, 0, 0},
        {"HTTP/1 200 OK\r\n\r\n", true, false, 0, nullptr, 0, 0},
        {"\r\nHTTP/1.1 200 OK\r\n\r\n", true, false, 0, nullptr, 0, 0},
        {"HTTP/1.1 200 O\x7fK\r\n\r\n", true, false, 0, nullptr, 0, 0},
        {"HTTP/1.1 200 OK\r\r\n\r\n", true, false, 0, nullptr, 0, 0},
        {"HTTP/1.1 200 OK\r\n", false, false, 0, nullptr, 0, 0},
        {"HTTP/1.1 200 OK", false, false, 0, nullptr, 0, 0},
        {"", false, false, 0, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        Parsed parsed = parseResponse(c.text);
        EXPECT_EQ(parsed.error, c.error);
        EXPECT_EQ(parsed.complete, c.complete);
        // The other cases have a null reason, which must not be compared with a std::string, and
        // their status fields are not of interest.
        if (c.complete) {
            EXPECT_EQ(parsed.response.status.status, c.status);
            EXPECT_EQ(parsed.response.status.reason, c.reason);
            EXPECT_EQ(parsed.response.status.version.major, c.major);
            EXPECT_EQ(parsed.response.status.version.minor, c.minor);
        }
    }
}

TEST(ResponseParserTest, HeaderLineErrorsAndIncompleteHeads) {
    struct Case {
        // A std::string, because one case contains a NUL byte that would end a C string. Its
        // length is given as 19: 15 bytes of header text including the NUL, and 4 bytes of line
        // ends.
        std::string headers;
        bool error;
        bool complete;
    };
    // A continuation line needs a header line before it, so one right after the status line is an
    // error, while " " after "X: y" is folding and does not end the head. A control byte is an
    // error even inside a Server comment. The heads that merely stop early are neither failed nor
    // complete.
    const Case cases[] = {
        {" X: folded onto the status line\r\n\r\n", true, false},
        {"X : space before the colon\r\n\r\n", true, false},
        {"X\r\n\r\n", true, false},
        {": no name\r\n\r\n", true, false},
        {std::string("X: nul \0 inside\r\n\r\n", 19), true, false},
        {"X: bare\rcr\r\n\r\n", true, false},
        {"X: del \x7f\r\n\r\n", true, false},
        {"Server: (comment \x01 with a control)\r\n\r\n", true, false},
        {"X: y\r\n", false, false},
        {"X: y\r\n\r", false, false},
        {"X: y", false, false},
        {"X: y\n\n", false, true},
        {"X: y\r\n \r\n\r\n", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.headers));
        Parsed parsed = parseResponse(kStatus + c.headers);
        EXPECT_EQ(parsed.error, c.error);
        EXPECT_EQ(parsed.complete, c.complete);
    }
}

TEST(ResponseParserTest, RichHeadFillsEveryField) {
    // The text after the blank line must not be consumed, so the count is compared with the length
    // of the head alone.
    Parsed parsed = parseResponse(kRichHead + "body bytes");
    ASSERT_FALSE(parsed.error);
    ASSERT_TRUE(parsed.complete);
    EXPECT_EQ(parsed.consumed, kRichHead.size());

    const Response& r = parsed.response;
    EXPECT_EQ(r.status.status, 206);
    EXPECT_EQ(r.status.reason, "Partial Content");
    EXPECT_THAT(r.response.acceptRanges, ElementsAre("bytes"));
    EXPECT_THAT(r.general.connection, ElementsAre("close", "Keep-Alive"));
    // The set compares tokens without regard to letter case, while the element keeps the spelling
    // received.
    EXPECT_EQ(r.general.connection.count("keep-alive"), 1u);
    EXPECT_THAT(r.entity.contentEncoding, ElementsAre("gzip", "deflate"));
    EXPECT_EQ(r.entity.contentLength, 1234u);
    EXPECT_EQ(r.entity.contentRange.first, 0u);
    EXPECT_EQ(r.entity.contentRange.last, 1233u);
    EXPECT_EQ(r.entity.contentRange.instance, 5000u);
    EXPECT_EQ(r.entity.contentType.type, "multipart");
    EXPECT_EQ(r.entity.contentType.subtype, "byteranges");
    // The quotes around the value are removed and each escaped quote loses its backslash. The
    // semicolon after the closing quote starts the next parameter.
    EXPECT_THAT(r.entity.contentType.parameters,
                ElementsAre(Pair("boundary", "a \"b\" c"), Pair("charset", "utf-8")));
    // The same moment is written in the three HTTP date forms in Date, Expires and Last-Modified,
    // so all three must give this value.
    const Date expected = time_from_string("1994-11-06 08:49:37");
    EXPECT_EQ(r.general.date, expected);
    EXPECT_EQ(r.entity.expires, expected);
    EXPECT_EQ(r.entity.lastModified, expected);
    EXPECT_TRUE(r.response.eTag.weak);
    EXPECT_FALSE(r.response.eTag.unspecified);
    // The W/ prefix goes into the weak flag, and the value is stored without its outer quotes and
    // with the escape resolved.
    EXPECT_EQ(r.response.eTag.value, "xyz\"1");
    ASSERT_EQ(r.response.proxyAuthenticate.size(), 1u);
    EXPECT_EQ(r.response.proxyAuthenticate[0].scheme, "Basic");
    EXPECT_THAT(r.response.proxyAuthenticate[0].parameters, ElementsAre(Pair("realm", "proxy")));
    EXPECT_THAT(r.general.proxyConnection, ElementsAre("keep-alive"));
    EXPECT_EQ(std::get<std::uint64_t>(r.response.retryAfter), 120u);
    ASSERT_EQ(r.response.server.size(), 3u);
    EXPECT_EQ(std::get<Product>(r.response.server[0]).product, "Apache");
    EXPECT_EQ(std::get<Product>(r.response.server[0]).version, "2.4");
    // The outer parentheses are dropped and the nested pair stays in the text: one comment, not
    // two.
    EXPECT_EQ(std::get<std::string>(r.response.server[1]), "Unix (Debian)");
    EXPECT_EQ(std::get<Product>(r.response.server[2]).product, "mod_x");
    // A product without a slash has an empty version.
    EXPECT_EQ(std::get<Product>(r.response.server[2]).version, "");
    EXPECT_THAT(r.general.trailer, ElementsAre("Content-MD5"));
    ASSERT_EQ(r.general.transferEncoding.size(), 2u);
    EXPECT_EQ(r.general.transferEncoding[0].value, "gzip");
    EXPECT_THAT(r.general.transferEncoding[0].parameters, ElementsAre(Pair("level", "9")));
    EXPECT_EQ(r.general.transferEncoding[1].value, "chunked");
    ASSERT_EQ(r.general.upgrade.size(), 2u);
    EXPECT_EQ(r.general.upgrade[0].product, "HTTP");
    EXPECT_EQ(r.general.upgrade[0].version, "2.0");
    EXPECT_EQ(r.general.upgrade[1].product, "websocket");
    // One line holds two challenges. The comma inside the quoted qop does not split anything, and
    // "Negotiate" begins a new challenge because no "=" follows the word.
    ASSERT_EQ(r.response.wwwAuthenticate.size(), 2u);
    EXPECT_EQ(r.response.wwwAuthenticate[0].scheme, "Digest");
    // The parameters are compared in the map's name order; the header gave realm first.
    EXPECT_THAT(
        r.response.wwwAuthenticate[0].parameters,
        ElementsAre(Pair("nonce", "abc"), Pair("qop", "auth,auth-int"), Pair("realm", "r")));
    EXPECT_EQ(r.response.wwwAuthenticate[1].scheme, "Negotiate");
    // Credentials that are not name=value pairs go into param, with "+", "/" and the trailing "="
    // signs kept.
    EXPECT_EQ(r.response.wwwAuthenticate[1].param, "YII+/w==");

    const URI& location = r.response.location;
    EXPECT_EQ(location.scheme(), "http");
    EXPECT_EQ(location.authority.userinfo(), "user");
    EXPECT_EQ(location.authority.host(), "example.com");
    EXPECT_EQ(location.authority.port(), 8080);
    // The empty first segment stands for the leading slash. Path segments are stored decoded,
    // "%20" as a space, whereas the query below keeps its escapes.
    EXPECT_THAT(location.path.segments, ElementsAre("", "a b", "c"));
    EXPECT_EQ(location.encodedQuery(), "x=%41");
    EXPECT_EQ(location.fragment(), "frag");

    // Known headers that matched stay out of the extension map; the others, repeated names
    // joined, folded text dropped.
    EXPECT_THAT(r.entity.extension,
                ElementsAre(Pair("X-Custom", "one, two"), Pair("X-Folded", "first")));
}

// The machine keeps positions into the input across pieces; every cut must give the same record
// as one whole piece.
TEST(ResponseParserTest, PiecesGiveTheSameRecordAsOneText) {
    Parsed whole = parseResponse(kRichHead);
    ASSERT_TRUE(whole.complete);
    const std::string expected = describe(whole.response);
    // The range includes 0 and the full size, so an empty first piece and an empty second piece
    // are tried too.
    for (std::size_t cut = 0; cut <= kRichHead.size(); ++cut) {
        Response response;
        ResponseParser parser(response);
        parser.init();
        // Copies, so that a position kept into an old piece would be caught by ASan.
        auto first = std::make_unique<std::string>(kRichHead.substr(0, cut));
        // The flag false says that more input follows. A name or value cut by the end of this
        // piece must be kept by the parser itself, as the piece is freed before the next call.
        std::size_t consumed = parser.run(first->data(), first->size(), false);
        first.reset();
        auto second = std::make_unique<std::string>(kRichHead.substr(cut));
        consumed += parser.run(second->data(), second->size(), true);
        ASSERT_TRUE(parser.complete()) << cut;
        // The two counts must add up to the head exactly; bytes carried over from the first piece
        // may not be counted again.
        EXPECT_EQ(consumed, kRichHead.size()) << cut;
        EXPECT_EQ(describe(response), expected) << cut;
    }
    // Byte by byte.
    Response response;
    ResponseParser parser(response);
    parser.init();
    for (char c : kRichHead) {
        std::string one(1, c);
        parser.run(one.data(), 1, false);
    }
    // No piece was marked as the last one: the blank line completes a head by itself.
    EXPECT_TRUE(parser.complete());
    EXPECT_EQ(describe(response), expected);
}

TEST(ResponseParserTest, StreamRunLeavesTheBodyInTheStream) {
    auto source = std::make_shared<testing_support::ScriptedStream>(kRichHead + "BODY");
    source->readLimits = {7, 100, 3};
    // The parser has to read from a buffered stream, since a read may fetch bytes beyond the blank
    // line and those must stay available to the next reader.
    BufferedStream stream(source);
    Response response;
    ResponseParser parser(response);
    // The result counts the head alone, even if the last read also brought in body bytes.
    EXPECT_EQ(parser.run(stream), kRichHead.size());
    EXPECT_TRUE(parser.complete());
    Buffer rest;
    // Each read appends to the buffer, and a result of 0 marks the end of the stream.
    while (stream.read(rest, 100) != 0) {
    }
    std::string body(rest.readAvailable(), '\0');
    rest.copyOut(body.data(), body.size());
    EXPECT_EQ(body, "BODY");
    // The head announces 1234 bytes although 4 follow. The parser stores the number and does not
    // measure the body against it.
    EXPECT_EQ(response.entity.contentLength, 1234u);
}

TEST(ResponseParserTest, GenericHeaderStorage) {
    // White space around a value is trimmed, but the two spaces inside "a  b" stay. An empty value
    // is stored as an empty string, and bytes above 0x7f are accepted unchanged.
    Response r = head(
        "X-Empty:\r\n"
        "X-Spaces: \t a  b \t\r\n"
        "X-Tight:value\n"
        "X-Twice: 1\r\n"
        "x-twice: 2\r\n"
        "X-High: caf\xc3\xa9\r\n");
    // Repeated names are joined in the order received, under the spelling seen first.
    EXPECT_THAT(r.entity.extension, ElementsAre(Pair("X-Empty", ""), Pair("X-High", "caf\xc3\xa9"),
                                                Pair("X-Spaces", "a  b"), Pair("X-Tight", "value"),
                                                Pair("X-Twice", "1, 2")));
}

TEST(ResponseParserTest, HeaderNamesIgnoreCase) {
    Response r = head(
        "content-length: 7\r\n"
        "CONNECTION: close\r\n"
        "www-AUTHENTICATE: Basic realm=x\r\n");
    EXPECT_EQ(r.entity.contentLength, 7u);
    EXPECT_THAT(r.general.connection, ElementsAre("close"));
    ASSERT_EQ(r.response.wwwAuthenticate.size(), 1u);
    // An empty extension map shows that the names were recognised as known headers and not merely
    // stored by name.
    EXPECT_TRUE(r.entity.extension.empty());
}

// A value that does not match its header's grammar lands in `extension` under the header's
// name; the typed field keeps what was stored before the mismatch.
TEST(ResponseParserTest, UnmatchedKnownValuesLandInExtension) {
    struct Case {
        const char* line;
        const char* name;
        const char* stored;
    };
    // The rows break one rule each: white space around ";" or "=", a parameter named q, a missing
    // part, an empty list element, a port above 65535, day or month names in the wrong case, a
    // comment left open. The stored text is the whole value, not just the part that failed.
    const Case cases[] = {
        {"Content-Length: twelve", "Content-Length", "twelve"},
        {"Content-Length:", "Content-Length", ""},
        {"Content-Type: text/html ;charset=utf-8", "Content-Type", "text/html ;charset=utf-8"},
        {"Content-Type: text/html;charset =utf-8", "Content-Type", "text/html;charset =utf-8"},
        {"Content-Type: text/html;", "Content-Type", "text/html;"},
        {"Content-Type: text/html;charset=", "Content-Type", "text/html;charset="},
        {"Content-Type: text/html;q=1", "Content-Type", "text/html;q=1"},
        {"Content-Type: text/html;Q=1", "Content-Type", "text/html;Q=1"},
        {"Content-Type: text", "Content-Type", "text"},
        {"Content-Range: bytes 1-2", "Content-Range", "bytes 1-2"},
        {"Content-Range: items 1-2/3", "Content-Range", "items 1-2/3"},
        {"Connection: close,", "Connection", "close,"},
        {"Connection: ,close", "Connection", ",close"},
        {"Connection: a,,b", "Connection", "a,,b"},
        {"Connection: a b", "Connection", "a b"},
        {"ETag: *", "ETag", "*"},
        {"ETag: abc", "ETag", "abc"},
        {"ETag: \"abc\" x", "ETag", "\"abc\" x"},
        {"Date: Sun, 6 Nov 1994 08:49:37 GMT", "Date", "Sun, 6 Nov 1994 08:49:37 GMT"},
        {"Date: sun, 06 nov 1994 08:49:37 GMT", "Date", "sun, 06 nov 1994 08:49:37 GMT"},
        {"Retry-After: soon", "Retry-After", "soon"},
        {"Location: http://exa mple.com/", "Location", "http://exa mple.com/"},
        {"Location: http://example.com:99999/", "Location", "http://example.com:99999/"},
        {"Upgrade: HTTP/2.0 websocket", "Upgrade", "HTTP/2.0 websocket"},
        {"Upgrade: HTTP/2.0, (comment)", "Upgrade", "HTTP/2.0, (comment)"},
        {"Server: Apache (unclosed", "Server", "Apache (unclosed"},
        {"Server: Apache (open (nested\\", "Server", "Apache (open (nested\\"},
        {"Server: Apache,x", "Server", "Apache,x"},
        {"WWW-Authenticate: Basic  realm=x", "WWW-Authenticate", "Basic  realm=x"},
        {"WWW-Authenticate: Basic realm = x", "WWW-Authenticate", "Basic realm = x"},
        {"Transfer-Encoding: gzip ;a=b", "Transfer-Encoding", "gzip ;a=b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // head also expects no error and a complete parse, so a value that breaks its own grammar
        // must not stop the rest of the head.
        Response r = head(std::string(c.line) + "\r\n");
        EXPECT_THAT(r.entity.extension, ElementsAre(Pair(c.name, c.stored)));
        // None of the rows may leave a half-read value in these fields: length, media type, tag,
        // location and date keep their initial state.
        EXPECT_EQ(r.entity.contentLength, kAbsent64);
        EXPECT_EQ(r.entity.contentType.type, "");
        EXPECT_TRUE(r.response.eTag.unspecified);
        EXPECT_TRUE(r.response.location.toString().empty());
        EXPECT_TRUE(r.general.date.is_not_a_date_time());
    }

    // What was stored before the mismatch stays.
    Response length = head("Content-Length: 12 13\r\n");
    // The first number is stored when the space after it is read, before the second number breaks
    // the grammar. A caller can thus find a length in the typed field and the full text in
    // extension.
    EXPECT_EQ(length.entity.contentLength, 12u);
    EXPECT_THAT(length.entity.extension, ElementsAre(Pair("Content-Length", "12 13")));
    Response te = head("Transfer-Encoding: gzip, chunked;q=1\r\n");
    // The list is filled element by element, so gzip is there before the refused q parameter is
    // met. The check leaves open whether an entry for chunked was begun as well.
    ASSERT_GE(te.general.transferEncoding.size(), 1u);
    EXPECT_EQ(te.general.transferEncoding[0].value, "gzip");
    EXPECT_THAT(te.entity.extension, ElementsAre(Pair("Transfer-Encoding", "gzip, chunked;q=1")));

    // A Content-Type that fails leaves the earlier one whole.
    Response ct = head("Content-Type: text/plain;charset=ascii\r\nContent-Type: a/b ;c=d\r\n");
    // The media type is gathered apart and stored when its whole line matches, so the failing "a/b
    // ;c=d" does not touch the text/plain stored earlier.
    EXPECT_EQ(ct.entity.contentType.type, "text");
    EXPECT_THAT(ct.entity.contentType.parameters, ElementsAre(Pair("charset", "ascii")));
}

TEST(ResponseParserTest, NumbersAndRanges) {
    EXPECT_EQ(head("Content-Length:42\r\n").entity.contentLength, 42u);
    EXPECT_EQ(head("Content-Length:  42 \r\n").entity.contentLength, 42u);
    EXPECT_EQ(head("Content-Length: 0\r\n").entity.contentLength, 0u);
    // This is 2^64 - 2, which fits. The refused value further down, ending in 616, is 2^64 itself,
    // the first one that needs a 65th bit.
    EXPECT_EQ(head("Content-Length: 18446744073709551614\r\n").entity.contentLength,
              18446744073709551614u);

    // A length no 64-bit count holds cannot frame the body: the head is refused.
    Parsed huge =
        parseResponse(std::string(kStatus) + "Content-Length: 18446744073709551616\r\n\r\n");
    EXPECT_TRUE(huge.error);
    // The blank line is missing here, so the error has to come from the number itself and not from
    // the end of the head.
    EXPECT_TRUE(
        parseResponse(std::string(kStatus) + "Content-Length: 99999999999999999999999\r\n").error);

    // For an unsatisfied range first is set to kAbsent64 while last reads 0, so first is the field
    // that tells whether a range was given.
    ContentRange star = head("Content-Range: bytes */1234\r\n").entity.contentRange;
    EXPECT_EQ(star.first, kAbsent64);
    EXPECT_EQ(star.last, 0u);
    EXPECT_EQ(star.instance, 1234u);
    ContentRange open = head("Content-Range: bytes 5-9/*\r\n").entity.contentRange;
    EXPECT_EQ(open.first, 5u);
    EXPECT_EQ(open.last, 9u);
    // A "*" after the slash means the total length is unknown, and it is stored as kAbsent64
    // rather than 0.
    EXPECT_EQ(open.instance, kAbsent64);

    EXPECT_EQ(std::get<std::uint64_t>(head("Retry-After: 3600 \r\n").response.retryAfter), 3600u);
    EXPECT_EQ(
        std::get<Date>(head("Retry-After: Fri, 31 Dec 1999 23:59:59 GMT\r\n").response.retryAfter),
        time_from_string("1999-12-31 23:59:59"));
}

TEST(ResponseParserTest, Dates) {
    struct Case {
        const char* value;
        const char* expected;  // null: not-a-date-time
    };
    // The two-digit year 94 is read as 1994. The third form pads a one-digit day with a second
    // space, and the fourth row shows the same form with a two-digit day.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06 08:49:37"},
        {"Sunday, 06-Nov-94 08:49:37 GMT", "1994-11-06 08:49:37"},
        {"Sun Nov  6 08:49:37 1994", "1994-11-06 08:49:37"},
        {"Thu Nov 16 08:49:37 2023", "2023-11-16 08:49:37"},
        // Matches the grammar but is no date.
        {"Sun, 32 Nov 1994 08:49:37 GMT", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Response r = head(std::string("Last-Modified: ") + c.value + "\r\n");
        // Day 32 has the right shape, so it does not count as a mismatch: nothing goes into
        // extension and the field is simply left as no date.
        EXPECT_TRUE(r.entity.extension.empty());
        if (c.expected == nullptr) {
            EXPECT_TRUE(r.entity.lastModified.is_not_a_date_time());
        } else {
            EXPECT_EQ(r.entity.lastModified, time_from_string(c.expected));
        }
    }
}

TEST(ResponseParserTest, ContentTypeParameters) {
    MediaType m = head("Content-Type: multipart/mixed; boundary=\"x\\\"y\";QQ=1;a=\"\"\r\n")
                      .entity.contentType;
    EXPECT_EQ(m.type, "multipart");
    EXPECT_EQ(m.subtype, "mixed");
    // The map orders names without regard to letter case, so QQ comes after boundary. A quoted
    // empty value is accepted, whereas a bare "charset=" with nothing after it is refused in an
    // earlier test.
    EXPECT_THAT(m.parameters,
                ElementsAre(Pair("a", ""), Pair("boundary", "x\"y"), Pair("QQ", "1")));
    // A repeated attribute overwrites.
    EXPECT_THAT(head("Content-Type: a/b;x=1;X=2\r\n").entity.contentType.parameters,
                ElementsAre(Pair("x", "2")));
}

TEST(ResponseParserTest, Challenges) {
    auto challenges = [](const std::string& value) {
        Response r = head("WWW-Authenticate: " + value + "\r\n");
        // An empty extension map proves that the whole value matched, so a list that was only
        // partly read cannot pass unnoticed.
        EXPECT_TRUE(r.entity.extension.empty()) << value;
        return r.response.wwwAuthenticate;
    };
    // A comma separates parameters as well as challenges. What follows decides: "Digest" is
    // followed by a space and another word, so it starts a new challenge.
    ChallengeList two = challenges("Basic realm=\"a\", Digest realm=\"b\"");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].scheme, "Basic");
    EXPECT_THAT(two[0].parameters, ElementsAre(Pair("realm", "a")));
    EXPECT_EQ(two[1].scheme, "Digest");
    EXPECT_THAT(two[1].parameters, ElementsAre(Pair("realm", "b")));

    // Schemes may stand alone, which leaves both param and parameters empty.
    ChallengeList bare = challenges("NTLM, Negotiate");
    ASSERT_EQ(bare.size(), 2u);
    EXPECT_EQ(bare[0].scheme, "NTLM");
    EXPECT_EQ(bare[1].scheme, "Negotiate");
    EXPECT_TRUE(bare[0].parameters.empty() && bare[1].parameters.empty());
    EXPECT_TRUE(bare[0].param.empty() && bare[1].param.empty());

    ChallengeList token = challenges("Negotiate oYH+MIH/oAMKAQ==");
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].param, "oYH+MIH/oAMKAQ==");
    EXPECT_TRUE(token[0].parameters.empty());

    // A token that could be either reading: "=" followed by a value makes it a parameter.
    ChallengeList ambiguous = challenges("Negotiate abc=, Basic abc=def,\tx=\"\\\\\"");
    ASSERT_EQ(ambiguous.size(), 2u);
    EXPECT_EQ(ambiguous[0].param, "abc=");
    EXPECT_TRUE(ambiguous[1].param.empty());
    // A tab is allowed after the comma. The quoted value is two backslashes on the wire, an
    // escaped backslash, and is stored as one.
    EXPECT_THAT(ambiguous[1].parameters, ElementsAre(Pair("abc", "def"), Pair("x", "\\")));

    // Two header lines add to one list.
    Response r = head("WWW-Authenticate: Basic realm=a\r\nWWW-Authenticate: Bearer\r\n");
    // The second header line must append to the list and not replace the challenge from the first.
    ASSERT_EQ(r.response.wwwAuthenticate.size(), 2u);
    EXPECT_EQ(r.response.wwwAuthenticate[1].scheme, "Bearer");
}

TEST(ResponseParserTest, ServerProductsAndComments) {
    Response r = head("Server: Srv/1.0 (first) (second (nested) \\) end)\r\n");
    ASSERT_EQ(r.response.server.size(), 3u);
    EXPECT_EQ(std::get<Product>(r.response.server[0]).product, "Srv");
    EXPECT_EQ(std::get<Product>(r.response.server[0]).version, "1.0");
    EXPECT_EQ(std::get<std::string>(r.response.server[1]), "first");
    // The escaped parenthesis does not close the comment and is stored without its backslash; the
    // nested pair is kept as text.
    EXPECT_EQ(std::get<std::string>(r.response.server[2]), "second (nested) ) end");
    EXPECT_TRUE(r.entity.extension.empty());

    // A comment still open at the line end unwinds its calls: the rest of the head parses.
    std::string deep(200, '(');
    Response open = head("Server: a " + deep + "\r\nContent-Length: 5\r\n");
    // Each open parenthesis adds a level to the parser's stack. If the line end did not restore
    // the stack, the next header line would still be read as part of the comment and this length
    // would be lost.
    EXPECT_EQ(open.entity.contentLength, 5u);
    EXPECT_THAT(open.entity.extension, ElementsAre(Pair("Server", "a " + deep)));
    // The product "a" was stored before the comment began and stays; the unfinished comment adds
    // no entry.
    ASSERT_EQ(open.response.server.size(), 1u);

    // Deep but closed nesting is one comment.
    std::string balanced = std::string(300, '(') + std::string(300, ')');
    Response nested = head("Server: " + balanced + "\r\n");
    ASSERT_EQ(nested.response.server.size(), 1u);
    // The input has 600 characters. Removing the outermost pair leaves 598, starting at index 1:
    // 299 opening and 299 closing parentheses.
    EXPECT_EQ(std::get<std::string>(nested.response.server[0]), balanced.substr(1, 598));
}

TEST(ResponseParserTest, LocationResolvesAgainstTheRequestUri) {
    // The base has a directory, a last segment and a query, so the cases can show which parts a
    // reference replaces: "next" replaces "page" and drops the query, while "?other" keeps the
    // path.
    const URI base("http://example.com/dir/page?q=1");
    struct Case {
        const char* location;
        const char* target;
    };
    const Case cases[] = {
        {"https://other.example:8443/x", "https://other.example:8443/x"},
        {"/root/file", "http://example.com/root/file"},
        {"next", "http://example.com/dir/next"},
        {"../up?a=b", "http://example.com/up?a=b"},
        {"//cdn.example/asset", "http://cdn.example/asset"},
        {"?other", "http://example.com/dir/page?other"},
        {"  /trimmed  ", "http://example.com/trimmed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        Response r = head(std::string("Location: ") + c.location + "\r\n");
        EXPECT_TRUE(r.entity.extension.empty());
        // The parser stores the reference as it was received, relative or not; joining it with the
        // request URI is a separate step for the caller.
        EXPECT_EQ(URI::resolveReference(base, r.response.location).toString(), c.target);
    }
    // Percent-decoded like the URI type decodes; a decoded CR stays inside the segment.
    Response decoded = head("Location: /a%0D%0Ab\r\n");
    // The escapes are decoded after the line has been split off, so the CR and LF are plain data
    // here and do not end the header.
    EXPECT_THAT(decoded.response.location.path.segments, ElementsAre("", "a\r\nb"));
}

TEST(TrailerParserTest, EntityHeadersOnly) {
    struct Case {
        const char* text;
        bool error;
        bool complete;
    };
    const std::string trailer =
        "Content-Encoding: gzip\r\n"
        "Content-Length: 10\r\n"
        "Content-Range: bytes 0-9/10\r\n"
        "content-type: text/plain;charset=utf-8\r\n"
        "Expires: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
        "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
        "ETag: \"not an entity header\"\r\n"
        "Content-MD5: abc\r\n"
        "\tfolded\r\n"
        "\r\n";
    EntityHeaders entity;
    TrailerParser parser(entity);
    // Reading stops after the blank line, which leaves the text of the next part to the caller.
    EXPECT_EQ(parser.run(trailer + "--next part"), trailer.size());
    EXPECT_TRUE(parser.complete());
    EXPECT_THAT(entity.contentEncoding, ElementsAre("gzip"));
    EXPECT_EQ(entity.contentLength, 10u);
    EXPECT_EQ(entity.contentRange.last, 9u);
    EXPECT_EQ(entity.contentType.subtype, "plain");
    EXPECT_EQ(entity.expires, time_from_string("1994-11-06 08:49:37"));
    EXPECT_EQ(entity.lastModified, entity.expires);
    // ETag belongs to the response headers, and this parser has no typed field for it, so it is
    // stored by name with its quotes. The folded line after Content-MD5 is dropped.
    EXPECT_THAT(entity.extension,
                ElementsAre(Pair("Content-MD5", "abc"), Pair("ETag", "\"not an entity header\"")));

    // A blank line alone is a complete, empty trailer. A status line is refused, since "/" cannot
    // occur in a header name.
    const Case cases[] = {
        {"\r\n", false, true},
        {"\n", false, true},
        {"", false, false},
        {"X: y\r\n", false, false},
        {" X: y\r\n\r\n", true, false},
        {"X y\r\n\r\n", true, false},
        {"HTTP/1.1 200 OK\r\n\r\n", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        // The record is new for each case because the parser adds to whatever it already holds.
        EntityHeaders e;
        TrailerParser p(e);
        p.run(std::string(c.text));
        EXPECT_EQ(p.error(), c.error);
        EXPECT_EQ(p.complete(), c.complete);
        if (c.complete) {
            EXPECT_TRUE(e.extension.empty());
            EXPECT_EQ(e.contentLength, kAbsent64);
        }
    }
}

TEST(ListParserTest, Lists) {
    struct Case {
        const char* text;
        bool error;
        bool complete;
        // Tokens stored before an error stay in the list, so failed cases have expectations as
        // well.
        std::vector<std::string> tokens;
    };
    // A token is stored once a comma, white space or the end of input follows it. That is why "a
    // b" fails with "a" stored, while "a;b" fails inside the token and stores nothing. At least
    // one token is required, so blank input stays incomplete without being an error, as does a
    // list ending in a comma. A CRLF counts as white space when a space or tab follows it.
    const std::vector<Case> cases = {
        {"auth", false, true, {"auth"}},
        {"auth , auth-int ", false, true, {"auth", "auth-int"}},
        {" \tauth,auth-int", false, true, {"auth", "auth-int"}},
        {"a\r\n ,\r\n\tb\r\n ", false, true, {"a", "b"}},
        {"a,b,a", false, true, {"a", "b", "a"}},
        {"a,", false, false, {"a"}},
        {"", false, false, {}},
        {"  ", false, false, {}},
        {"a,,b", true, false, {"a"}},
        {",a", true, false, {}},
        {"a;b", true, false, {}},
        {"a=b", true, false, {}},
        {"a/b", true, false, {}},
        {"a (b)", true, false, {"a"}},
        {"\"a\"", true, false, {}},
        {"a b", true, false, {"a"}},
        {"a\r\nb", true, false, {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        std::vector<std::string> list;
        ListParser parser(list);
        parser.run(std::string(c.text));
        EXPECT_EQ(parser.error(), c.error);
        EXPECT_EQ(parser.complete(), c.complete);
        EXPECT_EQ(list, c.tokens);
    }

    StringSet set;
    ListParser setParser(set);
    setParser.run(std::string("Auth, auth-int, AUTH"));
    EXPECT_TRUE(setParser.complete());
    // The set ignores letter case and keeps the first spelling, so AUTH adds nothing; the list
    // form above keeps its duplicates.
    EXPECT_THAT(set, ElementsAre("Auth", "auth-int"));

    // A token cut between pieces is whole.
    std::vector<std::string> pieces;
    ListParser pieceParser(pieces);
    pieceParser.init();
    std::string first = "au", second = "th, auth-", third = "int";
    pieceParser.run(first.data(), first.size(), false);
    pieceParser.run(second.data(), second.size(), false);
    // A list has no closing mark, so the last piece must be flagged as the end of input; until
    // then "int" could still be continued by more characters.
    pieceParser.run(third.data(), third.size(), true);
    EXPECT_TRUE(pieceParser.complete());
    EXPECT_THAT(pieces, ElementsAre("auth", "auth-int"));
}

}  // namespace
}  // namespace HTTP
}  // namespace Veltan
