/*
 * Turns failures into result codes: exceptions in flight, HTTP answers and the server's own error
 * strings. TranslateCurrentException rethrows the exception being handled, and its handlers either
 * pick a code directly or pass on to the helpers for socket errors, native errors and invalid
 * responses. ResponseToCode and the QVL exception path both use ServerResponseToCode, where the
 * server's wording is matched by prefix. Registered translators are asked last, about exceptions
 * that no handler recognises.
 */
#include "service/results/translate.h"

#include <wx/log.h>
#include <wx/thread.h>

#include <boost/exception/all.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "service/settings/optionssettings.h"
#include "veltan/exception.h"
#include "veltan/http/broker.h"
#include "veltan/http/client.h"
#include "veltan/http/http.h"
#include "veltan/socks.h"
#include "veltan/streams/ssl.h"

namespace {

// A local static is built on first use, so a translator can be registered even while other static
// objects are still being initialised.
std::vector<ExceptionTranslator>& translators() {
    static std::vector<ExceptionTranslator> list;
    return list;
}

// The line is passed as an argument, not as the format, so percent signs in server text are logged
// as they are.
void logError(const wxString& line) {
    wxLogError("%s", line);
}

// Bytes that are not valid UTF-8 give an empty string, which ResponseToCode checks for.
wxString fromUtf8(const std::string& text) {
    return wxString::FromUTF8(text.data(), text.size());
}

// Call it only from within a catch handler: a bare throw with no exception in flight ends the
// process. The empty handlers merely sort out the types Boost can describe; once they are left,
// the outer exception is current again and is described below.
wxString diagnosticText() {
    try {
        throw;
    } catch (const boost::exception&) {
    } catch (const std::exception&) {
    } catch (...) {
        return "No diagnostic information available.";
    }
    return fromUtf8(boost::current_exception_diagnostic_information());
}

// A missing function name matches nothing.
bool is(const std::optional<std::string>& function, const char* name) {
    return function && *function == name;
}

// Tells a requested stop from a real failure. This() is null on threads that wxWidgets did not
// create, and these count as not stopping.
bool currentWorkerIsStopping() {
    if (wxThread::IsMain())
        return false;
    wxThread* thread = wxThread::This();
    return thread && thread->TestDestroy();
}

// Limits which numbers from a response may become a result code unchanged. Zero is not among them,
// so a missing or non-numeric header has no effect. A number let through need not have an entry in
// the code table; 109 is one without.
bool passedThroughExtendedCode(long code) {
    return (code >= 1 && code <= 24) || (code >= 100 && code <= 110) || code == -17 || code == -18;
}

std::optional<std::string> header(const Veltan::HTTP::Response& response, const char* name) {
    const auto& extension = response.entity.extension;
    auto it = extension.find(name);
    if (it == extension.end())
        return std::nullopt;
    return it->second;
}

// Fetches up to 80 bytes for the log line. One read may deliver less than asked for, hence the
// loop until the buffer is full or the stream ends. A failure yields an empty string, dropping
// what was read so far, so that it does not replace the error being translated.
std::string firstBodyBytes(Veltan::HTTP::ClientRequest& request) {
    try {
        if (!request.hasResponseBody())
            return {};
        auto stream = request.responseStream();
        std::string body(80, '\0');
        std::size_t have = 0;
        while (have < body.size()) {
            std::size_t got = stream->read(body.data() + have, body.size() - have);
            if (got == 0)
                break;
            have += got;
        }
        body.resize(have);
        return body;
    } catch (...) {
        return {};
    }
}

}  // namespace

// Translators are asked in the order they were added. The list has no lock, so registration has to
// be finished before other threads translate exceptions.
void AddExceptionTranslator(ExceptionTranslator translator) {
    translators().push_back(std::move(translator));
}

void ClearExceptionTranslatorsForTesting() {
    translators().clear();
}

// Gives -1 when no number is attached, which keeps that case apart from an attached 0:
// SocketErrorToCode treats 0 as a possible stop of the worker, while -1 takes its default branch.
std::int64_t GetLastErrorInfo(const boost::exception& exception) {
    const auto* error = boost::get_error_info<Veltan::errinfo_lasterror>(exception);
    return error ? static_cast<std::int64_t>(*error) : -1;
}

