#include "service/streamhelpers/md5outputstream.h"

#include <gtest/gtest.h>
#include <wx/mstream.h>

#include <string>

namespace {

// A parent that accepts at most `room` bytes in all, as a full disk does.
class LimitedOutput : public wxOutputStream {
public:
    explicit LimitedOutput(std::size_t room) : m_room(room) {}
    std::string data;

protected:
    size_t OnSysWrite(const void* buffer, size_t size) override {
        std::size_t n = std::min(size, m_room - data.size());
        data.append(static_cast<const char*>(buffer), n);
        if (n < size)
            m_lasterror = wxSTREAM_WRITE_ERROR;
        return n;
    }

private:
    std::size_t m_room;
};

TEST(MD5OutputStream, DigestsWhatTheParentAccepted) {
    wxMemoryOutputStream parent;
    wxMD5OutputStream md5(parent);
    // md5sum of the empty input, of "abc", of "abcdefghijklmnopqrstuvwxyz" (RFC 1321).
    EXPECT_EQ(md5.GetHexDigest(), "d41d8cd98f00b204e9800998ecf8427e");
    md5.Write("abc", 3);
    EXPECT_EQ(md5.LastWrite(), 3u);
    EXPECT_EQ(md5.GetHexDigest(), "900150983cd24fb0d6963f7d28e17f72");
    md5.Write("defghijklmnopqrstuvwxyz", 23);
    EXPECT_EQ(md5.GetHexDigest(), "c3fcd3d76192e4007dfb496cca67e13b");
    // Position and length are the parent's.
    EXPECT_EQ(md5.TellO(), 26);
    EXPECT_EQ(md5.GetLength(), 26);

    // Only the part the parent took counts, and its error shows.
    LimitedOutput small(3);
    wxMD5OutputStream cut(small);
    cut.Write("abcdef", 6);
    EXPECT_EQ(cut.LastWrite(), 3u);
    EXPECT_EQ(cut.GetLastError(), wxSTREAM_WRITE_ERROR);
    EXPECT_EQ(cut.GetHexDigest(), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
