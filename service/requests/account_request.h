// Rules shared by the requests that use the account: who may ask, and the lock of the requests
// that replace stored credentials.
//
// Who may ask: account, key and token requests come only from administrators or from the
// machine's registered user (state "mauid" holds that user's SID); MayUseAccount decides from
// the peer's kernel-reported credentials, never from what the message says.
//
// Sign-ins, token refreshes and auto-configuration that replace stored credentials hold
// SignInLock for their whole run, so two of them never mix the credentials of two accounts.
#pragma once

#include <wx/buffer.h>
#include <wx/string.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "service/requests/request_threads.h"

class QVL;

namespace brelloc::app {

// Result of a request refused for missing rights.
inline constexpr std::uint32_t kAccessDenied = 5;

// True for an administrator or the registered user; otherwise logs the refusal with the uid.
bool MayUseAccount(const pipe::PipeRequestContext& context, const char* request);

// Held by every request that replaces the stored sign-in, token or account values.
std::mutex& SignInLock();

// A new backup token pair for `user` with `password`: the stored pair is emptied so that the
// wrapper asks the server instead of reusing it, and put back when the call fails, so a stored
// pair is replaced only by a newer one. 0 or the call's code.
int RenewBackupToken(QVL& qvl, const wxString& user, const wxMemoryBuffer& password,
                     std::pair<std::string, std::string>& token);

}  // namespace brelloc::app
