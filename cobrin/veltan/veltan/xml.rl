// The XML event machine. A start tag's ">" calls the content machine, which returns at the
// ">" of the end tag. Character data is written as runs that must be followed by markup, so
// that a run is reported once and not split.

#include "veltan/xml.h"

namespace Veltan {

%%{
    machine xml_parser;

    prepush { growStack(); }
    postpop { shrinkStack(); }

    action mark { mark = fpc; }
    action mark_next { mark = fpc + 1; }
    action start_tag {
        m_handler.startTag(token());
        mark = nullptr;
    }
    action end_tag {
        m_handler.endTag(token());
        mark = nullptr;
    }
    action empty_tag { m_handler.emptyTag(); }
    action attribute_name {
        m_handler.attributeName(token());
        mark = nullptr;
    }
    action attribute_value {
        if (fpc != mark) {
            m_handler.attributeValue(token());
        }
        mark = nullptr;
    }
    action inner_text {
        m_handler.innerText(token());
        mark = nullptr;
    }
    action reference {
        m_handler.reference(std::string(mark, fpc + 1));
        mark = nullptr;
    }
    action call_content {
        if (top >= kMaxDepth) {
            cs = 0;
        } else {
            fcall content;
        }
    }
    action return_content { fret; }

    S = [ \t\r\n]+;

    # Bytes as single characters: 0xC0-0xD6, 0xD8-0xF6, 0xF8-0xFF and 0xB7 written as the
    # signed values of a char.
    name_start = alpha | [_:] | -64..-42 | -40..-10 | -8..-1;
    name_char = name_start | digit | [.\-] | -73;
    Name = name_start name_char*;

    Eq = S? '=' S?;
    quoted_value = '"' @mark_next [^<"]* '"' @attribute_value
        | "'" @mark_next [^<']* "'" @attribute_value;
    attribute = Name >mark %attribute_name Eq quoted_value;
    tag_open = '<' Name >mark %start_tag ( S attribute )* S?;
    end_tag = '</' Name >mark %end_tag S? '>';

    reference = ( '&' ( Name | '#' digit+ | '#x' xdigit+ ) ';' ) >mark @reference;
    char_data = ( any - [<&] )+ >mark %inner_text;

    # An element inside content: "/>" ends it (emptyTag on the next byte, which content
    # always has), ">" enters its own content.
    element = tag_open ( '/>' %empty_tag | '>' @call_content );
    content := char_data? ( ( reference | element ) char_data? )* end_tag @return_content;

    # The prolog.
    version_num = '1.' digit+;
    enc_name = alpha ( alnum | [._\-] )*;
    xml_decl = '<?xml' S 'version' Eq ( '"' version_num '"' | "'" version_num "'" )
        ( S 'encoding' Eq ( '"' enc_name '"' | "'" enc_name "'" ) )?
        ( S 'standalone' Eq ( '"' ( 'yes' | 'no' ) '"' | "'" ( 'yes' | 'no' ) "'" ) )?
        S? '?>';
    pi_target = Name - ( [Xx][Mm][Ll] | 'xml-' name_char* );
    pi = '<?' pi_target ( '?>' | S ( any* :>> '?>' ) );
    system_literal = '"' [^"]* '"' | "'" [^']* "'";
    pubid_char = [ \r\na-zA-Z0-9] | [\-'()+,./:=?;!*#@$_%];
    pubid_literal = '"' pubid_char* '"' | "'" ( pubid_char - "'" )* "'";
    external_id = 'SYSTEM' S system_literal | 'PUBLIC' S pubid_literal S system_literal;
    doctype = '<!DOCTYPE' S Name ( S external_id )? S? '>';
    prolog = S? ( xml_decl S? )? ( doctype S? | ( pi S? )* );

    # The root: "/>" raises emptyTag on the whitespace or "<" after it, or at the end of input.
    root = tag_open ( '/>' %empty_tag | '>' @call_content );

    main := prolog root ( S | pi )*;

    write data noerror noentry;
}%%

void XMLParser::init() {
    RagelParserWithStack::init();
    top = 0;
    cs = xml_parser_start;
}

bool XMLParser::complete() const { return cs >= xml_parser_first_final; }

void XMLParser::exec() {
    %% write exec;
}

}  // namespace Veltan
