/*
 * Issues provider contexts as plain numbers and fills buffers from the kernel for as long as a
 * number is live. The two acquire calls differ just in string type and share one routine that
 * checks the arguments and records a new number in a set; CryptGenRandom looks the number up there
 * and CryptReleaseContext takes it out. One mutex guards the set and the counter.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "platform/errors.h"
#include "platform/faults.h"

namespace platform {

namespace {

std::mutex g_randomMutex;
std::set<HCRYPTPROV> g_live;
HCRYPTPROV g_next = 0x1000;

bool isLive(HCRYPTPROV provider) {
    std::lock_guard lock(g_randomMutex);
    return g_live.count(provider) != 0;
}

BOOL acquire(HCRYPTPROV* provider, bool hasContainer, bool hasProviderName, DWORD providerType,
             DWORD flags) {
    if (provider == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *provider = 0;
    if ((flags & ~(CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET)) != 0) {
        SetLastError(NTE_BAD_FLAGS);
        return FALSE;
    }
    if (hasProviderName) {
        SetLastError(NTE_PROV_TYPE_NOT_DEF);
        return FALSE;
    }
    if (providerType != PROV_RSA_FULL) {
        SetLastError(NTE_BAD_PROV_TYPE);
        return FALSE;
    }
    // CRYPT_VERIFYCONTEXT has four bits, so a plain test for non-zero would accept a part of it.
    // With flags 0x80000000 the mask check above passes, but the comparison fails here and gives
    // NTE_BAD_KEYSET.
    if ((flags & CRYPT_VERIFYCONTEXT) != CRYPT_VERIFYCONTEXT || hasContainer) {
        SetLastError(NTE_BAD_KEYSET);
        return FALSE;
    }
    std::lock_guard lock(g_randomMutex);
    *provider = g_next++;
    g_live.insert(*provider);
    return TRUE;
}

}  // namespace

BOOL CryptAcquireContextA(HCRYPTPROV* provider, const char* container, const char* providerName,
                          DWORD providerType, DWORD flags) {
    if (takeInjectedFault("CryptAcquireContextA")) {
        return FALSE;
    }
    return acquire(provider, container != nullptr, providerName != nullptr, providerType, flags);
}

BOOL CryptAcquireContextW(HCRYPTPROV* provider, const wchar_t* container,
                          const wchar_t* providerName, DWORD providerType, DWORD flags) {
    if (takeInjectedFault("CryptAcquireContextW")) {
        return FALSE;
    }
    return acquire(provider, container != nullptr, providerName != nullptr, providerType, flags);
}

BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer) {
    if (takeInjectedFault("CryptGenRandom")) {
        return FALSE;
    }
    // The lock is dropped before the fill, so a long request does not hold up other threads, and a
    // release during the fill does not stop it.
    if (!isLive(provider)) {
        SetLastError(NTE_BAD_UID);
        return FALSE;
    }
    // A null buffer with length 0 passes, and the loop below then does not run.
    if (buffer == nullptr && length > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size_t done = 0;
    while (done < length) {
        // Large requests come back in parts; signals may interrupt them.
        ssize_t n = ::getrandom(buffer + done, length - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            setLastErrorFromErrno(errno);
            return FALSE;
        }
    }
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
    if (takeInjectedFault("CryptReleaseContext")) {
        return FALSE;
    }
    if (flags != 0) {
        SetLastError(NTE_BAD_FLAGS);
        return FALSE;
    }
    std::lock_guard lock(g_randomMutex);
    // Nothing is erased for a number never issued or for one already released.
    if (g_live.erase(provider) == 0) {
        SetLastError(NTE_BAD_UID);
        return FALSE;
    }
    return TRUE;
}

}  // namespace platform
