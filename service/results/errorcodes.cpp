/*
 * Maps result codes to branding texts and to printable names. The row list BRELLOC_ERROR_CODES is
 * expanded both into two lookup tables and into a switch, so a new row reaches texts and names
 * together. The text functions first make sure that the tables exist, then find a string id and
 * have the branding code format it.
 */
#include "service/results/errorcodes.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "service/branding/branding.h"

namespace {

constexpr std::uint32_t kProductNameId = 1002;
constexpr std::uint32_t kDetailInsertId = 1556;
constexpr std::uint32_t kUnknownMessageId = 1557;

using Table = std::unordered_map<std::int32_t, std::uint32_t>;

// Filled once under the lock and never changed again, so lookups need no lock; never freed,
// so that texts can still be asked for while static objects are being destroyed.
const Table* g_messages = nullptr;
const Table* g_details = nullptr;
std::once_flag g_built;

// The cast to unsigned gives negative codes their two's complement digits: -49 becomes 0xffffffcf.
// Ten characters and the terminator fit the buffer.
wxString hexCode(BrellocErrorCode code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<std::uint32_t>(code));
    return text;
}

}  // namespace

void BuildErrorMessageTables() {
    std::call_once(g_built, [] {
        auto* messages = new Table;
        auto* details = new Table;
// A negative detail marks a row without a detail text, which is left out of that table.
#define BRELLOC_ERROR_CODE_ROW(name, value, message, detail) \
    (*messages)[value] = message;                            \
    if ((detail) >= 0)                                       \
        (*details)[value] = static_cast<std::uint32_t>(detail);
        BRELLOC_ERROR_CODES(BRELLOC_ERROR_CODE_ROW)
#undef BRELLOC_ERROR_CODE_ROW
        g_messages = messages;
        g_details = details;
    });
}

wxString GetErrorMessage(BrellocErrorCode code) {
    BuildErrorMessageTables();
    auto it = g_messages->find(code);
    if (it == g_messages->end())
        return Branding::GetText(kUnknownMessageId);
    return Branding::FormatString(it->second, {Branding::GetText(kProductNameId)});
}

wxString GetErrorDetail(BrellocErrorCode code, bool emptyInsert) {
    BuildErrorMessageTables();
    auto it = g_details->find(code);
    if (it == g_details->end())
        return hexCode(code);
    wxString insert = emptyInsert ? wxString() : Branding::GetText(kDetailInsertId);
    return Branding::FormatString(it->second, {insert});
}

std::string ErrorCodeName(BrellocErrorCode code) {
    // There is no default: a value outside the table leaves the switch and is written in hex. Rows
    // need distinct values, as a repeated case label does not compile.
    switch (code) {
#define BRELLOC_ERROR_CODE_NAME(name, value, message, detail) \
    case name:                                                \
        return #name;
        BRELLOC_ERROR_CODES(BRELLOC_ERROR_CODE_NAME)
#undef BRELLOC_ERROR_CODE_NAME
    }
    return hexCode(code).ToStdString();
}

// The text is fetched once here, so a later change of branding does not alter what().
BrellocException::BrellocException(BrellocErrorCode code)
    : m_message(GetErrorMessage(code).utf8_string()), m_code(code) {}
