// HTTP/1.1 message records: a start line and four groups of typed header fields per message.
// Every header the library knows has a typed field and one way of being written; any other
// header travels by name with its raw value in `EntityHeaders::extension`. The records are
// plain values used by one fiber at a time; the response parser fills them, the output
// operators write them.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "veltan/exception.h"
#include "veltan/string.h"
#include "veltan/uri.h"

namespace Veltan {
namespace HTTP {

class ClientRequest;

// The library's methods; code compares a request's method with these.
extern const std::string GET;
extern const std::string HEAD;
extern const std::string POST;
extern const std::string PUT;
extern const std::string DELETE;
extern const std::string CONNECT;
extern const std::string OPTIONS;
extern const std::string TRACE;

// 255 in either part means unset; an unset version is written "HTTP/0.0".
struct Version {
    std::uint8_t major = 255;
    std::uint8_t minor = 255;
    bool operator==(const Version& other) const = default;
};

constexpr std::uint64_t kAbsent64 = ~0ull;

using StringSet = std::set<std::string, caseinsensitiveless>;
using StringMap = std::map<std::string, std::string, caseinsensitiveless>;
// An HTTP date; not-a-date-time when absent.
using Date = boost::posix_time::ptime;

struct ETag {
    ETag() = default;
    explicit ETag(std::string value, bool weak = false)
        : weak(weak), unspecified(false), value(std::move(value)) {}
    bool weak = false;
    bool unspecified = true;  // "*"
    std::string value;
    bool operator==(const ETag& other) const = default;
    bool operator<(const ETag& other) const;
};
using ETagSet = std::set<ETag>;

struct MediaType {
    std::string type;
    std::string subtype;
    StringMap parameters;
};

// One credential or challenge: the scheme, the single token68 `param`, or name=value pairs.
struct AuthParams {
    std::string scheme;
    std::string param;
    StringMap parameters;
};
using ChallengeList = std::vector<AuthParams>;

// qvalue in thousandths (0..1000); -1 when absent.
struct AcceptItem {
    std::string value;
    std::int32_t qvalue = -1;
};
using AcceptItemList = std::vector<AcceptItem>;

// An element of the TE list: a transfer coding (or "trailers") the client accepts.
struct TeItem {
    TeItem() = default;
    explicit TeItem(std::string value) : value(std::move(value)) {}
    std::string value;
    StringMap parameters;
    std::int32_t qvalue = -1;
    StringMap acceptParameters;
};
using TeList = std::vector<TeItem>;
using AcceptListEntry = TeItem;

struct CodingWithParameters {
    CodingWithParameters() = default;
    explicit CodingWithParameters(std::string value) : value(std::move(value)) {}
    std::string value;
    StringMap parameters;
};
using CodingList = std::vector<CodingWithParameters>;
using ValueWithParameters = CodingWithParameters;
using ParameterizedList = CodingList;

struct Expectation {
    std::string key;
    std::string value;
    StringMap parameters;
};
using ExpectationList = std::vector<Expectation>;

struct Product {
    std::string product;
    std::string version;  // may be empty
};
using ProductList = std::vector<Product>;
// Each element is a product or a comment (the comment's text without its parentheses).
using ProductOrComment = std::variant<Product, std::string>;
using ProductOrCommentList = std::vector<ProductOrComment>;
using ProductAndCommentList = ProductOrCommentList;

// (first, last) byte positions; kAbsent64 marks an open end.
using ByteRangeSet = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct ContentRange {
    std::uint64_t first = kAbsent64;
    std::uint64_t last = kAbsent64;
    std::uint64_t instance = kAbsent64;
};

// The ETag alternative with an unspecified tag, or a not-a-date-time date, is absent.
using IfRange = std::variant<ETag, Date>;
// An absent delta is kAbsent64; an absent date is not-a-date-time.
using RetryAfter = std::variant<Date, std::uint64_t>;

struct RequestLine {
    std::string method = "GET";  // a literal: records may be built before GET is
    URI uri;
    Version version;
};

struct StatusLine {
    std::int32_t status = 200;
    std::string reason;
    Version version;
};

struct GeneralHeaders {
    StringSet connection;
    Date date;
    StringSet proxyConnection;
    CodingList transferEncoding;
    StringSet trailer;
    ProductList upgrade;
};

struct RequestHeaders {
    AcceptItemList acceptCharset;
    AcceptItemList acceptEncoding;
    AuthParams authorization;
    ExpectationList expect;
    std::string host;
    ETagSet ifMatch;
    Date ifModifiedSince;
    ETagSet ifNoneMatch;
    IfRange ifRange;
    Date ifUnmodifiedSince;
    AuthParams proxyAuthorization;
    ByteRangeSet range;
    URI referer;
    TeList te;
    ProductOrCommentList userAgent;
};

struct ResponseHeaders {
    StringSet acceptRanges;
    ETag eTag;
    URI location;
    ChallengeList proxyAuthenticate;
    RetryAfter retryAfter;
    ProductOrCommentList server;
    ChallengeList wwwAuthenticate;
};

struct EntityHeaders {
    std::vector<std::string> contentEncoding;
    std::uint64_t contentLength = kAbsent64;
    ContentRange contentRange;
    MediaType contentType;
    Date expires;
    Date lastModified;
    StringMap extension;  // every header without a field, name to raw value
};

struct Request {
    RequestLine requestLine;
    GeneralHeaders general;
    RequestHeaders request;
    EntityHeaders entity;
};

struct Response {
    StatusLine status;
    GeneralHeaders general;
    ResponseHeaders response;
    EntityHeaders entity;
};

// Base of every HTTP-layer failure.
VELTAN_DEFINE_EXCEPTION(Exception, ::Veltan::Exception);

// A response the caller cannot use; keeps the request, from which the handler reads the
// response's status and headers.
class InvalidResponseException : public virtual Exception {
public:
    explicit InvalidResponseException(std::shared_ptr<ClientRequest> request)
        : m_request(std::move(request)) {}
    InvalidResponseException(std::string message, std::shared_ptr<ClientRequest> request)
        : m_message(std::move(message)), m_request(std::move(request)) {}
    const char* what() const noexcept override { return m_message.c_str(); }
    std::shared_ptr<ClientRequest> request() const { return m_request; }

private:
    std::string m_message;
    std::shared_ptr<ClientRequest> m_request;
};

// A message head that is not valid HTTP, or a header value that would break the head it is
// written into (CR, LF or NUL).
//
// The header failures copy out of line: GCC 12's bounds check misreads an inlined copy of a class
// with both of these virtual bases (as in every throw, which copies into an exception pointer).
struct InvalidMessageHeaderException : virtual Exception, virtual StreamException {
    InvalidMessageHeaderException() = default;
    explicit InvalidMessageHeaderException(std::string message) : m_message(std::move(message)) {}
    InvalidMessageHeaderException(const InvalidMessageHeaderException&);
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};
struct InvalidTransferEncodingException : InvalidMessageHeaderException {
    using InvalidMessageHeaderException::InvalidMessageHeaderException;
    InvalidTransferEncodingException(const InvalidTransferEncodingException&);
};
VELTAN_DEFINE_EXCEPTION(BadMessageHeaderException, InvalidMessageHeaderException);
struct IncompleteMessageHeaderException : virtual Exception, virtual StreamException {
    IncompleteMessageHeaderException() = default;
    IncompleteMessageHeaderException(const IncompleteMessageHeaderException&);
};
VELTAN_DEFINE_EXCEPTION(PriorRequestFailedException, Exception);
VELTAN_DEFINE_EXCEPTION(PriorConnectionFailedException, Exception);
// Redirects abandoned, a loop or too many; `uri` is the URI the caller asked for.
struct CircularRedirectException : virtual Exception {
    CircularRedirectException() = default;
    explicit CircularRedirectException(URI uri) : uri(std::move(uri)) {}
    URI uri;
};
VELTAN_DEFINE_EXCEPTION(MissingMultipartBoundaryException, Exception);

// Header-value quoting: a token stays bare unless `alwaysQuote`; anything else becomes a
// quoted string (or a comment when `comment`) with backslash escapes.
std::string quote(const std::string& text, bool comment = false, bool alwaysQuote = false);

// Challenge lookup for the authentication code. Schemes and realms compare ASCII
// case-insensitively; an empty realm matches any. `challengeForSchemeAndRealm` returns null
// when nothing matches.
bool isAcceptable(const ChallengeList& list, const std::string& scheme);
const AuthParams* challengeForSchemeAndRealm(const ChallengeList& list, const std::string& scheme,
                                             const std::string& realm = std::string());
inline bool isEmpty(const ChallengeList& list) {
    return list.empty();
}

// HTTP date text (RFC 1123 form, UTC), and the reading of the three accepted forms;
// not-a-date-time when no form reads.
std::string formatDate(const Date& date);
Date parseDate(const std::string& text);

// Writers. A header value holding CR, LF or NUL throws InvalidMessageHeaderException before
// anything of that header is written, so a value can never add a header or end the head.
std::ostream& operator<<(std::ostream& os, const Version& v);
std::ostream& operator<<(std::ostream& os, const ETag& e);
std::ostream& operator<<(std::ostream& os, const ETagSet& s);
std::ostream& operator<<(std::ostream& os, const StringSet& s);
std::ostream& operator<<(std::ostream& os, const MediaType& m);
std::ostream& operator<<(std::ostream& os, const AuthParams& a);
std::ostream& operator<<(std::ostream& os, const ChallengeList& l);
std::ostream& operator<<(std::ostream& os, const AcceptItemList& l);
std::ostream& operator<<(std::ostream& os, const TeList& l);
std::ostream& operator<<(std::ostream& os, const CodingList& l);
std::ostream& operator<<(std::ostream& os, const ExpectationList& l);
std::ostream& operator<<(std::ostream& os, const ProductList& l);
std::ostream& operator<<(std::ostream& os, const ProductOrCommentList& l);
std::ostream& operator<<(std::ostream& os, const ByteRangeSet& r);
std::ostream& operator<<(std::ostream& os, const ContentRange& r);
std::ostream& operator<<(std::ostream& os, const RequestLine& r);
std::ostream& operator<<(std::ostream& os, const StatusLine& s);
std::ostream& operator<<(std::ostream& os, const GeneralHeaders& g);
std::ostream& operator<<(std::ostream& os, const RequestHeaders& r);
std::ostream& operator<<(std::ostream& os, const ResponseHeaders& r);
std::ostream& operator<<(std::ostream& os, const EntityHeaders& e);
std::ostream& operator<<(std::ostream& os, const Request& r);
std::ostream& operator<<(std::ostream& os, const Response& r);

}  // namespace HTTP
}  // namespace Veltan
