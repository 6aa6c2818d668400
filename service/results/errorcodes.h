// The system's result code, its two texts (a message and a detail line built from branding
// strings) and the exception that carries a code.
//
// The code tables are built once per process on first use and only read afterwards; every
// function here may be called from any thread. A missing branding bundle never fails a lookup:
// texts become empty, except the detail of a code without a detail entry, which is its value
// written as "0x%08x".
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <exception>
#include <string>

#include "service/results/errorcodes.inc"

enum BrellocErrorCode : std::int32_t {
#define BRELLOC_ERROR_CODE_ENUMERATOR(name, value, message, detail) name = value,
    BRELLOC_ERROR_CODES(BRELLOC_ERROR_CODE_ENUMERATOR)
#undef BRELLOC_ERROR_CODE_ENUMERATOR
};

// Fills both tables unless already filled; the text functions call it themselves.
void BuildErrorMessageTables();

// The message: the code's template with the product name (branding 1002) as its insert; for a
// code without an entry, branding string 1557 as it stands.
wxString GetErrorMessage(BrellocErrorCode code);
// The detail: the code's template with branding string 1556 as its insert (left empty when
// `emptyInsert`); for a code without a detail entry, "0x%08x" of the code.
wxString GetErrorDetail(BrellocErrorCode code, bool emptyInsert = false);
// The code's enumerator name, or its value as "0x%08x" for one outside the table (log lines).
std::string ErrorCodeName(BrellocErrorCode code);

// Carries a result code; what() is the code's message in UTF-8.
class BrellocException : public std::exception {
public:
    explicit BrellocException(BrellocErrorCode code);
    const char* what() const noexcept override { return m_message.c_str(); }
    BrellocErrorCode code() const { return m_code; }

private:
    std::string m_message;
    BrellocErrorCode m_code;
};
