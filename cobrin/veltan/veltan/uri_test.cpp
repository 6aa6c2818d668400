/*
 * Pins down how URI text is parsed, resolved, normalised, compared and written back. A typical
 * case parses text into a URI, an Authority, a Path or a QueryString, runs one operation, then
 * compares the stored components or the text from toString(). Several tests parse the written text
 * a second time, which holds the writer and the parser to the same rules. Malformed text given to
 * a constructor or an assignment is expected to throw std::invalid_argument, while the last test
 * drives URIParser directly and reads error() instead. The tests share no state.
 */
#include "veltan/uri.h"

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/scripted_stream.h"

namespace Veltan {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using Segments = std::vector<std::string>;

// Parses both strings before resolving, so a malformed base or reference throws here. Comparing
// text means the expected values also cover how the result is written.
std::string resolve(const std::string& base, const std::string& reference) {
    return URI::resolveReference(URI(base), URI(reference)).toString();
}

// RFC 3986 section 5.4.1 (normal) and 5.4.2 (abnormal), against the section's base URI.
TEST(URIResolve, Rfc3986Examples) {
    // A relative path replaces the last segment of the base, "d;p". For "../g" the merged path is
    // /b/c/../g, which reduces to /b/g.
    const char* base = "http://a/b/c/d;p?q";
    // Dot segments count only in the path: "g?y/../x" keeps them in the query and "g#s/../x" in
    // the fragment. The last row asks for strict resolution, where a reference with a scheme of
    // its own is not merged with the base even if the schemes are equal.
    const std::vector<std::pair<const char*, const char*>> cases = {
        // 5.4.1
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // 5.4.2
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    for (const auto& [reference, expected] : cases) {
        EXPECT_EQ(resolve(base, reference), expected) << "reference " << reference;
    }
}

// The query must pass through resolution still encoded. Decoding %26 on the way would leave a bare
// "&" and turn one pair into two.
TEST(URIResolve, QueryOfReferenceKeepsItsEscapes) {
    EXPECT_EQ(resolve("http://a/b?q", "?x=%26&y=%3D"), "http://a/b?x=%26&y=%3D");
    URI target = URI::resolveReference(URI("http://a/b"), URI("?k=a%26b"));
    // Pairs are split before their escapes are decoded, so the escaped "&" ends up inside the
    // value of "k".
    EXPECT_EQ(target.queryString().find("k")->second, "a&b");
}

TEST(URIResolve, RelativePathUnderAuthorityWithEmptyPath) {
    EXPECT_EQ(resolve("http://a", "g"), "http://a/g");
    EXPECT_EQ(resolve("http://a?q", ""), "http://a?q");
}

// One row of expected parser state. The "defined" flags tell a missing component from one that is
// present but empty: "" has no fragment, while "#" has an empty one.
struct Parsed {
    const char* text;
    bool schemeDefined;
    std::string scheme;
    bool hostDefined;
    bool userinfoDefined;
    std::string userinfo;
    std::string host;
    bool portDefined;
    int port;
    // A leading empty segment stands for the leading slash: "/a/b" is {"", "a", "b"} and "/" is
    // {"", ""}, while an empty path has no segments.
    Segments segments;
    bool queryDefined;
    std::string query;  // as stored (encoded)
    bool fragmentDefined;
    std::string fragment;
};

// The rows show where one delimiter can mean two things. In "u:80@h" the colon belongs to the
// userinfo and no port is defined; in "a:b:c" the first colon ends the scheme, but in "./a:b" the
// slash before it rules a scheme out. Segments are split before decoding, so "%41%2f" is the
// single segment "A/". The case of scheme and host is kept, and an IPv6 host keeps its brackets.
TEST(URIParse, Components) {
    const std::vector<Parsed> cases = {
        {"", false, "", false, false, "", "", false, -1, {}, false, "", false, ""},
        {"http:", true, "http", false, false, "", "", false, -1, {}, false, "", false, ""},
        {"http://", true, "http", true, false, "", "", false, -1, {}, false, "", false, ""},
        {"http://h", true, "http", true, false, "", "h", false, -1, {}, false, "", false, ""},
        {"http://h/",
         true,
         "http",
         true,
         false,
         "",
         "h",
         false,
         -1,
         {"", ""},
         false,
         "",
         false,
         ""},
        {"http://user:pw@h:8080/a/b?q=1#frag",
         true,
         "http",
         true,
         true,
         "user:pw",
         "h",
         true,
         8080,
         {"", "a", "b"},
         true,
         "q=1",
         true,
         "frag"},
        {"http://u:80@h/",
         true,
         "http",
         true,
         true,
         "u:80",
         "h",
         false,
         -1,
         {"", ""},
         false,
         "",
         false,
         ""},
        {"http://h:/",
         true,
         "http",
         true,
         false,
         "",
         "h",
         true,
         -1,
         {"", ""},
         false,
         "",
         false,
         ""},
        {"http://[::1]:443/x",
         true,
         "http",
         true,
         false,
         "",
         "[::1]",
         true,
         443,
         {"", "x"},
         false,
         "",
         false,
         ""},
        {"http://[2001:db8::7]",
         true,
         "http",
         true,
         false,
         "",
         "[2001:db8::7]",
         false,
         -1,
         {},
         false,
         "",
         false,
         ""},
        {"http://[v7.a:b]/",
         true,
         "http",
         true,
         false,
         "",
         "[v7.a:b]",
         false,
         -1,
         {"", ""},
         false,
         "",
         false,
         ""},
        {"a:b:c", true, "a", false, false, "", "", false, -1, {"b:c"}, false, "", false, ""},
        {"./a:b", false, "", false, false, "", "", false, -1, {".", "a:b"}, false, "", false, ""},
        {"/p/%41%2f",
         false,
         "",
         false,
         false,
         "",
         "",
         false,
         -1,
         {"", "p", "A/"},
         false,
         "",
         false,
         ""},
        {"?a%2Fb", false, "", false, false, "", "", false, -1, {}, true, "a%2Fb", false, ""},
        {"#", false, "", false, false, "", "", false, -1, {}, false, "", true, ""},
        {"HTTP://Example.COM",
         true,
         "HTTP",
         true,
         false,
         "",
         "Example.COM",
         false,
         -1,
         {},
         false,
         "",
         false,
         ""},
        {"//h%20x@y", false, "", true, true, "h x", "y", false, -1, {}, false, "", false, ""},
        {"mailto:a@b",
         true,
         "mailto",
         false,
         false,
         "",
         "",
         false,
         -1,
         {"a@b"},
         false,
         "",
         false,
         ""},
    };
    for (const Parsed& c : cases) {
        // Adds the input text to the failure messages below, which would otherwise not tell which
        // row they came from.
        SCOPED_TRACE(c.text);
        URI uri(c.text);
        EXPECT_EQ(uri.schemeDefined(), c.schemeDefined);
        EXPECT_EQ(uri.scheme(), c.scheme);
        EXPECT_EQ(uri.authority.hostDefined(), c.hostDefined);
        EXPECT_EQ(uri.authority.userinfoDefined(), c.userinfoDefined);
        EXPECT_EQ(uri.authority.userinfo(), c.userinfo);
        EXPECT_EQ(uri.authority.host(), c.host);
        EXPECT_EQ(uri.authority.portDefined(), c.portDefined);
        EXPECT_EQ(uri.authority.port(), c.port);
        EXPECT_EQ(uri.path.segments, c.segments);
        EXPECT_EQ(uri.queryDefined(), c.queryDefined);
        EXPECT_EQ(uri.encodedQuery(), c.query);
        EXPECT_EQ(uri.fragmentDefined(), c.fragmentDefined);
        EXPECT_EQ(uri.fragment(), c.fragment);
    }
}

// Writing back is not always byte for byte. Path and fragment are stored decoded and escaped anew
// where needed, so "%41%2f" returns as "A%2F": the letter needs no escape, the slash inside a
// segment does. The query keeps the form it was given.
TEST(URIParse, WritesBack) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"", ""},
        {"http:", "http:"},
        {"http://", "http://"},
        {"http://h", "http://h"},
        {"http://h/", "http://h/"},
        {"http://user:pw@h:8080/a/b?q=1#frag", "http://user:pw@h:8080/a/b?q=1#frag"},
        {"http://h:/", "http://h:/"},
        {"http://h:0/", "http://h:/"},
        {"http://[::1]:8080/", "http://[::1]:8080/"},
        {"http://[fe80::1:2]/x", "http://[fe80::1:2]/x"},
        {"/p/%41%2f", "/p/A%2F"},
        {"?a%2Fb", "?a%2Fb"},
        {"http://h/%7e%20#%41", "http://h/~%20#A"},
        {"a:b:c", "a:b:c"},
        {"./a:b", "./a:b"},
        {"x:/a//b", "x:/a//b"},
        {"//h/a?b#c", "//h/a?b#c"},
    };
    for (const auto& [text, expected] : cases) {
        URI uri(text);
        EXPECT_EQ(uri.toString(), expected) << text;
        if (uri.authority.port() != 0) {  // port 0 is written as no digits
            EXPECT_EQ(URI(uri.toString()), uri) << text;
        }
    }
}

