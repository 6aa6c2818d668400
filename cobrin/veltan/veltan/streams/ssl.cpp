#include "veltan/streams/ssl.h"

#include <openssl/err.h>

namespace Veltan {

OpenSSLException::OpenSSLException() : std::runtime_error(openSSLErrorText()) {}

OpenSSLException::OpenSSLException(const std::string& message) : std::runtime_error(message) {}

bool hasOpenSSLError() {
    return ERR_peek_error() != 0;
}

std::string openSSLErrorText() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        // ERR_error_string without a buffer uses a static one: not for threads.
        char line[256];
        ERR_error_string_n(code, line, sizeof(line));
        if (!text.empty()) {
            text += '\n';
        }
        text += line;
    }
    return text;
}

}  // namespace Veltan
