// The translation of the exceptions that live above the result codes, added to
// TranslateCurrentException: the account service's answers (Cobrin::QVL::QVLException), the
// sign-on failures (Cobrin::SSO::SSOException) and the database wrapper's failures
// (wxSQLite3Exception, logged as "Database error: %s" without the label, EC_DATABASE_ERROR).
//
// The service calls RegisterServiceExceptionTranslators once at start-up, before other
// threads run; a second call adds nothing.
#pragma once

#include <optional>

#include <wx/string.h>

#include "service/results/errorcodes.h"

void RegisterServiceExceptionTranslators();

// The translator itself (inside a catch block): the code of the exception in flight when it is
// one of the types above, else none.
std::optional<BrellocErrorCode> TranslateServiceException(const wxString& label);
