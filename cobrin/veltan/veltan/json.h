// JSON texts (RFC 4627 grammar, any value at the top level) read into a value tree.
//
// JSON::Value   a tagged union of seven kinds, in index order: null (boost::blank, the kind of
//               a new value), bool, signed 64-bit integer, double, text (UTF-8 bytes),
//               JSON::Array, JSON::Object. Values copy deeply. `boost::get` of a kind the value
//               does not hold throws boost::bad_get.
// JSON::Array   std::vector of values.
// JSON::Object  std::map from member name to value, names in byte order, one entry per name.
// JSON::Parser  the generated machine that fills a root value (given to the constructor, not
//               owned) in one pass. Objects and arrays are sub-machines on the parser's call
//               stack.
//
// What the parser stores:
//   - a number with a fraction or an exponent becomes a double, any other an integer; an
//     integer beyond the 64-bit range saturates at the nearest limit;
//   - a text is unescaped; "\u" escapes are written as UTF-8, a surrogate pair as one code
//     point; a surrogate escape without its partner becomes U+FFFD (three bytes) rather than
//     bytes that are not UTF-8; other bytes of 0x80 and above pass unchanged (not validated);
//   - a repeated member name selects the existing member, so the last value wins;
//   - objects and arrays nest at most kMaxDepth deep: deeper input is an error (the tree is
//     copied and destroyed recursively, and answers are read on fiber stacks);
//   - one parse reads at most kMaxInputBytes: longer input is an error, so that a peer cannot
//     grow the tree without end.
//
// The parser raises nothing: a grammar failure shows as `error` (what was stored before stays
// in the root), input that ended inside a value as `complete` being false. A number or text
// at the very end of the input is stored only by the end-of-input step, so run it with the end
// marked (the whole-text and stream forms do). Callers raise their own exceptions.
//
// Threads: a parser and its root are used by one fiber at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/blank.hpp>
#include <boost/variant.hpp>

#include "veltan/ragel.h"

namespace Veltan {
namespace JSON {

using Value = boost::make_recursive_variant<boost::blank, bool, std::int64_t, double, std::string,
                                            std::vector<boost::recursive_variant_>,
                                            std::map<std::string, boost::recursive_variant_>>::type;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;

class Parser : public RagelParserWithStack {
public:
    static constexpr std::size_t kMaxDepth = 512;
    static constexpr std::uint64_t kMaxInputBytes = 8 * 1024 * 1024;

    explicit Parser(Value& root) : m_root(root) { maxInput = kMaxInputBytes; }

    // Sets the root to null and enters the start state.
    void init() override;
    bool completeBeforeEnd() const override { return false; }
    // A whole top-level value has been read (whitespace may follow).
    bool complete() const override;

    // The text between the quotes of a string token, unescaped as described above.
    static std::string unescape(const char* text, std::size_t length);

protected:
    void exec() override;

private:
    Value& current() { return *m_values.back(); }
    // Appends a null element. A value's move is not noexcept (boost::recursive_wrapper), so a
    // vector that grows by itself would copy every element deeply; this grows it by moving.
    static Value& appendElement(Array& array);
    // Stores a number token that the grammar has validated.
    static void storeNumber(Value& target, const char* begin, const char* end, bool fraction);

    Value& m_root;
    std::vector<Value*> m_values;  // bottom: the root; top: the value the next token fills
    bool m_fraction = false;       // the number being read has a fraction or an exponent
};

}  // namespace JSON
}  // namespace Veltan
