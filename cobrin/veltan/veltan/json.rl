// The JSON machine. Objects and arrays are sub-machines entered with fcall at "{" and "["
// and left with fret at "}" and "]"; the value stack (m_values) follows the nesting: a member
// name or a new array element pushes the value it fills, the end of that value pops it.

#include "veltan/json.h"

#include <string>

namespace Veltan {
namespace JSON {

%%{
    machine json_parser;

    prepush { growStack(); }
    postpop { shrinkStack(); }

    action string_start { mark = fpc + 1; }
    # Leaving actions of a string run on the byte after its closing quote.
    action store_string {
        current() = unescape(mark, fpc - 1 - mark);
        mark = nullptr;
    }
    action member_name {
        Object& object = boost::get<Object>(current());
        m_values.push_back(&object[unescape(mark, fpc - 1 - mark)]);
        mark = nullptr;
    }
    action push_element {
        m_values.push_back(&appendElement(boost::get<Array>(current())));
    }
    action pop_value { m_values.pop_back(); }

    action store_true { current() = true; }
    action store_false { current() = false; }
    action store_null { current() = boost::blank(); }

    action number_start {
        mark = fpc;
        m_fraction = false;
    }
    action number_fraction { m_fraction = true; }
    action number_end {
        storeNumber(current(), mark, fpc, m_fraction);
        mark = nullptr;
    }

    action begin_object {
        if (top >= kMaxDepth) {
            cs = 0;
        } else {
            current() = Object();
            fcall object;
        }
    }
    action begin_array {
        if (top >= kMaxDepth) {
            cs = 0;
        } else {
            current() = Array();
            fcall array;
        }
    }
    action end_container { fret; }

    ws = [ \t\r\n]*;

    plain_char = any - ( 0..0x1f | '"' | '\\' );
    escape = '\\' ( ["\\/bfnrt] | 'u' xdigit{4} );
    string = '"' @string_start ( plain_char | escape )* '"';

    number = ( '-'? ( '0' | [1-9] digit* )
               ( '.' @number_fraction digit+ )?
               ( [eE] @number_fraction [+\-]? digit+ )? ) >number_start %number_end;

    value = string %store_string
        | number
        | 'true' @store_true
        | 'false' @store_false
        | 'null' @store_null
        | '{' @begin_object
        | '[' @begin_array;

    member = string %member_name ws ':' ws value %pop_value;
    object := ws ( member ( ws ',' ws member )* )? ws '}' @end_container;

    element = value >push_element %pop_value;
    array := ws ( element ( ws ',' ws element )* )? ws ']' @end_container;

    main := ws value ws;

    write data noerror noentry;
}%%

void Parser::init() {
    RagelParserWithStack::init();
    m_root = boost::blank();
    m_values.assign(1, &m_root);
    m_fraction = false;
    top = 0;
    cs = json_parser_start;
}

bool Parser::complete() const { return cs >= json_parser_first_final; }

void Parser::exec() {
    %% write exec;
}

}  // namespace JSON
}  // namespace Veltan
