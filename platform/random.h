// The cryptographic random source under the Windows names the callers use: CryptAcquireContextA
// and CryptAcquireContextW (verify-context only: there are no key containers), CryptGenRandom
// (getrandom(2), which blocks only until the kernel's pool is first initialised) and
// CryptReleaseContext.
//
// A provider context is a number, not a handle; it stays valid until released. Failures set the
// last error to the provider's codes below (or ERROR_INVALID_PARAMETER for bad arguments), as the
// callers test them. Each call asks fault injection under its own name first.
// Thread safety: any thread; a context may be shared between threads. Nothing throws.
#pragma once

#include "platform/types.h"

namespace platform {

using HCRYPTPROV = ULONG_PTR;

inline constexpr DWORD PROV_RSA_FULL = 1;
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr DWORD CRYPT_NEWKEYSET = 0x00000008;

inline constexpr DWORD NTE_BAD_UID = 0x80090001;
inline constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
inline constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014;
inline constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
inline constexpr DWORD NTE_PROV_TYPE_NOT_DEF = 0x80090017;

// Only the default provider (null name) of type PROV_RSA_FULL, without a container. Without
// CRYPT_VERIFYCONTEXT the call fails with NTE_BAD_KEYSET, as on a machine whose key set is
// missing; flags other than the two above give NTE_BAD_FLAGS.
BOOL CryptAcquireContextA(HCRYPTPROV* provider, const char* container, const char* providerName,
                          DWORD providerType, DWORD flags);
BOOL CryptAcquireContextW(HCRYPTPROV* provider, const wchar_t* container,
                          const wchar_t* providerName, DWORD providerType, DWORD flags);

// Fills `length` bytes. NTE_BAD_UID for a context that is not live.
BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer);

// Flags must be 0 (NTE_BAD_FLAGS); NTE_BAD_UID for a context that is not live.
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);

}  // namespace platform
