// URIs and relative references (RFC 3986), percent-encoding, and query strings.
//
// URI               a value: scheme, authority, path, query and fragment, each with its own
//                   defined flag. Components are kept decoded, except the query, which is kept
//                   exactly as written (still percent-encoded). Parses text (the production
//                   URI-reference), writes itself back in canonical percent-encoded form,
//                   normalises, resolves a reference against a base (RFC 3986 section 5.2) and
//                   orders itself for use as a map key.
// URI::Authority    userinfo, host (an IP literal keeps its brackets) and port (-1: none).
//                   `hostDefined` is true exactly when there is an authority; defining the
//                   userinfo or the port defines the host too.
// URI::Path         the segments, decoded. Absolute when it has two or more segments and the
//                   first is empty: "/" is two empty segments, "/a/b" is "", "a", "b", "a/" is
//                   "a", "". A path inside a URI knows its owner (append needs its host flag).
// URI::QueryString  multimap of decoded keys and values ("+" read as a space), keys ordered
//                   ignoring ASCII case, equal keys in the order they were added.
// URIParser, URIAuthorityParser, URIPathParser, QueryStringParser
//                   the generated machines behind the parsing operations (uri.rl). They read to
//                   the end of their input; the empty text is valid for each.
//
// Refused beyond the grammar: a port above 65535, and a host that decodes to a NUL byte.
//
// Plain single-threaded value code. Parse failures throw std::invalid_argument (through
// VELTAN_THROW) with the message "uri", "authority", "path" or "Invalid QueryString"; a
// failed URI::operator= leaves the URI reset but holding what the machine stored before it
// stopped, a failed Authority assignment keeps what it stored, a failed Path assignment
// changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "veltan/ragel.h"
#include "veltan/string.h"

namespace Veltan {

class Stream;

class URI {
public:
    class Authority {
    public:
        Authority() = default;
        // Parses an authority text into this one. Parts absent from the text keep their
        // previous values. Throws std::invalid_argument "authority".
        Authority& operator=(const std::string& text);

        std::string userinfo() const { return m_userinfo; }
        void userinfo(const std::string& value);  // defines userinfo and host
        bool userinfoDefined() const { return m_userinfoDefined; }
        void userinfoDefined(bool defined);  // defining it defines the host
        std::string host() const { return m_host; }
        void host(const std::string& value);  // defines the host
        bool hostDefined() const { return m_hostDefined; }
        void hostDefined(bool defined);  // undefining it undefines userinfo and port
        int port() const { return m_port; }
        void port(int value);  // defines port and host
        bool portDefined() const { return m_portDefined; }
        void portDefined(bool defined);  // defining it defines the host

        // Lower-cases the host, drops a port equal to `defaultPort` and a host equal to
        // `defaultHost`, and removes an empty authority that the scheme does not allow.
        void normalize(const std::string& defaultHost = std::string(), bool emptyHostValid = false,
                       int defaultPort = -1);
        // Three-way: host flag, host (bytes), port flag, port, userinfo flag, userinfo.
        int compare(const Authority& other) const;
        bool operator==(const Authority& other) const { return compare(other) == 0; }

        std::string toString() const;

    private:
        friend class URIParser;
        friend class URIAuthorityParser;
        friend class URI;

        std::string m_userinfo;
        std::string m_host;
        int m_port = -1;
        bool m_userinfoDefined = false;
        bool m_hostDefined = false;
        bool m_portDefined = false;
    };

    class Path {
    public:
        Path() = default;
        // A free-standing path (no owner) parsed from text; throws std::invalid_argument "path".
        explicit Path(const char* text);
        // Copies the segments only: a copy has no owner.
        Path(const Path& other) : segments(other.segments) {}
        // Copies the segments; the owner stays.
        Path& operator=(const Path& other);
        // Parses "/a/b" style text (a colon is allowed in any segment, "//" anywhere). All or
        // nothing: on failure throws std::invalid_argument "path" and keeps the segments.
        Path& operator=(const std::string& text);
        Path& operator=(const char* text) { return *this = std::string(text); }

        // No segment, or a single empty one.
        bool isEmpty() const;
        // Two or more segments, the first empty.
        bool isAbsolute() const;
        // Adds one decoded segment: the first segment of a path under a host makes it absolute,
        // a trailing empty segment is replaced.
        void append(const std::string& segment);
        // Resolves "." and ".." segments in place (RFC 3986 section 5.2.4, on segments).
        void removeDotComponents();
        // RFC 3986 section 5.2.3 on this (base) path: drops the last segment and appends the
        // reference's; with no segment at all it becomes the reference path.
        void merge(const Path& reference);
        // Segment by segment in byte order; a prefix sorts first.
        int compare(const Path& other) const;
        bool operator==(const Path& other) const { return compare(other) == 0; }

        // Segments joined by "/", each percent-encoded; with `schemeless` the first segment
        // also encodes ":" (so that it cannot be read as a scheme).
        void serialize(std::ostream& os, bool schemeless = false) const;
        std::string toString() const;

        std::vector<std::string> segments;

    private:
        friend class URI;
        URI* m_owner = nullptr;
    };

    class QueryString : public std::multimap<std::string, std::string, caseinsensitiveless> {
    public:
        QueryString() = default;
        // Parse; throw std::invalid_argument "Invalid QueryString".
        explicit QueryString(const std::string& text) { *this = text; }
        explicit QueryString(const std::shared_ptr<Stream>& stream) { *this = *stream; }
        QueryString& operator=(const std::string& text);
        // Reads the stream to its end (its exceptions pass unchanged).
        QueryString& operator=(Stream& stream);

        // Pairs in map order joined by "&"; keys and values encoded with the query-string item
        // set, a space as "+"; an empty value is written as the key alone.
        std::string toString() const;
    };