std::optional<std::string> GetApiFunctionInfo(const boost::exception& exception) {
    const auto* function = boost::get_error_info<boost::errinfo_api_function>(exception);
    if (!function || !*function)
        return std::nullopt;
    return std::string(*function);
}

BrellocErrorCode SocketErrorToCode(std::int64_t error, const wxString& label) {
    switch (error) {
        case 0:
            // With no error number, a worker asked to stop explains the closed connection;
            // otherwise the cause is unknown.
            return currentWorkerIsStopping() ? EC_CANCELLED : EC_UNEXPECTED_EXCEPTION;
        case 64:
        case 10052:
        case 10060:
            return EC_CONNECTION_TIMED_OUT;
        case 1225:
        case 10054:
        case 10061:
            return EC_CONNECTION_FAILED;
        case 1231:
        case 1232:
        case 10050:
        case 10051:
        case 10065:
        case 11001:
        case 11002:
        case 11003:
        case 11004:
            return EC_NETWORK_UNREACHABLE;
        // Same result as the connection failures above, but logged, because the number was not
        // expected.
        default:
            logError(wxString::Format("%s: unexpected connection failure: %lld", label,
                                      static_cast<long long>(error)));
            return EC_CONNECTION_FAILED;
    }
}

// The number is looked at first, and the function name decides only what the switch leaves open.
// Error 64 from "ConnectEx" breaks out of the switch, is logged and gives EC_CONNECTION_FAILED;
// from a function not named here, or with a null name, it gives EC_UNEXPECTED_SYSTEM_ERROR.
BrellocErrorCode NativeErrorToCode(const char* function, std::int64_t error,
                                   const wxString& label) {
    std::optional<std::string> name;
    if (function)
        name = function;
    switch (error) {
        case 8:
            return EC_OUT_OF_MEMORY;
        case 64:
            // The reverse of the socket rows: a reset seen by a send means the answer was lost.
            if (is(name, "WSASend"))
                return EC_RECEIVE_FAILED;
            if (is(name, "WSARecv"))
                return EC_SEND_FAILED;
            break;
        case 112:
            return EC_DISK_FULL;
        case 1222:
        case 1231:
        case 1232:
            return EC_NETWORK_UNREACHABLE;
        case 1223:
            return EC_CANCELLED;
        case 1225:
            return EC_CONNECTION_FAILED;
        default:
            break;
    }
    if (is(name, "ConnectEx") || is(name, "connect")) {
        logError(wxString::Format("%s: unexpected connection failure: %lld", label,
                                  static_cast<long long>(error)));
        return EC_CONNECTION_FAILED;
    }
    logError(wxString::Format("%s: unexpected native exception: %lld", label,
                              static_cast<long long>(error)));
    return EC_UNEXPECTED_SYSTEM_ERROR;
}

BrellocErrorCode InvalidResponseToCode(const Veltan::HTTP::InvalidResponseException& exception,
                                       const wxString& label) {
    auto request = exception.request();
    // Without a request there is neither header nor status, so ResponseToCode logs what() and ends
    // at EC_UNEXPECTED_RESPONSE.
    if (!request)
        return ResponseToCode(label, exception.what(), nullptr, {});
    const Veltan::HTTP::Response& response = request->response();
    return ResponseToCode(label, exception.what(), &response, firstBodyBytes(*request));
}

