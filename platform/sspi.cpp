/*
 * Carries SSPI client calls out through GSSAPI and krb5 functions that are bound at run time.
 * AcquireCredentialsHandleW loads those libraries, builds a Credential and stores it in a
 * process-wide handle table; InitializeSecurityContextW finds it there, wraps it in a Context and
 * feeds tokens to the mechanism step by step. Both kinds of object are held by shared_ptr behind
 * one mutex, so GSSAPI work runs outside the lock and a context outlives the freeing of its
 * credential handle. GSSAPI results become SSPI statuses in statusOf, and a failed first SPNEGO
 * step may be repeated through Kerberos to find a more exact one.
 */
#include "platform/sspi.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>
#include <strings.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/faults.h"
#include "platform/sharedlibrary.h"
#include "platform/unicode.h"

namespace platform {

namespace {

// DER bodies of the mechanism identifiers. GSSAPI keeps pointers to them, so they are static.
gss_OID_desc kSpnegoOid{6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc kKerberosOid{9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
gss_OID_desc kNtlmOid{10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
// Name types, by value: the library's own constants are data, which a loaded library's caller
// cannot name.
gss_OID_desc kUserNameType{10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x01")};
gss_OID_desc kHostBasedServiceType{10,
                                   const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};

// One list yields both the fields of KerberosLibrary and the code that binds them, so a new GSSAPI
// call needs just its name here. A name in this list is looked up in libgssapi_krb5, so krb5
// functions belong in the other list.
#define BRELLOC_GSSAPI_CALLS(X)       \
    X(gss_acquire_cred)               \
    X(gss_acquire_cred_from)          \
    X(gss_acquire_cred_with_password) \
    X(gss_delete_sec_context)         \
    X(gss_display_name)               \
    X(gss_import_name)                \
    X(gss_init_sec_context)           \
    X(gss_inquire_cred)               \
    X(gss_krb5_copy_ccache)           \
    X(gss_release_buffer)             \
    X(gss_release_cred)               \
    X(gss_release_name)
#define BRELLOC_KRB5_CALLS(X) \
    X(krb5_cc_destroy)        \
    X(krb5_cc_get_name)       \
    X(krb5_cc_initialize)     \
    X(krb5_cc_new_unique)     \
    X(krb5_free_context)      \
    X(krb5_free_principal)    \
    X(krb5_init_context)      \
    X(krb5_parse_name)

// Pointers to the library functions, each under the function's own name, so calls read like direct
// ones. It holds nothing but plain pointers and has no destructor work, so objects released during
// process exit can still call through it.
struct KerberosLibrary {
// decltype takes the signature from the system header, so arguments are checked at compile time
// although the function is found at run time. The leading :: names the global function rather than
// the field being declared.
#define BRELLOC_KERBEROS_FIELD(name) decltype(&::name) name = nullptr;
    BRELLOC_GSSAPI_CALLS(BRELLOC_KERBEROS_FIELD)
    BRELLOC_KRB5_CALLS(BRELLOC_KERBEROS_FIELD)
#undef BRELLOC_KERBEROS_FIELD
};

// Only acquiring a credential loads the Kerberos libraries, so that a process that never signs on
// to a proxy or server does not load them. Null when either cannot be loaded or lacks a call;
// never unloaded: credentials and contexts may outlive any one call.
const KerberosLibrary* loadKerberosLibrary() {
    // The initialiser of a function-local static runs once, even with several threads arriving
    // together. A failed load is therefore remembered too: later calls return the same null
    // without trying again.
    static const KerberosLibrary* const loaded = []() -> const KerberosLibrary* {
        SharedLibrary* gssapi = loadSharedLibrary("libgssapi_krb5.so.2");
        SharedLibrary* krb5 = loadSharedLibrary("libkrb5.so.3");
        if (gssapi == nullptr || krb5 == nullptr) {
            return nullptr;
        }
        static KerberosLibrary lib;
        bool whole = true;
// The bind call stands before && so that it runs even when an earlier name was not found; the
// other way round, the first miss would skip the rest.
#define BRELLOC_GSSAPI_BIND(name) whole = bindSharedLibraryCall(gssapi, lib.name, #name) && whole;
#define BRELLOC_KRB5_BIND(name) whole = bindSharedLibraryCall(krb5, lib.name, #name) && whole;
        BRELLOC_GSSAPI_CALLS(BRELLOC_GSSAPI_BIND)
        BRELLOC_KRB5_CALLS(BRELLOC_KRB5_BIND)
#undef BRELLOC_GSSAPI_BIND
#undef BRELLOC_KRB5_BIND
        return whole ? &lib : nullptr;
    }();
    return loaded;
}
#undef BRELLOC_GSSAPI_CALLS
#undef BRELLOC_KRB5_CALLS

// The loaded libraries; only where a credential shows that they loaded.
const KerberosLibrary& kerberosCalls() {
    // Dereferences without a check, so loadKerberosLibrary must have returned non-null before.
    // AcquireCredentialsHandleW tests that before it creates a Credential, and the owners below
    // that test their handle first do not get here while they are empty.
    return *loadKerberosLibrary();
}

enum class Package { Negotiate, Kerberos, Ntlm };

// dwUpper of the two kinds of handle, so that one is never taken for the other.
constexpr ULONG_PTR kCredentialTag = 0x43524544;  // "CRED"
constexpr ULONG_PTR kContextTag = 0x43545854;     // "CTXT"

// Owns one imported or inquired GSSAPI name for a scope. Copying is disabled because two owners
// would release the same name twice.
class Name {
public:
    Name() = default;
    ~Name() {
        OM_uint32 minor;
        if (m_name != GSS_C_NO_NAME) {
            kerberosCalls().gss_release_name(&minor, &m_name);
        }
    }
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;
    // For GSSAPI output parameters. The name must still be empty: a second result written through
    // this pointer would replace the first without releasing it.
    gss_name_t* out() { return &m_name; }
    gss_name_t get() const { return m_name; }

private:
    gss_name_t m_name = GSS_C_NO_NAME;
};

// Releases a GSSAPI credential at the end of a scope.
struct GssCred {
    GssCred() = default;
    ~GssCred() {
        OM_uint32 minor;
        if (cred != GSS_C_NO_CREDENTIAL) {
            kerberosCalls().gss_release_cred(&minor, &cred);
        }
    }
    GssCred(const GssCred&) = delete;
    GssCred& operator=(const GssCred&) = delete;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
};

// A Kerberos memory cache, destroyed with its tickets at the end of its owner's life.
struct MemoryCache {
    MemoryCache() = default;
    ~MemoryCache() {
        // The cache goes first because destroying it needs the context it was made in.
        if (cache != nullptr) {
            kerberosCalls().krb5_cc_destroy(context, cache);
        }
        if (context != nullptr) {
            kerberosCalls().krb5_free_context(context);
        }
    }
    MemoryCache(const MemoryCache&) = delete;
    MemoryCache& operator=(const MemoryCache&) = delete;
    krb5_context context = nullptr;
    krb5_ccache cache = nullptr;
    std::string name;  // "MEMORY:..." as a credential store names it
};

// What a credential handle stands for. The table entry and each context made from it share this
// object, and the last of them to go releases it.
struct Credential {
    gss_OID mech = GSS_C_NO_OID;
    // Password logons under SPNEGO: the Kerberos tickets that the credential reads.
    std::unique_ptr<MemoryCache> tickets;
    // Declared after `tickets`, so released before the cache it reads.
    GssCred gss;
};

// One authentication exchange. The destructor body runs before the members are destroyed, so the
// security context is deleted while the credential it was built with is still held.
struct Context {
    ~Context() {
        OM_uint32 minor;
        if (ctx != GSS_C_NO_CONTEXT) {
            kerberosCalls().gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
        }
        if (target != GSS_C_NO_NAME) {
            kerberosCalls().gss_release_name(&minor, &target);
        }
    }
    // Keeps the credential usable for later steps after FreeCredentialsHandle has removed its
    // handle from the table.
    std::shared_ptr<Credential> credential;
    // Empty until the first gss_init_sec_context call fills it; GSSAPI takes an empty value as the
    // request to start a new exchange.
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    // Imported on the first step and passed again on later ones, which is why those steps do not
    // look at the caller's target text.
    gss_name_t target = GSS_C_NO_NAME;
    // Set once GSSAPI dropped the context after a failed step; it cannot go on.
    bool broken = false;
};

// Live handles. Values are never reused, so a stale handle can only miss.
struct HandleTable {
    // Guards the counter and both maps, not the objects in them: once a shared_ptr has been copied
    // out, its object is used without this lock.
    std::mutex mutex;
    // Shared by both maps, so a number is unique across credentials and contexts. It starts at 1,
    // so no live handle has dwLower 0.
    ULONG_PTR next = 1;
    std::unordered_map<ULONG_PTR, std::shared_ptr<Credential>> credentials;
    std::unordered_map<ULONG_PTR, std::shared_ptr<Context>> contexts;
};

HandleTable& table() {
    static HandleTable t;
    return t;
}

// Returns its own shared_ptr, copied under the lock, so the object stays alive for the caller even
// if another thread erases the handle a moment later. Null stands for a null handle, one of the
// other kind, or one that is no longer in the map.
template <class T>
std::shared_ptr<T> lookup(std::unordered_map<ULONG_PTR, std::shared_ptr<T>>& map,
                          const SecHandle* handle, ULONG_PTR tag) {
    if (handle == nullptr || handle->dwUpper != tag) {
        return nullptr;
    }
    HandleTable& t = table();
    std::lock_guard lock(t.mutex);
    auto it = map.find(handle->dwLower);
    return it == map.end() ? nullptr : it->second;
}

// Takes the next number and hands it out with the tag: the first object stored gets {1, tag}, the
// second {2, tag}, whichever map each goes to. The caller's shared_ptr is moved in, so a caller
// that still needs the object passes a copy.
template <class T>
SecHandle insert(std::unordered_map<ULONG_PTR, std::shared_ptr<T>>& map, std::shared_ptr<T> object,
                 ULONG_PTR tag) {
    HandleTable& t = table();
    std::lock_guard lock(t.mutex);
    ULONG_PTR id = t.next++;
    map.emplace(id, std::move(object));
    return SecHandle{id, tag};
}

// Removes the handle at once, but the object lives on while a running call or a dependent context
// still shares it. A second erase of the same handle finds nothing and returns false.
template <class T>
bool erase(std::unordered_map<ULONG_PTR, std::shared_ptr<T>>& map, const SecHandle* handle,
           ULONG_PTR tag) {
    if (handle == nullptr || handle->dwUpper != tag) {
        return false;
    }
    std::shared_ptr<T> doomed;  // released outside the lock: GSSAPI may take its time
    HandleTable& t = table();
    {
        // The inner block ends the lock before `doomed` is destroyed at the return; the object's
        // destructor, with its GSSAPI calls, then holds up no other thread's lookup.
        std::lock_guard lock(t.mutex);
        auto it = map.find(handle->dwLower);
        if (it == map.end()) {
            return false;
        }
        doomed = std::move(it->second);
        map.erase(it);
    }
    return true;
}

// Writes *status just when it returns true, and the caller then returns that status at once,
// before looking at its arguments or changing any state.
bool injected(const char* function, SECURITY_STATUS* status) {
    DWORD error;
    if (!takeInjectedFault(function, &error)) {
        return false;
    }
    *status = static_cast<SECURITY_STATUS>(error);
    return true;
}

// UTF-16 of a given length (null means empty) as UTF-8; false for unpaired surrogates.
bool utf16ToUtf8(const char16_t* text, size_t length, std::string& out) {
    out.clear();
    // Handled apart because a conversion result of 0 counts as failure below, which would turn an
    // empty user, domain or password into an error.
    if (text == nullptr || length == 0) {
        return true;
    }
    // The conversion takes its length as an int; a larger value would turn negative in the cast.
    if (length > 0x7fffffff) {
        return false;
    }
    // The first call measures, the second converts into a buffer of exactly that size. For the
    // single unit U+00E9, n is 2 and `out` ends up two bytes long. As the length is passed
    // explicitly, no terminating zero is counted.
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length),
                                nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        return false;
    }
    out.resize(static_cast<size_t>(n));
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length),
                               out.data(), n, nullptr, nullptr) == n;
}

// Needs a non-null, zero-terminated text; both callers test for null first in the same condition.
size_t utf16Length(const char16_t* text) {
    size_t n = 0;
    while (text[n] != u'\0') {
        ++n;
    }
    return n;
}

// Sets `package` on success alone; a null, malformed or unlisted name returns false and leaves it
// as it was.
bool packageOf(const char16_t* name, Package& package) {
    std::string text;
    if (name == nullptr || !utf16ToUtf8(name, utf16Length(name), text)) {
        return false;
    }
    if (strcasecmp(text.c_str(), "Negotiate") == 0) {
        package = Package::Negotiate;
    } else if (strcasecmp(text.c_str(), "Kerberos") == 0) {
        package = Package::Kerberos;
    } else if (strcasecmp(text.c_str(), "NTLM") == 0) {
        package = Package::Ntlm;
    } else {
        return false;
    }
    return true;
}

// Returns the address of one of the static identifiers, not a copy. statusOf and
// InitializeSecurityContextW recognise a mechanism by comparing these pointers, so a copy with
// equal bytes would not match.
gss_OID mechOf(Package package) {
    switch (package) {
        case Package::Negotiate:
            return &kSpnegoOid;
        case Package::Kerberos:
            return &kKerberosOid;
        case Package::Ntlm:
            return &kNtlmOid;
    }
    // Reached just for a value outside the enumeration; it gives the function a result on every
    // path.
    return &kSpnegoOid;
}

// Kerberos errors that are refusals of the logon.
constexpr krb5_error_code kLogonRefusals[] = {
    KRB5KDC_ERR_PREAUTH_FAILED, KRB5KRB_AP_ERR_BAD_INTEGRITY, KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN,
    KRB5KDC_ERR_CLIENT_REVOKED, KRB5KDC_ERR_KEY_EXP,          KRB5KDC_ERR_NAME_EXP,
    KRB5KDC_ERR_CLIENT_NOTYET,  KRB5_PREAUTH_FAILED,
};

// The mapping documented in the header. Minor statuses are Kerberos errors only where the
// Kerberos mechanism was called itself: SPNEGO hands its mechanisms' errors on renumbered.
SECURITY_STATUS statusOf(OM_uint32 major, OM_uint32 minor, gss_OID mech) {
    if (major == GSS_S_COMPLETE) {
        return SEC_E_OK;
    }
    // The continue flag is a supplementary bit that can stand beside an error, so it counts only
    // when the error part of `major` is clear.
    if (GSS_ERROR(major) == 0 && (major & GSS_S_CONTINUE_NEEDED) != 0) {
        return SEC_I_CONTINUE_NEEDED;
    }
    // The Kerberos minor status is tried before the major one because it says more. GSS_S_FAILURE
    // with KRB5KRB_AP_ERR_SKEW gives SEC_E_TIME_SKEW for kKerberosOid; under SPNEGO the code is
    // set to 0, matches nothing, and the result is SEC_E_INTERNAL_ERROR, which makes a first step
    // call diagnoseWithKerberos.
    krb5_error_code code = mech == &kKerberosOid ? static_cast<krb5_error_code>(minor) : 0;
    for (krb5_error_code refusal : kLogonRefusals) {
        if (code == refusal) {
            return SEC_E_LOGON_DENIED;
        }
    }
    switch (code) {
        case KRB5_KDC_UNREACH:
        case KRB5_REALM_UNKNOWN:
        case KRB5_REALM_CANT_RESOLVE:
        case KRB5_CONFIG_NODEFREALM:
            return SEC_E_NO_AUTHENTICATING_AUTHORITY;
        case KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN:
            return SEC_E_TARGET_UNKNOWN;
        case KRB5KRB_AP_ERR_SKEW:
            return SEC_E_TIME_SKEW;
        case KRB5_FCC_NOFILE:
        case KRB5_CC_NOTFOUND:
        case KRB5_CC_END:
        case KRB5KRB_AP_ERR_TKT_EXPIRED:
            return SEC_E_NO_CREDENTIALS;
        default:
            break;
    }
    switch (GSS_ROUTINE_ERROR(major)) {
        case GSS_S_BAD_MECH:
        case GSS_S_UNAVAILABLE:
            return SEC_E_SECPKG_NOT_FOUND;
        case GSS_S_NO_CRED:
        case GSS_S_CREDENTIALS_EXPIRED:
        case GSS_S_DEFECTIVE_CREDENTIAL:
            return SEC_E_NO_CREDENTIALS;
        case GSS_S_BAD_NAME:
        case GSS_S_BAD_NAMETYPE:
            return SEC_E_TARGET_UNKNOWN;
        case GSS_S_DEFECTIVE_TOKEN:
        // gssapi.h defines GSS_S_BAD_MIC as the same value, so this label covers both names.
        case GSS_S_BAD_SIG:
            return SEC_E_INVALID_TOKEN;
        case GSS_S_NO_CONTEXT:
        case GSS_S_CONTEXT_EXPIRED:
            return SEC_E_CONTEXT_EXPIRED;
        default:
            break;
    }
    // These are supplementary bits, which GSS_ROUTINE_ERROR masks out, so the switch above cannot
    // see them.
    if ((major & (GSS_S_DUPLICATE_TOKEN | GSS_S_OLD_TOKEN | GSS_S_UNSEQ_TOKEN | GSS_S_GAP_TOKEN)) !=
        0) {
        return SEC_E_INVALID_TOKEN;
    }
    return SEC_E_INTERNAL_ERROR;
}

// Turns a lifetime in seconds from now into 100-nanosecond intervals since 1601. With the clock at
// Unix time 0 and a lifetime of 3600, the sum is 11644477200 seconds and the result
// 116444772000000000.
void setExpiry(TimeStamp* expiry, OM_uint32 lifetime) {
    if (expiry == nullptr) {
        return;
    }
    // Seconds from 1601 to 1970, and the largest time for credentials that do not expire.
    constexpr LONGLONG kEpochDelta = 11644473600LL;
    constexpr LONGLONG kNever = 0x7fffffffffffffffLL;
    // Must be tested before the sum: GSS_C_INDEFINITE is the largest 32-bit value and would
    // otherwise be taken for a lifetime of some 136 years.
    if (lifetime == GSS_C_INDEFINITE) {
        expiry->QuadPart = kNever;
        return;
    }
    LONGLONG seconds = static_cast<LONGLONG>(std::time(nullptr)) + lifetime + kEpochDelta;
    expiry->QuadPart = seconds * 10000000LL;
}

// Changes the bytes a to z and nothing else, so the bytes of multi-byte UTF-8 characters pass
// through intact and the result does not depend on the locale.
void asciiUpper(std::string& text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
}

// Wipes a password copy when it goes out of scope.
struct Secret {
    std::string text;
    // explicit_bzero is used because a plain memset on memory about to be freed may be optimised
    // away.
    ~Secret() { explicit_bzero(text.data(), text.size()); }
};

// Makes the empty cache out to the principal held in `cred`: the name is read from the credential,
// turned into text, parsed by krb5 and used to initialise the cache. Needs tickets.context and
// tickets.cache to be set already.
bool initializeFor(gss_cred_id_t cred, MemoryCache& tickets) {
    OM_uint32 minor;
    Name name;
    if (GSS_ERROR(kerberosCalls().gss_inquire_cred(&minor, cred, name.out(), nullptr, nullptr,
                                                   nullptr))) {
        return false;
    }
    gss_buffer_desc text{0, nullptr};
    if (GSS_ERROR(kerberosCalls().gss_display_name(&minor, name.get(), &text, nullptr))) {
        return false;
    }
    // GSSAPI gives a length and promises no terminating zero, while krb5_parse_name wants a C
    // string; the copy also lets the buffer be released straight away.
    std::string principal(static_cast<const char*>(text.value), text.length);
    kerberosCalls().gss_release_buffer(&minor, &text);
    krb5_principal parsed;
    if (kerberosCalls().krb5_parse_name(tickets.context, principal.c_str(), &parsed) != 0) {
        return false;
    }
    bool ok = kerberosCalls().krb5_cc_initialize(tickets.context, tickets.cache, parsed) == 0;
    // The parsed principal is freed whether or not the cache could be initialised, hence the
    // result kept in `ok`.
    kerberosCalls().krb5_free_principal(tickets.context, parsed);
    return ok;
}

// Logs on with the given identity and leaves the result in `credential`. Kerberos and NTLM are
// finished after one GSSAPI call; Negotiate logs on through Kerberos, copies the tickets to a
// named memory cache and opens an SPNEGO credential on that cache. On failure the caller drops
// `credential` with whatever it holds by then.
SECURITY_STATUS acquireWithPassword(const SEC_WINNT_AUTH_IDENTITY_W& identity, Package package,
                                    gss_OID mech, Credential& credential, OM_uint32& lifetime) {
    if ((identity.Flags & SEC_WINNT_AUTH_IDENTITY_UNICODE) == 0) {
        return SEC_E_UNSUPPORTED_FUNCTION;
    }
    std::string user, domain;
    Secret password;
    if (!utf16ToUtf8(identity.User, identity.UserLength, user) ||
        !utf16ToUtf8(identity.Domain, identity.DomainLength, domain) ||
        !utf16ToUtf8(identity.Password, identity.PasswordLength, password.text)) {
        return SEC_E_INVALID_PARAMETER;
    }
    if (user.empty()) {
        return SEC_E_UNKNOWN_CREDENTIALS;
    }
    // User "ann" with domain "corp" becomes "corp\ann" for NTLM and "ann@CORP" otherwise. A user
    // that already holds '@' is taken whole, and outside NTLM the domain is then ignored.
    std::string principal = user;
    if (package == Package::Ntlm) {
        if (!domain.empty()) {
            principal = domain + "\\" + user;
        }
    } else if (user.find('@') == std::string::npos && !domain.empty()) {
        asciiUpper(domain);
        principal = user + "@" + domain;
    }

    OM_uint32 major, minor;
    Name name;
    gss_buffer_desc nameBuffer{principal.size(), principal.data()};
    major = kerberosCalls().gss_import_name(&minor, &nameBuffer, &kUserNameType, name.out());
    if (GSS_ERROR(major)) {
        return SEC_E_UNKNOWN_CREDENTIALS;
    }
    if (password.text.empty()) {
        // Kerberos rejects an empty password as an argument error before asking the KDC.
        return SEC_E_LOGON_DENIED;
    }
    // SPNEGO renumbers the Kerberos errors that tell a refused logon from an unreachable KDC,
    // so the logon is made by the Kerberos mechanism and SPNEGO takes its tickets afterwards.
    gss_OID logonMech = package == Package::Negotiate ? &kKerberosOid : mech;
    gss_OID_set_desc mechs{1, logonMech};
    gss_buffer_desc passwordBuffer{password.text.size(), password.text.data()};
    // The Kerberos mechanism keeps the tickets that a password buys in a memory cache of its
    // own, which goes with the credential; the default cache is not touched.
    major = kerberosCalls().gss_acquire_cred_with_password(
        &minor, name.get(), &passwordBuffer, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
        &credential.gss.cred, nullptr, &lifetime);
    // For Kerberos and NTLM the credential just acquired is the final one. Negotiate goes on from
    // here only after a successful logon.
    if (GSS_ERROR(major) || package != Package::Negotiate) {
        return statusOf(major, minor, logonMech);
    }

    // Held locally until the end, so an early return destroys whatever part of the cache exists by
    // then.
    auto tickets = std::make_unique<MemoryCache>();
    if (kerberosCalls().krb5_init_context(&tickets->context) != 0) {
        return SEC_E_INTERNAL_ERROR;
    }
    if (kerberosCalls().krb5_cc_new_unique(tickets->context, "MEMORY", nullptr, &tickets->cache) !=
        0) {
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    tickets->name =
        std::string("MEMORY:") + kerberosCalls().krb5_cc_get_name(tickets->context, tickets->cache);
    // The copy needs a cache made out to the principal that the KDC named in the tickets.
    if (!initializeFor(credential.gss.cred, *tickets)) {
        return SEC_E_INTERNAL_ERROR;
    }
    // The tickets must be copied before the release below, because the mechanism's own cache
    // disappears with its credential.
    major = kerberosCalls().gss_krb5_copy_ccache(&minor, credential.gss.cred, tickets->cache);
    OM_uint32 ignored;
    // Empties the field so that the SPNEGO credential can be written to it. The separate `ignored`
    // keeps the copy's minor status intact for statusOf.
    kerberosCalls().gss_release_cred(&ignored, &credential.gss.cred);
    if (GSS_ERROR(major)) {
        return statusOf(major, minor, &kKerberosOid);
    }
    // The credential store points GSSAPI to the private cache by name instead of the default one.
    // No name is passed to the acquire call, since the cache already has its principal.
    gss_key_value_element_desc element{"ccache", tickets->name.c_str()};
    gss_key_value_set_desc store{1, &element};
    gss_OID_set_desc spnego{1, mech};
    major = kerberosCalls().gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &spnego,
                                                  GSS_C_INITIATE, &store, &credential.gss.cred,
                                                  nullptr, &lifetime);
    // The tickets stay with the credential, which reads them from this cache whenever it starts a
    // context. Moving the unique_ptr does not move the MemoryCache itself.
    credential.tickets = std::move(tickets);
    return statusOf(major, minor, mech);
}

// SPNEGO renumbers the Kerberos error behind a failed first step; the same step made by the
// Kerberos mechanism with the same tickets tells it. Only failures pay for the second try.
SECURITY_STATUS diagnoseWithKerberos(const Credential& credential, gss_name_t target,
                                     OM_uint32 flags) {
    OM_uint32 major, minor;
    gss_OID_set_desc mechs{1, &kKerberosOid};
    GssCred kerberos;
    // Uses the same tickets as the failed step: the private cache after a password logon,
    // otherwise the default credentials of the process.
    if (credential.tickets != nullptr) {
        gss_key_value_element_desc element{"ccache", credential.tickets->name.c_str()};
        gss_key_value_set_desc store{1, &element};
        major = kerberosCalls().gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE,
                                                      &mechs, GSS_C_INITIATE, &store,
                                                      &kerberos.cred, nullptr, nullptr);
    } else {
        major = kerberosCalls().gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs,
                                                 GSS_C_INITIATE, &kerberos.cred, nullptr, nullptr);
    }
    if (GSS_ERROR(major)) {
        return statusOf(major, minor, &kKerberosOid);
    }
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_buffer_desc token{0, nullptr};
    major = kerberosCalls().gss_init_sec_context(
        &minor, kerberos.cred, &context, target, &kKerberosOid, flags, GSS_C_INDEFINITE,
        GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &token, nullptr, nullptr);
    OM_uint32 ignored;
    kerberosCalls().gss_release_buffer(&ignored, &token);
    if (context != GSS_C_NO_CONTEXT) {
        kerberosCalls().gss_delete_sec_context(&ignored, &context, GSS_C_NO_BUFFER);
    }
    // If Kerberos by itself gets through the step, it cannot explain the SPNEGO failure, and the
    // general error stands.
    return GSS_ERROR(major) ? statusOf(major, minor, &kKerberosOid) : SEC_E_INTERNAL_ERROR;
}