    URI() { path.m_owner = this; }
    // Parse; throw std::invalid_argument "uri".
    explicit URI(const std::string& text) : URI() { *this = text; }
    explicit URI(const char* text) : URI(std::string(text)) {}
    URI(const URI& other);
    URI& operator=(const URI& other);
    URI& operator=(const std::string& text);
    URI& operator=(const char* text) { return *this = std::string(text); }

    // Every component empty and undefined, port -1.
    void reset();

    std::string scheme() const { return m_scheme; }
    void scheme(const std::string& value);  // defines the scheme
    bool schemeDefined() const { return m_schemeDefined; }
    void schemeDefined(bool defined) { m_schemeDefined = defined; }

    // The stored query percent-decoded ("+" kept).
    std::string query() const;
    // The stored query as written.
    const std::string& encodedQuery() const { return m_query; }
    // Defines the query as `text` percent-encoded with the query set.
    void setQuery(const std::string& text);
    bool queryDefined() const { return m_queryDefined; }
    void queryDefined(bool defined) { m_queryDefined = defined; }
    QueryString queryString() const;
    // Defines the query as the map's text, also for an empty map.
    void setQueryString(const QueryString& queryString);

    std::string fragment() const { return m_fragment; }
    void fragment(const std::string& value);  // defines the fragment
    bool fragmentDefined() const { return m_fragmentDefined; }
    void fragmentDefined(bool defined) { m_fragmentDefined = defined; }

    // Lower-cases scheme and host, drops the scheme's default port and host, removes dot
    // segments.
    void normalize();
    // The target of `reference` resolved against the absolute URI `base` (RFC 3986 5.2.2).
    static URI resolveReference(const URI& base, const URI& reference);

    // Three-way: scheme flag, scheme, authority, path, query flag, query, fragment flag,
    // fragment.
    int compare(const URI& other) const;
    bool operator==(const URI& other) const { return compare(other) == 0; }
    bool operator<(const URI& other) const { return compare(other) < 0; }

    std::string toString() const;

    // Percent-encoding. `encodeAllowing` keeps the bytes of `allowed` and writes every other
    // byte as "%XX" (upper-case hex), a space as "+" when `spaceAsPlus`. `encode` keeps only
    // the unreserved bytes A-Z a-z 0-9 - . _ ~. `decode` turns "%XX" (either case) into the
    // byte and, with `plusAsSpace`, "+" into a space; other bytes, a lone "%" included, stay.
    static std::string encodeAllowing(const std::string& text, const char* allowed,
                                      bool spaceAsPlus = false);
    static std::string encode(const std::string& text);
    static std::string decode(const std::string& text, bool plusAsSpace = false);
    static std::string decodeBytes(const char* text, std::size_t length, bool plusAsSpace = false);

    // The sets of bytes written as they stand.
    static const char* const unreserved;
    static const char* const schemeChars;
    static const char* const userinfoChars;
    static const char* const hostChars;
    static const char* const segmentChars;
    static const char* const firstSegmentChars;
    static const char* const queryChars;
    static const char* const queryStringItemChars;

    Authority authority;
    Path path;

private:
    friend class URIParser;

    std::string m_scheme;
    std::string m_query;
    std::string m_fragment;
    bool m_schemeDefined = false;
    bool m_queryDefined = false;
    bool m_fragmentDefined = false;
};

std::ostream& operator<<(std::ostream& os, const URI& uri);
std::ostream& operator<<(std::ostream& os, const URI::Authority& authority);
std::ostream& operator<<(std::ostream& os, const URI::Path& path);

// Fills a whole URI (not reset first: URI::operator= resets).
class URIParser : public RagelParser {
public:
    explicit URIParser(URI& uri) : m_uri(uri) {}
    void init() override;
    bool completeBeforeEnd() const override { return false; }
    bool complete() const override;

protected:
    void exec() override;
    const char* oldestMark() const override;
    void shiftMarks(std::ptrdiff_t offset) override;

private:
    URI::Authority& authorityTarget() { return m_uri.authority; }
    std::vector<std::string>& segmentsTarget() { return m_uri.path.segments; }

    URI& m_uri;
    const char* m_authorityMark = nullptr;  // start of the authority, for the userinfo
};

// Fills one authority, leaving absent parts as they were.
class URIAuthorityParser : public RagelParser {
public:
    explicit URIAuthorityParser(URI::Authority& authority) : m_authority(authority) {}
    void init() override;
    bool completeBeforeEnd() const override { return false; }
    bool complete() const override;

protected:
    void exec() override;
    const char* oldestMark() const override;
    void shiftMarks(std::ptrdiff_t offset) override;

private:
    URI::Authority& authorityTarget() { return m_authority; }

    URI::Authority& m_authority;
    const char* m_authorityMark = nullptr;
    bool m_atStart = true;
};

// Appends the decoded segments of a path text to a vector.
class URIPathParser : public RagelParser {
public:
    explicit URIPathParser(std::vector<std::string>& segments) : m_segments(segments) {}
    void init() override;
    bool completeBeforeEnd() const override { return false; }
    bool complete() const override;

protected:
    void exec() override;

private:
    std::vector<std::string>& segmentsTarget() { return m_segments; }

    std::vector<std::string>& m_segments;
};

// Adds the pairs of a query text to a QueryString.
class QueryStringParser : public RagelParser {
public:
    explicit QueryStringParser(URI::QueryString& queryString) : m_queryString(queryString) {}
    void init() override;
    bool completeBeforeEnd() const override { return false; }
    bool complete() const override;

protected:
    void exec() override;

private:
    URI::QueryString& m_queryString;
    URI::QueryString::iterator m_current;  // the pair being read
    bool m_atStart = true;
};

}  // namespace Veltan
