/*
 * Converts between URI text and its components, and normalises, resolves and compares the results.
 * Assigning text runs a parser that stores straight into the target object, except for Path, which
 * parses into a local vector first. Writing goes the other way: the stream operators
 * percent-encode the stored parts with one byte set per component and copy the query through
 * untouched. A defined flag beside each optional component tells an absent one from an empty one,
 * and output follows the flags. A Path inside a URI points back to it so that append can see the
 * host flag; copying must therefore never carry that pointer over. The last part adjusts the input
 * marks of the two parsers that track an authority.
 */
#include "veltan/uri.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "veltan/exception.h"
#include "veltan/streams/stream.h"
#include "veltan/string.h"

namespace Veltan {

#define VELTAN_ALNUM "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"

// None of these sets contains "%", so a literal percent sign is written as "%25" and decoding
// gives back the original text.
const char* const URI::unreserved = VELTAN_ALNUM "-._~";
const char* const URI::schemeChars = VELTAN_ALNUM "+-.";
const char* const URI::userinfoChars = VELTAN_ALNUM "-._~!$&'()*+,;=:";
const char* const URI::hostChars = VELTAN_ALNUM "-._~!$&'()*+,;=:";
const char* const URI::segmentChars = VELTAN_ALNUM "-._~!$&'()*+,;=:@";
const char* const URI::firstSegmentChars = VELTAN_ALNUM "-._~!$&'()*+,;=@";
const char* const URI::queryChars = VELTAN_ALNUM "-._~!$&'()*+,;=:@/?";
// Compared with queryChars this lacks "&", "=", "+" and ";". The first three have a meaning inside
// a query string, so within a key or value they must come out escaped.
const char* const URI::queryStringItemChars = VELTAN_ALNUM "-._~!$'()*,:@/?";

#undef VELTAN_ALNUM

namespace {

int compareStrings(const std::string& a, const std::string& b) {
    int result = a.compare(b);
    return result < 0 ? -1 : result > 0 ? 1 : 0;
}

// An undefined component sorts before a defined one: false against true gives 0 - 1 = -1.
int compareFlags(bool a, bool b) {
    return static_cast<int>(a) - static_cast<int>(b);
}

// ASCII only and independent of the locale, so bytes of 0x80 and above stay as they are.
void lowerCase(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

}  // namespace

// ---- percent-encoding ----

std::string URI::encodeAllowing(const std::string& text, const char* allowed, bool spaceAsPlus) {
    static const char hex[] = "0123456789ABCDEF";
    bool keep[256] = {};
    for (const char* c = allowed; *c != '\0'; ++c) {
        // The cast matters where char is signed: byte 0xE9 would otherwise be a negative index.
        keep[static_cast<unsigned char>(*c)] = true;
    }
    std::size_t i = 0;
    while (i < text.size() && keep[static_cast<unsigned char>(text[i])]) {
        ++i;
    }
    // Nothing needs escaping, so the text is returned unchanged. Otherwise the first i bytes are
    // known to be clear and the second loop carries on from there.
    if (i == text.size()) {
        return text;
    }
    std::string result(text, 0, i);
    result.reserve(text.size() + 16);
    for (; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (keep[c]) {
            result += static_cast<char>(c);
        } else if (c == ' ' && spaceAsPlus) {
            result += '+';
        } else {
            result += '%';
            // High half first: byte 0xE9 gives 0xE9 >> 4 = 14, "E", and 0xE9 & 0xF = 9, "9", so
            // "%E9".
            result += hex[c >> 4];
            result += hex[c & 0xF];
        }
    }
    return result;
}

std::string URI::encode(const std::string& text) {
    return encodeAllowing(text, unreserved);
}

std::string URI::decode(const std::string& text, bool plusAsSpace) {
    return decodeBytes(text.data(), text.size(), plusAsSpace);
}

std::string URI::decodeBytes(const char* text, std::size_t length, bool plusAsSpace) {
    std::string result;
    result.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        // Both digits must lie inside the text. For "%41" the length is 3 and 0 + 2 < 3 holds,
        // giving 4 * 16 + 1 = 65, "A"; for "%4" it fails and the "%" is copied. If a digit is not
        // hexadecimal, the "%" alone is copied as well and the bytes after it are read afresh.
        if (c == '%' && i + 2 < length) {
            int high = hexDigitValue(text[i + 1]);
            int low = hexDigitValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                result += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        } else if (c == '+' && plusAsSpace) {
            c = ' ';
        }
        result += c;
    }
    return result;
}

// ---- Authority ----

URI::Authority& URI::Authority::operator=(const std::string& text) {
    URIAuthorityParser parser(*this);
    parser.run(text);
    if (parser.error() || !parser.complete()) {
        VELTAN_THROW(std::invalid_argument("authority"));
    }
    return *this;
}

void URI::Authority::userinfo(const std::string& value) {
    m_userinfo = value;
    m_userinfoDefined = m_hostDefined = true;
}

void URI::Authority::userinfoDefined(bool defined) {
    m_userinfoDefined = defined;
    // Setting the flag brings the host with it, because userinfo cannot be written without an
    // authority; clearing it leaves the host flag alone.
    m_hostDefined = m_hostDefined || defined;
}

void URI::Authority::host(const std::string& value) {
    m_host = value;
    m_hostDefined = true;
}

void URI::Authority::hostDefined(bool defined) {
    m_hostDefined = defined;
    if (!defined) {
        // Only the flags are cleared; the stored text and port number remain. URI output tests
        // hostDefined before it writes any of the authority.
        m_userinfoDefined = m_portDefined = false;
    }
}

void URI::Authority::port(int value) {
    m_port = value;
    m_portDefined = m_hostDefined = true;
}

void URI::Authority::portDefined(bool defined) {
    m_portDefined = defined;
    m_hostDefined = m_hostDefined || defined;
}

void URI::Authority::normalize(const std::string& defaultHost, bool emptyHostValid,
                               int defaultPort) {
    lowerCase(m_host);
    if (m_port == defaultPort) {
        m_port = -1;
    }
    // Also catches a port that was defined but empty, so "host:" loses its colon.
    if (m_port == -1) {
        m_portDefined = false;
    }
    if (m_host == defaultHost) {
        m_host.clear();
    }
    if (m_host.empty() && !emptyHostValid && !m_userinfoDefined && !m_portDefined) {
        m_hostDefined = false;
    }
}

int URI::Authority::compare(const Authority& other) const {
    // A nonzero c is the final answer, so each test runs only when all the earlier ones found
    // equality.
    if (int c = compareFlags(m_hostDefined, other.m_hostDefined)) {
        return c;
    }
    if (int c = compareStrings(m_host, other.m_host)) {
        return c;
    }
    if (int c = compareFlags(m_portDefined, other.m_portDefined)) {
        return c;
    }
    if (m_port != other.m_port) {
        return m_port < other.m_port ? -1 : 1;
    }
    if (int c = compareFlags(m_userinfoDefined, other.m_userinfoDefined)) {
        return c;
    }
    return compareStrings(m_userinfo, other.m_userinfo);
}

std::string URI::Authority::toString() const {
    std::ostringstream os;
    os << *this;
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const URI::Authority& authority) {
    if (authority.userinfoDefined()) {
        // userinfoChars has no "@", so one inside the userinfo becomes "%40" and cannot be taken
        // for the separator.
        os << URI::encodeAllowing(authority.userinfo(), URI::userinfoChars) << '@';
    }
    std::string host = authority.host();
    // An IP literal is written as stored: the brackets are not in hostChars and would turn into
    // "%5B" and "%5D".
    if (!host.empty() && host[0] == '[') {
        os << host;
    } else {
        os << URI::encodeAllowing(host, URI::hostChars);
    }
    if (authority.portDefined()) {
        os << ':';
        // A defined port of -1 stands for an empty one and writes the colon alone, as in "host:".
        if (authority.port() > 0) {
            os << authority.port();
        }
    }
    return os;
}

// ---- Path ----

URI::Path::Path(const char* text) {
    *this = std::string(text);
}

URI::Path& URI::Path::operator=(const Path& other) {
    if (this != &other) {
        // m_owner is left out on purpose: it names the URI this path sits in, and taking the other
        // path's pointer would make append consult the wrong host flag.
        segments = other.segments;
    }
    return *this;
}

URI::Path& URI::Path::operator=(const std::string& text) {
    std::vector<std::string> parsed;
    URIPathParser parser(parsed);
    parser.run(text);
    if (parser.error() || !parser.complete()) {
        VELTAN_THROW(std::invalid_argument("path"));
    }
    // Reached only after a successful parse, which is what leaves the old segments intact when the
    // text is refused.
    segments.swap(parsed);
    return *this;
}

bool URI::Path::isEmpty() const {
    return segments.empty() || (segments.size() == 1 && segments[0].empty());
}

bool URI::Path::isAbsolute() const {
    return segments.size() >= 2 && segments[0].empty();
}

void URI::Path::append(const std::string& segment) {
    // Under a host, appending "a" to an empty path stores "", "a", which is "/a"; without an owner
    // or a host it stores "a" alone, a relative path. Appending "b" to "/a/" replaces the trailing
    // empty segment and gives "/a/b". A single empty segment is not replaced, since it is the root
    // mark: appending "a" to it gives "/a".
    if (segments.empty() && m_owner != nullptr && m_owner->authority.hostDefined()) {
        segments.emplace_back();
        segments.push_back(segment);
    } else if (segments.size() >= 2 && segments.back().empty()) {
        segments.back() = segment;
    } else {
        segments.push_back(segment);
    }
}

void URI::Path::removeDotComponents() {
    // Segments before n are already resolved, and a step either advances n or shortens the vector,
    // so the loop ends. In "/a/b/../c" the ".." is met at n = 3; erasing positions 2 and 3 leaves
    // "", "a", "c" with n = 2, which is "/a/c".
    std::size_t n = 0;
    while (n < segments.size()) {
        // The leading empty segment marks the root. It is stepped over, and the ".." cases below
        // take care not to remove it.
        if (n == 0 && segments[0].empty()) {
            ++n;
            continue;
        }
        // This refers into the vector, so it must not be read after an erase or pop; for the same
        // reason last is worked out before anything changes.
        const std::string& segment = segments[n];
        bool last = n + 1 == segments.size();
        if (segment == ".") {
            if (last) {
                // A final "." leaves an empty segment to keep the trailing slash: "/a/." becomes
                // "/a/".
                segments[n].clear();
                ++n;
            } else {
                segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(n));
            }
        } else if (segment == "..") {
            if (n == 0) {
                // A relative path has nothing above its first segment, so the ".." is dropped:
                // "../a" becomes "a".
                segments.erase(segments.begin());
            } else if (n == 1 && segments[0].empty()) {
                // ".." directly below the root stays at the root: "/.." becomes "/", and "/../a"
                // becomes "/a".
                if (last) {
                    segments[1].clear();
                    ++n;
                } else {
                    segments.erase(segments.begin() + 1);
                }
            } else if (last) {
                // Removes the ".." and empties the segment before it, so "/a/b/.." becomes "/a/".
                // Here n is at least 1, so back() still exists after the pop.
                segments.pop_back();
                segments.back().clear();
                n = segments.size();
            } else {
                auto at = segments.begin() + static_cast<std::ptrdiff_t>(n);
                segments.erase(at - 1, at + 1);
                // Two segments went, one of them before n, so n now stands on the segment that
                // followed the "..".
                n -= 1;
            }
        } else {
            ++n;
        }
    }
}

