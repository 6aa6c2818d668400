/*
 * Fills the process-wide registries of configuration variables and loggers, and keeps typed
 * pointers to the variables that service code reads. One routine does all the registering, in a
 * fixed order, behind a once flag. The accessor passes through the same flag before it returns the
 * pointers, so callers find them filled whichever entry they use first. Naming a variable's type
 * is separate from this: it looks only at the object it is given and needs no registration.
 */
#include "service/app/configuration.h"

#include <mutex>

#include "service/secrets/openssl_helper.h"
#include "veltan/log.h"

namespace brelloc::app {

namespace {

using Veltan::Config;

// Created on first use and never deleted, so no destructor at process exit takes the pointers away
// from code that still runs. The struct starts out unfilled; code outside the registration should
// reach it through `Configuration()`, which fills it first.
ServiceConfiguration& configuration() {
    static ServiceConfiguration* instance = new ServiceConfiguration;
    return *instance;
}

// The returned logger is dropped on purpose: the lookup is made for its effect, after which
// `Veltan::visitLoggers` reports the name.
void lookupLoggers(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        Veltan::lookupLogger(name);
    }
}

// Runs inside `std::call_once`, so it takes the struct from `configuration()`: calling
// `Configuration()` or `RegisterServiceConfiguration()` from here would enter the same flag again
// and never return. Lookups whose result is assigned to `c` are read through the struct; the
// others only make the variable exist, with its type, default and description, to be found by
// name.
void registerAll() {
    ServiceConfiguration& c = configuration();
    // Connector.
    c.sslVerifyHostname = Config::lookup<bool>(
        "ssl.verifyhostname", true, "Verify that the hostname is listed on the server certificate");
    c.sslVerifyPeerCertificate = Config::lookup<bool>(
        "ssl.verifypeercertificate", true, "Verify if the server certificate is valid and trusted");
    // The timeouts count microseconds: 30000000 is 30 seconds here, and the 300000000 and
    // 900000000 below are 5 and 15 minutes.
    c.sslTimeout = Config::lookup<std::uint64_t>("ssl.timeout", 30000000,
                                                 "Timeout for negotiating an SSL connection (us)");
    c.connectTimeout =
        Config::lookup<std::uint64_t>("connect.timeout", 300000000, "Connect timeout (us)");
    c.httpTimeout =
        Config::lookup<std::uint64_t>("http.timeout", 900000000, "Timeout for http requests (us)");
    c.httpIdleTimeout = Config::lookup<std::uint64_t>("http.idletimeout", 300000000,
                                                      "Timeout for idle http connections (us)");
    c.connectProxyFallback = Config::lookup<bool>(
        "connect.proxyfallback", true, "Fallback to a direct connection if proxy connection fails");
    lookupLoggers({"brelloc:bod", "veltan:socket", "brelloc:vss", "brelloc:backup",
                   "brelloc:timers:scanperformance", "brelloc:dataseed",
                   "brelloc:data_corvane:progress_reporter"});
    // Upload pipeline.
    c.patchRebaseThreshold = Config::lookup<double>(
        "patch.rebasethreshold", 95.0,
        "If we're patching more than this percentage of a file, just rebase it.");
    // 209715200 is 200 * 1024 * 1024, or 200 MiB. The type is 64-bit so that a limit above 4 GiB
    // can be set.
    c.minibackupSize = Config::lookup<std::uint64_t>("minibackup.size", 209715200,
                                                     "Maximum size (data) of a minibackup");
    c.minibackupFiles = Config::lookup<unsigned int>("minibackup.files", 1000u,
                                                     "Maximum number of files in a minibackup");
    c.minibackupMaxEfsFiles = Config::lookup<unsigned int>(
        "minibackup.maxefsfiles", 50u, "Maximum number of EFS files in a minibackup");
    c.minibackupQueueDepth = Config::lookup<unsigned int>(
        "minibackup.queuedepth", 3u, "How many minibackups to prepare in advance.");
    lookupLoggers({"brelloc:send_files", "brelloc:send_files_ctx"});
    c.minibackupDelete = Config::lookup<unsigned int>(
        "minibackup.delete", 25000u, "Maximum deletes to send in a single batch request.");
    lookupLoggers({"brelloc:auth", "veltan:http:client", "brelloc:prepare", "veltan:iomanager",
                   "veltan:iomanager:waitblock"});
    // Logging: the variables first, then the set-up that attaches to them.
    Config::lookup<std::string>("log.errormask", ".*", "Regex of loggers to enable error for.");
    // The pattern ".*" matches any logger name, so errors, warnings and infos are enabled for all
    // loggers by default.
    Config::lookup<std::string>("log.warnmask", ".*", "Regex of loggers to enable warning for.");
    Config::lookup<std::string>("log.infomask", ".*", "Regex of loggers to enable info for.");
    Config::lookup<std::string>("log.verbosemask", "", "Regex of loggers to enable verbose for.");
    Config::lookup<std::string>("log.debugmask", "", "Regex of loggers to enable debugging for.");
    Config::lookup<std::string>("log.tracemask", "", "Regex of loggers to enable trace for.");
    Config::lookup<bool>("log.stdout", false, "Log to stdout");
    Config::lookup<std::string>("log.file", "", "Log to file");
    Config::lookup<bool>("log.debug", false, "Log to Debug Window");
    // Stays below the whole block of log variables; a new log variable that the set-up should see
    // belongs above this call.
    Veltan::initLogging();
    // Runtime.
    lookupLoggers(
        {"veltan:config", "veltan:scheduler", "veltan:http:connectioncache", "veltan:timer"});
    Config::lookup<std::uint64_t>("timer.clockrolloverthreshold", 5000000,
                                  "Expire all timers if the clock goes backward by >= this amount");
    Config::lookup<unsigned int>(
        "fiber.defaultstacksize", 0u,
        "Default stack size for new fibers.  This is the virtual size; physical memory isn't "
        "consumed until it is actually referenced.");
    // HTTP and sockets.
    Config::lookup<std::string>("http.proxy", std::string(), "HTTP Proxy Server");
    lookupLoggers({"veltan:http:proxy"});
    // The WinSock switches count among the variables the listing shows, so they are registered
    // whether or not the platform has these calls.
    Config::lookup<bool>("socket.useconnectex", true, "Use WinSock2 ConnectEx API when available");
    Config::lookup<bool>("socket.useacceptex", true, "Use WinSock2 AcceptEx API when available");
    // Streams.
    lookupLoggers({"veltan:streams:throttle", "veltan:streams:handle"});
    Config::lookup<std::string>("veltan.tempdir", std::string(),
                                "Temporary directory (blank for system default)");
    lookupLoggers({"veltan:streams"});
    Config::lookup<unsigned int>("transferstream.chunksize", 65536u, "transfer chunk size.");
    lookupLoggers({"veltan:stream:transfer", "veltan:parallel", "veltan:streams:file",
                   "veltan:ragel", "veltan:streams:timeout"});
    Config::lookup<unsigned int>("stream.buffered.defaultbuffersize", 65536u,
                                 "Default buffer size for new BufferedStreams");
    lookupLoggers({"veltan:streams:buffered", "veltan:streams:ssl", "veltan:streams:pipe",
                   "veltan:http:server", "veltan:http:negotiate", "veltan:streams:zlib",
                   "veltan:http:chunked"});
    // Service clients.
    Config::lookup<std::uint64_t>(
        "halvexclient.maxnonresumablesize", 65536,
        "Maximum size of files to send without using resumable protocols");
    Config::lookup<std::uint64_t>("halvexclient.idletimeout", 30000000,
                                  "The timeout before abandoning an unused connection");
    // On Linux `std::uint32_t` is the same type as `unsigned int`, so `ConfigVarTypeName` gives
    // "uint32" for this variable as it does for those declared with `unsigned int`.
    Config::lookup<std::uint32_t>(
        "halvexclient.progressthreshold", 65536,
        "Number of bytes to report in a single progress callback message");
    lookupLoggers({"cobrin:halvexclient", "cobrin:halvexclient:patchheaders",
                   "cobrin:halvexclient:legacypatchheaders", "cobrin:qvl", "cobrin:auth"});
    // Shared modules.
    lookupLoggers({"brelloc:manifest:parse", "libbrelloc:external_drive", "libbrelloc:volume_info",
                   "brelloc:environment"});
    // Taken from the TLS helper instead of being looked up here, so the struct holds the very
    // object the TLS context reads, and its default is written in one place.
    c.sslCreateMethod = SslCreateMethod();
    // Logger names are told apart by their full text: "libbrelloc:timers:scanperformance" is a
    // different logger from the "brelloc:timers:scanperformance" registered further up.
    lookupLoggers({"brelloc:pipe", "brelloc:localbackup", "libbrelloc:configuration_store",
                   "libbrelloc:timers:scanperformance"});
}

}  // namespace

