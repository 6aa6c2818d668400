/*
 * Turns the exception in flight into a result code by rethrowing it and matching its type, and
 * adds that function to the shared translators once per process. Other types give nullopt.
 */
#include "service/translators/servicetranslators.h"

#include <wx/log.h>
#include <wx/wxsqlite3.h>

#include <mutex>

#include "cobrin/account/qvl.h"
#include "service/results/translate.h"

std::optional<BrellocErrorCode> TranslateServiceException(const wxString& label) {
    try {
        // With no exception in flight, a bare throw ends the program through std::terminate.
        throw;
    } catch (const Cobrin::QVL::QVLException& e) {
        return QVLExceptionToCode(label, e.what());
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Database error: %s", e.GetMessage());
        return EC_DATABASE_ERROR;
    } catch (const Cobrin::SSO::SSOException& e) {
        return SSOExceptionToCode(label, e.what());
    } catch (...) {
        return std::nullopt;
    }
}

void RegisterServiceExceptionTranslators() {
    static std::once_flag once;
    std::call_once(once, [] { AddExceptionTranslator(TranslateServiceException); });
}
