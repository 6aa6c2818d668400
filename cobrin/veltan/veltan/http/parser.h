// Generated machines (parser.rl) that read the text of HTTP/1.1 messages on the client side.
//
// ResponseParser  a response head (status line, header lines, blank line) into a Response.
// TrailerParser   header lines up to a blank line into an EntityHeaders record: the trailer of
//                 a chunked body and the head of a multipart body part.
// ListParser      a comma-separated list of tokens into a StringSet or an ordered list.
//
// Both header machines stop right after the LF of the blank line, so the bytes that follow
// (the body) are left for the next reader; `complete` holds from then on. Known headers are
// stored in their typed fields; every other header, and a known header whose value does not
// match its grammar, is stored by name in `EntityHeaders::extension` (repeated names joined by
// ", "). A folded continuation line is accepted and dropped: a value is taken from its first
// line. A byte that no rule allows, or a Content-Length too large for 64 bits, puts the machine
// in its error state; callers raise their own exceptions (see RagelParser). So does a head
// beyond the bounds that Parser states (one line, the whole head, the number of fields).
//
// Each parser is constructed over a record owned by the caller, which must outlive it; the
// record is not cleared by init. One fiber at a time; nothing here throws except
// std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "veltan/http/http.h"
#include "veltan/ragel.h"

namespace Veltan {
namespace HTTP {

// What the two header machines share: the line mark, the header and parameter names being
// read, and the targets that the action recognising a header name points at the record's
// fields for the value actions.
class Parser : public RagelParserWithStack {
public:
    // Bounds of one head, near what other HTTP clients and servers keep: longer lines, larger
    // heads or more fields put the machine in its error state.
    static constexpr std::size_t kMaxLineBytes = 256 * 1024;
    static constexpr std::uint64_t kMaxHeadBytes = 1024 * 1024;
    static constexpr std::size_t kMaxFields = 5000;

    // Clears the targets, the marks, `carryOver` and the stack; subclasses enter the start
    // state.
    void init() override;

protected:
    explicit Parser(EntityHeaders& entity) : m_entity(&entity) {
        maxCarryOver = kMaxLineBytes;
        maxInput = kMaxHeadBytes;
    }

    bool beyondBounds() const override { return m_fields > kMaxFields; }

    // The lower of `mark` and `lineMark` that are set.
    const char* oldestMark() const override;
    void shiftMarks(std::ptrdiff_t offset) override;

    // Action helpers (the machine's actions call these with positions into the input).
    void clearTargets();
    void saveHeaderName(const char* end);
    void storeExtension(const char* end);
    void addToken(const char* end);
    void startCoding(const char* end);
    void saveParameterName(const char* end);
    void storeParameter(const char* begin, const char* end, bool quoted);
    void startChallenge(const char* end);
    void storeDate(const char* end);
    // False when the digits do not fit in 64 bits.
    bool storeNumber(const char* end, std::uint64_t& target);
    void addProduct();
    void addComment(const char* end);
    // Restores the stack to the Server value's level when a comment runs into the line end.
    void abandonComment();

    // Start of the current header's name, then of its value.
    const char* lineMark = nullptr;
    std::string m_headerName;
    std::string m_parameterName;
    Product m_product;
    // Known-header value that has run past its grammar inside a called sub-machine.
    bool m_knownFailed = false;
    // Nesting level of the comment being read (0: the outermost).
    std::size_t m_commentDepth = 0;
    // Header lines begun so far.
    std::size_t m_fields = 0;

    EntityHeaders* m_entity;

    // Targets of the header being read.
    StringSet* m_stringSet = nullptr;
    std::vector<std::string>* m_stringList = nullptr;
    ParameterizedList* m_parameterizedList = nullptr;
    StringMap* m_parameters = nullptr;
    ChallengeList* m_challengeList = nullptr;
    AuthParams* m_authParams = nullptr;
    Date* m_date = nullptr;
    ProductList* m_productList = nullptr;
    ProductOrCommentList* m_productAndCommentList = nullptr;

    // Values committed only when their whole line matches.
    MediaType m_mediaType;
    ETag m_tag;
};

// Reads a response head into the Response given to the constructor.
class ResponseParser : public Parser {
public:
    explicit ResponseParser(Response& response);
    void init() override;
    bool complete() const override;

protected:
    void exec() override;

private:
    void storeLocation(const char* end);

    Response* m_response;
    Version* m_version;
    GeneralHeaders* m_general;
    ResponseHeaders* m_responseHeaders;
    URI* m_location;
    std::uint8_t m_major = 0;  // read before the minor
};

// Reads header lines up to a blank line into the EntityHeaders given to the constructor.
class TrailerParser : public Parser {
public:
    explicit TrailerParser(EntityHeaders& entity);
    void init() override;
    bool complete() const override;

protected:
    void exec() override;
};

// Reads `token *( "," token )` with linear whitespace (SP, HT, CRLF followed by SP or HT)
// around the tokens and commas into a set or an ordered list.
class ListParser : public RagelParserWithStack {
public:
    explicit ListParser(StringSet& set) : m_set(&set) {}
    explicit ListParser(std::vector<std::string>& list) : m_list(&list) {}
    void init() override;
    bool complete() const override;

protected:
    void exec() override;

private:
    void addToken(const char* end);

    StringSet* m_set = nullptr;
    std::vector<std::string>* m_list = nullptr;
};

}  // namespace HTTP
}  // namespace Veltan
