// The MAU record: the local user on whose behalf this machine was last validated with network
// credentials (state "mauid", the user's SID text), and the account user name the sign-on
// returned for that user (state "mauname"). Later operations compare the current user with it.
//
// The local user is the requesting peer as the kernel reported it on the pipe, never a session
// or user a client names.
//
// Threads: any thread (the settings store locks itself). Nothing throws but std::bad_alloc.
#pragma once

#include <wx/string.h>

#include <functional>
#include <optional>

#include "platform/userids.h"

namespace brelloc::app {

struct MauSignOn {
    // The "username" of the sign-on's token answer; empty when none.
    wxString signedInUser;
    // The SAML assertion of directory sign-on; empty when none.
    wxString saml;
    // The user signed in through the web sign-in page.
    bool webAuth = false;
    // The requesting local user; none when the request had no user.
    std::optional<uid_t> user;
};

// Reads the account from a SAML assertion; false when it cannot.
using SamlAccountReader = std::function<bool(const wxString& saml, wxString& account)>;

// Writes "mauname" and, unless the web sign-in page was used, "mauid"; equal values are not
// written again, missing ones become empty text with a warning.
void UpdateMauInfo(const MauSignOn& signOn, const SamlAccountReader& readSaml);

}  // namespace brelloc::app
