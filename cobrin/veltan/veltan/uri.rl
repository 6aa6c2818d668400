// The URI machines: a whole URI-reference, an authority, a path, and a query string (RFC 3986).
//
// Tokens are collected between `mark` and the current position. Where the machine cannot yet
// tell two readings apart (a scheme or a first segment; "//" of an authority or "/" of a path;
// "user:password@" or "host:port") the actions of both run on the shared characters, and the
// later characters settle it: "//" clears the segments pushed by the first "/", and "@" sets the
// userinfo from the start of the authority and the host again after it.

#include "veltan/uri.h"

#include <string>
#include <utility>

namespace Veltan {

%%{
    machine uri_common;

    action mark { mark = fpc; }

    action scheme_end {
        m_uri.m_scheme = URI::decodeBytes(mark, fpc - mark);
        m_uri.m_schemeDefined = true;
        mark = nullptr;
    }

    # The first "/" of a path: the empty segment that makes it absolute.
    action root_slash {
        segmentsTarget().push_back(std::string());
        mark = fpc + 1;
    }
    action slash {
        segmentsTarget().push_back(URI::decodeBytes(mark, fpc - mark));
        mark = fpc + 1;
    }
    action path_end {
        segmentsTarget().push_back(URI::decodeBytes(mark, fpc - mark));
        mark = nullptr;
    }

    # The second "/" of "//": what the first one pushed belonged to no path.
    action authority_start {
        segmentsTarget().clear();
        mark = m_authorityMark = fpc + 1;
    }
    action userinfo_end {
        authorityTarget().m_userinfo = URI::decodeBytes(m_authorityMark, fpc - m_authorityMark);
        authorityTarget().m_userinfoDefined = true;
        authorityTarget().m_hostDefined = true;
        mark = fpc + 1;
    }
    action host_end {
        authorityTarget().m_host = URI::decodeBytes(mark, fpc - mark);
        authorityTarget().m_hostDefined = true;
        mark = nullptr;
    }
    action port_start { mark = fpc + 1; }
    action port_end {
        if (!storePort(authorityTarget(), mark, fpc)) {
            cs = 0;
        }
        mark = nullptr;
    }
    action authority_end {
        m_authorityMark = nullptr;
        if (authorityTarget().m_host.find('\0') != std::string::npos) {
            cs = 0;
        }
    }

    action query_start { mark = fpc + 1; }
    action query_end {
        m_uri.m_query.assign(mark, fpc - mark);
        m_uri.m_queryDefined = true;
        mark = nullptr;
    }
    action fragment_start { mark = fpc + 1; }
    action fragment_end {
        m_uri.m_fragment = URI::decodeBytes(mark, fpc - mark);
        m_uri.m_fragmentDefined = true;
        mark = nullptr;
    }

    pct_encoded = '%' xdigit xdigit;
    unreserved = alnum | [\-._~];
    sub_delims = [!$&'()*+,;=];
    pchar = unreserved | pct_encoded | sub_delims | [:@];

    segment = pchar*;
    segment_nz = pchar+;
    segment_nz_nc = ( unreserved | pct_encoded | sub_delims | '@' )+;

    path_abempty = ( '/' @root_slash segment ( '/' @slash segment )* %path_end )?;
    path_absolute = ( '/' @root_slash ( segment_nz ( '/' @slash segment )* )? ) %path_end;
    path_rootless = ( segment_nz >mark ( '/' @slash segment )* ) %path_end;
    path_noscheme = ( segment_nz_nc >mark ( '/' @slash segment )* ) %path_end;

    dec_octet = digit | [1-9] digit | '1' digit{2} | '2' [0-4] digit | '25' [0-5];
    IPv4address = dec_octet '.' dec_octet '.' dec_octet '.' dec_octet;
    h16 = xdigit{1,4};
    ls32 = ( h16 ':' h16 ) | IPv4address;
    IPv6address = ( h16 ':' ){6} ls32
        | '::' ( h16 ':' ){5} ls32
        | h16? '::' ( h16 ':' ){4} ls32
        | ( ( h16 ':' ){0,1} h16 )? '::' ( h16 ':' ){3} ls32
        | ( ( h16 ':' ){0,2} h16 )? '::' ( h16 ':' ){2} ls32
        | ( ( h16 ':' ){0,3} h16 )? '::' h16 ':' ls32
        | ( ( h16 ':' ){0,4} h16 )? '::' ls32
        | ( ( h16 ':' ){0,5} h16 )? '::' h16
        | ( ( h16 ':' ){0,6} h16 )? '::';
    IPvFuture = [vV] xdigit+ '.' ( unreserved | sub_delims | ':' )+;
    IP_literal = '[' ( IPv6address | IPvFuture ) ']';
    # An IPv4 address is also a reg-name; the grammar needs only the wider one.
    reg_name = ( unreserved | pct_encoded | sub_delims )*;

    userinfo = ( unreserved | pct_encoded | sub_delims | ':' )*;
    host = ( IP_literal | reg_name ) %host_end;
    port = digit*;
    authority = ( ( userinfo '@' @userinfo_end )? host ( ':' @port_start port %port_end )? )
        %authority_end;

    query = ( pchar | [/?] )*;
    fragment = ( pchar | [/?] )*;
}%%

%%{
    machine uri_parser;
    include uri_common;

    scheme = ( alpha ( alpha | digit | [+\-.] )* ) >mark %scheme_end;
    hier_part = '/' '/' @authority_start authority path_abempty
        | path_absolute | path_rootless | zlen;
    relative_part = '/' '/' @authority_start authority path_abempty
        | path_absolute | path_noscheme | zlen;

    main := ( scheme ':' hier_part | relative_part )
        ( '?' @query_start query %query_end )?
        ( '#' @fragment_start fragment %fragment_end )?;

    write data noerror noentry;
}%%

namespace {

// Port digits from `begin` to `end` into the authority; none gives -1. Refuses what no TCP port
// can be instead of letting the number overflow.
bool storePort(URI::Authority& authority, const char* begin, const char* end) {
    int port = -1;
    if (begin != end) {
        port = 0;
        for (const char* c = begin; c != end; ++c) {
            port = port * 10 + (*c - '0');
            if (port > 65535) {
                return false;
            }
        }
    }
    authority.port(port);
    return true;
}

}  // namespace

void URIParser::init() {
    RagelParser::init();
    m_authorityMark = nullptr;
    cs = uri_parser_start;
}

bool URIParser::complete() const { return cs >= uri_parser_first_final; }

void URIParser::exec() {
    %% write exec;
}

%%{
    machine uri_authority_parser;
    include uri_common;

    main := authority;

    write data noerror noentry;
}%%

void URIAuthorityParser::init() {
    RagelParser::init();
    m_authorityMark = nullptr;
    m_atStart = true;
    cs = uri_authority_parser_start;
}

bool URIAuthorityParser::complete() const { return cs >= uri_authority_parser_first_final; }

void URIAuthorityParser::exec() {
    // The authority begins with the input: its start is both the userinfo's and the host's.
    if (m_atStart) {
        mark = m_authorityMark = p;
        m_atStart = false;
    }
    %% write exec;
}

%%{
    machine uri_path_parser;
    include uri_common;

    main := ( ( pchar | '/' @slash )+ >mark %path_end )?;

    write data noerror noentry;
}%%

void URIPathParser::init() {
    RagelParser::init();
    cs = uri_path_parser_start;
}

bool URIPathParser::complete() const { return cs >= uri_path_parser_first_final; }

void URIPathParser::exec() {
    %% write exec;
}

%%{
    machine query_string_parser;

    action pair_start { mark = fpc + 1; }
    action key_end {
        m_current = m_queryString.emplace(URI::decodeBytes(mark, fpc - mark, true), std::string());
        mark = nullptr;
    }
    action value_start { mark = fpc + 1; }
    action value_end {
        if (m_current->first.empty() && fpc == mark) {
            m_queryString.erase(m_current);
        } else {
            m_current->second = URI::decodeBytes(mark, fpc - mark, true);
        }
        mark = nullptr;
    }
    action no_value {
        if (m_current->first.empty()) {
            m_queryString.erase(m_current);
        }
    }

    pct_encoded = '%' xdigit xdigit;
    unreserved = alnum | [\-._~];
    item_char = unreserved | pct_encoded | [!$'()*+,:@/?];

    key = item_char*;
    value = ( item_char | '=' )*;
    pair = key %key_end ( '=' @value_start value %value_end | zlen %no_value );

    main := pair ( [&;] @pair_start pair )*;

    write data noerror noentry;
}%%

void QueryStringParser::init() {
    RagelParser::init();
    m_atStart = true;
    cs = query_string_parser_start;
}

bool QueryStringParser::complete() const { return cs >= query_string_parser_first_final; }

void QueryStringParser::exec() {
    if (m_atStart) {
        mark = p;
        m_atStart = false;
    }
    %% write exec;
}

}  // namespace Veltan