// Segments and components set by hand can hold text that would change meaning if written plainly.
// The writer has to escape or rearrange it so that parsing gives the same parts again.
TEST(URIParse, SerialisesBuiltValuesSoTheyReadBack) {
    URI relative;
    // Left bare, the colon in the first segment of a relative path would make "a" a scheme.
    relative.path.segments = {"a:b", "c"};
    EXPECT_EQ(relative.toString(), "a%3Ab/c");

    URI doubleSlash;
    doubleSlash.scheme("x");
    // These segments join to "//a", which right after "x:" would read as the host "a". An empty
    // authority is written first, hence four slashes. Reading that back defines a host, so the
    // segments are compared and not the whole URI.
    doubleSlash.path.segments = {"", "", "a"};
    EXPECT_EQ(doubleSlash.toString(), "x:////a");
    EXPECT_EQ(URI(doubleSlash.toString()).path.segments, doubleSlash.path.segments);

    // Removing the dot here would leave "//x" and turn the segment "x" into a host, so the "/."
    // prefix has to survive normalize().
    URI reference("/.//x");
    reference.normalize();
    EXPECT_EQ(reference.toString(), "/.//x");
    EXPECT_FALSE(URI(reference.toString()).authority.hostDefined());

    // Each component holds a character that would end it or is not allowed there: a space in the
    // host, "@" in the userinfo, "/" inside a segment and "#" in the fragment.
    URI odd;
    odd.scheme("http");
    odd.authority.host("h o");
    odd.authority.userinfo("u@x");
    odd.path.segments = {"", "a/b", "c d"};
    odd.fragment("f#g");
    EXPECT_EQ(odd.toString(), "http://u%40x@h%20o/a%2Fb/c%20d#f%23g");
    EXPECT_EQ(URI(odd.toString()), odd);
}

