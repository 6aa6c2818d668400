/*
 * Checks the mapping from failures to result codes, and the error lines that go with it, along two
 * paths. Exceptions are thrown and caught by `translate`, so they reach TranslateCurrentException
 * while in flight; error numbers, response heads and answer texts are passed straight to their
 * mapping functions. Log output is captured and compared with the code. Two pieces of state reach
 * beyond a single call: the added translators, which the test that adds one clears again, and the
 * auth type in the settings, which changes the code of a refused sign-in.
 */
#include "service/results/translate.h"

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/thread.h>

#include <boost/exception/all.hpp>

#include <stdexcept>

#include "service/settings/settings_testing.h"
#include "veltan/exception.h"
#include "veltan/http/broker.h"
#include "veltan/http/http.h"
#include "veltan/socks.h"
#include "veltan/streams/ssl.h"

namespace {

using namespace Veltan;

// Collects the error lines written while it is the active log target.
class CapturedLog : public wxLog {
public:
    // SetActiveTarget hands back the target it replaces, and the destructor reinstates it.
    // Instances must therefore end in reverse order of creation, as scoped locals do; otherwise
    // the active target could point at a destroyed object.
    CapturedLog() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~CapturedLog() override { wxLog::SetActiveTarget(m_previous); }
    std::vector<wxString> lines;

protected:
    // Overriding at this level receives the bare message, before wxLog's own DoLogRecord would add
    // a time stamp and level prefix. That is why tests can compare whole lines.
    void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&) override {
        // Records of other levels are dropped, so a case that expects no error line still passes
        // when a warning or debug message is written.
        if (level == wxLOG_Error)
            lines.push_back(text);
    }

private:
    // Not owned; kept just to be reinstated.
    wxLog* m_previous;
};

// Throws a copy of the exception and translates it inside the handler, because
// TranslateCurrentException rethrows what is in flight. The thrown type is E itself, so an
// argument held as a base type would lose its derived type here. The label "put" is the prefix of
// the lines expected in the table below.
template <typename E>
BrellocErrorCode translate(E exception, std::vector<wxString>* lines = nullptr) {
    // A fresh log for each call keeps the lines of one case out of the next.
    CapturedLog log;
    BrellocErrorCode code;
    try {
        throw exception;
    } catch (...) {
        code = TranslateCurrentException("put");
    }
    // Copied out while the log still exists; callers that check just the code pass nothing.
    if (lines)
        *lines = log.lines;
    return code;
}

// Attaches the optional details a failing system call would carry. A null function or an empty
// error leaves that item off entirely, which differs from attaching the number 0: the "socket
// bare" case has no number and its line shows -1.
template <typename E>
E with(E e, const char* function, std::optional<std::uint32_t> error = std::nullopt) {
    if (function)
        e << boost::errinfo_api_function(function);
    if (error)
        e << errinfo_lasterror(*error);
    return e;
}

using TranslateTest = SettingsTestRoot;