// Text from the host on: "host", "host:port", "[v6]:port", each maybe followed by a path.
std::string hostOf(const std::string& target) {
    std::string rest = target;
    size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        rest.erase(0, scheme + 3);
    }
    size_t end = rest.find_first_of("/?#");
    if (end != std::string::npos) {
        rest.erase(end);
    }
    size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        rest.erase(0, at + 1);
    }
    // Bracketed hosts are dealt with before the port, because an IPv6 address has colons of its
    // own. In "[::1]:443" the bracket closes at index 4, so substr(1, 3) gives "::1". Without a
    // closing bracket the host is empty.
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        return close == std::string::npos ? std::string() : rest.substr(1, close - 1);
    }
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        rest.erase(colon);
    }
    return rest;
}

SecBuffer* tokenBuffer(SecBufferDesc* desc) {
    if (desc == nullptr || desc->pBuffers == nullptr) {
        return nullptr;
    }
    for (ULONG i = 0; i < desc->cBuffers; ++i) {
        // Compares the low 16 bits alone, so flags in the upper half of the type do not hide a
        // token buffer: 0x10000002 still counts as SECBUFFER_TOKEN.
        if ((desc->pBuffers[i].BufferType & 0xffff) == SECBUFFER_TOKEN) {
            return &desc->pBuffers[i];
        }
    }
    return nullptr;
}