void URI::Path::merge(const Path& reference) {
    if (segments.empty()) {
        segments = reference.segments;
        return;
    }
    // "/b/c/d" merged with "../g" gives "/b/c/../g"; dot segments stay in, and the caller must run
    // removeDotComponents afterwards. The reference must be a different object, because a vector
    // cannot insert a range of its own elements.
    segments.pop_back();
    segments.insert(segments.end(), reference.segments.begin(), reference.segments.end());
}

int URI::Path::compare(const Path& other) const {
    std::size_t common = std::min(segments.size(), other.segments.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (int c = compareStrings(segments[i], other.segments[i])) {
            return c;
        }
    }
    // At most one of the two flags is true, since common is the smaller size; the path with
    // segments left over sorts later.
    return compareFlags(segments.size() > common, other.segments.size() > common);
}

void URI::Path::serialize(std::ostream& os, bool schemeless) const {
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i != 0) {
            os << '/';
        }
        // Neither set contains "/", so a slash inside a decoded segment is written "%2F" and does
        // not split it on the next parse.
        const char* allowed = i == 0 && schemeless ? firstSegmentChars : segmentChars;
        os << encodeAllowing(segments[i], allowed);
    }
}

std::string URI::Path::toString() const {
    std::ostringstream os;
    serialize(os);
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const URI::Path& path) {
    path.serialize(os);
    return os;
}