TEST_F(TranslateTest, ExceptionTypesMapInOrder) {
    // The same exception type with different source tags maps differently: CONNECTING gives
    // EC_CONNECTION_FAILED and EXCHANGE gives EC_BAD_REQUEST, both silently. The untagged "stream
    // untagged" case gives -38 and an error line. The null response in `noHead` covers an answer
    // without a head.
    StreamException connecting, exchanging;
    connecting << HTTP::errinfo_source(HTTP::CONNECTING);
    exchanging << HTTP::errinfo_source(HTTP::EXCHANGE);
    HTTP::InvalidResponseException noHead("no head", nullptr);

    // Each case wraps its own `translate` call, since storing exceptions of different types in one
    // table would lose the type that selects the code. The type also outranks attached details:
    // the aborted case carries WSARecv and 64 yet gives -9, while a NativeException with the same
    // details is mapped from them.
    struct Case {
        const char* name;
        std::function<BrellocErrorCode(std::vector<wxString>*)> run;
        std::int32_t code;
        const char* line;  // the start of the one error line, or null for none
    } cases[] = {
        {"coded", [](auto l) { return translate(BrellocException(EC_DISK_FULL), l); }, -37,
         nullptr},
        {"aborted",
         [](auto l) { return translate(with(OperationAbortedException(), "WSARecv", 64), l); }, -9,
         nullptr},
        {"certificate", [](auto l) { return translate(CertificateVerificationException(10), l); },
         -12, nullptr},
        {"timeout connect",
         [](auto l) { return translate(with(TimedOutException(), "ConnectEx"), l); },
         EC_CONNECTION_TIMED_OUT, nullptr},
        {"timeout send", [](auto l) { return translate(with(TimedOutException(), "WSASend"), l); },
         EC_SEND_FAILED, nullptr},
        {"timeout bare", [](auto l) { return translate(TimedOutException(), l); },
         EC_RECEIVE_FAILED, nullptr},
        {"socket send",
         [](auto l) { return translate(with(SocketException(), "WSASend", 10054), l); },
         EC_SEND_FAILED, nullptr},
        {"socket refused",
         [](auto l) { return translate(with(ConnectionRefusedException(), "connect", 10061), l); },
         EC_CONNECTION_FAILED, nullptr},
        {"socket bare", [](auto l) { return translate(SocketException(), l); },
         EC_CONNECTION_FAILED, "put: unexpected connection failure: -1"},
        {"stream connecting", [=](auto l) { return translate(connecting, l); },
         EC_CONNECTION_FAILED, nullptr},
        {"stream exchange", [=](auto l) { return translate(exchanging, l); }, EC_BAD_REQUEST,
         nullptr},
        {"stream untagged", [](auto l) { return translate(UnexpectedEofException(), l); }, -38,
         "put: StreamException: "},
        {"native disk",
         [](auto l) { return translate(with(OutOfDiskSpaceException(), "WriteFile", 112), l); },
         EC_DISK_FULL, nullptr},
        {"native 64 recv",
         [](auto l) { return translate(with(NativeException(), "WSARecv", 64), l); },
         EC_SEND_FAILED, nullptr},
        {"native 64 bare",
         [](auto l) { return translate(with(NativeException(), nullptr, 64), l); }, -38,
         "put: unexpected native exception: 64"},
        {"native connect",
         [](auto l) { return translate(with(NativeException(), "connect", 5), l); },
         EC_CONNECTION_FAILED, "put: unexpected connection failure: 5"},
        {"invalid response", [=](auto l) { return translate(noHead, l); }, -253,
         "put: invalid response: no head"},
        {"prior request", [](auto l) { return translate(HTTP::PriorRequestFailedException(), l); },
         EC_BAD_REQUEST, nullptr},
        {"prior connection",
         [](auto l) { return translate(HTTP::PriorConnectionFailedException(), l); },
         EC_PRIOR_CONNECTION_FAILED, nullptr},
        {"http", [](auto l) { return translate(HTTP::CircularRedirectException(), l); },
         EC_BAD_REQUEST, "put: http exception: "},
        {"socks", [](auto l) { return translate(SOCKS::InvalidResponseException(91), l); },
         EC_PROXY_ERROR, nullptr},
        {"standard", [](auto l) { return translate(std::runtime_error("boom"), l); }, -252,
         "put: unexpected exception: "},
        {"unknown", [](auto l) { return translate(42, l); }, -252,
         "put: unexpected exception: No diagnostic information available."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<wxString> lines;
        EXPECT_EQ(c.run(&lines), c.code);
        if (!c.line) {
            // The streamed lines.front() is evaluated just when the check fails, that is, when
            // there is a line to show.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            // This must be fatal, because the next check indexes the first line. A failure here
            // also ends the remaining cases.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].StartsWith(c.line)) << lines[0];
        }
    }
}

// DatabaseError derives from std::runtime_error, which alone would end as an unexpected exception
// (-252), so receiving EC_DATABASE_ERROR proves that the translator was asked first.
TEST_F(TranslateTest, TranslatorsOfUpperLayersComeBeforeUnexpected) {
    struct DatabaseError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    AddExceptionTranslator([](const wxString&) -> std::optional<BrellocErrorCode> {
        try {
            // Rethrows the exception in flight, which is possible because translators are called
            // from inside a catch block.
            throw;
        } catch (const DatabaseError& e) {
            wxLogError("Database error: %s", e.what());
            return EC_DATABASE_ERROR;
        } catch (...) {
            // Returning none passes the exception on to the next translator or to the general
            // case; letting it escape would break the translator contract.
            return std::nullopt;
        }
    });
    std::vector<wxString> lines;
    EXPECT_EQ(translate(DatabaseError("locked"), &lines), EC_DATABASE_ERROR);
    // Comparing the whole vector also shows that no general "unexpected exception" line is added
    // once a translator has answered.
    EXPECT_EQ(lines, std::vector<wxString>{"Database error: locked"});
    // A std::logic_error is not a DatabaseError, so the translator declines it and the general
    // code comes back.
    EXPECT_EQ(translate(std::logic_error("x")), EC_UNEXPECTED_EXCEPTION);
    // The translators outlive the test, so one left behind would take part in later translations.
    ClearExceptionTranslatorsForTesting();
}

TEST_F(TranslateTest, ErrorZeroIsCancelOnlyOnAStoppingWorker) {
    wxInitializer toolkit;  // toolkit threads need the library set up
    ASSERT_TRUE(toolkit.IsOk());
    // On the test's own thread nobody has asked for a stop, so error 0 has no explanation and
    // counts as unexpected.
    EXPECT_EQ(SocketErrorToCode(0, "get"), EC_UNEXPECTED_EXCEPTION);

    class Worker : public wxThread {
    public:
        // Joinable, because a detached wxThread deletes itself and could neither live on the stack
        // nor be waited for.
        Worker() : wxThread(wxTHREAD_JOINABLE) {}
        BrellocErrorCode result = EC_SUCCESS;
        // Answering true here simulates a stop request without having to time a real one against
        // the running thread.
        bool TestDestroy() override { return true; }  // a stop was asked for

    protected:
        ExitCode Entry() override {
            // Has to run on the worker: the same call on the test thread returned
            // EC_UNEXPECTED_EXCEPTION above.
            result = SocketErrorToCode(0, "get");
            return nullptr;
        }
    } worker;
    ASSERT_EQ(worker.Run(), wxTHREAD_NO_ERROR);
    // The join makes the worker's write to `result` visible before it is read.
    worker.Wait();
    EXPECT_EQ(worker.result, EC_CANCELLED);
}

// The same number can mean different things in the two functions: 5 is EC_CONNECTION_FAILED as a
// socket error but EC_UNEXPECTED_SYSTEM_ERROR as a failure of ReadFile, while 1225 gives
// EC_CONNECTION_FAILED in both.
TEST_F(TranslateTest, SocketAndNativeTables) {
    CapturedLog log;
    for (auto [error, code] :
         std::vector<std::pair<int, BrellocErrorCode>>{{64, EC_CONNECTION_TIMED_OUT},
                                                       {10052, EC_CONNECTION_TIMED_OUT},
                                                       {10060, EC_CONNECTION_TIMED_OUT},
                                                       {1225, EC_CONNECTION_FAILED},
                                                       {10054, EC_CONNECTION_FAILED},
                                                       {10061, EC_CONNECTION_FAILED},
                                                       {1231, EC_NETWORK_UNREACHABLE},
                                                       {1232, EC_NETWORK_UNREACHABLE},
                                                       {10050, EC_NETWORK_UNREACHABLE},
                                                       {10051, EC_NETWORK_UNREACHABLE},
                                                       {10065, EC_NETWORK_UNREACHABLE},
                                                       {11001, EC_NETWORK_UNREACHABLE},
                                                       {11004, EC_NETWORK_UNREACHABLE},
                                                       {5, EC_CONNECTION_FAILED}})
        EXPECT_EQ(SocketErrorToCode(error, "get"), code) << error;
    for (auto [error, code] :
         std::vector<std::pair<int, BrellocErrorCode>>{{8, EC_OUT_OF_MEMORY},
                                                       {112, EC_DISK_FULL},
                                                       {1222, EC_NETWORK_UNREACHABLE},
                                                       {1231, EC_NETWORK_UNREACHABLE},
                                                       {1232, EC_NETWORK_UNREACHABLE},
                                                       {1223, EC_CANCELLED},
                                                       {1225, EC_CONNECTION_FAILED},
                                                       {5, EC_UNEXPECTED_SYSTEM_ERROR}})
        EXPECT_EQ(NativeErrorToCode("ReadFile", error, "get"), code) << error;
    EXPECT_EQ(NativeErrorToCode("WSASend", 64, "get"), EC_RECEIVE_FAILED);
    // Here the function name decides: 5 from ReadFile was an unexpected system error in the table,
    // but from ConnectEx it is a failed connection.
    EXPECT_EQ(NativeErrorToCode("ConnectEx", 5, "get"), EC_CONNECTION_FAILED);
}

// Builds a bare HTTP/1.1 head with a fixed reason. Headers go into the entity's extension fields,
// where the mapping looks for the extended code and the service's answer.
HTTP::Response response(int status, std::map<std::string, std::string> headers = {}) {
    HTTP::Response r;
    r.status.status = status;
    r.status.reason = "Reason";
    r.status.version = {1, 1};
    for (auto& [name, value] : headers)
        r.entity.extension[name] = value;
    return r;
}

TEST_F(TranslateTest, RefusedResponses) {
    // Details in the headers can override the status: 500 with extended code 17 gives 17, and 409
    // with a mismatched-key answer gives EC_ENCRYPTION_KEY_MISMATCH. Details that are not
    // recognised fall back to the status, so extended code 25 leaves EC_SERVER_ERROR and "ERROR:
    // something new" leaves EC_NOT_FOUND. An answer without the prefix, "maybe", gives
    // EC_UNEXPECTED_EXCEPTION instead. Both spellings of the header names must be found, so case
    // does not matter.
    struct Case {
        int status;
        std::map<std::string, std::string> headers;
        std::int32_t code;
    } cases[] = {
        {400, {}, EC_BAD_REQUEST},
        {411, {}, EC_BAD_REQUEST},
        {412, {}, EC_BAD_REQUEST},
        {401, {}, EC_AUTHENTICATION_FAILED},
        {403, {}, EC_AUTHENTICATION_FAILED},
        {404, {}, EC_NOT_FOUND},
        {405, {}, EC_METHOD_NOT_ALLOWED},
        {416, {}, EC_METHOD_NOT_ALLOWED},
        {407, {}, EC_PROXY_ERROR},
        {408, {}, EC_REQUEST_TIMEOUT},
        {409, {}, EC_CONFLICT},
        {415, {}, EC_CONFLICT},
        {500, {}, EC_SERVER_ERROR},
        {503, {}, EC_SERVICE_UNAVAILABLE},
        {502, {}, EC_UNEXPECTED_RESPONSE},
        {500, {{"x-extended-error-code", "17"}}, 17},
        {500, {{"X-Extended-Error-Code", "-18"}}, -18},
        {500, {{"X-Extended-Error-Code", "25"}}, EC_SERVER_ERROR},
        {500, {{"X-Extended-Error-Code", "109"}}, 109},
        {409, {{"qvl-response", "ERROR: Mismatched key"}}, EC_ENCRYPTION_KEY_MISMATCH},
        {404, {{"QVL-Response", "ERROR: something new"}}, EC_NOT_FOUND},
        {404, {{"QVL-Response", "maybe"}}, EC_UNEXPECTED_EXCEPTION},
        // An "OK" answer does not turn a refused status into success.
        {500, {{"QVL-Response", "OK"}}, EC_SERVER_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        CapturedLog log;
        auto head = response(c.status, c.headers);
        EXPECT_EQ(ResponseToCode("get", "", &head, ""), c.code);
        // Unlike several exception types above, each of these refusals must leave an error line.
        EXPECT_FALSE(log.lines.empty());
    }

    // Set after the table, whose 401 and 403 rows expect the plain EC_AUTHENTICATION_FAILED. With
    // this auth type the same 401 is reported as a directory failure.
    StateSettings::SetAuthType("ldap");
    auto head = response(401);
    CapturedLog log;
    EXPECT_EQ(ResponseToCode("get", "", &head, ""), EC_DIRECTORY_AUTHENTICATION_FAILED);
}

// The line is built from the label, the exception's text, the extended code, the status line and
// the start of the body. Of the 100 body bytes passed in, 80 may appear.
TEST_F(TranslateTest, InvalidResponseLineDescribesTheAnswer) {
    CapturedLog log;
    auto head = response(503, {{"X-Extended-Error-Code", "42"}});
    ResponseToCode("get", "refused", &head, std::string(100, 'b'));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0],
              "get: invalid response: refused 42 HTTP/1.1 503 Reason: " + std::string(80, 'b'));
}

