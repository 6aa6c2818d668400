// The fixture of the account client tests: the test account service over https with its own
// authority, a broker chain that trusts it, and the requests the service recorded, parsed.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/support/account_service.h"
#include "testing/support/veltan_testing.h"
#include "veltan/http/broker.h"
#include "veltan/json.h"
#include "veltan/uri.h"

namespace account_testing {

class AccountServiceTest : public ::testing::Test {
protected:
    using Broker = Veltan::HTTP::RequestBroker::ptr;

    void SetUp() override { SKIP_WITHOUT_ACCOUNT_SERVICE(); }
    void TearDown() override {
        if (m_context) {
            SSL_CTX_free(m_context);
        }
    }

    void start(const std::string& state) {
        service = std::make_unique<testing_support::AccountService>(state);
        m_context = SSL_CTX_new(TLS_client_method());
        ASSERT_EQ(SSL_CTX_load_verify_locations(m_context, service->authority().c_str(), nullptr),
                  1);
    }

    Veltan::URI base(const std::string& path = std::string()) const {
        return Veltan::URI(service->uri(path));
    }

    // body(iom, broker) on a fiber of a fresh I/O manager; the broker is the plain chain.
    template <class F>
    void run(F body) {
        testing_support::onIOManager(
            [&](Veltan::IOManager& iom) { body(iom, testing_support::baseChain(iom, m_context)); });
    }

    // The index-th request the service received (the last one for -1).
    Veltan::JSON::Object request(int index = -1) const {
        auto lines = service->requests();
        EXPECT_FALSE(lines.empty());
        if (lines.empty()) {
            return {};
        }
        const std::string& line = lines.at(index < 0 ? lines.size() + index : index);
        Veltan::JSON::Value root;
        Veltan::JSON::Parser parser(root);
        parser.run(line);
        return boost::get<Veltan::JSON::Object>(root);
    }
    std::string field(const Veltan::JSON::Object& request, const std::string& name) const {
        return boost::get<std::string>(request.at(name));
    }
    std::string header(const Veltan::JSON::Object& request, const std::string& name) const {
        const auto& headers = boost::get<Veltan::JSON::Object>(request.at("headers"));
        auto it = headers.find(name);
        return it == headers.end() ? "<absent>" : boost::get<std::string>(it->second);
    }
    // The decoded query of a recorded request.
    Veltan::URI::QueryString query(const Veltan::JSON::Object& request) const {
        return Veltan::URI::QueryString(field(request, "query"));
    }

    std::unique_ptr<testing_support::AccountService> service;

private:
    SSL_CTX* m_context = nullptr;
};

// The value of one query parameter, "<absent>" when missing.
inline std::string value(const Veltan::URI::QueryString& query, const std::string& name) {
    auto it = query.find(name);
    return it == query.end() ? "<absent>" : it->second;
}

}  // namespace account_testing