// ---- QueryString ----

URI::QueryString& URI::QueryString::operator=(const std::string& text) {
    // The old pairs are gone before parsing starts, so a refused text does not bring them back.
    clear();
    QueryStringParser parser(*this);
    parser.run(text);
    if (parser.error() || !parser.complete()) {
        VELTAN_THROW(std::invalid_argument("Invalid QueryString"));
    }
    return *this;
}

URI::QueryString& URI::QueryString::operator=(Stream& stream) {
    clear();
    QueryStringParser parser(*this);
    parser.run(stream);
    if (parser.error() || !parser.complete()) {
        VELTAN_THROW(std::invalid_argument("Invalid QueryString"));
    }
    return *this;
}

std::string URI::QueryString::toString() const {
    std::string result;
    bool first = true;
    for (const auto& [key, value] : *this) {
        if (!first) {
            result += '&';
        }
        first = false;
        result += encodeAllowing(key, queryStringItemChars, true);
        // Key "a b" with value "c&d" is written "a+b=c%26d". Because an empty value drops the "=",
        // "a=" and "a" come out the same.
        if (!value.empty()) {
            result += '=';
            result += encodeAllowing(value, queryStringItemChars, true);
        }
    }
    return result;
}

// ---- URI ----

URI::URI(const URI& other)
    : authority(other.authority),
      path(other.path),
      m_scheme(other.m_scheme),
      m_query(other.m_query),
      m_fragment(other.m_fragment),
      m_schemeDefined(other.m_schemeDefined),
      m_queryDefined(other.m_queryDefined),
      m_fragmentDefined(other.m_fragmentDefined) {
    // Path's copy constructor leaves the owner null, so it has to be set here. The class has no
    // move constructor, so this one also runs where a URI is moved.
    path.m_owner = this;
}

