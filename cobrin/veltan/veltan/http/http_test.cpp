/*
 * Pins down the exact text the HTTP records turn into and the values the parsing and lookup
 * helpers give back. Writer tests fill a record, stream it through written and compare the result,
 * line ends included. Many header rules sit in a table whose entries hold a setter for a fresh
 * Request and the lines expected from it. Other tests cover refused values, quoting, dates,
 * challenge lookup and the bases of the header exceptions.
 */
#include "veltan/http/http.h"

#include <sstream>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace Veltan::HTTP {
namespace {

template <typename T>
std::string written(const T& value) {
    std::ostringstream s;
    s << value;
    return s.str();
}

Date date(int y, int mo, int d, int h, int mi, int s) {
    return Date(boost::gregorian::date(y, mo, d), boost::posix_time::hours(h) +
                                                      boost::posix_time::minutes(mi) +
                                                      boost::posix_time::seconds(s));
}

TEST(HttpWriter, RequestLineForms) {
    Request absolute;
    absolute.requestLine.uri = "http://example.com/a?b";
    EXPECT_EQ(written(absolute), "GET http://example.com/a?b HTTP/0.0\r\n\r\n");

    // An unset URI is written as "*", which the table in HeaderValues relies on for its start
    // line.
    Request star;
    star.requestLine.version = {1, 1};
    EXPECT_EQ(written(star), "GET * HTTP/1.1\r\n\r\n");

    // CONNECT takes the authority alone: scheme and path of the URI are dropped, while the port
    // stays even though 443 is the https default.
    Request connect;
    connect.requestLine.method = CONNECT;
    connect.requestLine.uri = "https://host.example:443/ignored/path";
    connect.requestLine.version = {1, 1};
    EXPECT_EQ(written(connect.requestLine), "CONNECT host.example:443 HTTP/1.1");

    // One unset half makes the whole version unset, so 1 and 255 give HTTP/0.0 and not HTTP/1.255.
    Request halfSet;
    halfSet.requestLine.uri = "/x";
    halfSet.requestLine.version = {1, 255};
    EXPECT_EQ(written(halfSet.requestLine), "GET /x HTTP/0.0");
}

TEST(HttpWriter, StatusLineAndResponseOrder) {
    Response r;
    r.status.version = {1, 1};
    r.status.status = 404;
    r.status.reason = "Not Found";
    // The entity field is set first, yet the output runs general, response, entity: the groups fix
    // the order, not the assignments.
    r.entity.contentLength = 0;
    r.general.connection.insert("close");
    r.response.eTag = ETag("abc");
    r.entity.extension["X-Custom-Name"] = "raw  value;x";
    EXPECT_EQ(written(r),
              "HTTP/1.1 404 Not Found\r\n"
              "Connection: close\r\n"
              "ETag: \"abc\"\r\n"
              "Content-Length: 0\r\n"
              "X-Custom-Name: raw  value;x\r\n"
              "\r\n");
}

TEST(HttpWriter, HeaderValues) {
    struct Case {
        const char* name;
        std::function<void(Request&)> set;
        const char* expected;  // the header lines only
    };
    const Case cases[] = {
        {"content length zero", [](Request& r) { r.entity.contentLength = 0; },
         "Content-Length: 0\r\n"},
        {"content range instance only", [](Request& r) { r.entity.contentRange.instance = 100; },
         "Content-Range: bytes */100\r\n"},
        {"content range full",
         [](Request& r) {
             r.entity.contentRange = {0, 9, 100};
         },
         "Content-Range: bytes 0-9/100\r\n"},
        {"open ranges",
         [](Request& r) {
             // An absent last gives "0-", everything from byte 0; an absent first gives "-500",
             // the final 500 bytes.
             r.request.range = {{0, kAbsent64}, {kAbsent64, 500}};
         },
         "Range: bytes=0-, -500\r\n"},
        {"token parameter bare",
         [](Request& r) {
             r.entity.contentType = {"text", "plain", {{"charset", "utf-8"}}};
         },
         "Content-Type: text/plain;charset=utf-8\r\n"},
        {"parameter with space quoted, empty quoted",
         [](Request& r) {
             r.entity.contentType = {"multipart", "byteranges", {{"boundary", "a b"}, {"e", ""}}};
         },
         "Content-Type: multipart/byteranges;boundary=\"a b\";e=\"\"\r\n"},
        {"empty subtype not written",
         [](Request& r) {
             // Without a subtype the whole header is left out, not written as a half-filled type.
             r.entity.contentType = {"text", "", {}};
         },
         ""},
        {"weak etag in set",
         [](Request& r) {
             // ETagSet is sorted, so the unspecified tag comes out first although it is listed
             // second.
             r.request.ifNoneMatch = {ETag("v1", true), ETag()};
         },
         "If-None-Match: *, W/\"v1\"\r\n"},
        {"if-range etag", [](Request& r) { r.request.ifRange = ETag("t"); }, "If-Range: \"t\"\r\n"},
        {"if-range unspecified etag absent", [](Request& r) { r.request.ifRange = ETag(); }, ""},
        {"if-range date", [](Request& r) { r.request.ifRange = date(1994, 11, 6, 8, 49, 37); },
         "If-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n"},
        {"qvalues",
         [](Request& r) {
             // Thousandths lose their trailing zeros: 500 gives 0.5, 50 gives 0.05, 5 gives 0.005.
             // A qvalue of 0 is still written, -1 writes none, and an empty value becomes "*".
             r.request.acceptEncoding = {{"gzip", 1000}, {"", 500}, {"a", 50}, {"b", 5},
                                         {"c", 120},     {"d", 0},  {"e", -1}};
         },
         "Accept-Encoding: gzip;q=1, *;q=0.5, a;q=0.05, b;q=0.005, c;q=0.12, d;q=0, e\r\n"},
        {"te with parameters and accept parameters",
         [](Request& r) {
             TeItem t("deflate");
             // Coding parameters go before q and accept parameters after it. An accept parameter
             // with an empty value is a bare name here, unlike e="" in Content-Type.
             t.parameters["x"] = "1";
             t.qvalue = 500;
             t.acceptParameters = {{"flag", ""}, {"k", "v w"}};
             r.request.te = {t, TeItem("trailers")};
         },
         "TE: deflate;x=1;q=0.5;flag;k=\"v w\", trailers\r\n"},
        {"authorization param and parameters",
         [](Request& r) {
             r.request.authorization = {"Digest", "", {{"realm", "a b"}, {"nc", "00000001"}}};
             r.request.proxyAuthorization = {"Basic", "dXNlcjpwYXNz", {}};
         },
         "Authorization: Digest nc=00000001, realm=\"a b\"\r\n"
         "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"},
        {"expect",
         [](Request& r) {
             // With an empty value the key stands alone: the parameter p=q does not reach the
             // output.
             r.request.expect = {{"100-continue", "", {{"p", "q"}}}};
         },
         "Expect: 100-continue\r\n"},
        {"user agent products and comments",
         [](Request& r) {
             // The string alternative is written as a comment in parentheses, and a product with
             // an empty version gets no slash.
             r.request.userAgent = {Product{"client", "1.2"}, std::string("Linux x86_64"),
                                    Product{"lib", ""}};
         },
         "User-Agent: client/1.2 (Linux x86_64) lib\r\n"},
        {"transfer encoding and host in group order",
         [](Request& r) {
             r.request.host = "example.com:8080";
             r.general.transferEncoding = {CodingWithParameters("gzip"),
                                           CodingWithParameters("chunked")};
         },
         "Transfer-Encoding: gzip, chunked\r\nHost: example.com:8080\r\n"},
        {"referer only when set", [](Request& r) { r.request.referer = "http://a/b"; },
         "Referer: http://a/b\r\n"},
    };
    for (const Case& c : cases) {
        Request r;
        c.set(r);
        EXPECT_EQ(written(r), std::string("GET * HTTP/0.0\r\n") + c.expected + "\r\n") << c.name;
    }
}

TEST(HttpWriter, ResponseHeaderValues) {
    Response r;
    r.status.version = {1, 1};
    r.response.wwwAuthenticate = {{"Basic", "", {{"realm", "x"}}}, {"Negotiate", "", {}}};
    r.response.retryAfter = std::uint64_t{120};
    r.response.location = "https://example.com/next";
    // An empty reason still leaves the space after 200.
    EXPECT_EQ(written(r),
              "HTTP/1.1 200 \r\n"
              "Location: https://example.com/next\r\n"
              "Retry-After: 120\r\n"
              "WWW-Authenticate: Basic realm=x, Negotiate\r\n"
              "\r\n");
}

TEST(HttpWriter, LineBreaksInValuesAreRefused) {
    const std::function<void(Request&)> cases[] = {
        [](Request& r) { r.request.host = "a\r\nX-Injected: 1"; },
        [](Request& r) { r.entity.extension["X-A"] = std::string("v\0w", 3); },
        [](Request& r) { r.entity.extension["X-A\nB"] = "v"; },
        [](Request& r) { r.requestLine.method = "GET /\r\n"; },
        [](Request& r) {
            r.request.authorization = {"Basic", "", {{"realm", "a\nb"}}};
        },
        [](Request& r) { r.request.userAgent = {std::string("tab ok\r bad")}; },
    };
    for (const auto& set : cases) {
        Request r;
        set(r);
        std::ostringstream s;
        EXPECT_THROW(s << r, InvalidMessageHeaderException);
        // Output from before the refused header may remain in the stream; what matters is that no
        // injected name got out.
        EXPECT_EQ(s.str().find("X-Injected"), std::string::npos);
    }
}

TEST(HttpQuote, Rules) {
    struct Case {
        std::string text;
        bool comment;
        bool alwaysQuote;
        std::string expected;
    };
    // In comment mode balanced parentheses stay as they are and unmatched ones get a backslash: in
    // "((x)" the first pairs with the closing one, so the second is escaped. Quoted strings leave
    // parentheses alone, and escape 0x01 and 0x7f but not the tab.
    const Case cases[] = {
        {"", false, false, "\"\""},
        {"", true, false, "()"},
        {"token", false, false, "token"},
        {"token", false, true, "\"token\""},
        {"a b", false, false, "\"a b\""},
        {"q\"\\", false, false, "\"q\\\"\\\\\""},
        {std::string("\x01\t\x7f", 3), false, false, "\"\\\x01\t\\\x7f\""},
        {"a(b)", false, false, "\"a(b)\""},
        {")(", true, false, "(\\)\\()"},
        {"(x)", true, false, "((x))"},
        {"((x)", true, false, "((\\(x))"},
        {"x\\y", true, false, "(x\\\\y)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quote(c.text, c.comment, c.alwaysQuote), c.expected) << c.text;
}

TEST(HttpDate, FormsAndTwoDigitYears) {
    Date expected = date(1994, 11, 6, 8, 49, 37);
    EXPECT_EQ(parseDate("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
    EXPECT_EQ(parseDate("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
    EXPECT_EQ(parseDate("Sun Nov  6 08:49:37 1994"), expected);
    EXPECT_EQ(formatDate(expected), "Sun, 06 Nov 1994 08:49:37 GMT");
    // A two-digit year never lands more than 50 years ahead.
    int thisYear = boost::posix_time::second_clock::universal_time().date().year();
    // The weekday is Monday whatever the year, so reading must not depend on it matching the date.
    Date soon =
        parseDate("Monday, 01-Jan-" + std::to_string((thisYear + 1) % 100) + " 00:00:00 GMT");
    ASSERT_FALSE(soon.is_special());
    EXPECT_EQ(soon.date().year(), thisYear + 1);
    // A wrong shape and an impossible value, such as 31 February or hour 25, both give
    // not-a-date-time, not an exception.
    for (const char* bad : {"", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:00:00 GMT",
                            "Sun, 06 Nov 1994 08:49:37 UTC", "06 Nov 1994", "garbage"})
        EXPECT_TRUE(parseDate(bad).is_not_a_date_time()) << bad;
}

TEST(HttpChallenges, LookupBySchemeAndRealm) {
    ChallengeList list = {{"basic", "", {{"realm", "Other"}}},
                          {"Digest", "", {{"realm", "Files"}}},
                          {"Basic", "", {{"Realm", "FILES"}}}};
    EXPECT_TRUE(isAcceptable(list, "BASIC"));
    EXPECT_FALSE(isAcceptable(list, "Negotiate"));
    // With no realm the first matching scheme wins, here list[0] although list[2] fits too. The
    // result points into the list, so it lives no longer than the list does.
    EXPECT_EQ(challengeForSchemeAndRealm(list, "Basic"), &list[0]);
    // Entry 0 fails on its realm and entry 1 on its scheme; entry 2 matches although both the
    // parameter's name and its value differ in case.
    EXPECT_EQ(challengeForSchemeAndRealm(list, "Basic", "files"), &list[2]);
    EXPECT_EQ(challengeForSchemeAndRealm(list, "Basic", "none"), nullptr);
    EXPECT_TRUE(isEmpty(ChallengeList()));
}

TEST(HttpExceptions, HeaderFailuresAreStreamAndHttpExceptions) {
    try {
        VELTAN_THROW(BadMessageHeaderException());
    } catch (const StreamException&) {
    }
    try {
        VELTAN_THROW(
            InvalidTransferEncodingException("chunked transfer-coding applied multiple times"));
    } catch (const ::Veltan::Exception& e) {
        // The message has to survive the inherited constructor and the throw, and be readable
        // through the library-wide base.
        EXPECT_STREQ(e.what(), "chunked transfer-coding applied multiple times");
    }
    EXPECT_THROW(VELTAN_THROW(IncompleteMessageHeaderException()), HTTP::Exception);
}

}  // namespace
}  // namespace Veltan::HTTP
