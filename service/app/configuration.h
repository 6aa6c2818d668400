// The service library's configuration surface: its 34 configuration variables, its named
// loggers and the fiber statistics, registered by one explicit call at start-up (never by
// static initialisers, whose order across files is unspecified). The log variables exist
// before the logging set-up attaches to them; `ssl.createmethod` exists before the first TLS
// context. Variables that the runtime's own modules also look up are the same objects.
//
// Threads: `RegisterServiceConfiguration` runs once, on the loading thread, before the
// service's threads start; later calls do nothing. The accessors may be called from any
// thread once it ran. Nothing throws (every name is valid).
#pragma once

#include <cstdint>
#include <string>

#include "veltan/config.h"

namespace brelloc::app {

void RegisterServiceConfiguration();

// The variables that service code reads by pointer (the others belong to the runtime).
struct ServiceConfiguration {
    Veltan::ConfigVar<bool>::ptr sslVerifyHostname;
    Veltan::ConfigVar<bool>::ptr sslVerifyPeerCertificate;
    Veltan::ConfigVar<std::uint64_t>::ptr sslTimeout;
    Veltan::ConfigVar<std::uint64_t>::ptr connectTimeout;
    Veltan::ConfigVar<std::uint64_t>::ptr httpTimeout;
    Veltan::ConfigVar<std::uint64_t>::ptr httpIdleTimeout;
    Veltan::ConfigVar<bool>::ptr connectProxyFallback;
    // 32-bit here: `unsigned long` is 64-bit on Linux, and the value names a protocol method.
    Veltan::ConfigVar<unsigned int>::ptr sslCreateMethod;
    Veltan::ConfigVar<double>::ptr patchRebaseThreshold;
    Veltan::ConfigVar<std::uint64_t>::ptr minibackupSize;
    Veltan::ConfigVar<unsigned int>::ptr minibackupFiles;
    Veltan::ConfigVar<unsigned int>::ptr minibackupMaxEfsFiles;
    Veltan::ConfigVar<unsigned int>::ptr minibackupQueueDepth;
    Veltan::ConfigVar<unsigned int>::ptr minibackupDelete;
};

// The registered variables; registers them first when that has not happened.
const ServiceConfiguration& Configuration();

// The type of a variable as the listing names it ("bool", "uint32", "uint64", "double",
// "string"); empty for a variable of another type.
std::string ConfigVarTypeName(const Veltan::ConfigVarBase& var);

}  // namespace brelloc::app