URI& URI::operator=(const URI& other) {
    if (this != &other) {
        authority = other.authority;
        // Path's assignment keeps its own m_owner, which already points to this URI.
        path = other.path;
        m_scheme = other.m_scheme;
        m_query = other.m_query;
        m_fragment = other.m_fragment;
        m_schemeDefined = other.m_schemeDefined;
        m_queryDefined = other.m_queryDefined;
        m_fragmentDefined = other.m_fragmentDefined;
    }
    return *this;
}

URI& URI::operator=(const std::string& text) {
    // The parser stores just the components it finds, so without this the parts missing from the
    // new text would survive from the old value.
    reset();
    URIParser parser(*this);
    parser.run(text);
    if (parser.error() || !parser.complete()) {
        VELTAN_THROW(std::invalid_argument("uri"));
    }
    return *this;
}

void URI::reset() {
    m_scheme.clear();
    authority = Authority();
    path.segments.clear();
    m_query.clear();
    m_fragment.clear();
    m_schemeDefined = m_queryDefined = m_fragmentDefined = false;
}

void URI::scheme(const std::string& value) {
    m_scheme = value;
    m_schemeDefined = true;
}

std::string URI::query() const {
    return decode(m_query);
}

void URI::setQuery(const std::string& text) {
    // The text must not be encoded already: "a%20b" would be stored as "a%2520b". "&" and "=" pass
    // through as they are, so escaping them inside a value is the job of setQueryString.
    m_query = encodeAllowing(text, queryChars);
    m_queryDefined = true;
}

