// The security support provider interface that HTTP Negotiate and NTLM authentication call
// (AcquireCredentialsHandleW, InitializeSecurityContextW, CompleteAuthToken,
// FreeCredentialsHandle, DeleteSecurityContext), client side only, on GSSAPI (MIT Kerberos).
//
// Packages: "Negotiate" is the SPNEGO mechanism (1.3.6.1.5.5.2), which offers Kerberos and, where
// the system registers the NTLM plugin (Debian gss-ntlmssp), NTLM; "Kerberos" is the Kerberos
// mechanism alone; "NTLM" is the NTLM plugin's mechanism (1.3.6.1.4.1.311.2.2.10) and fails with
// SEC_E_SECPKG_NOT_FOUND where the plugin is not registered. Names compare ignoring ASCII case.
//
// Credentials:
//   - an identity (SEC_WINNT_AUTH_IDENTITY_W, UTF-16, flag SEC_WINNT_AUTH_IDENTITY_UNICODE) logs
//     on at once: the password buys initial tickets that live in a private in-memory cache, so
//     the user's own credential cache is never read or written. The principal is User when it
//     holds '@', else User@DOMAIN with the domain in upper case (the Kerberos realm), else User
//     in the default realm; for NTLM it is DOMAIN\User. A refused logon fails here, not in
//     InitializeSecurityContextW as it may on Windows. Under "Negotiate" the logon is made
//     through Kerberos, and SPNEGO then offers Kerberos alone (no fallback to NTLM).
//   - no identity (null) takes the credentials that the process already holds: the default
//     credential cache (KRB5CCNAME), as the signed-in user's own.
//
// Target: Windows takes any text as the target; callers pass the request URI. The host is taken
// from it ("scheme://userinfo@host:port/path", brackets of an IPv6 literal removed; text without
// "://" is read from the host on) and named as the host-based service "HTTP@host".
//
// Statuses (SECURITY_STATUS, negative on failure). GSSAPI results map as follows:
//   GSS_S_COMPLETE                                  SEC_E_OK
//   GSS_S_CONTINUE_NEEDED                           SEC_I_CONTINUE_NEEDED
//   GSS_S_BAD_MECH, GSS_S_UNAVAILABLE               SEC_E_SECPKG_NOT_FOUND
//   wrong password, unknown or locked user, expired
//     password (Kerberos errors of the logon)       SEC_E_LOGON_DENIED
//   no KDC reachable, unknown realm                 SEC_E_NO_AUTHENTICATING_AUTHORITY
//   GSS_S_NO_CRED, GSS_S_CREDENTIALS_EXPIRED,
//     GSS_S_DEFECTIVE_CREDENTIAL, empty cache       SEC_E_NO_CREDENTIALS
//   GSS_S_BAD_NAME, GSS_S_BAD_NAMETYPE, service
//     unknown to the KDC, no host in the target     SEC_E_TARGET_UNKNOWN
//   GSS_S_DEFECTIVE_TOKEN, GSS_S_BAD_SIG, replayed
//     or out-of-sequence token, GSS_S_BAD_MIC       SEC_E_INVALID_TOKEN
//   GSS_S_NO_CONTEXT, GSS_S_CONTEXT_EXPIRED         SEC_E_CONTEXT_EXPIRED
//   clock skew                                      SEC_E_TIME_SKEW
//   anything else                                   SEC_E_INTERNAL_ERROR
// and the layer's own checks: a handle that is not live (or of the other kind) gives
// SEC_E_INVALID_HANDLE; an output token larger than the caller's buffer SEC_E_BUFFER_TOO_SMALL
// (a context under way is spent: delete it); bad arguments SEC_E_INVALID_PARAMETER; inbound
// credentials and ANSI identities SEC_E_UNSUPPORTED_FUNCTION.
//
// GSSAPI has no completion step: InitializeSecurityContextW never returns SEC_I_COMPLETE_NEEDED
// or SEC_I_COMPLETE_AND_CONTINUE, and CompleteAuthToken only checks its handle.
//
// Each call asks fault injection (platform/faults.h) under its own name first and then returns
// the injected error as its status (inject the SEC_E_ value, e.g. SEC_E_INTERNAL_ERROR).
//
// Handles are two words: dwLower is a number never reused, dwUpper tells credentials from
// contexts; the layer owns what they stand for until FreeCredentialsHandle or
// DeleteSecurityContext. A context keeps its credentials alive by itself.
// Thread safety: any thread may call any function; one context must not be used by two threads
// at once (as on Windows). Nothing throws.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"

