#include "service/job/scan_data.h"

#include "service/log/logbridge.h"

wxString JoinPath(const wxString& folder, const wxString& name) {
    if (folder.empty()) {
        return name;
    }
    bool folderSlash = folder.EndsWith("/");
    bool nameSlash = name.StartsWith("/");
    if (folderSlash && nameSlash) {
        return folder + name.Mid(1);
    }
    if (folderSlash || nameSlash) {
        return folder + name;
    }
    return folder + "/" + name;
}

wxString VssComponentFile::LogicalPath() const {
    return JoinPath(logicalDirectory, fileName);
}

wxString VssComponentFile::ReadPath() const {
    return JoinPath(readDirectory, fileName);
}

bool IsJobServiceFileName(const wxString& path) {
    // Wide literals: a narrow one is converted on every call, and every file is asked about.
    return path == L"simple.map" || path == L"client.log" || path == L"conf.dat" ||
           path.StartsWith(L"VSS/");
}

std::uint64_t EncryptedSize(std::uint64_t size, unsigned blockSize) {
    return (size / blockSize + 1) * blockSize;
}

bool MatchesVerboseLogFile(const wxString& path) {
    if (!IsScanLogPathOfInterestSet()) {
        return false;
    }
    wxString name = ScanLogFileNameOfInterest();
    return !name.empty() && path.length() > name.length() && path.EndsWith(name);
}

std::u16string ToUtf16Units(const wxString& text) {
    std::u16string units;
    units.reserve(text.length());
    for (wxUniChar c : text) {
        const std::uint32_t code = c.GetValue();
        if (code < 0x10000) {
            units.push_back(static_cast<char16_t>(code));
        } else {
            const std::uint32_t v = code - 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
    }
    return units;
}

bool HasCharacterBeyondBmp(const wxString& text) {
    for (wxUniChar c : text) {
        if (c.GetValue() >= 0x10000) {
            return true;
        }
    }
    return false;
}