// Asks three sources in turn: the QVL-Response header, the X-Extended-Error-Code header, then the
// HTTP status. A 403 with "QVL-Response: OK" therefore passes the first two and ends as an
// authentication failure. A null response counts as status 0, and body serves only the log.
BrellocErrorCode ResponseToCode(const wxString& label, const char* what,
                                const Veltan::HTTP::Response* response, const std::string& body) {
    int status = response ? response->status.status : 0;
    if (response) {
        if (auto answer = header(*response, "QVL-Response")) {
            BrellocErrorCode code = ServerResponseToCode(fromUtf8(*answer));
            // An "OK" beside a refused status is not success: the status decides then.
            if (code != EC_UNEXPECTED_RESPONSE && code != EC_SUCCESS) {
                logError(
                    wxString::Format("%s: %d; QVL-Response: %s", label, status, fromUtf8(*answer)));
                return code;
            }
        }
    }

    std::string description;
    if (what && *what)
        description += std::string(what) + " ";
    long extended = 0;
    if (response) {
        if (auto value = header(*response, "X-Extended-Error-Code")) {
            // Text that is not a number becomes 0 and is then treated like an absent header.
            extended = std::atol(value->c_str());
            if (extended != 0)
                description += std::to_string(extended) + " ";
        }
        const auto& line = response->status;
        description += "HTTP/" + std::to_string(line.version.major) + "." +
                       std::to_string(line.version.minor) + " " + std::to_string(line.status) +
                       " " + line.reason;
        if (!body.empty())
            description += ": " + body.substr(0, 80);
    }
    // The body is cut at a byte count, which can split a UTF-8 character and make the conversion
    // return nothing. Reading the bytes as 8-bit text then keeps the log line from being lost.
    wxString text = fromUtf8(description);
    if (text.empty() && !description.empty())
        text = wxString::From8BitData(description.data(), description.size());
    logError(wxString::Format("%s: invalid response: %s", label, text));

    // Comes before the status: a 500 with extended code 17 returns 17, not EC_SERVER_ERROR.
    if (passedThroughExtendedCode(extended))
        return static_cast<BrellocErrorCode>(extended);
    switch (status) {
        case 400:
        case 411:
        case 412:
            return EC_BAD_REQUEST;
        case 401:
        case 403:
            // The same refusal gets a different code, and so a different text, when logins are
            // checked by a directory.
            return IsDirectoryAuthType() ? EC_DIRECTORY_AUTHENTICATION_FAILED
                                         : EC_AUTHENTICATION_FAILED;
        case 404:
            return EC_NOT_FOUND;
        case 405:
        case 416:
            return EC_METHOD_NOT_ALLOWED;
        case 407:
            return EC_PROXY_ERROR;
        case 408:
            return EC_REQUEST_TIMEOUT;
        case 409:
        case 415:
            return EC_CONFLICT;
        case 500:
            return EC_SERVER_ERROR;
        case 503:
            return EC_SERVICE_UNAVAILABLE;
        default:
            return EC_UNEXPECTED_RESPONSE;
    }
}

