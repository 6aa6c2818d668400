/*
 * Looks up the sign-on type for the stored subdomain and writes back only values that differ from
 * the stored state. A nonzero error code is answered before either setting is touched, so the
 * previous type and subdomain survive a failed lookup.
 */
#include "service/requests/get_auth_config_thread.h"

#include "service/connect/qvl.h"
#include "service/results/translate.h"
#include "service/settings/statesettings.h"

namespace brelloc::app {

void GetAuthConfigThread::Work(Veltan::IOManager& iom) {
    using pipe::PipeMessage;
    using pipe::PipeMessageId;
    QVL qvl(&iom, false);
    Cobrin::SSO::AuthType config;
    std::uint32_t result = 0;
    try {
        qvl.GetAuthType(StateSettings::GetSubdomain(), config, false, true);
    } catch (...) {
        result = static_cast<std::uint32_t>(TranslateCurrentException("QVL::GetAuthType"));
    }
    if (result != 0) {
        Reply(std::make_unique<PipeMessage>(PipeMessageId::QM_GET_AUTH_CONFIG_RESULT, result));
        return;
    }
    const wxString type = wxString::FromUTF8(config.type);
    const wxString subdomain = wxString::FromUTF8(config.partner_subdomain);
    // An empty type in the answer leaves the stored one standing.
    if (!type.empty() && type != StateSettings::GetAuthType()) {
        StateSettings::SetAuthType(type);
    }
    // The account service's own sign-on has no subdomain: its answer clears a stored one.
    if ((!subdomain.empty() || type == "pelk") && subdomain != StateSettings::GetSubdomain()) {
        // An empty subdomain gets here only together with type "pelk".
        StateSettings::SetSubdomain(subdomain);
    }
    Reply(std::make_unique<PipeMessage>(PipeMessageId::QM_GET_AUTH_CONFIG_RESULT, 0u));
}

}  // namespace brelloc::app
