/*
 * Checks, through the fixture's scripted session, which property values fit the installer's buffer
 * and where a long log line is cut. Property lengths count UTF-16 units, not bytes, so the cases
 * mix one-, two- and four-byte characters around the limit. The log test counts bytes instead.
 */
#include "installer_tools/setup_session.h"

#include "installer_tools/setup_fixture.h"
#include "platform/errors.h"
#include "platform/registry.h"

namespace brelloc::setup {
namespace {

class PropertyTest : public SetupTest {};

// The installer's buffers: 259 characters and a terminator; a longer value reads as missing.
TEST_F(PropertyTest, ReadsWhatFitsTheBufferAndCallsTheRestMissing) {
    const std::string astral = "\xF0\x9F\x98\x80";  // two UTF-16 units
    struct Case {
        const char* what;
        bool set;
        std::string value;
        bool present;
    } cases[] = {
        {"absent", false, "", false},
        {"empty", true, "", false},
        {"short", true, "brelloc", true},
        {"259 characters", true, std::string(259, 'a'), true},
        {"260 characters", true, std::string(260, 'a'), false},
        {"258 units and a two-unit character", true, std::string(257, 'a') + astral, true},
        {"258 characters and a two-unit character", true, std::string(258, 'a') + astral, false},
        {"259 two-byte characters", true,
         [] {
             // This text is 518 bytes long but only 259 units, which fill the buffer exactly with
             // the terminator; a count of bytes would refuse it.
             std::string text;
             for (int i = 0; i < 259; ++i)
                 text += "\xC3\xA9";
             return text;
         }(),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        session_.properties.clear();
        if (c.set)
            session_.properties["NAME"] = c.value;
        // The marker shows that a failed read leaves the caller's string as it was.
        std::string read = "untouched";
        EXPECT_EQ(readProperty(handle_, "NAME", &read), c.present);
        EXPECT_EQ(read, c.present ? c.value : "untouched");
    }
}

TEST_F(PropertyTest, ReportsTheLengthNeededWithMoreData) {
    session_.properties["CustomActionData"] = std::string(300, 'x');
    // A size of 0 without a buffer asks for the length, and the answer of 300 leaves out the
    // terminator. A size of 300 is therefore still one short, and 301 succeeds.
    DWORD size = 0;
    EXPECT_EQ(platform::MsiGetPropertyW(handle_, "CustomActionData", nullptr, &size),
              platform::ERROR_MORE_DATA);
    EXPECT_EQ(size, 300u);
    size = 300;
    std::string value;
    EXPECT_EQ(platform::MsiGetPropertyW(handle_, "CustomActionData", &value, &size),
              platform::ERROR_MORE_DATA);
    size = 301;
    EXPECT_EQ(platform::MsiGetPropertyW(handle_, "CustomActionData", &value, &size),
              platform::ERROR_SUCCESS);
    EXPECT_EQ(value.size(), 300u);
    EXPECT_EQ(platform::MsiGetPropertyW(handle_ + 1000, "CustomActionData", &value, &size),
              platform::ERROR_INVALID_HANDLE);
}

TEST_F(PropertyTest, LogLinesAreCutAtACharacterBoundary) {
    // The two-byte character takes bytes 1022 and 1023, so it goes as a whole and 1022 letters
    // remain.
    logMessage(handle_, std::string(1022, 'a') + "\xC3\xA9" + "tail");
    logMessage(handle_, "short line");
    ASSERT_EQ(session_.log.size(), 2u);
    EXPECT_EQ(session_.log[0], std::string(1022, 'a'));
    EXPECT_EQ(session_.log[1], "short line");
}

}  // namespace
}  // namespace brelloc::setup