// Call it only from within a catch handler, since it rethrows the current exception to find its
// type. The first matching handler wins, so a type derived from another has to stand before it; a
// new handler placed below its base class would not be reached.
BrellocErrorCode TranslateCurrentException(const wxString& label) {
    using namespace Veltan;
    try {
        throw;
    } catch (const BrellocException& e) {
        return e.code();
    } catch (const OperationAbortedException&) {
        return EC_CANCELLED;
    } catch (const CertificateVerificationException&) {
        return EC_CERTIFICATE_INVALID;
    } catch (const TimedOutException& e) {
        auto function = GetApiFunctionInfo(e);
        if (is(function, "ConnectEx") || is(function, "connect"))
            return EC_CONNECTION_TIMED_OUT;
        if (is(function, "WSASend"))
            return EC_SEND_FAILED;
        // Also taken when the exception names no function.
        return EC_RECEIVE_FAILED;
    } catch (const SocketException& e) {
        // The direction of the transfer outranks the error number, which is looked at only when
        // the function is neither of these two.
        auto function = GetApiFunctionInfo(e);
        if (is(function, "WSARecv"))
            return EC_RECEIVE_FAILED;
        if (is(function, "WSASend"))
            return EC_SEND_FAILED;
        return SocketErrorToCode(GetLastErrorInfo(e), label);
    } catch (const StreamException& e) {
        // A source other than these two, or none at all, goes on to the logged general case.
        if (const auto* source = HTTP::exceptionSource(e)) {
            if (*source == HTTP::CONNECTING)
                return EC_CONNECTION_FAILED;
            if (*source == HTTP::EXCHANGE)
                return EC_BAD_REQUEST;
        }
        logError(wxString::Format("%s: StreamException: %s", label, diagnosticText()));
        return EC_UNEXPECTED_SYSTEM_ERROR;
    } catch (const NativeException& e) {
        auto function = GetApiFunctionInfo(e);
        return NativeErrorToCode(function ? function->c_str() : nullptr, GetLastErrorInfo(e),
                                 label);
    } catch (const HTTP::InvalidResponseException& e) {
        // Reading the response can throw in its turn, and handlers of the same try block do not
        // catch what another of them throws. Without this inner block such a failure would reach
        // the caller instead of a code.
        try {
            return InvalidResponseToCode(e, label);
        } catch (...) {
            logError(wxString::Format("%s: exception translating error response: %s", label,
                                      diagnosticText()));
            return EC_UNEXPECTED_RESPONSE;
        }
    } catch (const HTTP::PriorRequestFailedException&) {
        return EC_BAD_REQUEST;
    } catch (const HTTP::PriorConnectionFailedException&) {
        return EC_PRIOR_CONNECTION_FAILED;
    } catch (const HTTP::Exception&) {
        logError(wxString::Format("%s: http exception: %s", label, diagnosticText()));
        return EC_BAD_REQUEST;
    } catch (const SOCKS::Exception&) {
        return EC_PROXY_ERROR;
    } catch (...) {
        // Runs inside the handler, so a translator can rethrow the current exception to inspect
        // it. The first one to return a code ends the search; an empty result passes the exception
        // to the next.
        for (const auto& translator : translators()) {
            // A translator that rethrows (an assertion) lets the failure reach the caller.
            if (auto code = translator(label))
                return *code;
        }
        logError(wxString::Format("%s: unexpected exception: %s", label, diagnosticText()));
        return EC_UNEXPECTED_EXCEPTION;
    }
}

// The full text is logged before the mapping, which keeps nothing but a code.
BrellocErrorCode QVLExceptionToCode(const wxString& label, const std::string& what) {
    wxString text = fromUtf8(what);
    logError(wxString::Format("%s: QVLException: %s", label, text));
    return ServerResponseToCode(text);
}

BrellocErrorCode SSOExceptionToCode(const wxString& label, const std::string& what) {
    wxString text = fromUtf8(what);
    logError(wxString::Format("%s: SSOException: %s", label, text));
    return SSOErrorToCode(text);
}