// The texts cover raw spaces and non-ASCII bytes, cut or non-hex escapes, a second "#", a scheme
// that is empty or starts with a digit, unbalanced brackets, colons in an unbracketed host, ports
// above 65535 and a NUL in the host. The twenty-digit port also checks that the number is not
// wrapped into range while it is read.
TEST(URIParse, Rejects) {
    for (const char* text : {
             "http://h/a b",
             "http://h/\xC3\xA9",
             "http://h/%4",
             "http://h/%zz",
             "http://h#a#b",
             "1abc:x",
             ":x",
             "http://[::1/",
             "http://::1/",
             "http://h\"",
             "http://h/<",
             "http://h/\\",
             "http://h:1:2/",
             "http://[::1]x/",
             "http://h/{",
             "http://h/a|b",
             "http://h:65536/",
             "http://h:99999999999999999999/",
             "http://a%00b/",
             "//%00",
         }) {
        EXPECT_THROW(URI uri(text), std::invalid_argument) << text;
    }
    // EXPECT_THROW cannot look at the message, so this case catches by hand. FAIL() covers the
    // path on which nothing is thrown.
    try {
        URI uri("http://h/%4");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "uri");
    }
}

// 65535 is the highest port accepted, and the limit applies to the value and not to the number of
// digits: "00080" is 80.
TEST(URIParse, PortLimitsAndNulOutsideTheHost) {
    EXPECT_EQ(URI("http://h:65535/").authority.port(), 65535);
    EXPECT_EQ(URI("http://h:00080/").authority.port(), 80);
    // A NUL byte is refused only in the host.
    EXPECT_EQ(URI("http://u%00@h/%00").authority.userinfo(), std::string("u\0", 2));
}

// A failed assignment to a URI keeps neither the old value nor the part already read: the host "h"
// and the path "/a" are both gone afterwards. A caller that needs the old value must copy it
// first. Path behaves differently, see ParsesAllOrNothing.
TEST(URIParse, FailedParseLeavesTheURIReset) {
    URI uri("http://h/a");
    EXPECT_THROW(uri = "ftp://x y", std::invalid_argument);
    EXPECT_FALSE(uri.authority.hostDefined());
    EXPECT_TRUE(uri.path.segments.empty());
}

