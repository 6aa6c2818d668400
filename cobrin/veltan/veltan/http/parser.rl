// The HTTP head machines: a response head, a block of trailer or body-part header lines, and a
// token list.
//
// Every header line runs through two readings at once: the generic one (any token name, any
// text value), which saves the name at the colon and stores the value in `extension` at the
// line end, and the reading of a known header, whose value actions fill the typed field. A
// known header that reaches its line end clears `lineMark` before the generic store runs (its
// actions come first on the shared LF transition), so the line is stored only once; one whose
// value stops matching dies quietly and leaves the line to the generic reading.
//
// Server comments nest: "(" calls the comment machine, ")" returns. A comment still open at
// the line end unwinds the calls and marks the Server value failed, so the line still lands in
// `extension` instead of failing the head.

#include "veltan/http/parser.h"

#include <functional>
#include <string>
#include <utility>

namespace Veltan {
namespace HTTP {

namespace {

bool isLinearSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(const char* begin, const char* end) {
    while (begin != end && isLinearSpace(*begin)) {
        ++begin;
    }
    while (end != begin && isLinearSpace(end[-1])) {
        --end;
    }
    return std::string(begin, end);
}

// The text of a quoted string or comment with each backslash escape replaced by the byte it
// escapes.
std::string unescape(const char* begin, const char* end) {
    std::string result;
    result.reserve(static_cast<std::size_t>(end - begin));
    for (const char* c = begin; c != end; ++c) {
        if (*c == '\\' && c + 1 != end) {
            ++c;
        }
        result.push_back(*c);
    }
    return result;
}

// Decimal digits kept modulo 256, as an 8-bit version part is stored.
std::uint8_t versionPart(const char* begin, const char* end) {
    unsigned value = 0;
    for (const char* c = begin; c != end; ++c) {
        value = (value * 10 + static_cast<unsigned>(*c - '0')) & 0xff;
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

%%{
    machine http_common;

    prepush { growStack(); }
    postpop { shrinkStack(); }

    action mark { mark = fpc; }
    action quoted_start { mark = fpc + 1; }

    # Generic storage of every header line.
    action line_start { lineMark = fpc; ++m_fields; }
    action header_name { saveHeaderName(fpc); }
    action store_extension { storeExtension(fpc); }
    action known_done {
        if (!m_knownFailed) {
            lineMark = nullptr;
        }
    }
    action done { fbreak; }

    # Entity-header targets.
    action t_content_encoding {
        m_stringList = &m_entity->contentEncoding;
        m_stringSet = nullptr;
    }
    action t_content_type {
        m_mediaType = MediaType();
        m_parameters = &m_mediaType.parameters;
    }
    action t_expires { m_date = &m_entity->expires; }
    action t_last_modified { m_date = &m_entity->lastModified; }

    action add_token { addToken(fpc); }
    action content_length {
        if (!storeNumber(fpc, m_entity->contentLength)) {
            // A length that no 64-bit count holds cannot frame the body: refuse the head
            // rather than read the body to the connection's end.
            cs = 0;
        }
    }
    action range_first { storeNumber(fpc, m_entity->contentRange.first); }
    action range_last { storeNumber(fpc, m_entity->contentRange.last); }
    action range_star { m_entity->contentRange.last = 0; }
    action range_instance { storeNumber(fpc, m_entity->contentRange.instance); }

    action media_type {
        m_mediaType.type.assign(mark, fpc);
        mark = nullptr;
    }
    action media_subtype {
        m_mediaType.subtype.assign(mark, fpc);
        mark = nullptr;
    }
    action content_type_done { m_entity->contentType = std::move(m_mediaType); }

    action parameter_name { saveParameterName(fpc); }
    action token_value { storeParameter(mark, fpc, false); }
    action quoted_value { storeParameter(mark, fpc, true); }

    action store_date { storeDate(fpc); }

    ctl = cntrl;
    text_char = ( any - ctl ) | '\t';
    separator = [()<>@,;:\\"/\[\]?={} \t];
    token_char = ascii - ctl - separator;
    token = token_char+;
    lws = [ \t]*;
    qdtext = text_char - ["\\];
    quoted_pair = '\\' text_char;
    quoted_text = ( qdtext | quoted_pair )*;

    line_end = '\r'? '\n';
    known_end = '\r'? '\n' @known_done;

    # Linear whitespace inside a line; folding is handled by the header rule.
    token_list = token >mark %add_token ( lws ',' lws token >mark %add_token )* lws;

    number = digit+ >mark;

    content_range = 'bytes' ' '
        ( number %range_first '-' number %range_last | '*' @range_star )
        '/' ( number %range_instance | '*' ) lws;

    attribute = token - [qQ];
    parameter_value = token >mark %token_value
        | '"' @quoted_start quoted_text '"' @quoted_value;
    media_parameter = ';' lws attribute >mark '=' @parameter_name parameter_value;
    media_type = ( token >mark %media_type '/' token >mark %media_subtype media_parameter* lws )
        %content_type_done;

    wkday = 'Mon' | 'Tue' | 'Wed' | 'Thu' | 'Fri' | 'Sat' | 'Sun';
    weekday = 'Monday' | 'Tuesday' | 'Wednesday' | 'Thursday' | 'Friday' | 'Saturday'
        | 'Sunday';
    month = 'Jan' | 'Feb' | 'Mar' | 'Apr' | 'May' | 'Jun' | 'Jul' | 'Aug' | 'Sep' | 'Oct'
        | 'Nov' | 'Dec';
    time = digit{2} ':' digit{2} ':' digit{2};
    rfc1123_date = wkday ', ' digit{2} ' ' month ' ' digit{4} ' ' time ' GMT';
    rfc850_date = weekday ', ' digit{2} '-' month '-' digit{2} ' ' time ' GMT';
    asctime_date = wkday ' ' month ' ' ( digit{2} | ' ' digit ) ' ' time ' ' digit{4};
    http_date = ( rfc1123_date | rfc850_date | asctime_date ) >mark;
    date_value = http_date %store_date lws;

    entity_header =
          /content-encoding/i ':' @t_content_encoding lws token_list
        | /content-length/i ':' lws number %content_length lws
        | /content-range/i ':' lws content_range
        | /content-type/i ':' @t_content_type lws media_type
        | /expires/i ':' @t_expires lws date_value
        | /last-modified/i ':' @t_last_modified lws date_value;

    generic_header = token >line_start ':' @header_name text_char* line_end @store_extension;
    # A continuation line: accepted, its text dropped.
    fold = [ \t] text_char* line_end;
}%%

%%{
    machine http_response_parser;
    include http_common;

    action major { m_major = versionPart(mark, fpc); }
    action minor {
        *m_version = Version{m_major, versionPart(mark, fpc)};
        mark = nullptr;
    }
    action status {
        m_response->status.status = (mark[0] - '0') * 100 + (mark[1] - '0') * 10 + (mark[2] - '0');
        mark = fpc + 1;
    }
    action reason {
        const char* end = fpc;
        if (end != mark && end[-1] == '\r') {
            --end;
        }
        m_response->status.reason.assign(mark, end);
        mark = nullptr;
    }

    action t_accept_ranges {
        m_stringSet = &m_responseHeaders->acceptRanges;
        m_stringList = nullptr;
    }
    action t_connection {
        m_stringSet = &m_general->connection;
        m_stringList = nullptr;
    }
    action t_proxy_connection {
        m_stringSet = &m_general->proxyConnection;
        m_stringList = nullptr;
    }
    action t_trailer {
        m_stringSet = &m_general->trailer;
        m_stringList = nullptr;
    }
    action t_date { m_date = &m_general->date; }
    action t_etag { m_tag = ETag(); m_tag.unspecified = false; }
    action t_proxy_authenticate { m_challengeList = &m_responseHeaders->proxyAuthenticate; }
    action t_www_authenticate { m_challengeList = &m_responseHeaders->wwwAuthenticate; }
    action t_server { m_productAndCommentList = &m_responseHeaders->server; }
    action t_transfer_encoding { m_parameterizedList = &m_general->transferEncoding; }
    action t_upgrade { m_productList = &m_general->upgrade; }

    action etag_weak { m_tag.weak = true; }
    action etag_value {
        m_tag.value = unescape(mark, fpc);
        mark = nullptr;
    }
    action etag_done { m_responseHeaders->eTag = m_tag; }

    action location_done { storeLocation(fpc); }

    action retry_date {
        m_responseHeaders->retryAfter = parseDate(std::string(mark, fpc));
        mark = nullptr;
    }
    action retry_seconds {
        std::uint64_t seconds = kAbsent64;
        storeNumber(fpc, seconds);
        m_responseHeaders->retryAfter = seconds;
    }

    action product_start { m_product = Product(); }
    action product_name {
        m_product.product.assign(mark, fpc);
        mark = nullptr;
    }
    action product_version {
        m_product.version.assign(mark, fpc);
        mark = nullptr;
    }
    action add_product { addProduct(); }

    action comment_open {
        m_commentDepth = 0;
        mark = fpc + 1;
        fcall comment;
    }
    action nested_open {
        ++m_commentDepth;
        fcall comment;
    }
    action comment_close {
        if (m_commentDepth == 0) {
            addComment(fpc);
        } else {
            --m_commentDepth;
        }
        fret;
    }
    action comment_abandon {
        abandonComment();
        fhold;
        fret;
    }

    action coding { startCoding(fpc); }
    action scheme { startChallenge(fpc); }
    action base64 {
        m_authParams->param.assign(mark, fpc);
        mark = nullptr;
    }

    status_line = 'HTTP/' digit+ >mark '.' @major digit+ >mark ' ' @minor
        digit{3} >mark ' ' @status text_char* line_end @reason;

    etag = ( ( 'W/' @etag_weak )? '"' @quoted_start quoted_text '"' @etag_value lws ) %etag_done;

    product = ( token >mark %product_name ( '/' token >mark %product_version )? )
        >product_start %add_product;
    server_comment = '(' @comment_open;
    server = ( product | server_comment ) ( [ \t]+ ( product | server_comment ) )* lws;
    upgrade = product ( lws ',' lws product )* lws;

    coding_parameter = ';' attribute >mark '=' @parameter_name parameter_value;
    coding = token >mark %coding coding_parameter*;
    transfer_encoding = coding ( lws ',' lws coding )* lws;

    base64_token = ( [A-Za-z0-9+/]+ '='* ) >mark %base64;
    auth_param = token >mark '=' @parameter_name parameter_value;
    challenge = token >mark %scheme
        ( ' ' ( base64_token | auth_param ( ',' lws auth_param )* ) )?;
    challenges = challenge ( ',' lws challenge )* lws;

    retry_after = ( http_date %retry_date | number %retry_seconds ) lws;

    response_header =
        ( entity_header
        | /accept-ranges/i ':' @t_accept_ranges lws token_list
        | /connection/i ':' @t_connection lws token_list
        | /date/i ':' @t_date lws date_value
        | /etag/i ':' @t_etag lws etag
        | /proxy-authenticate/i ':' @t_proxy_authenticate lws challenges
        | /proxy-connection/i ':' @t_proxy_connection lws token_list
        | /retry-after/i ':' lws retry_after
        | /server/i ':' @t_server lws server
        | /trailer/i ':' @t_trailer lws token_list
        | /transfer-encoding/i ':' @t_transfer_encoding lws transfer_encoding
        | /upgrade/i ':' @t_upgrade lws upgrade
        | /www-authenticate/i ':' @t_www_authenticate lws challenges
        ) known_end
        | /location/i ':' text_char* line_end @location_done;

    header = ( response_header | generic_header ) fold*;

    main := status_line header* line_end @done;

    # Inside a Server comment; entered by "(" and left by the matching ")".
    comment := ( ( text_char - [()\\] ) | quoted_pair | '(' @nested_open | ')' @comment_close
        | '\\'? [\r\n] @comment_abandon )*;

    write data noerror noentry;
}%%

ResponseParser::ResponseParser(Response& response)
    : Parser(response.entity),
      m_response(&response),
      m_version(&response.status.version),
      m_general(&response.general),
      m_responseHeaders(&response.response),
      m_location(&response.response.location) {}

void ResponseParser::init() {
    Parser::init();
    m_major = 0;
    cs = http_response_parser_start;
}

// The comment machine's state also counts as final; inside a call the head is never complete.
bool ResponseParser::complete() const { return top == 0 && cs >= http_response_parser_first_final; }

void ResponseParser::exec() {
    %% write exec;
}

void ResponseParser::storeLocation(const char* end) {
    if (lineMark == nullptr) {
        return;
    }
    // The URI machine itself reads the reference, so the Location gets exactly the URI type's
    // decoding; a value it refuses is left to `extension` and the location is not touched.
    URI location;
    URIParser parser(location);
    parser.run(trimmed(lineMark, end));
    if (!parser.error() && parser.complete()) {
        *m_location = location;
        lineMark = nullptr;
    }
}

%%{
    machine http_trailer_parser;
    include http_common;

    header = ( entity_header known_end | generic_header ) fold*;

    main := header* line_end @done;

    write data noerror noentry;
}%%

TrailerParser::TrailerParser(EntityHeaders& entity) : Parser(entity) {}

void TrailerParser::init() {
    Parser::init();
    cs = http_trailer_parser_start;
}

bool TrailerParser::complete() const { return cs >= http_trailer_parser_first_final; }

void TrailerParser::exec() {
    %% write exec;
}

void Parser::init() {
    RagelParser::init();
    lineMark = nullptr;
    clearTargets();
    m_headerName.clear();
    m_parameterName.clear();
    m_product = Product();
    m_knownFailed = false;
    m_commentDepth = 0;
    m_fields = 0;
    m_mediaType = MediaType();
    m_tag = ETag();
    top = 0;
}

void Parser::clearTargets() {
    m_stringSet = nullptr;
    m_stringList = nullptr;
    m_parameterizedList = nullptr;
    m_parameters = nullptr;
    m_challengeList = nullptr;
    m_authParams = nullptr;
    m_date = nullptr;
    m_productList = nullptr;
    m_productAndCommentList = nullptr;
}

const char* Parser::oldestMark() const {
    if (mark == nullptr) {
        return lineMark;
    }
    if (lineMark == nullptr) {
        return mark;
    }
    return std::less<const char*>()(mark, lineMark) ? mark : lineMark;
}

void Parser::shiftMarks(std::ptrdiff_t offset) {
    RagelParser::shiftMarks(offset);
    if (lineMark != nullptr) {
        lineMark += offset;
    }
}

void Parser::saveHeaderName(const char* end) {
    m_headerName.assign(lineMark, end);
    lineMark = end + 1;
    m_knownFailed = false;
}

void Parser::storeExtension(const char* end) {
    if (lineMark == nullptr) {
        return;
    }
    std::string value = trimmed(lineMark, end);
    lineMark = nullptr;
    auto [it, inserted] = m_entity->extension.emplace(m_headerName, value);
    if (!inserted) {
        it->second.append(", ").append(value);
    }
}

void Parser::addToken(const char* end) {
    std::string token(mark, end);
    mark = nullptr;
    if (m_stringList != nullptr) {
        m_stringList->push_back(std::move(token));
    } else if (m_stringSet != nullptr) {
        m_stringSet->insert(std::move(token));
    }
}

void Parser::startCoding(const char* end) {
    m_parameterizedList->emplace_back(std::string(mark, end));
    m_parameters = &m_parameterizedList->back().parameters;
    mark = nullptr;
}

void Parser::saveParameterName(const char* end) {
    // The mark stays: in a challenge the same text may still end as a base64 token ("abc=").
    m_parameterName.assign(mark, end);
}

void Parser::storeParameter(const char* begin, const char* end, bool quoted) {
    (*m_parameters)[m_parameterName] = quoted ? unescape(begin, end) : std::string(begin, end);
    mark = nullptr;
}

void Parser::startChallenge(const char* end) {
    m_challengeList->emplace_back();
    m_authParams = &m_challengeList->back();
    m_authParams->scheme.assign(mark, end);
    m_parameters = &m_authParams->parameters;
    mark = nullptr;
}

void Parser::storeDate(const char* end) {
    *m_date = parseDate(std::string(mark, end));
    mark = nullptr;
}

bool Parser::storeNumber(const char* end, std::uint64_t& target) {
    std::uint64_t value = 0;
    for (const char* c = mark; c != end; ++c) {
        auto digit = static_cast<std::uint64_t>(*c - '0');
        if (value > (kAbsent64 - digit) / 10) {
            target = kAbsent64;
            mark = nullptr;
            return false;
        }
        value = value * 10 + digit;
    }
    target = value;
    mark = nullptr;
    return true;
}

void Parser::addProduct() {
    if (m_productList != nullptr) {
        m_productList->push_back(m_product);
    } else if (m_productAndCommentList != nullptr) {
        m_productAndCommentList->emplace_back(m_product);
    }
}

void Parser::addComment(const char* end) {
    m_productAndCommentList->emplace_back(std::in_place_type<std::string>, unescape(mark, end));
    mark = nullptr;
}

void Parser::abandonComment() {
    top -= m_commentDepth;
    m_commentDepth = 0;
    m_knownFailed = true;
    mark = nullptr;
}

%%{
    machine http_list_parser;

    action mark { mark = fpc; }
    action add_token { addToken(fpc); }

    separator = [()<>@,;:\\"/\[\]?={} \t];
    token = ( ascii - cntrl - separator )+;
    lws = [ \t] | '\r\n' [ \t];

    main := lws* token >mark %add_token ( lws* ',' lws* token >mark %add_token )* lws*;

    write data noerror noentry;
}%%

void ListParser::init() {
    RagelParser::init();
    top = 0;
    cs = http_list_parser_start;
}

bool ListParser::complete() const { return cs >= http_list_parser_first_final; }

void ListParser::exec() {
    %% write exec;
}

void ListParser::addToken(const char* end) {
    std::string token(mark, end);
    mark = nullptr;
    if (m_list != nullptr) {
        m_list->push_back(std::move(token));
    } else {
        m_set->insert(std::move(token));
    }
}

}  // namespace HTTP
}  // namespace Veltan
