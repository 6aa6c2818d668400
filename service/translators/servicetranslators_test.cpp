/*
 * Raises exceptions of the account, database and sign-on layers and checks the code and the log
 * line that TranslateCurrentException produces for each. The fixture puts
 * TranslateServiceException on an emptied translator list, and ErrorLines stands in as the log
 * target to collect the errors.
 */
#include "service/translators/servicetranslators.h"

#include <gtest/gtest.h>
#include <wx/log.h>
#include <wx/wxsqlite3.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cobrin/account/qvl.h"
#include "service/results/translate.h"
#include "service/settings/settings_testing.h"

namespace {

// Collects error messages while it lives. The constructor keeps the target it replaced and the
// destructor puts it back, so nested instances must be destroyed in reverse order, or wxLog would
// be left pointing at a dead object.
class ErrorLines : public wxLog {
public:
    ErrorLines() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~ErrorLines() override { wxLog::SetActiveTarget(m_previous); }
    std::vector<std::string> lines;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&) override {
        if (level == wxLOG_Error)
            lines.push_back(text.utf8_string());
    }

private:
    wxLog* m_previous;
};

class ServiceTranslatorsTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        // The list outlives a single test, so it is emptied before as well as after; leftovers
        // could otherwise answer in place of the translator under test.
        ClearExceptionTranslatorsForTesting();
        AddExceptionTranslator(TranslateServiceException);
    }
    void TearDown() override {
        ClearExceptionTranslatorsForTesting();
        SettingsTestRoot::TearDown();
    }
};

TEST_F(ServiceTranslatorsTest, UpperLayerExceptionsMapToTheirCodes) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::int32_t code;
        // The expected start of the first error line; what follows it, as after "Database error:
        // ", is not compared.
        const char* line;
    } cases[] = {
        {"account answer", [] { throw Cobrin::QVL::QVLException("ERROR: INVALID EMAIL ADDRESS"); },
         EC_INVALID_EMAIL_ADDRESS, "get: QVLException: ERROR: INVALID EMAIL ADDRESS"},
        {"account text unknown", [] { throw Cobrin::QVL::QVLException("strange"); },
         EC_UNEXPECTED_EXCEPTION, "get: QVLException: strange"},
        {"database", [] { throw wxSQLite3Exception(5 /* busy */, "database is locked"); },
         EC_DATABASE_ERROR, "Database error: "},
        {"sign-on", [] { throw Cobrin::SSO::SSOException("invalid_grant"); },
         static_cast<std::int32_t>(SSOErrorToCode("invalid_grant")),
         "get: SSOException: invalid_grant"},
        {"other", [] { throw std::runtime_error("boom"); }, EC_UNEXPECTED_EXCEPTION,
         "get: unexpected exception: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorLines log;
        BrellocErrorCode code = EC_SUCCESS;
        try {
            c.raise();
            // Reached only when raise() threw nothing.
            FAIL();
        } catch (...) {
            code = TranslateCurrentException("get");
        }
        EXPECT_EQ(static_cast<std::int32_t>(code), c.code);
        // An assertion that stops the test, because front() on an empty vector is undefined.
        ASSERT_FALSE(log.lines.empty());
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the line begins with c.line.
        EXPECT_EQ(log.lines.front().rfind(c.line, 0), 0u) << log.lines.front();
    }
}

TEST_F(ServiceTranslatorsTest, RegistrationAddsTheTranslatorOnce) {
    // SetUp has already added the translator, so without this the test would pass even if
    // registration added nothing. Emptying the list does not reset the once flag, so no earlier
    // test in the process may have registered.
    ClearExceptionTranslatorsForTesting();
    RegisterServiceExceptionTranslators();
    RegisterServiceExceptionTranslators();
    ErrorLines log;
    try {
        throw wxSQLite3Exception(11 /* corrupt */, "malformed");
    } catch (...) {
        EXPECT_EQ(TranslateCurrentException("x"), EC_DATABASE_ERROR);
    }
    EXPECT_EQ(log.lines.size(), 1u);
}

}  // namespace
