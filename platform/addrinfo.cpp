/*
 * Answers Windows-style name lookups through glibc's resolver. Flags and families are translated
 * on the way in, and the entries found are copied into separately owned lists with Winsock
 * families on the way out. The wide lookup converts its strings to UTF-8, runs the narrow lookup
 * and converts that list in turn, so both follow the same translation rules. Errors detected here
 * are returned and also recorded as the last error, which a success clears. The two kinds of list
 * are allocated differently, so each must go back to its own free function.
 */
#include "platform/addrinfo.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <strings.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/wide.h"

namespace platform {

namespace {

struct FlagEntry {
    int windows;
    int native;
};

// The table is read in both directions: a flag without a row here is refused in hints and dropped
// from results.
constexpr FlagEntry kFlags[] = {
    {WS_AI_PASSIVE, AI_PASSIVE},
    {WS_AI_CANONNAME, AI_CANONNAME},
    {WS_AI_NUMERICHOST, AI_NUMERICHOST},
    {WS_AI_NUMERICSERV, AI_NUMERICSERV},
    {WS_AI_ALL, AI_ALL},
    {WS_AI_ADDRCONFIG, AI_ADDRCONFIG},
    {WS_AI_V4MAPPED, AI_V4MAPPED},
};

int failLookup(DWORD error) {
    WSASetLastError(error);
    return static_cast<int>(error);
}

// Each translated flag is struck from the local copy of the request, so anything left over is a
// flag without a counterpart. `out` then holds only part of the request and must not be used.
bool linuxFlags(int windows, int& out) {
    out = 0;
    for (const auto& f : kFlags) {
        if (windows & f.windows) {
            out |= f.native;
            windows &= ~f.windows;
        }
    }
    return windows == 0;
}

bool linuxFamily(int windows, int& out) {
    switch (windows) {
        case WS_AF_UNSPEC:
            out = AF_UNSPEC;
            return true;
        case WS_AF_INET:
            out = AF_INET;
            return true;
        case WS_AF_INET6:
            out = AF_INET6;
            return true;
        default:
            return false;
    }
}

// Windows flags of a result entry: only the ones the caller asked for are echoed, as glibc
// does, translated back.
int windowsFlags(int native) {
    int out = 0;
    for (const auto& f : kFlags) {
        if (native & f.native) {
            out |= f.windows;
        }
    }
    return out;
}

// Tests the text form alone, without a lookup. The buffer has the size of an IPv6 address, which
// also holds the shorter IPv4 one.
bool isNumericAddress(const char* text) {
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text, address) == 1 || ::inet_pton(AF_INET6, text, address) == 1;
}

// One allocation per entry: the entry, then its address, then its canonical name.
ADDRINFOA* copyEntry(const addrinfo& from, int windowsFamily) {
    size_t nameSize = from.ai_canonname != nullptr ? std::strlen(from.ai_canonname) + 1 : 0;
    size_t addrOffset = sizeof(ADDRINFOA);
    // The name follows the address directly, 16 bytes after the entry's end for IPv4 and 28 for
    // IPv6; characters need no alignment. Zeroed memory leaves the name and the link null until
    // they are set.
    size_t nameOffset = addrOffset + from.ai_addrlen;
    auto* block = static_cast<char*>(std::calloc(1, nameOffset + nameSize));
    if (block == nullptr) {
        return nullptr;
    }
    auto* entry = reinterpret_cast<ADDRINFOA*>(block);
    entry->ai_flags = windowsFlags(from.ai_flags);
    entry->ai_family = windowsFamily;
    entry->ai_socktype = from.ai_socktype;
    entry->ai_protocol = from.ai_protocol;
    entry->ai_addrlen = from.ai_addrlen;
    entry->ai_addr = reinterpret_cast<sockaddr*>(block + addrOffset);
    std::memcpy(entry->ai_addr, from.ai_addr, from.ai_addrlen);
    // The copied bytes still carry the Linux family number, which differs from Winsock's for IPv6,
    // so it is overwritten to agree with ai_family.
    entry->ai_addr->sa_family = static_cast<sa_family_t>(windowsFamily);
    if (nameSize != 0) {
        entry->ai_canonname = block + nameOffset;
        std::memcpy(entry->ai_canonname, from.ai_canonname, nameSize);
    }
    return entry;
}

// The service names the system relies on resolve without a services database (which a
// minimal installation lacks); Windows knows them built in.
const char* knownService(const char* service) {
    if (service == nullptr) {
        return nullptr;
    }
    static constexpr struct {
        const char* name;
        const char* port;
    } kServices[] = {{"http", "80"}, {"https", "443"}, {"socks", "1080"}};
    // Letter case does not matter, so "HTTP" gives "80". Other names and port numbers go on to
    // glibc unchanged.
    for (const auto& known : kServices) {
        if (::strcasecmp(service, known.name) == 0) {
            return known.port;
        }
    }
    return service;
}

}  // namespace

