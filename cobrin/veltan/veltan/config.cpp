#include "veltan/config.h"

#include <map>
#include <stdexcept>
#include <vector>

#include "veltan/exception.h"

namespace Veltan {

namespace {

struct Registry {
    std::mutex mutex;
    // std::string's ordering compares bytes as unsigned char: the byte-wise name order.
    std::map<std::string, ConfigVarBase::ptr> vars;
};

// Built on first use so that start-up initialisers of other files may register before this
// file's statics exist; never destroyed, so variables outlive every static that holds them.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

}  // namespace

void Config::checkName(const std::string& name) {
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz.") != std::string::npos) {
        VELTAN_THROW(std::invalid_argument(name));
    }
}

void Config::registerVar(
    const std::string& name,
    const std::function<ConfigVarBase::ptr(const ConfigVarBase::ptr& existing)>& make) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.vars.find(name);
    ConfigVarBase::ptr created = make(it == r.vars.end() ? nullptr : it->second);
    if (created && it == r.vars.end()) {
        r.vars.emplace(name, std::move(created));
    }
}

ConfigVarBase::ptr Config::lookupByName(const std::string& name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.vars.find(name);
    return it == r.vars.end() ? nullptr : it->second;
}

void Config::visit(const std::function<void(const ConfigVarBase::ptr&)>& dg) {
    std::vector<ConfigVarBase::ptr> vars;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        vars.reserve(r.vars.size());
        for (const auto& entry : r.vars) {
            vars.push_back(entry.second);
        }
    }
    // Called without the lock, so that dg may look variables up or register new ones.
    for (const auto& var : vars) {
        dg(var);
    }
}

}  // namespace Veltan
