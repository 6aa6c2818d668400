/*
 * Turns the header structures into the text of a request or response head, and reads and writes
 * HTTP dates. The operators for single values print their wire syntax; those for header groups
 * skip a field whose value marks it absent and pass the rest, rendered by text(), to header(),
 * which refuses line breaks and NUL. Request and Response join the start line, the groups and the
 * closing blank line. A refusal throws from the middle of that sequence, so the lines before it
 * are already in the stream.
 */
#include "veltan/http/http.h"

#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>
#include <tuple>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace Veltan {
namespace HTTP {

const std::string GET = "GET";
const std::string HEAD = "HEAD";
const std::string POST = "POST";
const std::string PUT = "PUT";
const std::string DELETE = "DELETE";
const std::string CONNECT = "CONNECT";
const std::string OPTIONS = "OPTIONS";
const std::string TRACE = "TRACE";

namespace {

const char* const kTokenBytes =
    "!#$%&'*+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz|~";
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// True for an empty string too; quote() deals with that case before asking. The zero test is
// needed because strchr also finds the terminating NUL of the table.
bool isToken(const std::string& text) {
    for (unsigned char c : text)
        if (c == 0 || !std::strchr(kTokenBytes, c))
            return false;
    return true;
}

// The control bytes that quote() puts a backslash before. Tab, LF and CR are left out: a tab is
// legal as it is, and line breaks stay bare until checkLine refuses them.
bool isEscapedControl(unsigned char c) {
    return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

// CR, LF or NUL would end the line (or the head) early and let a value add headers.
void checkLine(const std::string& text) {
    // The explicit length keeps the NUL in the search set; built from the literal alone, the
    // string would stop after LF.
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        VELTAN_THROW(InvalidMessageHeaderException("header text holds CR, LF or NUL"));
}

// Checks before writing, so a refused value leaves no half line behind. name is a literal that
// brings its own colon and space, hence unchecked.
void header(std::ostream& os, const char* name, const std::string& value) {
    checkLine(value);
    os << name << value << "\r\n";
}

template <typename T>
std::string text(const T& value) {
    std::ostringstream s;
    s << value;
    return s.str();
}

// An empty URI stands for "not set": it suppresses Referer and Location, and turns the request
// target into "*".
bool hasComponent(const URI& uri) {
    return uri.schemeDefined() || uri.authority.hostDefined() || uri.queryDefined() ||
           uri.fragmentDefined() || !uri.path.isEmpty();
}

bool isDate(const Date& date) {
    return !date.is_special();
}

// qvalue counts thousandths, and a negative one means none was given. 1000 and above print as ;q=1
// and 0 as ;q=0. 500 is trimmed to ;q=0.5, while 50 is padded to "050" first and so gives ;q=0.05.
void writeQvalue(std::ostream& os, std::int32_t qvalue) {
    if (qvalue < 0)
        return;
    if (qvalue >= 1000) {
        os << ";q=1";
        return;
    }
    os << ";q=0";
    if (qvalue == 0)
        return;
    char digits[4];
    std::snprintf(digits, sizeof digits, "%03d", static_cast<int>(qvalue));
    std::string fraction(digits);
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    os << '.' << fraction;
}

void writeParameters(std::ostream& os, const StringMap& parameters) {
    for (const auto& [name, value] : parameters)
        os << ';' << name << '=' << quote(value);
}

template <typename Container>
void writeJoined(std::ostream& os, const Container& items, const char* separator) {
    bool first = true;
    for (const auto& item : items) {
        if (!first)
            os << separator;
        first = false;
        os << item;
    }
}

std::ostream& writeProduct(std::ostream& os, const Product& product) {
    os << product.product;
    if (!product.version.empty())
        os << '/' << product.version;
    return os;
}

// Reads a fixed number of decimal digits; false when any is missing.
bool readNumber(const char*& p, int digits, int& out) {
    // p moves past the digits already read even when this fails, so a caller that tries another
    // format must start again from the text.
    out = 0;
    for (int i = 0; i < digits; ++i) {
        if (*p < '0' || *p > '9')
            return false;
        out = out * 10 + (*p++ - '0');
    }
    return true;
}

// Takes the first word that p starts with and does not look at what follows. "Sunday" therefore
// matches "Sun" in kDays; the literal the caller reads next is what rejects it.
bool readWord(const char*& p, const char* const* words, int count, int& index) {
    for (int i = 0; i < count; ++i) {
        std::size_t length = std::strlen(words[i]);
        if (std::strncmp(p, words[i], length) == 0) {
            p += length;
            index = i;
            return true;
        }
    }
    return false;
}

bool readLiteral(const char*& p, const char* literal) {
    std::size_t length = std::strlen(literal);
    if (std::strncmp(p, literal, length) != 0)
        return false;
    p += length;
    return true;
}

bool readTime(const char*& p, int& h, int& m, int& s) {
    return readNumber(p, 2, h) && readLiteral(p, ":") && readNumber(p, 2, m) &&
           readLiteral(p, ":") && readNumber(p, 2, s);
}

// month is the table index, 0 to 11. Second 60 is let through for leap seconds and carries over:
// 23:59:60 becomes 00:00:00 of the next day. A day the calendar lacks, such as 31 February, makes
// the date constructor throw and gives Date(), like a parse failure.
Date makeDate(int year, int month, int day, int h, int m, int s) {
    if (h > 23 || m > 59 || s > 60)
        return Date();
    try {
        boost::gregorian::date d(year, month + 1, day);
        return Date(d, boost::posix_time::hours(h) + boost::posix_time::minutes(m) +
                           boost::posix_time::seconds(s));
    } catch (const std::exception&) {
        return Date();
    }
}

// RFC 7231 7.1.1.1: a two-digit year more than 50 years ahead is in the past century.
int fullYear(int twoDigits) {
    // In the year 2030, 94 gives 2094, which is beyond 2080 and so becomes 1994; 80 gives 2080,
    // which is not beyond it and stays.
    int thisYear = boost::posix_time::second_clock::universal_time().date().year();
    int year = thisYear - thisYear % 100 + twoDigits;
    if (year > thisYear + 50)
        year -= 100;
    return year;
}

}  // namespace

bool ETag::operator<(const ETag& other) const {
    return std::tie(weak, unspecified, value) <
           std::tie(other.weak, other.unspecified, other.value);
}

// Writes a token, a quoted string or, with comment set, a parenthesised comment. Empty text has no
// token form, so it becomes "" or (). CR and LF pass through unescaped; header() or checkLine has
// to stop them.
std::string quote(const std::string& text, bool comment, bool alwaysQuote) {
    if (text.empty())
        return comment ? "()" : "\"\"";
    if (!comment && !alwaysQuote && isToken(text))
        return text;
    std::string out;
    out.reserve(text.size() + 2);
    out += comment ? '(' : '"';
    // Nested parentheses may stay bare only in pairs. closersLeft is the number of ')' still to
    // come and depth the number of '(' written bare and not yet closed; a '(' stays bare only if a
    // ')' is left over for it.
    std::size_t closersLeft = 0;
    if (comment)
        for (char c : text)
            closersLeft += c == ')';
    std::size_t depth = 0;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        bool escape = isEscapedControl(c) || c == '\\';
        if (comment) {
            if (c == '(') {
                // For "(()" there is one closer: the first '(' takes it, the second finds
                // closersLeft 1 not above depth 1 and is escaped, giving ((\()). For ")(" both are
                // escaped, as the ')' has no opener and no closer follows the '('.
                if (closersLeft > depth)
                    ++depth;
                else
                    escape = true;
            } else if (c == ')') {
                --closersLeft;
                if (depth > 0)
                    --depth;
                else
                    escape = true;
            }
        } else if (c == '"') {
            escape = true;
        }
        if (escape)
            out += '\\';
        out += ch;
    }
    out += comment ? ')' : '"';
    return out;
}

bool isAcceptable(const ChallengeList& list, const std::string& scheme) {
    for (const AuthParams& challenge : list)
        if (boost::iequals(challenge.scheme, scheme))
            return true;
    return false;
}

// Returns the first match, or null. An empty realm accepts any challenge of the scheme; a given
// one needs a realm parameter that matches. The pointer aims into list, so it must not outlive it.
const AuthParams* challengeForSchemeAndRealm(const ChallengeList& list, const std::string& scheme,
                                             const std::string& realm) {
    for (const AuthParams& challenge : list) {
        if (!boost::iequals(challenge.scheme, scheme))
            continue;
        if (realm.empty())
            return &challenge;
        auto it = challenge.parameters.find("realm");
        if (it != challenge.parameters.end() && boost::iequals(it->second, realm))
            return &challenge;
    }
    return nullptr;
}

// Prints the time as GMT without converting, so date must already be in UTC. A special value gives
// an empty string. The name tables keep the output English under any locale, and fractions of a
// second are dropped.
std::string formatDate(const Date& date) {
    if (date.is_special())
        return std::string();
    auto d = date.date();
    auto t = date.time_of_day();
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[d.day_of_week().as_number()], static_cast<int>(d.day()),
                  kMonths[d.month() - 1], static_cast<int>(d.year()), static_cast<int>(t.hours()),
                  static_cast<int>(t.minutes()), static_cast<int>(t.seconds()));
    return out;
}