DWORD errorFromGaiError(int eai) {
    switch (eai) {
        case 0:
            return ERROR_SUCCESS;
        case EAI_BADFLAGS:
            return WSAEINVAL;
        case EAI_NONAME:
            return WSAHOST_NOT_FOUND;
        case EAI_AGAIN:
            return WSATRY_AGAIN;
        case EAI_FAIL:
            return WSANO_RECOVERY;
        // glibc reports a name that exists without addresses (of the family asked for) with
        // these two; a name that does not exist is EAI_NONAME.
        case EAI_NODATA:
        case EAI_ADDRFAMILY:
            return WSANO_DATA;
        case EAI_FAMILY:
            return WSAEAFNOSUPPORT;
        case EAI_SOCKTYPE:
            return WSAESOCKTNOSUPPORT;
        case EAI_SERVICE:
            return WSATYPE_NOT_FOUND;
        case EAI_MEMORY:
            return WSA_NOT_ENOUGH_MEMORY;
        // The cause is in errno here, so nothing that may change errno can come between the failed
        // lookup and this translation.
        case EAI_SYSTEM:
            return errorFromErrno(errno);
        default:
            return WSANO_RECOVERY;
    }
}

int getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints, ADDRINFOA** result) {
    // Cleared ahead of the injected fault and the checks, so that a failed call leaves null rather
    // than an old pointer.
    if (result != nullptr) {
        *result = nullptr;
    }
    DWORD injected = 0;
    if (takeInjectedFault("getaddrinfo", &injected)) {
        return static_cast<int>(injected);
    }
    if (result == nullptr) {
        return failLookup(WSA_INVALID_PARAMETER);
    }
    if (node == nullptr && service == nullptr) {
        return failLookup(WSAHOST_NOT_FOUND);
    }
    addrinfo linuxHints{};
    if (hints != nullptr) {
        // Only flags, family, socket type and protocol may be given in hints; the remaining fields
        // have to be zero.
        if (hints->ai_addrlen != 0 || hints->ai_canonname != nullptr || hints->ai_addr != nullptr ||
            hints->ai_next != nullptr) {
            return failLookup(WSA_INVALID_PARAMETER);
        }
        if (!linuxFamily(hints->ai_family, linuxHints.ai_family)) {
            return failLookup(WSAEAFNOSUPPORT);
        }
        if (!linuxFlags(hints->ai_flags, linuxHints.ai_flags)) {
            return failLookup(WSAEINVAL);
        }
        linuxHints.ai_socktype = hints->ai_socktype;
        linuxHints.ai_protocol = hints->ai_protocol;
    }
    // glibc applies these defaults only when it receives no hints at all. A structure is always
    // passed below, so they have to be spelled out.
    if (hints == nullptr) {
        linuxHints.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG;  // glibc's meaning of no hints
    }
    // Windows answers a lookup of any socket type with one entry per address, glibc with one
    // per type: ask for stream entries and report them as of no particular type.
    const bool anyType = linuxHints.ai_socktype == 0 && linuxHints.ai_protocol == 0;
    // Two addresses can otherwise come back as six entries: stream, datagram and raw for each. A
    // protocol given by the caller already narrows the answer, so both fields must be zero for
    // this.
    if (anyType) {
        linuxHints.ai_socktype = SOCK_STREAM;
    }
    addrinfo* found = nullptr;
    // When the caller insists on a numeric service, the text goes through as it is; turning "http"
    // into "80" would let a request succeed that has to fail.
    const char* linuxService =
        (linuxHints.ai_flags & AI_NUMERICSERV) != 0 ? service : knownService(service);
    int rc = ::getaddrinfo(node, linuxService, &linuxHints, &found);
    if (rc == EAI_ADDRFAMILY && node != nullptr && isNumericAddress(node)) {
        // An address of the other family is no address of this one, not a name without data.
        return failLookup(WSAHOST_NOT_FOUND);
    }
    if (rc != 0) {
        return failLookup(errorFromGaiError(rc));
    }
    ADDRINFOA* head = nullptr;
    // Points at the link to fill next, the head to begin with, so entries keep glibc's order and
    // the first needs no special case.
    ADDRINFOA** tail = &head;
    DWORD error = ERROR_SUCCESS;
    for (const addrinfo* p = found; p != nullptr; p = p->ai_next) {
        int family = p->ai_family == AF_INET    ? WS_AF_INET
                     : p->ai_family == AF_INET6 ? WS_AF_INET6
                                                : -1;
        if (family < 0 || p->ai_addr == nullptr) {
            continue;
        }
        ADDRINFOA* entry = copyEntry(*p, family);
        if (entry == nullptr) {
            error = WSA_NOT_ENOUGH_MEMORY;
            break;
        }
        if (anyType) {
            entry->ai_socktype = 0;
            entry->ai_protocol = 0;
        }
        *tail = entry;
        tail = &entry->ai_next;
    }
    ::freeaddrinfo(found);
    // A lookup whose entries were all skipped counts as a name without data, so success means at
    // least one entry.
    if (error == ERROR_SUCCESS && head == nullptr) {
        error = WSANO_DATA;
    }
    if (error != ERROR_SUCCESS) {
        // Releases the entries copied before the failure, if there are any. glibc's own list went
        // back through the global function of the same name, and the two cannot be exchanged.
        freeaddrinfo(head);
        return failLookup(error);
    }
    *result = head;
    WSASetLastError(ERROR_SUCCESS);
    return 0;
}

