/*
 * Checks the message, UTF-8 form and error number of the text-based exceptions, including a copy
 * and a catch by base class.
 */
#include "service/results/pelkexception.h"

#include <gtest/gtest.h>

#include <cctype>

#include "platform/errors.h"

namespace {

TEST(PelkException, FormatsAndKeepsUtf8) {
    EXPECT_STREQ(PelkException().what(), "");
    EXPECT_STREQ(PelkException("").what(), "");
    PelkException e("Unable to delete file %s (%d)", wxString(L"r\u00e9sum\u00e9"), 3);
    EXPECT_EQ(e.GetMessage(), wxString(L"Unable to delete file r\u00e9sum\u00e9 (3)"));
    EXPECT_STREQ(e.what(), "Unable to delete file r\xc3\xa9sum\xc3\xa9 (3)");
    // A lone format is not formatted again: a percent sign in it stays.
    EXPECT_EQ(PelkException("100%").GetMessage(), "100%");
    PelkException copy = e;
    EXPECT_STREQ(copy.what(), e.what());
}

TEST(PelkSysErrorException, AppendsTheSystemTextOfTheError) {
    // Set right before construction, as the constructor takes the thread's last error.
    platform::SetLastError(platform::ERROR_FILE_NOT_FOUND);
    PelkSysErrorException last("Unable to delete file %s", wxString("x"));
    EXPECT_EQ(last.GetError(), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(last.GetMessage(),
              "Unable to delete file x Error: " +
                  PelkSysErrorException::SystemText(platform::ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(std::islower(static_cast<int>(
        PelkSysErrorException::SystemText(platform::ERROR_FILE_NOT_FOUND)[0].GetValue())));

    // Zero is reported as it stands.
    platform::SetLastError(0);
    PelkSysErrorException success("done");
    EXPECT_EQ(success.GetError(), 0u);

    // An Error as second argument selects the constructor with a given number and is not used up
    // by the format, so %s receives "a". The system has no text for this number, which brings out
    // the hex form.
    PelkSysErrorException given("Move %s", PelkSysErrorException::Error{0x7fffabcd}, wxString("a"));
    EXPECT_EQ(given.GetError(), 0x7fffabcdu);
    EXPECT_STREQ(given.what(), "Move a Error: unknown error 7fffabcd");
    // The message is held by the base class, so catching by it loses no text.
    try {
        throw given;
    } catch (const PelkException& caught) {
        EXPECT_EQ(caught.GetMessage(), given.GetMessage());
    }
}

}  // namespace