// Releases the token that GSSAPI allocated on whichever return path is taken. Releasing a buffer
// that is still empty does nothing.
class OutputToken {
public:
    ~OutputToken() {
        OM_uint32 minor;
        kerberosCalls().gss_release_buffer(&minor, &buffer);
    }
    gss_buffer_desc buffer{0, nullptr};
};

}  // namespace

// "web:8080/a" gives "HTTP@web". An empty host yields an empty string rather than a bare "HTTP@",
// so the caller can tell that there is nothing to authenticate to.
std::string gssTargetServiceName(const std::string& target) {
    std::string host = hostOf(target);
    return host.empty() ? std::string() : "HTTP@" + host;
}

// Checks the arguments, loads the libraries, then acquires either with the given password or from
// what the process already holds. The handle and the expiry are written on success alone.
SECURITY_STATUS AcquireCredentialsHandleW(const char16_t* /*principal*/, const char16_t* package,
                                          ULONG credentialUse, void* /*logonId*/, void* authData,
                                          SEC_GET_KEY_FN /*getKeyFn*/, void* /*getKeyArgument*/,
                                          CredHandle* credential, TimeStamp* expiry) {
    SECURITY_STATUS status;
    if (injected("AcquireCredentialsHandleW", &status)) {
        return status;
    }
    if (credential == nullptr) {
        return SEC_E_INVALID_PARAMETER;
    }
    Package which;
    if (!packageOf(package, which)) {
        return SEC_E_SECPKG_NOT_FOUND;
    }
    if (credentialUse != SECPKG_CRED_OUTBOUND) {
        return SEC_E_UNSUPPORTED_FUNCTION;
    }
    // This check makes the later uses of kerberosCalls possible: contexts can be made only from a
    // credential that got past it.
    if (loadKerberosLibrary() == nullptr) {
        return SEC_E_SECPKG_NOT_FOUND;
    }
    gss_OID mech = mechOf(which);
    auto entry = std::make_shared<Credential>();
    entry->mech = mech;
    OM_uint32 lifetime = 0;
    if (authData != nullptr) {
        status = acquireWithPassword(*static_cast<const SEC_WINNT_AUTH_IDENTITY_W*>(authData),
                                     which, mech, *entry, lifetime);
    } else {
        OM_uint32 minor;
        gss_OID_set_desc mechs{1, mech};
        OM_uint32 major =
            kerberosCalls().gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs,
                                             GSS_C_INITIATE, &entry->gss.cred, nullptr, &lifetime);
        status = statusOf(major, minor, mech);
    }
    // The entry is not in the table yet, so returning here releases everything acquired so far.
    if (status != SEC_E_OK) {
        return status;
    }
    *credential = insert(table().credentials, std::move(entry), kCredentialTag);
    setExpiry(expiry, lifetime);
    return SEC_E_OK;
}