// Assigning to an Authority overwrites just the parts that the text contains. Use a fresh object
// when parts of the earlier value must not remain.
TEST(URIAuthority, ParsesIntoExistingAuthority) {
    URI::Authority authority;
    authority = "user@host:81";
    EXPECT_EQ(authority.userinfo(), "user");
    EXPECT_EQ(authority.host(), "host");
    EXPECT_EQ(authority.port(), 81);
    authority = "other";  // no userinfo, no port: both stay
    EXPECT_EQ(authority.host(), "other");
    EXPECT_EQ(authority.userinfo(), "user");
    EXPECT_EQ(authority.port(), 81);

    // Empty text still defines the host, with length zero, so hostDefined() alone does not promise
    // a name.
    URI::Authority empty;
    empty = "";
    EXPECT_TRUE(empty.hostDefined());
    EXPECT_EQ(empty.host(), "");

    for (const char* text : {"a:1:2", "h:70000", "[::1", "a b", "a%00"}) {
        // A new object for each text, so that nothing left by an earlier failure can affect the
        // next one.
        URI::Authority a;
        EXPECT_THROW(a = text, std::invalid_argument) << text;
    }
}

// A path that fails to parse leaves the previous segments untouched, unlike a failed assignment to
// a whole URI.
TEST(URIPath, ParsesAllOrNothing) {
    URI::Path path("/a/b");
    EXPECT_THAT(path.segments, ElementsAre("", "a", "b"));
    // A path parsed by itself has no scheme to look for, so the colon is an ordinary character.
    // The double slash yields an empty segment.
    path = "c:d//e";
    EXPECT_THAT(path.segments, ElementsAre("c:d", "", "e"));
    path = "";
    EXPECT_TRUE(path.segments.empty());
    path = "/";
    EXPECT_THAT(path.segments, ElementsAre("", ""));
    // Sets a known value that both failing assignments below must leave in place.
    path = "/x";
    EXPECT_THROW(path = "/a b", std::invalid_argument);
    EXPECT_THROW(path = "/a%4", std::invalid_argument);
    EXPECT_THAT(path.segments, ElementsAre("", "x"));
}

// append() has to decide whether a new segment follows the last one or fills an empty one, and
// whether a leading slash is needed.
TEST(URIPath, Append) {
    URI withHost("http://h");
    withHost.path.append("a");
    withHost.path.append("b");
    EXPECT_EQ(withHost.toString(), "http://h/a/b");

    // "/" is {"", ""}, and the trailing empty segment is filled instead of followed, giving "/a"
    // and not "//a". "a/" works the same way.
    URI::Path path("/");
    path.append("a");
    EXPECT_EQ(path.toString(), "/a");
    path = "a/";
    path.append("b");
    EXPECT_EQ(path.toString(), "a/b");
    // A lone empty segment is kept as the root, so the new one goes after it.
    path.segments = {""};
    path.append("a");
    EXPECT_EQ(path.toString(), "/a");

    // A copied URI's path answers to the copy's authority.
    URI copy(withHost);
    // With the segments gone, the leading slash can come only from append() seeing that an
    // authority has a host.
    copy.path.segments.clear();
    copy.path.append("x");
    EXPECT_EQ(copy.toString(), "http://h/x");
}

// ".." removes the segment before it and is dropped at the root, so "/a/../../b" gives "/b". A
// trailing "." or ".." leaves a slash behind. An empty segment counts as one to remove: in
// "/a//../b" the ".." takes the empty segment and "a" stays.
TEST(URIPath, RemoveDotComponents) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"/a/b/../c", "/a/c"}, {"/a/b/..", "/a/"}, {"/../a", "/a"},      {"/..", "/"},
        {"/a/.", "/a/"},       {"../a", "a"},      {"a/..", ""},         {"a/./b/../../c", "c"},
        {"/a/../../b", "/b"},  {"./", ""},         {"/a//../b", "/a/b"},
    };
    for (const auto& [text, expected] : cases) {
        URI::Path path(text);
        path.removeDotComponents();
        EXPECT_EQ(path.toString(), expected) << text;
    }
    // The table above sees just empty text for this path. The segments show that one empty segment
    // remains, not an empty list.
    URI::Path single("a/..");
    single.removeDotComponents();
    EXPECT_THAT(single.segments, ElementsAre(""));
}