// Tries three date forms in turn, each from the start of the text and each having to reach its
// end. Anything else gives Date(). The weekday has to be a known name but is not compared with the
// date.
Date parseDate(const std::string& text) {
    // The parser walks a C string and takes the first NUL as the end, so bytes after an embedded
    // one would go unnoticed.
    if (text.find('\0') != std::string::npos)
        return Date();
    int weekday = 0, day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    const char* p = text.c_str();
    if (readWord(p, kDays, 7, weekday) && readLiteral(p, ", ") && readNumber(p, 2, day) &&
        readLiteral(p, " ") && readWord(p, kMonths, 12, month) && readLiteral(p, " ") &&
        readNumber(p, 4, year) && readLiteral(p, " ") && readTime(p, h, m, s) &&
        readLiteral(p, " GMT") && *p == 0)
        return makeDate(year, month, day, h, m, s);
    // "Sunday, 06-Nov-94 08:49:37 GMT"
    p = text.c_str();
    if (readWord(p, kLongDays, 7, weekday) && readLiteral(p, ", ") && readNumber(p, 2, day) &&
        readLiteral(p, "-") && readWord(p, kMonths, 12, month) && readLiteral(p, "-") &&
        readNumber(p, 2, year) && readLiteral(p, " ") && readTime(p, h, m, s) &&
        readLiteral(p, " GMT") && *p == 0)
        return makeDate(fullYear(year), month, day, h, m, s);
    // "Sun Nov  6 08:49:37 1994"
    p = text.c_str();
    if (readWord(p, kDays, 7, weekday) && readLiteral(p, " ") && readWord(p, kMonths, 12, month) &&
        readLiteral(p, " ")) {
        // The day is padded to two columns here. For " 6" the pad is skipped and one digit read;
        // for "16" the 1 is read first, and the 6 then gives 1 * 10 + 6.
        if (*p == ' ')
            ++p;
        bool dayRead = readNumber(p, 1, day);
        if (dayRead && *p >= '0' && *p <= '9')
            day = day * 10 + (*p++ - '0');
        if (dayRead && readLiteral(p, " ") && readTime(p, h, m, s) && readLiteral(p, " ") &&
            readNumber(p, 4, year) && *p == 0)
            return makeDate(year, month, day, h, m, s);
    }
    return Date();
}

