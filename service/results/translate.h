// The one mapping from failures to result codes: at the edge of every server call, upload,
// download and manifest step the catching code calls TranslateCurrentException, which
// recognises the exception in flight, writes one error line to the service log (the toolkit's
// error level) when the case deserves it, and returns the code the job reports.
//
// Stateless apart from the translators that upper layers add at start-up; any thread or fiber.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "service/results/errorcodes.h"

namespace boost {
class exception;
}
namespace Veltan::HTTP {
class InvalidResponseException;
struct Response;
}  // namespace Veltan::HTTP

// Must be called inside a catch block. Rethrows the exception in flight and returns its code;
// an assertion failure is logged and propagates unchanged.
BrellocErrorCode TranslateCurrentException(const wxString& label);

// A translator of exception types that live above this library (the account-service client,
// sign-on, the database wrapper). Called inside a catch block; it rethrows, catches its own
// types and returns their code, and returns none for anything else. Translators are tried in the
// order added, after the library's own types and before "unexpected exception". Add them at
// start-up, before other threads run.
using ExceptionTranslator = std::function<std::optional<BrellocErrorCode>(const wxString& label)>;
void AddExceptionTranslator(ExceptionTranslator translator);
void ClearExceptionTranslatorsForTesting();

// A Windows or Winsock error number of a socket failure.
BrellocErrorCode SocketErrorToCode(std::int64_t error, const wxString& label);
// A system failure: the name of the failed function (none when null) and its error number.
BrellocErrorCode NativeErrorToCode(const char* function, std::int64_t error, const wxString& label);
// The server answered, but not as expected.
BrellocErrorCode InvalidResponseToCode(const Veltan::HTTP::InvalidResponseException& exception,
                                       const wxString& label);

// The same for a response already read: the exception's text, the response head (none when
// the exception came without one) and the first bytes of its body (at most 80 are shown).
BrellocErrorCode ResponseToCode(const wxString& label, const char* what,
                                const Veltan::HTTP::Response* response, const std::string& body);

// The error number attached to an exception, -1 when none; the name of the failed function,
// none when not attached.
std::int64_t GetLastErrorInfo(const boost::exception& exception);
std::optional<std::string> GetApiFunctionInfo(const boost::exception& exception);

// The account service's answer text ("OK", "ERROR: ...") as a code.
BrellocErrorCode ServerResponseToCode(const wxString& answer);
// A sign-on error text as a code.
BrellocErrorCode SSOErrorToCode(const wxString& text);

// What the translators of the account-service and sign-on exceptions do with the exception's
// text: log it with the label and map it.
BrellocErrorCode QVLExceptionToCode(const wxString& label, const std::string& what);
BrellocErrorCode SSOExceptionToCode(const wxString& label, const std::string& what);
