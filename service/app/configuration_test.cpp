/*
 * Compares the registered variables with a table of names, types and defaults, then checks value
 * ranges, logger names and the effect of a log mask. Variables and loggers belong to the whole
 * process, so the tests share them: each test registers first and can run alone, and one that
 * changes a value puts the default back at its end.
 */
#include "service/app/configuration.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "service/secrets/openssl_helper.h"
#include "veltan/log.h"

namespace brelloc::app {
namespace {

// `value` is the text that `toString()` gives, not a C++ literal: true is "1" and 95.0 is "95".
struct Expected {
    const char* name;
    const char* type;
    const char* value;
};

// Every variable of the service with its type and default, as "listconfigvars" shows them.
const Expected kVariables[] = {
    {"ssl.verifyhostname", "bool", "1"},
    {"ssl.verifypeercertificate", "bool", "1"},
    {"ssl.timeout", "uint64", "30000000"},
    {"connect.timeout", "uint64", "300000000"},
    {"http.timeout", "uint64", "900000000"},
    {"http.idletimeout", "uint64", "300000000"},
    {"connect.proxyfallback", "bool", "1"},
    {"ssl.createmethod", "uint32", "119"},
    {"http.proxy", "string", ""},
    {"socket.useconnectex", "bool", "1"},
    {"socket.useacceptex", "bool", "1"},
    {"patch.rebasethreshold", "double", "95"},
    {"minibackup.size", "uint64", "209715200"},
    {"minibackup.files", "uint32", "1000"},
    {"minibackup.maxefsfiles", "uint32", "50"},
    {"minibackup.queuedepth", "uint32", "3"},
    {"minibackup.delete", "uint32", "25000"},
    {"halvexclient.maxnonresumablesize", "uint64", "65536"},
    {"halvexclient.progressthreshold", "uint32", "65536"},
    {"halvexclient.idletimeout", "uint64", "30000000"},
    {"timer.clockrolloverthreshold", "uint64", "5000000"},
    {"fiber.defaultstacksize", "uint32", "0"},
    {"veltan.tempdir", "string", ""},
    {"transferstream.chunksize", "uint32", "65536"},
    {"stream.buffered.defaultbuffersize", "uint32", "65536"},
    {"log.errormask", "string", ".*"},
    {"log.warnmask", "string", ".*"},
    {"log.infomask", "string", ".*"},
    {"log.verbosemask", "string", ""},
    {"log.debugmask", "string", ""},
    {"log.tracemask", "string", ""},
    {"log.stdout", "bool", "0"},
    {"log.file", "string", ""},
    {"log.debug", "bool", "0"},
};

// The loop starts from the table, so a new variable is checked only once it has a row, and the
// count below must rise with it.
TEST(ServiceConfiguration, RegistersEveryVariableWithItsTypeAndDefault) {
    RegisterServiceConfiguration();
    ASSERT_EQ(std::size(kVariables), 34u);
    for (const Expected& e : kVariables) {
        SCOPED_TRACE(e.name);
        Veltan::ConfigVarBase::ptr var = Veltan::Config::lookupByName(e.name);
        // Fatal, because the lines below dereference `var`; the trace names the variable that was
        // not found.
        ASSERT_TRUE(var);
        // One side is a `std::string`, so this compares the text and not the addresses.
        EXPECT_EQ(ConfigVarTypeName(*var), e.type);
        EXPECT_EQ(var->toString(), e.value);
        EXPECT_FALSE(var->description().empty());
    }
}

TEST(ServiceConfiguration, SixtyFourBitSizesAndTheProtocolMethodKeepTheirRange) {
    const ServiceConfiguration& c = Configuration();
    // A minibackup over 4 GiB is valid; the protocol method is a 32-bit number.
    ASSERT_TRUE(c.minibackupSize->fromString("5000000000"));
    // Above 4294967295, the largest 32-bit value; cut to 32 bits it would read 705032704.
    EXPECT_EQ(c.minibackupSize->val(), 5000000000u);
    // The same text must be refused here, and the refusal must leave the old value of 119 in
    // place.
    EXPECT_FALSE(c.sslCreateMethod->fromString("5000000000"));
    EXPECT_EQ(c.sslCreateMethod->val(), 119u);
    // The TLS context reads the very variable the configuration sets.
    EXPECT_EQ(c.sslCreateMethod, SslCreateMethod());
    // Without this, the table test would find 5000000000 if it ran later in the same process.
    c.minibackupSize->fromString("209715200");
}

// The names are a sample from the first registration call, "brelloc:bod", to the last,
// "brelloc:pipe", so a routine that stopped halfway would show.
TEST(ServiceConfiguration, RegistersTheNamedLoggers) {
    RegisterServiceConfiguration();
    std::set<std::string> names;
    Veltan::visitLoggers([&](const Veltan::Logger::ptr& logger) { names.insert(logger->name()); });
    for (const char* name :
         {"brelloc:bod", "veltan:stream:transfer", "cobrin:halvexclient:legacypatchheaders",
          "libbrelloc:timers:scanperformance", "brelloc:data_corvane:progress_reporter",
          "veltan:iomanager:waitblock", "brelloc:pipe"}) {
        EXPECT_TRUE(names.count(name)) << name;
    }
}

// The mask changes after the logging set-up has run, so this also shows that a new value reaches
// loggers that already exist. "veltan:timer" doesn't match the pattern and serves as the
// counterexample.
TEST(ServiceConfiguration, VerboseMaskReachesTheServiceLoggersAlone) {
    RegisterServiceConfiguration();
    auto mask = Veltan::Config::lookupByName("log.verbosemask");
    ASSERT_TRUE(mask->fromString("brelloc:.*"));
    EXPECT_TRUE(Veltan::lookupLogger("brelloc:backup")->enabled(Veltan::Log::VERBOSE));
    EXPECT_FALSE(Veltan::lookupLogger("veltan:timer")->enabled(Veltan::Log::VERBOSE));
    mask->fromString("");
}

}  // namespace
}  // namespace brelloc::app