TEST(URINormalize, SchemeAwareDefaults) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"HTTP://Example.COM:80/a/./b/../c", "http://example.com/a/c"},
        {"https://h:443/", "https://h/"},
        {"https://h:80/", "https://h:80/"},
        {"socks://proxy:1080", "socks://proxy"},
        {"file://localhost/x", "file:///x"},
        {"file:///x", "file:///x"},
        {"foo://", "foo:"},
        {"foo://u@", "foo://u@"},
        {"http://h:/", "http://h/"},
    };
    for (const auto& [text, expected] : cases) {
        URI uri(text);
        uri.normalize();
        EXPECT_EQ(uri.toString(), expected) << text;
    }
}

TEST(URICompare, OrdersAsMapKeys) {
    std::map<URI, int> keys;
    keys[URI("http://a/")] = 1;
    keys[URI("http://a:80/")] = 2;
    keys[URI("http://b/")] = 3;
    keys[URI("https://a/")] = 4;
    keys[URI("//a/")] = 5;
    keys[URI("http://a/")] = 6;
    EXPECT_EQ(keys.size(), 5u);
    EXPECT_EQ(keys.begin()->second, 5);  // no scheme sorts first
    EXPECT_EQ(keys[URI("http://a/")], 6);

    // Paths compare segment by segment: "a" is a prefix of "a/b" and sorts first, while "b" sorts
    // after "a/b" on its first differing segment.
    EXPECT_LT(URI("http://h/a").compare(URI("http://h/a/b")), 0);
    EXPECT_GT(URI("http://h/b").compare(URI("http://h/a/b")), 0);
    // A missing query sorts before one that is present but empty.
    EXPECT_LT(URI("http://h/").compare(URI("http://h/?")), 0);
    EXPECT_LT(URI("http://h:1/").compare(URI("http://h:2/")), 0);
    EXPECT_NE(URI("http://H/"), URI("http://h/"));
}

TEST(URIEncode, Sets) {
    EXPECT_EQ(URI::encode("a b/~"), "a%20b%2F~");
    // Each byte becomes exactly two hex digits. 0xFF must not be widened as a negative char on
    // platforms where char is signed.
    EXPECT_EQ(URI::encode("\xff\x01"), "%FF%01");
    // With the last argument true a space is written as "+", so a real plus has to become %2B to
    // stay distinct.
    EXPECT_EQ(URI::encodeAllowing("a b+c", URI::queryStringItemChars, true), "a+b%2Bc");
    // decode() leaves an incomplete escape as it stands, where the URI parser would throw. A plus
    // stays a plus unless the second argument is true.
    EXPECT_EQ(URI::decode("a+b%2b%2B%4"), "a+b++%4");
    EXPECT_EQ(URI::decode("a+b", true), "a b");
    EXPECT_EQ(URI::decode("%"), "%");
    EXPECT_EQ(URI::decode("%00", false), std::string("\0", 1));

    URI uri("http://h/");
    // setQuery() takes unescaped text. It escapes the space and "#" but leaves "&" and "=" alone,
    // so a value containing "&" must go through setQueryString().
    uri.setQuery("a b&c=d#");
    EXPECT_EQ(uri.encodedQuery(), "a%20b&c=d%23");
    EXPECT_EQ(uri.query(), "a b&c=d#");
}

TEST(URIQueryString, ParsesPairs) {
    using QS = URI::QueryString;
    // Pairs end at "&" or ";", and the first "=" in a pair separates key from value, so "a=1=2"
    // has the value "1=2".
    EXPECT_THAT(QS("a=1&b=2"), ElementsAre(Pair("a", "1"), Pair("b", "2")));
    EXPECT_THAT(QS("a=1;b=2"), ElementsAre(Pair("a", "1"), Pair("b", "2")));
    EXPECT_THAT(QS("a&b"), ElementsAre(Pair("a", ""), Pair("b", "")));
    EXPECT_THAT(QS("a=1=2"), ElementsAre(Pair("a", "1=2")));
    EXPECT_THAT(QS("a+b=c%2Bd"), ElementsAre(Pair("a b", "c+d")));
    // Pieces with neither key nor value are skipped, including a bare "=". An empty key with a
    // value is kept, as the next line shows.
    EXPECT_THAT(QS("&&a=1&=&"), ElementsAre(Pair("a", "1")));
    EXPECT_THAT(QS("=1"), ElementsAre(Pair("", "1")));
    EXPECT_THAT(QS(""), ElementsAre());
    // Both spellings stay as separate pairs in the order given; plain byte order would put "A"
    // first.
    EXPECT_THAT(QS("a=1&A=2&b"), ElementsAre(Pair("a", "1"), Pair("A", "2"), Pair("b", "")));
    EXPECT_EQ(QS("a=1&A=2&b").toString(), "a=1&A=2&b");
    EXPECT_THROW(QS("a b"), std::invalid_argument);
    EXPECT_THROW(QS("a=%4"), std::invalid_argument);
    EXPECT_THROW(QS("a=#"), std::invalid_argument);
}

