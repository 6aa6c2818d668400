// OpenSSL errors as the library reports them.
//
// OpenSSLException is the error of the streams built on OpenSSL (TLS and ciphers). Unlike the
// library's other exceptions it derives from std::runtime_error and carries a text: a given
// message, or by default every entry of the calling thread's OpenSSL error queue, taken off the
// queue in order and joined with "\n". It is thrown with VELTAN_THROW, so it carries the throw
// site and a backtrace, and boost::errinfo_api_function where an OpenSSL call failed.
//
// Threads: OpenSSL's error queue is per thread; the functions here read the caller's.
#pragma once

#include <stdexcept>
#include <string>

namespace Veltan {

class OpenSSLException : public std::runtime_error {
public:
    // Text of the thread's error queue, which is emptied.
    OpenSSLException();
    explicit OpenSSLException(const std::string& message);
};

// Whether the thread's OpenSSL error queue holds an entry.
bool hasOpenSSLError();
// Every entry of the thread's error queue (taken off it), one per line.
std::string openSSLErrorText();

}  // namespace Veltan
