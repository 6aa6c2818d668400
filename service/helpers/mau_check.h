// The machine administrator user (MAU): under directory sign-on, the local user who last
// validated this machine (state "mauid", with the account's name for that user in "mauname").
// A directory account's restores, and its configuration at start-up, are that user's alone.
// The record is sealed: the service decides for the programs, which ask it (QM_CHECK_MAU) and
// build their refusals from its answer here; it checks every restore request again.
//
// Threads: any thread that may read the settings (the options and state sections made).
#pragma once

#include <wx/string.h>

#include "platform/userids.h"

// True unless the account signs on through a directory, a MAU is recorded and `uid` is another
// user. Nothing to compare with (no recorded id: a web sign-in records none) compares as the MAU.
bool UserIsMau(uid_t uid);
// UserIsMau of the user the calling thread acts as; a mismatch is logged.
bool CheckCurrentUserIsMau();

// The MAU's account name as any user may be told it: only while the option "displayuser" is on.
wxString MauNameToTell();

// Whether a program's start is refused to a user who is not the MAU (`isMau` false): a
// directory account whose sign-in is neither kept ("autologin") nor just renewed
// (`reauthenticated`) is the MAU's alone.
bool MauRefusesStart(bool isMau, bool reauthenticated);

// The box that tells any other user why: caption text 21311; the text 21312 of the MAU's account
// name when "displayuser" is on and the name is known, else 21310 of the product name.
struct MauNotice {
    wxString caption;
    wxString text;
};
MauNotice OtherUserNotice(const wxString& mauName);