URI::QueryString URI::queryString() const {
    // Parses the stored form rather than query(), whose decoding would turn an escaped "&" into a
    // separator. Throws std::invalid_argument when the stored query does not parse.
    return QueryString(m_query);
}

void URI::setQueryString(const QueryString& queryString) {
    m_query = queryString.toString();
    m_queryDefined = true;
}

void URI::fragment(const std::string& value) {
    m_fragment = value;
    m_fragmentDefined = true;
}

void URI::normalize() {
    lowerCase(m_scheme);
    std::string defaultHost;
    bool emptyHostValid = false;
    // For a scheme not listed below, -1 matches just a port that is already absent, so a given
    // port number is kept.
    int defaultPort = -1;
    if (m_scheme == "http") {
        defaultPort = 80;
    } else if (m_scheme == "https") {
        defaultPort = 443;
    } else if (m_scheme == "file") {
        defaultHost = "localhost";
        emptyHostValid = true;
    } else if (m_scheme == "socks") {
        defaultPort = 1080;
    }
    authority.normalize(defaultHost, emptyHostValid, defaultPort);
    path.removeDotComponents();
}

URI URI::resolveReference(const URI& base, const URI& reference) {
    URI target;
    if (reference.m_schemeDefined) {
        // A reference with its own scheme takes nothing from the base.
        target.m_scheme = reference.m_scheme;
        target.m_schemeDefined = true;
        target.authority = reference.authority;
        target.path = reference.path;
        target.path.removeDotComponents();
        target.m_query = reference.m_query;
        target.m_queryDefined = reference.m_queryDefined;
    } else {
        if (reference.authority.hostDefined()) {
            // A reference such as "//host/p" takes the scheme alone from the base.
            target.authority = reference.authority;
            target.path = reference.path;
            target.path.removeDotComponents();
            target.m_query = reference.m_query;
            target.m_queryDefined = reference.m_queryDefined;
        } else {
            if (reference.path.isEmpty()) {
                // The base path is copied without resolving its dot segments. An empty reference
                // thus yields the base without its fragment.
                target.path = base.path;
                // The reference's query is copied as written: decoding and encoding it again
                // would turn an escaped "&" or "=" into a separator.
                if (reference.m_queryDefined) {
                    target.m_query = reference.m_query;
                    target.m_queryDefined = true;
                } else {
                    target.m_query = base.m_query;
                    target.m_queryDefined = base.m_queryDefined;
                }
            } else {
                if (reference.path.isAbsolute()) {
                    target.path = reference.path;
                } else {
                    target.path = base.path;
                    if (base.authority.hostDefined() && base.path.isEmpty()) {
                        target.path.segments.assign(2, std::string());
                    }
                    target.path.merge(reference.path);
                }
                target.path.removeDotComponents();
                target.m_query = reference.m_query;
                target.m_queryDefined = reference.m_queryDefined;
            }
            target.authority = base.authority;
        }
        target.m_scheme = base.m_scheme;
        // Set whatever the base's own flag says, which relies on the base having a scheme.
        target.m_schemeDefined = true;
    }
    // The fragment comes from the reference in every case; the base's is never inherited.
    target.m_fragment = reference.m_fragment;
    target.m_fragmentDefined = reference.m_fragmentDefined;
    return target;
}

