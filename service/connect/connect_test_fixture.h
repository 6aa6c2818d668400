// The fixture of the account wrapper's tests: a private settings root with a secrets codec, a
// branding bundle of the test's own, the exception translators, and the test account service
// over https whose authority the shared TLS context trusts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "service/branding/branding.h"
#include "service/connect/qvl.h"
#include "service/results/translate.h"
#include "service/secrets/openssl_helper.h"
#include "service/secrets/storedvaluecipher.h"
#include "service/settings/brandeddefaults.h"
#include "service/settings/settings_testing.h"
#include "service/translators/servicetranslators.h"
#include "testing/support/account_service.h"
#include "testing/support/stream_testing.h"
#include "veltan/json.h"

namespace connect_testing {

// What the account service received, one JSON object a request, in arrival order.
inline std::vector<Veltan::JSON::Object> receivedRequests(
    const testing_support::AccountService& service) {
    std::vector<Veltan::JSON::Object> out;
    for (const std::string& line : service.requests()) {
        Veltan::JSON::Value root;
        Veltan::JSON::Parser parser(root);
        parser.run(line);
        out.push_back(boost::get<Veltan::JSON::Object>(root));
    }
    return out;
}

// Trusts the service's authority alone (the system's certificates stay out: `root` holds no
// such folder) and points the sign-in, OAuth (with `oauth`) and account hosts at it.
inline bool pointHostsAt(const testing_support::AccountService& service,
                         const std::filesystem::path& root, bool oauth) {
    if (!InitSslContextFrom(service.authority(), root / "no-system-certs")) {
        return false;
    }
    BrandedSettingsDefaults defaults;
    defaults.oauthHost = oauth ? wxString::FromUTF8(service.uri("/oauth/token")) : wxString();
    defaults.authHost = wxString::FromUTF8(service.uri());
    defaults.partnerId = -1;
    SetBrandedSettingsDefaults(defaults);
    OptionsSettings::Section()->SetString("bhost", wxString::FromUTF8(service.uri()));
    return true;
}

class ConnectTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        SettingsSection::SetSecretCodec(&m_cipher);
        ClearExceptionTranslatorsForTesting();
        RegisterServiceExceptionTranslators();
        loadBranding("");
    }
    void TearDown() override {
        service.reset();
        ShutdownSsl();
        SetBrandedSettingsDefaults(BrandedSettingsDefaults());
        SettingsSection::SetSecretCodec(nullptr);
        SettingsTestRoot::TearDown();
    }

    // The bundle: code name, consumers and hosts, plus `extra` lines.
    void loadBranding(const std::string& extra) {
        std::string path = (m_root.path() / "oem.dat").string();
        std::ofstream out(path);
        out << "string - 1002 Brelloc Backup\nstring - 1003 Brelloc\nstring - 1004 brelloc\n"
               "string - 1013 backup-key\nstring - 1014 backup-secret\n"
               "string - 1015 restore-key\nstring - 1016 restore-secret\n"
               "string - 20027 /\n"
            << extra;
        out.close();
        ASSERT_TRUE(Branding::LoadFrom(path));
    }

    // Starts the service with `state` (JSON members, without braces) and points the hosts at it.
    void start(const std::string& state, bool oauth = false) {
        std::string json = "{" + state + "}";
        service = std::make_unique<testing_support::AccountService>(json);
        ASSERT_TRUE(pointHostsAt(*service, m_root.path(), oauth));
    }

    // body(wrapper) on a fiber of a fresh I/O manager.
    template <class F>
    void run(F body, bool nonInteractive = false) {
        testing_support::onIOManager([&](Veltan::IOManager& iom) {
            QVL qvl(&iom, nonInteractive);
            body(qvl);
        });
    }

    std::vector<Veltan::JSON::Object> requests() const { return receivedRequests(*service); }
    static std::string field(const Veltan::JSON::Object& request, const std::string& name) {
        return boost::get<std::string>(request.at(name));
    }
    static std::string header(const Veltan::JSON::Object& request, const std::string& name) {
        const auto& headers = boost::get<Veltan::JSON::Object>(request.at("headers"));
        auto it = headers.find(name);
        return it == headers.end() ? "<absent>" : boost::get<std::string>(it->second);
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& request : requests())
            out.push_back(field(request, "path"));
        return out;
    }

    std::unique_ptr<testing_support::AccountService> service;
    StoredValueCipher m_cipher;
};

}  // namespace connect_testing