namespace platform {

using SECURITY_STATUS = std::int32_t;

struct SecHandle {
    ULONG_PTR dwLower;
    ULONG_PTR dwUpper;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;

// Expiry times: 100-nanosecond intervals since 1601-01-01 (UTC), as file times count.
using TimeStamp = LARGE_INTEGER;

inline constexpr ULONG SEC_WINNT_AUTH_IDENTITY_ANSI = 1;
inline constexpr ULONG SEC_WINNT_AUTH_IDENTITY_UNICODE = 2;

// Lengths are in UTF-16 units without a terminating zero; a null text stands for an empty one.
struct SEC_WINNT_AUTH_IDENTITY_W {
    char16_t* User;
    ULONG UserLength;
    char16_t* Domain;
    ULONG DomainLength;
    char16_t* Password;
    ULONG PasswordLength;
    ULONG Flags;
};

inline constexpr ULONG SECBUFFER_VERSION = 0;
inline constexpr ULONG SECBUFFER_EMPTY = 0;
inline constexpr ULONG SECBUFFER_DATA = 1;
inline constexpr ULONG SECBUFFER_TOKEN = 2;

struct SecBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    void* pvBuffer;
};

struct SecBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    SecBuffer* pBuffers;
};

inline constexpr ULONG SECPKG_CRED_INBOUND = 1;
inline constexpr ULONG SECPKG_CRED_OUTBOUND = 2;

inline constexpr ULONG ISC_REQ_MUTUAL_AUTH = 0x00000002;
inline constexpr ULONG ISC_REQ_CONFIDENTIALITY = 0x00000010;
inline constexpr ULONG ISC_RET_MUTUAL_AUTH = 0x00000002;
inline constexpr ULONG ISC_RET_CONFIDENTIALITY = 0x00000010;

inline constexpr ULONG SECURITY_NETWORK_DREP = 0x00000000;
inline constexpr ULONG SECURITY_NATIVE_DREP = 0x00000010;

inline constexpr SECURITY_STATUS SEC_E_OK = 0;
inline constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = 0x00090313;
inline constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
inline constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = std::int32_t(0x80090300);
inline constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = std::int32_t(0x80090301);
inline constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = std::int32_t(0x80090302);
inline constexpr SECURITY_STATUS SEC_E_TARGET_UNKNOWN = std::int32_t(0x80090303);
inline constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = std::int32_t(0x80090304);
inline constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = std::int32_t(0x80090305);
inline constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = std::int32_t(0x80090308);
inline constexpr SECURITY_STATUS SEC_E_LOGON_DENIED = std::int32_t(0x8009030C);
inline constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = std::int32_t(0x8009030D);
inline constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = std::int32_t(0x8009030E);
inline constexpr SECURITY_STATUS SEC_E_NO_AUTHENTICATING_AUTHORITY = std::int32_t(0x80090311);
inline constexpr SECURITY_STATUS SEC_E_CONTEXT_EXPIRED = std::int32_t(0x80090317);
inline constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = std::int32_t(0x80090321);
inline constexpr SECURITY_STATUS SEC_E_TIME_SKEW = std::int32_t(0x80090324);
inline constexpr SECURITY_STATUS SEC_E_INVALID_PARAMETER = std::int32_t(0x8009035D);

// The key callback of Windows; no package here calls it, so it is ignored.
using SEC_GET_KEY_FN = void (*)(void* argument, void* principal, ULONG keyVersion, void** key,
                                SECURITY_STATUS* status);

// Outbound credentials of `package` for `authData` (a SEC_WINNT_AUTH_IDENTITY_W or null, see
// above). `principal` and `logonId` are ignored, as for outbound use on Windows. `expiry`
// (optional) receives the end of the credentials' lifetime.
SECURITY_STATUS AcquireCredentialsHandleW(const char16_t* principal, const char16_t* package,
                                          ULONG credentialUse, void* logonId, void* authData,
                                          SEC_GET_KEY_FN getKeyFn, void* getKeyArgument,
                                          CredHandle* credential, TimeStamp* expiry);

// One step of the client's exchange. The first step passes no `context` (and usually no
// input); later steps pass the context and the server's token (the first SECBUFFER_TOKEN buffer
// of `input`). The target is read on the first step only. `newContext` receives the context's
// handle when the step succeeds. The next token is copied into the first SECBUFFER_TOKEN buffer
// of `output`, whose cbBuffer becomes its length (0 when there is nothing to send).
// ISC_REQ_CONFIDENTIALITY and ISC_REQ_MUTUAL_AUTH are honoured, other requirement bits and
// the data representation are ignored. `contextAttr` and `expiry` are optional.
SECURITY_STATUS InitializeSecurityContextW(CredHandle* credential, CtxtHandle* context,
                                           const char16_t* targetName, ULONG contextReq,
                                           ULONG reserved1, ULONG targetDataRep,
                                           SecBufferDesc* input, ULONG reserved2,
                                           CtxtHandle* newContext, SecBufferDesc* output,
                                           ULONG* contextAttr, TimeStamp* expiry);

// Nothing to complete under GSSAPI: SEC_E_OK for a live context.
SECURITY_STATUS CompleteAuthToken(CtxtHandle* context, SecBufferDesc* token);

// Release a handle; SEC_E_INVALID_HANDLE when it is not live.
SECURITY_STATUS FreeCredentialsHandle(CredHandle* credential);
SECURITY_STATUS DeleteSecurityContext(CtxtHandle* context);

// The host-based service name ("HTTP@host") that a target text names, or "" when it holds no
// host. Exposed for tests.
std::string gssTargetServiceName(const std::string& target);

}  // namespace platform