int URI::compare(const URI& other) const {
    if (int c = compareFlags(m_schemeDefined, other.m_schemeDefined)) {
        return c;
    }
    if (int c = std::strcmp(m_scheme.c_str(), other.m_scheme.c_str())) {
        // strcmp promises no more than the sign of its result, so it is reduced to -1 or 1.
        return c < 0 ? -1 : 1;
    }
    if (int c = authority.compare(other.authority)) {
        return c;
    }
    if (int c = path.compare(other.path)) {
        return c;
    }
    if (int c = compareFlags(m_queryDefined, other.m_queryDefined)) {
        return c;
    }
    // The query is compared as written, so "%41" and "A" differ here, while in a path, which is
    // held decoded, they are equal.
    if (int c = compareStrings(m_query, other.m_query)) {
        return c;
    }
    if (int c = compareFlags(m_fragmentDefined, other.m_fragmentDefined)) {
        return c;
    }
    return compareStrings(m_fragment, other.m_fragment);
}

std::string URI::toString() const {
    std::ostringstream os;
    os << *this;
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const URI& uri) {
    if (uri.schemeDefined()) {
        os << URI::encodeAllowing(uri.scheme(), URI::schemeChars) << ':';
    }
    bool pathStartsWithTwoSlashes =
        uri.path.isAbsolute() && uri.path.segments.size() > 2 && uri.path.segments[1].empty();
    if (uri.authority.hostDefined()) {
        os << "//" << uri.authority;
    } else if (pathStartsWithTwoSlashes) {
        // A path beginning with "//" would read as an authority. After a scheme an empty
        // authority goes first; a reference without a scheme gets a "." segment instead
        // (an empty authority would replace the base's when resolved).
        os << (uri.schemeDefined() ? "//" : "/.");
    }
    uri.path.serialize(os, !uri.schemeDefined());
    if (uri.queryDefined()) {
        // Already in encoded form; encoding it again would turn "%26" into "%2526".
        os << '?' << uri.encodedQuery();
    }
    if (uri.fragmentDefined()) {
        // queryChars has no "#", so one inside the fragment is written "%23".
        os << '#' << URI::encodeAllowing(uri.fragment(), URI::queryChars);
    }
    return os;
}

}  // namespace Veltan

namespace Veltan {

namespace {

const char* earlier(const char* a, const char* b) {
    // Null means that no mark is set, so the other one wins; two nulls give null.
    if (a == nullptr) {
        return b;
    }
    if (b == nullptr) {
        return a;
    }
    // std::less orders any two pointers, which the built-in "<" does not guarantee for unrelated
    // ones.
    return std::less<const char*>()(a, b) ? a : b;
}

}  // namespace

const char* URIParser::oldestMark() const {
    // Both marks can be set at once, so the earlier one is reported to cover the text that either
    // still needs.
    return earlier(mark, m_authorityMark);
}

void URIParser::shiftMarks(std::ptrdiff_t offset) {
    RagelParser::shiftMarks(offset);
    // An unset mark must stay null: adding the offset would make it look set to earlier().
    if (m_authorityMark != nullptr) {
        m_authorityMark += offset;
    }
}

const char* URIAuthorityParser::oldestMark() const {
    // Same rule as in URIParser, for an authority parsed on its own.
    return earlier(mark, m_authorityMark);
}

void URIAuthorityParser::shiftMarks(std::ptrdiff_t offset) {
    RagelParser::shiftMarks(offset);
    if (m_authorityMark != nullptr) {
        m_authorityMark += offset;
    }
}

}  // namespace Veltan
