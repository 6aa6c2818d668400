/*
 * Produces the client tokens of a Negotiate or NTLM exchange by driving the SSPI calls from one
 * method, authorize. A bare challenge acquires credentials and opens a security context; a
 * challenge with a token continues that context. Both paths leave their token in one output buffer
 * and their result in one status, which shared code then completes, checks and encodes. The two
 * handles live in the object between calls, with an all-ones value marking a handle that holds
 * nothing.
 */
#include "veltan/http/negotiate.h"

#include <vector>

#include "veltan/exception.h"
#include "veltan/log.h"
#include "veltan/string.h"

namespace Veltan {
namespace HTTP {

namespace {

Logger::ptr g_log = lookupLogger("veltan:http:negotiate");

// Capacity of the buffer for one client token, in bytes.
constexpr unsigned long kTokenSize = 4096;

NegotiateAuth::Text toText(const std::string& utf8) {
    return toUtf16(utf8);
}

std::string fromText(const NegotiateAuth::Text& text) {
    return toUtf8(text);
}

// One half that differs from all ones is enough to count as acquired, so a handle whose halves are
// both zero is treated as real and gets released.
bool acquired(const platform::SecHandle& handle) {
    return handle.dwLower != ~platform::ULONG_PTR{0} || handle.dwUpper != ~platform::ULONG_PTR{0};
}

// Only marks the handle as empty. It releases nothing, so a live handle must be freed first.
void clear(platform::SecHandle& handle) {
    handle.dwLower = ~platform::ULONG_PTR{0};
    handle.dwUpper = ~platform::ULONG_PTR{0};
}

}  // namespace

// Both handles are marked empty here because the destructor and authorize test them before any
// provider call has filled them.
NegotiateAuth::NegotiateAuth(const std::string& username, const std::string& password)
    : m_password(toText(password)) {
    clear(m_credentials);
    clear(m_context);
    std::string::size_type backslash = username.find('\\');
    if (backslash == std::string::npos) {
        m_username = toText(username);
    } else {
        m_domain = toText(username.substr(0, backslash));
        m_username = toText(username.substr(backslash + 1));
    }
}

// The context goes first because it was created from the credentials.
NegotiateAuth::~NegotiateAuth() {
    if (acquired(m_context)) {
        platform::DeleteSecurityContext(&m_context);
    }
    if (acquired(m_credentials)) {
        platform::FreeCredentialsHandle(&m_credentials);
    }
}

bool NegotiateAuth::authorize(const AuthParams& challenge, AuthParams& authorization,
                              const URI& uri) {
    std::vector<unsigned char> output(kTokenSize);
    // The size field goes in as the capacity and comes back as the length of the token written,
    // which is why the encoding at the end uses cbBuffer and not output.size().
    platform::SecBuffer outputBuffer{kTokenSize, platform::SECBUFFER_TOKEN, output.data()};
    platform::SecBufferDesc outputDescription{platform::SECBUFFER_VERSION, 1, &outputBuffer};
    platform::ULONG attributes = 0;
    platform::TimeStamp expiry{};
    Text target = toText(uri.toString());
    platform::SECURITY_STATUS status;

    if (!challenge.param.empty()) {
        std::string input = base64decode(challenge.param);
        platform::SecBuffer inputBuffer{static_cast<platform::ULONG>(input.size()),
                                        platform::SECBUFFER_TOKEN, input.data()};
        platform::SecBufferDesc inputDescription{platform::SECBUFFER_VERSION, 1, &inputBuffer};
        // m_context is both the context to continue and the place for the updated one, so the
        // exchange advances in place.
        status = platform::InitializeSecurityContextW(
            &m_credentials, &m_context, target.data(), platform::ISC_REQ_CONFIDENTIALITY, 0,
            platform::SECURITY_NATIVE_DREP, &inputDescription, 0, &m_context, &outputDescription,
            &attributes, &expiry);
        VELTAN_LOG_TRACE(g_log) << "InitializeSecurityContextW(" << uri << ", {" << input.size()
                                << "}):  {" << outputBuffer.cbBuffer << "} (" << status << ")";
    } else {
        if (acquired(m_credentials)) {
            return false;
        }
        // The identity points into the member strings without copying them; lengths count UTF-16
        // units without a terminator. With an empty user name the pointer stays null and the
        // provider uses the process's own credentials.
        platform::SEC_WINNT_AUTH_IDENTITY_W identity{};
        platform::SEC_WINNT_AUTH_IDENTITY_W* identityPointer = nullptr;
        if (!m_username.empty()) {
            identity.User = m_username.data();
            identity.UserLength = static_cast<platform::ULONG>(m_username.size());
            identity.Domain = m_domain.data();
            identity.DomainLength = static_cast<platform::ULONG>(m_domain.size());
            identity.Password = m_password.data();
            identity.PasswordLength = static_cast<platform::ULONG>(m_password.size());
            identity.Flags = platform::SEC_WINNT_AUTH_IDENTITY_UNICODE;
            identityPointer = &identity;
        }
        // The scheme name doubles as the name of the security package.
        Text package = toText(challenge.scheme);
        status = platform::AcquireCredentialsHandleW(
            nullptr, package.data(), platform::SECPKG_CRED_OUTBOUND, nullptr, identityPointer,
            nullptr, nullptr, &m_credentials, &expiry);
        VELTAN_LOG_TRACE(g_log) << "AcquireCredentialsHandleW(" << challenge.scheme << ", "
                                << fromText(m_username) << "): (" << status << ")";
        if (status < 0) {
            // Marks the handle empty again, so the destructor will not free it and a later bare
            // challenge may try to acquire once more.
            clear(m_credentials);
            VELTAN_THROW_EXCEPTION_FROM_ERROR_API(static_cast<std::uint32_t>(status),
                                                  "AcquireCredentialsHandleW");
        }
        // There is no context to continue yet, so null is passed for it and m_context only
        // receives the new one.
        status = platform::InitializeSecurityContextW(
            &m_credentials, nullptr, target.data(), platform::ISC_REQ_CONFIDENTIALITY, 0,
            platform::SECURITY_NATIVE_DREP, nullptr, 0, &m_context, &outputDescription, &attributes,
            &expiry);
        VELTAN_LOG_TRACE(g_log) << "InitializeSecurityContextW(" << uri << ", {0}):  {"
                                << outputBuffer.cbBuffer << "} (" << status << ")";
    }

    // These two statuses mean that the token must be finished by CompleteAuthToken before it is
    // sent. Failures are negative, so other non-negative statuses, such as a request to continue,
    // fall through to the encoding.
    if (status == platform::SEC_I_COMPLETE_NEEDED ||
        status == platform::SEC_I_COMPLETE_AND_CONTINUE) {
        status = platform::CompleteAuthToken(&m_context, &outputDescription);
        VELTAN_LOG_TRACE(g_log) << "CompleteAuthToken(): {" << outputBuffer.cbBuffer << "} ("
                                << status << ")";
        if (status < 0) {
            VELTAN_THROW_EXCEPTION_FROM_ERROR_API(static_cast<std::uint32_t>(status),
                                                  "CompleteAuthToken");
        }
    } else if (status < 0) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(static_cast<std::uint32_t>(status),
                                              "InitializeSecurityContextW");
    }

    // The record is written only after every check has passed, so an exception or a false return
    // leaves the caller's values as they were.
    authorization.scheme = challenge.scheme;
    authorization.param = base64encode(output.data(), outputBuffer.cbBuffer);
    authorization.parameters.clear();
    return true;
}

}  // namespace HTTP
}  // namespace Veltan