// Accepts "OK" in either case, or "ERROR: " in exactly this spelling followed by a reason. The
// reason is upper-cased and trimmed, and a leading part in parentheses is removed: "ERROR: (12)
// invalid token" becomes "(12) INVALID TOKEN", then "INVALID TOKEN", and gives the bad login code.
// An opening parenthesis that is not closed stays, and then no row matches.
BrellocErrorCode ServerResponseToCode(const wxString& answer) {
    if (answer.CmpNoCase("OK") == 0)
        return EC_SUCCESS;
    wxString rest;
    if (!answer.StartsWith("ERROR: ", &rest)) {
        logError(wxString::Format("Unrecognized response from servers: %s", answer));
        return EC_UNEXPECTED_EXCEPTION;
    }
    rest.MakeUpper();
    rest.Trim(true).Trim(false);
    if (rest.StartsWith("(")) {
        int close = rest.Find(')');
        if (close != wxNOT_FOUND) {
            rest = rest.Mid(close + 1);
            rest.Trim(false);
        }
    }
    const bool directory = IsDirectoryAuthType();
    struct Row {
        const char* prefix;
        BrellocErrorCode code;
    };
    const BrellocErrorCode badLogin =
        directory ? EC_DIRECTORY_AUTHENTICATION_FAILED : EC_AUTHENTICATION_FAILED;
    // Prefixes must be in upper case, like the text they are compared with. The first match wins,
    // so a longer prefix goes before a shorter one that begins it: with "NO USER" above "NO USER
    // SENT", a missing login name would be reported as an unknown user.
    const Row rows[] = {
        {"INVALID EMAIL ADDRESS", EC_INVALID_EMAIL_ADDRESS},
        {"MACHINE TRANSFER FAILED", EC_MACHINE_TRANSFER_FAILED},
        {"MACHINE CREATION FAILED", EC_MACHINE_CREATION_FAILED},
        {"USER CREATION FAILED", EC_USER_CREATION_FAILED},
        {"INVALID TREE POSITION", EC_INVALID_TREE_POSITION},
        {"USER QUOTA INITIALIZATION FAILED", EC_MACHINE_CREATION_FAILED},
        {"INVALID PASSWORD", badLogin},
        {"NO USER SENT", badLogin},
        {"NO PASSWORD SENT", badLogin},
        {"NO EMAIL ADDRESS SENT", badLogin},
        {"INVALID TOKEN", badLogin},
        {"COULD NOT FIND MACHINE", EC_MACHINE_NOT_FOUND},
        {"ENCRYPTION ALREADY SET", EC_ENCRYPTION_ALREADY_SET},
        {"REFERRAL DUPLICATE MACHINE ID", EC_DUPLICATE_MACHINE_ID},
        {"NO MACHINE SENT", EC_BAD_REQUEST},
        {"NO KEY SENT", EC_BAD_REQUEST},
        {"COULD NOT FIND USER", EC_USER_NOT_FOUND},
        {"NO USER", EC_USER_NOT_FOUND},
        {"CLIENT UPGRADE REQUIRED", EC_CLIENT_UPGRADE_REQUIRED},
        {"DB ERROR", EC_MACHINE_CREATION_FAILED},
        {"MISMATCHED KEY", EC_ENCRYPTION_KEY_MISMATCH},
        {"PASSWORD NOT COMPLEX ENOUGH", EC_PASSWORD_NOT_COMPLEX},
        {"PASSWORD CHANGE REQUIRED", EC_PASSWORD_CHANGE_REQUIRED},
        {"INSUFFICIENT QUOTA", EC_INSUFFICIENT_QUOTA},
        {"INVALID REGION", EC_INVALID_REGION},
        {"INVALID SERIAL ID", EC_SEED_DEVICE_NOT_FOUND},
        {"COULD NOT FIND SEED DEVICE", EC_SEED_DEVICE_NOT_FOUND},
        {"TOO MANY AUTH FAILURES", EC_TOO_MANY_AUTH_FAILURES},
        {"PLATFORM MISMATCH", EC_PLATFORM_MISMATCH},
        {"NO SEED ORDER FOR MACHINE", EC_NO_SEED_ORDER},
        {"SEED ORDER CANCELLED FOR MACHINE", EC_NO_SEED_ORDER},
        {"NO SEED ORDER, CANNOT CREATE SEED DEVICE", EC_NO_SEED_ORDER},
        {"INVALID SEED DEVICE STATUS", EC_INVALID_SEED_DEVICE_STATUS},
        {"INVALID STATUS FOR CREATE SEED DEVICE", EC_INVALID_SEED_DEVICE_STATUS},
        {"WRONG-CLIENT", EC_WRONG_CLIENT},
    };
    // Whatever follows the prefix is ignored, so the server may add details to a reason.
    for (const auto& row : rows)
        if (rest.StartsWith(row.prefix))
            return row.code;
    logError(wxString::Format("Unrecognized server error: %s", answer));
    return EC_UNEXPECTED_RESPONSE;
}

// Matches by prefix after lower-casing, so the rows must be in lower case. The text is not
// trimmed; a leading blank prevents a match. An unknown text is not logged here, as
// SSOExceptionToCode has already done so.
BrellocErrorCode SSOErrorToCode(const wxString& text) {
    wxString lower = text.Lower();
    const std::pair<const char*, BrellocErrorCode> rows[] = {
        {"invalid_subdomain", EC_SSO_INVALID_SUBDOMAIN},
        {"invalid_saml", EC_SSO_INVALID_SAML},
        {"invalid_code", EC_SSO_INVALID_CODE},
        {"unexpected response", EC_SSO_UNEXPECTED_RESPONSE},
    };
    for (const auto& [prefix, code] : rows)
        if (lower.StartsWith(prefix))
            return code;
    return EC_UNEXPECTED_RESPONSE;
}