void freeaddrinfo(ADDRINFOA* list) {
    while (list != nullptr) {
        // The link lies inside the block about to be freed, so it is read first. The address and
        // name share that block and go with it.
        ADDRINFOA* next = list->ai_next;
        std::free(list);
        list = next;
    }
}

int GetAddrInfoW(const wchar_t* node, const wchar_t* service, const ADDRINFOW* hints,
                 ADDRINFOW** result) {
    if (result == nullptr) {
        return failLookup(WSA_INVALID_PARAMETER);
    }
    *result = nullptr;
    // Checked here as well, because only the four permitted fields are copied into the narrow
    // hints and the narrow lookup would not see the others.
    if (hints != nullptr && (hints->ai_addrlen != 0 || hints->ai_canonname != nullptr ||
                             hints->ai_addr != nullptr || hints->ai_next != nullptr)) {
        return failLookup(WSA_INVALID_PARAMETER);
    }
    std::string node8;
    std::string service8;
    // A failed allocation during conversion becomes an error code instead of leaving as an
    // exception.
    try {
        if ((node != nullptr && !wideToUtf8(node, node8)) ||
            (service != nullptr && !wideToUtf8(service, service8))) {
            return failLookup(WSANO_RECOVERY);
        }
    } catch (const std::bad_alloc&) {
        return failLookup(WSA_NOT_ENOUGH_MEMORY);
    }
    ADDRINFOA ansiHints{};
    if (hints != nullptr) {
        ansiHints.ai_flags = hints->ai_flags;
        ansiHints.ai_family = hints->ai_family;
        ansiHints.ai_socktype = hints->ai_socktype;
        ansiHints.ai_protocol = hints->ai_protocol;
    }
    ADDRINFOA* ansi = nullptr;
    // A null name or service stays null rather than becoming an empty string, which would be a
    // different request. A failure is already recorded by the narrow lookup, so its code is
    // returned as it is.
    int rc = getaddrinfo(node != nullptr ? node8.c_str() : nullptr,
                         service != nullptr ? service8.c_str() : nullptr,
                         hints != nullptr ? &ansiHints : nullptr, &ansi);
    if (rc != 0) {
        return rc;
    }
    size_t count = 0;
    for (const ADDRINFOA* p = ansi; p != nullptr; p = p->ai_next) {
        ++count;
    }
    // All entries share one zeroed array, so those not yet filled hold null pointers, which the
    // clean-up on failure relies on.
    auto* block = static_cast<ADDRINFOW*>(std::calloc(count, sizeof(ADDRINFOW)));
    DWORD error = block == nullptr ? WSA_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
    size_t i = 0;
    for (const ADDRINFOA* p = ansi; p != nullptr && error == ERROR_SUCCESS; p = p->ai_next, ++i) {
        ADDRINFOW& entry = block[i];
        // The link is set before the contents. If the second of three entries fails, the chain
        // still runs on to the third, which is all zero, and the clean-up walks it to the end.
        entry.ai_next = i + 1 < count ? &block[i + 1] : nullptr;
        entry.ai_flags = p->ai_flags;
        entry.ai_family = p->ai_family;
        entry.ai_socktype = p->ai_socktype;
        entry.ai_protocol = p->ai_protocol;
        entry.ai_addrlen = p->ai_addrlen;
        entry.ai_addr = static_cast<sockaddr*>(std::malloc(p->ai_addrlen));
        if (entry.ai_addr == nullptr) {
            error = WSA_NOT_ENOUGH_MEMORY;
            break;
        }
        std::memcpy(entry.ai_addr, p->ai_addr, p->ai_addrlen);
        if (p->ai_canonname != nullptr) {
            std::wstring name;
            try {
                if (!utf8ToWide(p->ai_canonname, name)) {
                    error = WSANO_RECOVERY;
                    break;
                }
            } catch (const std::bad_alloc&) {
                error = WSA_NOT_ENOUGH_MEMORY;
                break;
            }
            // The size is in bytes with the terminator: 11 characters take 12 * 4 = 48 with
            // Linux's four-byte wchar_t.
            size_t bytes = (name.size() + 1) * sizeof(wchar_t);
            entry.ai_canonname = static_cast<wchar_t*>(std::malloc(bytes));
            if (entry.ai_canonname == nullptr) {
                error = WSA_NOT_ENOUGH_MEMORY;
                break;
            }
            std::memcpy(entry.ai_canonname, name.c_str(), bytes);
        }
    }
    // Everything needed has been copied by now, so the narrow list goes on success and failure
    // alike. The wide block may be null or half filled at this point, and its free function
    // accepts both.
    freeaddrinfo(ansi);
    if (error != ERROR_SUCCESS) {
        FreeAddrInfoW(block);
        return failLookup(error);
    }
    *result = block;
    WSASetLastError(ERROR_SUCCESS);
    return 0;
}

void FreeAddrInfoW(ADDRINFOW* list) {
    if (list == nullptr) {
        return;
    }
    // Names and addresses are separate allocations, but the entries are one array, freed once by
    // its first element. The caller must therefore pass the head of the list, never a later entry.
    for (ADDRINFOW* p = list; p != nullptr; p = p->ai_next) {
        std::free(p->ai_canonname);
        std::free(p->ai_addr);
    }
    std::free(list);
}

}  // namespace platform