TEST_F(TranslateTest, ServerAnswers) {
    // The text after the prefix is matched without regard to case, and a number in parentheses and
    // outer spaces are ignored: "ERROR:  (12) Machine transfer failed " gives
    // EC_MACHINE_TRANSFER_FAILED. Matching must cover the whole text, since "NO USER SENT" and "NO
    // USER" have different codes. The prefix itself is case-sensitive: "Error: INVALID REGION"
    // gives EC_UNEXPECTED_EXCEPTION, whereas an unknown text after "ERROR:" gives
    // EC_UNEXPECTED_RESPONSE.
    struct Case {
        const char* answer;
        std::int32_t code;
    } cases[] = {
        {"ok", EC_SUCCESS},
        {"ERROR: invalid email address", EC_INVALID_EMAIL_ADDRESS},
        {"ERROR:  (12) Machine transfer failed ", EC_MACHINE_TRANSFER_FAILED},
        {"ERROR: USER QUOTA INITIALIZATION FAILED", EC_MACHINE_CREATION_FAILED},
        {"ERROR: INVALID TOKEN", EC_AUTHENTICATION_FAILED},
        {"ERROR: NO USER SENT", EC_AUTHENTICATION_FAILED},
        {"ERROR: NO USER", EC_USER_NOT_FOUND},
        {"ERROR: NO KEY SENT", EC_BAD_REQUEST},
        {"ERROR: DB ERROR", EC_MACHINE_CREATION_FAILED},
        {"ERROR: NO SEED ORDER, CANNOT CREATE SEED DEVICE", EC_NO_SEED_ORDER},
        {"ERROR: INVALID STATUS FOR CREATE SEED DEVICE", EC_INVALID_SEED_DEVICE_STATUS},
        {"ERROR: WRONG-CLIENT", EC_WRONG_CLIENT},
        {"ERROR: PLATFORM MISMATCH", EC_PLATFORM_MISMATCH},
        {"ERROR: huh", EC_UNEXPECTED_RESPONSE},
        {"Error: INVALID REGION", EC_UNEXPECTED_EXCEPTION},
    };
    CapturedLog log;
    for (const auto& c : cases)
        EXPECT_EQ(ServerResponseToCode(c.answer), c.code) << c.answer;
    // Changed after the loop so that the table runs under the auth type the test started with.
    StateSettings::SetAuthType("solvane");
    EXPECT_EQ(ServerResponseToCode("ERROR: INVALID PASSWORD"), EC_DIRECTORY_AUTHENTICATION_FAILED);

    // Sign-on texts may carry a tail and differ in case: "Invalid_SAML: bad" still maps to the
    // SAML code.
    EXPECT_EQ(SSOErrorToCode("Invalid_SAML: bad"), EC_SSO_INVALID_SAML);
    EXPECT_EQ(SSOErrorToCode("invalid_subdomain"), EC_SSO_INVALID_SUBDOMAIN);
    EXPECT_EQ(SSOErrorToCode("invalid_code"), EC_SSO_INVALID_CODE);
    EXPECT_EQ(SSOErrorToCode("unexpected response 7"), EC_SSO_UNEXPECTED_RESPONSE);
    EXPECT_EQ(SSOErrorToCode("other"), EC_UNEXPECTED_RESPONSE);
    // Earlier calls may have written lines; clearing them makes front() the line of the next call.
    log.lines.clear();
    EXPECT_EQ(QVLExceptionToCode("setEncryption", "ERROR: ENCRYPTION ALREADY SET"),
              EC_ENCRYPTION_ALREADY_SET);
    EXPECT_EQ(log.lines.front(), "setEncryption: QVLException: ERROR: ENCRYPTION ALREADY SET");
}

}  // namespace