TEST(URIQueryString, WritesAndRoundTrips) {
    URI::QueryString qs;
    qs.emplace("v", "x y&z");
    qs.emplace("B", "/?:@");
    qs.emplace("a", "");
    // Pairs come out ordered by key without regard to case, not in the order of insertion. An
    // empty value is written without "=", and "&" inside a value is escaped to keep it in one
    // pair.
    EXPECT_EQ(qs.toString(), "a&B=/?:@&v=x+y%26z");

    URI uri("http://h/");
    uri.setQueryString(qs);
    EXPECT_EQ(URI(uri.toString()).queryString(), qs);

    // Setting an empty QueryString defines the query, so the "?" is still written.
    uri.setQueryString(URI::QueryString());
    EXPECT_TRUE(uri.queryDefined());
    EXPECT_EQ(uri.toString(), "http://h/?");
}

TEST(URIQueryString, FromStreamWithShortReads) {
    auto stream = std::make_shared<testing_support::ScriptedStream>("k=v%20w&x=1+2");
    // Reads of 1, 2, 1 and 3 bytes would deliver "k", "=v", "%" and "20w", which splits an escape
    // across two reads.
    stream->readLimits = {1, 2, 1, 3, 1, 1};
    URI::QueryString qs(stream);
    EXPECT_THAT(qs, ElementsAre(Pair("k", "v w"), Pair("x", "1 2")));

    auto bad = std::make_shared<testing_support::ScriptedStream>("k=v w");
    EXPECT_THROW(URI::QueryString q(bad), std::invalid_argument);
}

// A URI given in pieces, split at every byte, parses as it does whole; marks that cross a
// piece boundary (scheme, authority start, segments) survive carryOver reallocating.
TEST(URIParser, PiecesSplitAtEveryByte) {
    // The last text has a NUL in its host and fails, so the error state is compared as well as the
    // results.
    for (const char* text : {"http://user:pw@host.example:8080/a/b%20c?q=1&r#frag",
                             "//u:80@[::1]/x", "rel/a:b?x", "http://a%00b/"}) {
        URI whole;
        URIParser wholeParser(whole);
        wholeParser.run(std::string(text));
        std::string s(text);
        for (std::size_t cut = 0; cut <= s.size(); ++cut) {
            // The second cut moves in steps of 3 to limit the number of runs. It starts equal to
            // the first, so empty middle pieces are covered too.
            for (std::size_t cut2 = cut; cut2 <= s.size(); cut2 += 3) {
                URI pieces;
                URIParser parser(pieces);
                parser.init();
                std::size_t consumed = parser.run(s.data(), cut, false);
                // The middle and the rest are separate strings, so the pieces do not follow each
                // other in memory and the parser cannot run on from one into the next.
                std::string middle = s.substr(cut, cut2 - cut);
                consumed += parser.run(middle.data(), middle.size(), false);
                std::string rest = s.substr(cut2);
                consumed += parser.run(rest.data(), rest.size(), false);
                // Carries no data and just marks the end. Without it the final component, such as
                // "frag", has no delimiter to close it.
                consumed += parser.run(nullptr, 0, true);
                ASSERT_EQ(parser.error(), wholeParser.error()) << text << " cut " << cut;
                ASSERT_EQ(parser.complete(), wholeParser.complete()) << text << " cut " << cut;
                // After an error neither the consumed count nor the components are compared.
                if (!parser.error()) {
                    EXPECT_EQ(consumed, s.size());
                    EXPECT_EQ(pieces, whole) << text << " cut " << cut << "," << cut2;
                }
            }
        }
    }
}

}  // namespace
}  // namespace Veltan