// A caller that arrives while another thread is registering waits until that has finished, so no
// one returns to half-filled pointers.
void RegisterServiceConfiguration() {
    static std::once_flag once;
    std::call_once(once, registerAll);
}

// The reference stays good for the life of the process. It is const, which keeps callers from
// replacing a pointer, but the variable behind it can still be changed, for example with
// `fromString`.
const ServiceConfiguration& Configuration() {
    RegisterServiceConfiguration();
    return configuration();
}

// Each cast asks for one exact instantiation and gives null on a mismatch, so the order of the
// tests doesn't matter. A `ConfigVar<int>`, for example, fails all five and yields the empty
// string. A variable registered with a new value type needs a branch here to be listed with a
// type.
std::string ConfigVarTypeName(const Veltan::ConfigVarBase& var) {
    using Veltan::ConfigVar;
    if (dynamic_cast<const ConfigVar<bool>*>(&var))
        return "bool";
    if (dynamic_cast<const ConfigVar<unsigned int>*>(&var))
        return "uint32";
    if (dynamic_cast<const ConfigVar<std::uint64_t>*>(&var))
        return "uint64";
    if (dynamic_cast<const ConfigVar<double>*>(&var))
        return "double";
    if (dynamic_cast<const ConfigVar<std::string>*>(&var))
        return "string";
    return {};
}

}  // namespace brelloc::app