// Runs one step: find or build the Context, check the buffers, call GSSAPI, translate the result,
// then hand out token and handle. A new context enters the table only after its first step
// succeeded, so a failed first step leaves no handle to delete.
SECURITY_STATUS InitializeSecurityContextW(CredHandle* credential, CtxtHandle* context,
                                           const char16_t* targetName, ULONG contextReq,
                                           ULONG /*reserved1*/, ULONG /*targetDataRep*/,
                                           SecBufferDesc* input, ULONG /*reserved2*/,
                                           CtxtHandle* newContext, SecBufferDesc* output,
                                           ULONG* contextAttr, TimeStamp* expiry) {
    SECURITY_STATUS status;
    if (injected("InitializeSecurityContextW", &status)) {
        return status;
    }
    std::shared_ptr<Context> entry;
    bool first = context == nullptr;
    // `credential` and `targetName` matter in this branch alone; later steps use what the Context
    // stored.
    if (first) {
        std::shared_ptr<Credential> cred = lookup(table().credentials, credential, kCredentialTag);
        if (cred == nullptr) {
            return SEC_E_INVALID_HANDLE;
        }
        entry = std::make_shared<Context>();
        entry->credential = std::move(cred);
        std::string target;
        if (targetName == nullptr || !utf16ToUtf8(targetName, utf16Length(targetName), target)) {
            return SEC_E_TARGET_UNKNOWN;
        }
        std::string service = gssTargetServiceName(target);
        if (service.empty()) {
            return SEC_E_TARGET_UNKNOWN;
        }
        OM_uint32 minor;
        gss_buffer_desc nameBuffer{service.size(), service.data()};
        if (GSS_ERROR(kerberosCalls().gss_import_name(&minor, &nameBuffer, &kHostBasedServiceType,
                                                      &entry->target))) {
            return SEC_E_TARGET_UNKNOWN;
        }
    } else {
        entry = lookup(table().contexts, context, kContextTag);
        if (entry == nullptr) {
            return SEC_E_INVALID_HANDLE;
        }
        // GSSAPI would take the emptied context as a new exchange, so a broken one is stopped
        // here. Its handle stays live until DeleteSecurityContext.
        if (entry->broken) {
            return SEC_E_CONTEXT_EXPIRED;
        }
    }
    SecBuffer* out = tokenBuffer(output);
    // Tested before the GSSAPI call, since a step once made cannot be taken back. A null pointer
    // with size 0 is accepted and works for a step that produces no token.
    if (out == nullptr || (out->pvBuffer == nullptr && out->cbBuffer != 0)) {
        return SEC_E_INVALID_PARAMETER;
    }

    gss_buffer_desc inputToken{0, nullptr};
    if (SecBuffer* in = tokenBuffer(input); in != nullptr) {
        if (in->pvBuffer == nullptr && in->cbBuffer != 0) {
            return SEC_E_INVALID_PARAMETER;
        }
        // Refers to the caller's memory without copying; it is needed just for the duration of
        // this call.
        inputToken.length = in->cbBuffer;
        inputToken.value = in->pvBuffer;
    }
    // A later step without a token would start the exchange over inside the same context.
    if (!first && inputToken.length == 0) {
        return SEC_E_INVALID_TOKEN;
    }

    OM_uint32 flags = 0;
    if ((contextReq & ISC_REQ_CONFIDENTIALITY) != 0) {
        flags |= GSS_C_CONF_FLAG;
    }
    if ((contextReq & ISC_REQ_MUTUAL_AUTH) != 0) {
        flags |= GSS_C_MUTUAL_FLAG;
    }
    OM_uint32 minor = 0, retFlags = 0, lifetime = 0;
    OutputToken token;
    // Remembered because GSSAPI may delete the context and empty the pointer on failure; comparing
    // before and after shows whether that happened.
    bool hadContext = entry->ctx != GSS_C_NO_CONTEXT;
    OM_uint32 major = kerberosCalls().gss_init_sec_context(
        &minor, entry->credential->gss.cred, &entry->ctx, entry->target, entry->credential->mech,
        flags, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS,
        inputToken.length == 0 ? GSS_C_NO_BUFFER : &inputToken, nullptr, &token.buffer, &retFlags,
        &lifetime);
    status = statusOf(major, minor, entry->credential->mech);
    // Limited to the first step under SPNEGO and to the general error, the one case where
    // repeating the step through Kerberos can say more.
    if (first && status == SEC_E_INTERNAL_ERROR && entry->credential->mech == &kSpnegoOid) {
        status = diagnoseWithKerberos(*entry->credential, entry->target, flags);
    }
    // Failures are negative. SEC_I_CONTINUE_NEEDED is positive and goes on below like SEC_E_OK, as
    // its token still has to reach the server.
    if (status < 0) {
        if (hadContext && entry->ctx == GSS_C_NO_CONTEXT) {
            entry->broken = true;
        }
        return status;
    }
    // A token of 3000 bytes for a buffer of 2048 ends here with nothing copied. On the first step
    // the context is not in the table yet and is discarded on return.
    if (token.buffer.length > out->cbBuffer) {
        // The mechanism has moved on and the token cannot be produced again.
        entry->broken = true;
        return SEC_E_BUFFER_TOO_SMALL;
    }
    // With no token both pointers may be null, which memcpy does not allow even for a length of 0.
    if (token.buffer.length != 0) {
        std::memcpy(out->pvBuffer, token.buffer.value, token.buffer.length);
    }
    out->cbBuffer = static_cast<ULONG>(token.buffer.length);

    if (first) {
        // Stores a copy of the shared_ptr, so `entry` remains usable for the rest of this call.
        SecHandle handle = insert(table().contexts, entry, kContextTag);
        if (newContext != nullptr) {
            *newContext = handle;
        }
    } else if (newContext != nullptr && newContext != context) {
        *newContext = *context;
    }
    // Reports what the mechanism granted so far, taken from retFlags, which may differ from what
    // contextReq asked for.
    if (contextAttr != nullptr) {
        *contextAttr = ((retFlags & GSS_C_CONF_FLAG) != 0 ? ISC_RET_CONFIDENTIALITY : 0) |
                       ((retFlags & GSS_C_MUTUAL_FLAG) != 0 ? ISC_RET_MUTUAL_AUTH : 0);
    }
    setExpiry(expiry, lifetime);
    return status;
}

SECURITY_STATUS CompleteAuthToken(CtxtHandle* context, SecBufferDesc* /*token*/) {
    SECURITY_STATUS status;
    if (injected("CompleteAuthToken", &status)) {
        return status;
    }
    return lookup(table().contexts, context, kContextTag) != nullptr ? SEC_E_OK
                                                                     : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS FreeCredentialsHandle(CredHandle* credential) {
    SECURITY_STATUS status;
    if (injected("FreeCredentialsHandle", &status)) {
        return status;
    }
    // Contexts already made from this credential go on working, since they share the object; it is
    // released with the last of them.
    return erase(table().credentials, credential, kCredentialTag) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS DeleteSecurityContext(CtxtHandle* context) {
    SECURITY_STATUS status;
    if (injected("DeleteSecurityContext", &status)) {
        return status;
    }
    // Unless another call is still using the context, this deletes the GSSAPI context and target
    // name and gives up its share of the credential, which may be the last one.
    return erase(table().contexts, context, kContextTag) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

}  // namespace platform