std::ostream& operator<<(std::ostream& os, const Version& v) {
    if (v.major == 255 || v.minor == 255)
        return os << "HTTP/0.0";
    return os << "HTTP/" << static_cast<unsigned>(v.major) << '.' << static_cast<unsigned>(v.minor);
}

// Quoted even when the value is a token, as the entity-tag syntax demands: abc gives "abc", or
// W/"abc" when weak.
std::ostream& operator<<(std::ostream& os, const ETag& e) {
    if (e.unspecified)
        return os << '*';
    if (e.weak)
        os << "W/";
    return os << quote(e.value, false, true);
}

std::ostream& operator<<(std::ostream& os, const ETagSet& s) {
    writeJoined(os, s, ", ");
    return os;
}

std::ostream& operator<<(std::ostream& os, const StringSet& s) {
    writeJoined(os, s, ", ");
    return os;
}

std::ostream& operator<<(std::ostream& os, const MediaType& m) {
    os << m.type << '/' << m.subtype;
    writeParameters(os, m.parameters);
    return os;
}

// Prints Basic Og== for a single param, or Digest nc=00000001, uri="/" for named parameters:
// quote() leaves a token bare and quotes the slash. If both are filled, both are written.
std::ostream& operator<<(std::ostream& os, const AuthParams& a) {
    os << a.scheme;
    if (!a.param.empty())
        os << ' ' << a.param;
    if (!a.parameters.empty()) {
        os << ' ';
        bool first = true;
        for (const auto& [name, value] : a.parameters) {
            if (!first)
                os << ", ";
            first = false;
            os << name << '=' << quote(value);
        }
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const ChallengeList& l) {
    writeJoined(os, l, ", ");
    return os;
}

std::ostream& operator<<(std::ostream& os, const AcceptItemList& l) {
    bool first = true;
    for (const AcceptItem& item : l) {
        if (!first)
            os << ", ";
        first = false;
        os << (item.value.empty() ? "*" : item.value);
        writeQvalue(os, item.qvalue);
    }
    return os;
}

// Order matters: parameters before the q value belong to the coding, those after it are the accept
// parameters. An accept parameter with an empty value prints as its name alone, while an ordinary
// one prints name="".
std::ostream& operator<<(std::ostream& os, const TeList& l) {
    bool first = true;
    for (const TeItem& item : l) {
        if (!first)
            os << ", ";
        first = false;
        os << item.value;
        writeParameters(os, item.parameters);
        writeQvalue(os, item.qvalue);
        for (const auto& [name, value] : item.acceptParameters) {
            os << ';' << name;
            if (!value.empty())
                os << '=' << quote(value);
        }
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const CodingList& l) {
    bool first = true;
    for (const CodingWithParameters& coding : l) {
        if (!first)
            os << ", ";
        first = false;
        os << coding.value;
        writeParameters(os, coding.parameters);
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const ExpectationList& l) {
    bool first = true;
    for (const Expectation& e : l) {
        if (!first)
            os << ", ";
        first = false;
        os << quote(e.key);
        // Without a value the parameters are skipped as well, since they can only follow one.
        if (e.value.empty())
            continue;
        os << '=' << quote(e.value);
        for (const auto& [name, value] : e.parameters) {
            os << ';' << name;
            if (!value.empty())
                os << '=' << quote(value);
        }
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const ProductList& l) {
    bool first = true;
    for (const Product& product : l) {
        if (!first)
            os << ", ";
        first = false;
        writeProduct(os, product);
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const ProductOrCommentList& l) {
    bool first = true;
    for (const ProductOrComment& item : l) {
        if (!first)
            os << ' ';
        first = false;
        if (const Product* product = std::get_if<Product>(&item))
            writeProduct(os, *product);
        else
            os << quote(std::get<std::string>(item), true);
    }
    return os;
}

// Either end may be kAbsent64: (0, 499) prints 0-499, (500, absent) prints 500-, and (absent, 200)
// prints -200, the last 200 bytes.
std::ostream& operator<<(std::ostream& os, const ByteRangeSet& r) {
    os << "bytes=";
    bool first = true;
    for (const auto& [from, to] : r) {
        if (!first)
            os << ", ";
        first = false;
        if (from != kAbsent64)
            os << from;
        os << '-';
        if (to != kAbsent64)
            os << to;
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const ContentRange& r) {
    os << "bytes ";
    if (r.first == kAbsent64) {
        os << '*';
    } else {
        os << r.first << '-';
        if (r.last != kAbsent64)
            os << r.last;
    }
    os << '/';
    if (r.instance == kAbsent64)
        os << '*';
    else
        os << r.instance;
    return os;
}

// The target is the authority alone for CONNECT, "*" for an empty URI and the URI otherwise. The
// line is built aside and checked whole, so a refused one writes nothing. Its line end is left to
// the Request operator.
std::ostream& operator<<(std::ostream& os, const RequestLine& r) {
    std::ostringstream line;
    if (r.method == CONNECT)
        line << r.method << ' ' << r.uri.authority << ' ' << r.version;
    else if (hasComponent(r.uri))
        line << r.method << ' ' << r.uri << ' ' << r.version;
    else
        line << r.method << " * " << r.version;
    std::string out = line.str();
    checkLine(out);
    return os << out;
}

std::ostream& operator<<(std::ostream& os, const StatusLine& s) {
    std::ostringstream line;
    line << s.version << ' ' << s.status << ' ' << s.reason;
    std::string out = line.str();
    checkLine(out);
    return os << out;
}

std::ostream& operator<<(std::ostream& os, const GeneralHeaders& g) {
    if (!g.connection.empty())
        header(os, "Connection: ", text(g.connection));
    if (isDate(g.date))
        header(os, "Date: ", formatDate(g.date));
    if (!g.proxyConnection.empty())
        header(os, "Proxy-Connection: ", text(g.proxyConnection));
    if (!g.trailer.empty())
        header(os, "Trailer: ", text(g.trailer));
    if (!g.transferEncoding.empty())
        header(os, "Transfer-Encoding: ", text(g.transferEncoding));
    if (!g.upgrade.empty())
        header(os, "Upgrade: ", text(g.upgrade));
    return os;
}

std::ostream& operator<<(std::ostream& os, const RequestHeaders& r) {
    if (!r.acceptCharset.empty())
        header(os, "Accept-Charset: ", text(r.acceptCharset));
    if (!r.acceptEncoding.empty())
        header(os, "Accept-Encoding: ", text(r.acceptEncoding));
    if (!r.authorization.scheme.empty())
        header(os, "Authorization: ", text(r.authorization));
    if (!r.expect.empty())
        header(os, "Expect: ", text(r.expect));
    if (!r.host.empty())
        header(os, "Host: ", r.host);
    if (!r.ifMatch.empty())
        header(os, "If-Match: ", text(r.ifMatch));
    if (isDate(r.ifModifiedSince))
        header(os, "If-Modified-Since: ", formatDate(r.ifModifiedSince));
    if (!r.ifNoneMatch.empty())
        header(os, "If-None-Match: ", text(r.ifNoneMatch));
    // The variant holds a tag or a date. An unspecified tag means no If-Range, as "*" has no
    // meaning there.
    if (const ETag* tag = std::get_if<ETag>(&r.ifRange)) {
        if (!tag->unspecified)
            header(os, "If-Range: ", text(*tag));
    } else if (isDate(std::get<Date>(r.ifRange))) {
        header(os, "If-Range: ", formatDate(std::get<Date>(r.ifRange)));
    }
    if (isDate(r.ifUnmodifiedSince))
        header(os, "If-Unmodified-Since: ", formatDate(r.ifUnmodifiedSince));
    if (!r.proxyAuthorization.scheme.empty())
        header(os, "Proxy-Authorization: ", text(r.proxyAuthorization));
    if (!r.range.empty())
        header(os, "Range: ", text(r.range));
    if (hasComponent(r.referer))
        header(os, "Referer: ", text(r.referer));
    if (!r.te.empty())
        header(os, "TE: ", text(r.te));
    if (!r.userAgent.empty())
        header(os, "User-Agent: ", text(r.userAgent));
    return os;
}

std::ostream& operator<<(std::ostream& os, const ResponseHeaders& r) {
    if (!r.acceptRanges.empty())
        header(os, "Accept-Ranges: ", text(r.acceptRanges));
    if (!r.eTag.unspecified)
        header(os, "ETag: ", text(r.eTag));
    if (hasComponent(r.location))
        header(os, "Location: ", text(r.location));
    if (!r.proxyAuthenticate.empty())
        header(os, "Proxy-Authenticate: ", text(r.proxyAuthenticate));
    // Either a date or a number of seconds. 0 is a real value and is written; only kAbsent64 is
    // not.
    if (const Date* date = std::get_if<Date>(&r.retryAfter)) {
        if (isDate(*date))
            header(os, "Retry-After: ", formatDate(*date));
    } else if (std::get<std::uint64_t>(r.retryAfter) != kAbsent64) {
        header(os, "Retry-After: ", std::to_string(std::get<std::uint64_t>(r.retryAfter)));
    }
    if (!r.server.empty())
        header(os, "Server: ", text(r.server));
    if (!r.wwwAuthenticate.empty())
        header(os, "WWW-Authenticate: ", text(r.wwwAuthenticate));
    return os;
}

std::ostream& operator<<(std::ostream& os, const EntityHeaders& e) {
    if (!e.contentEncoding.empty()) {
        std::ostringstream codings;
        writeJoined(codings, e.contentEncoding, ", ");
        header(os, "Content-Encoding: ", codings.str());
    }
    // Only kAbsent64 leaves the field out: a length of 0 is written, and tells the peer that the
    // body is empty.
    if (e.contentLength != kAbsent64)
        header(os, "Content-Length: ", std::to_string(e.contentLength));
    const ContentRange& r = e.contentRange;
    if (r.first != kAbsent64 || r.last != kAbsent64 || r.instance != kAbsent64)
        header(os, "Content-Range: ", text(r));
    if (!e.contentType.type.empty() && !e.contentType.subtype.empty())
        header(os, "Content-Type: ", text(e.contentType));
    if (isDate(e.expires))
        header(os, "Expires: ", formatDate(e.expires));
    if (isDate(e.lastModified))
        header(os, "Last-Modified: ", formatDate(e.lastModified));
    // Extension names come from data, not from a literal, so they are checked along with the
    // value. Both are written as given, without quoting.
    for (const auto& [name, value] : e.extension) {
        checkLine(name);
        checkLine(value);
        os << name << ": " << value << "\r\n";
    }
    return os;
}

// The header groups end their own lines with CRLF, so the single CRLF at the end makes the blank
// line that closes the head.
std::ostream& operator<<(std::ostream& os, const Request& r) {
    return os << r.requestLine << "\r\n" << r.general << r.request << r.entity << "\r\n";
}

std::ostream& operator<<(std::ostream& os, const Response& r) {
    return os << r.status << "\r\n" << r.general << r.response << r.entity << "\r\n";
}

InvalidMessageHeaderException::InvalidMessageHeaderException(const InvalidMessageHeaderException&) =
    default;
InvalidTransferEncodingException::InvalidTransferEncodingException(
    const InvalidTransferEncodingException&) = default;
IncompleteMessageHeaderException::IncompleteMessageHeaderException(
    const IncompleteMessageHeaderException&) = default;

}  // namespace HTTP
}  // namespace Veltan
