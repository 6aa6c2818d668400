// Exceptions described by text: PelkException carries a formatted message; PelkSysErrorException
// adds the Windows error number it reports and the system's text for it. Thrown by file
// operations, the local backup store and the parameter parser; the result-code mapping does not
// know them (they count as unexpected there). Copyable; any thread.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <exception>
#include <string>

class PelkException : public std::exception {
public:
    PelkException() = default;
    // printf-style, as the toolkit formats (wide "%s" arguments are toolkit strings).
    template <typename... Args>
    explicit PelkException(const wxString& format, Args... args)
        : PelkException(Preformatted{}, Format(format, args...)) {}
    const char* what() const noexcept override { return messageUtf8.c_str(); }
    const wxString& GetMessage() const { return message; }

protected:
    struct Preformatted {};
    PelkException(Preformatted, const wxString& text)
        : message(text), messageUtf8(text.utf8_string()) {}

    template <typename... Args>
    static wxString Format(const wxString& format, Args... args) {
        if constexpr (sizeof...(Args) == 0)
            return format;
        else
            return wxString::Format(format, args...);
    }

private:
    wxString message;
    std::string messageUtf8;
};

class PelkSysErrorException : public PelkException {
public:
    // The error number given explicitly, in place of the thread's last error.
    struct Error {
        std::uint32_t value;
    };

    // The error is the thread's last error, read after formatting.
    template <typename... Args>
    explicit PelkSysErrorException(const wxString& format, Args... args)
        : PelkSysErrorException(Preformatted{}, Format(format, args...)) {}
    template <typename... Args>
    PelkSysErrorException(const wxString& format, Error error, Args... args)
        : PelkException(Preformatted{}, WithSystemText(Format(format, args...), error.value)),
          error(error.value) {}

    std::uint32_t GetError() const { return error; }

    // The system's text for an error as the message shows it: first letter in lower case, or
    // "unknown error %lx" when the system has none.
    static wxString SystemText(std::uint32_t error);

private:
    PelkSysErrorException(Preformatted, const wxString& text);
    static wxString WithSystemText(const wxString& text, std::uint32_t error) {
        return text + " Error: " + SystemText(error);
    }

    std::uint32_t error = 0;
};
