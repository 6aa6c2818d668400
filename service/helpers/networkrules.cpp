/*
 * Converts mobile network flags to and from text, finds the current carrier and bearer, and
 * applies the rules set for them. The flags select the matching rules, which RuleInForce merges
 * into one that is at least as strict as any of them. AskRestoreQuestions then takes that merged
 * rule and puts the remaining questions to the user through callbacks.
 */
#include "service/helpers/networkrules.h"

#include <algorithm>

#include <vector>

#include "platform/crtstring.h"
#include "platform/mobilebroadband.h"
#include "service/settings/statesettings.h"

namespace {

// An entry may cover several bits. Those with `written` false are accepted when parsing but not
// produced when formatting.
struct Word {
    std::uint32_t bits;
    const char* word;
    bool written;
};

constexpr Word kCarrierWords[] = {{1, "home", true}, {2, "roaming", true}};
// "slow" is 1 + 2 and "fast" is 4 + 8, so "slow" parses to 3 and is written back as "GPRS;EDGE".
constexpr Word kBearerWords[] = {{1, "GPRS", true},  {2, "EDGE", true},  {4, "3G", true},
                                 {8, "HSDPA", true}, {3, "slow", false}, {12, "fast", false}};

// Ignores case and skips unknown words, but does not trim blanks: in "home; roaming" the second
// item does not match. Empty text gives 0.
template <size_t N>
std::uint32_t parse(const std::string& text, const Word (&words)[N]) {
    std::uint32_t flags = 0;
    size_t start = 0;
    while (start <= text.size()) {
        // For the last item find returns npos, which min turns into the text's length; start then
        // passes the end and the loop stops.
        const size_t end = std::min(text.find(';', start), text.size());
        const std::string item = text.substr(start, end - start);
        for (const Word& w : words) {
            if (platform::_stricmp(item.c_str(), w.word) == 0)
                flags |= w.bits;
        }
        start = end + 1;
    }
    return flags;
}

template <size_t N>
std::string format(std::uint32_t flags, const Word (&words)[N]) {
    std::string text;
    for (const Word& w : words) {
        // Without the `written` test, GPRS alone (1) would also produce "slow", as the two share a
        // bit.
        if (w.written && (flags & w.bits)) {
            if (!text.empty())
                text += ';';
            text += w.word;
        }
    }
    return text;
}

}  // namespace

std::uint32_t ParseCarrierFlags(const std::string& text) {
    return parse(text, kCarrierWords);
}

std::uint32_t ParseBearerFlags(const std::string& text) {
    return parse(text, kBearerWords);
}

std::string FormatCarrierFlags(std::uint32_t carrier) {
    return format(carrier, kCarrierWords);
}

std::string FormatBearerFlags(std::uint32_t bearer) {
    return format(bearer, kBearerWords);
}

// The stored words serve as the fallback; a live reading replaces both values together, so the two
// sources are not mixed.
MobileBroadbandState::MobileBroadbandState(const std::string& sysClassNet)
    : carrier(ParseCarrierFlags(StateSettings::GetCarrier().utf8_string())),
      bearer(ParseBearerFlags(StateSettings::GetBearer().utf8_string())) {
    const platform::MobileBroadbandStatus status =
        sysClassNet.empty() ? platform::readMobileBroadbandStatus()
                            : platform::readMobileBroadbandStatus(sysClassNet);
    if (status.live) {
        carrier = status.carrier;
        bearer = status.bearer;
        live = true;
    }
}

std::optional<NetworkRule> RuleInForce(const std::vector<NetworkRule>& rules, std::uint32_t carrier,
                                       std::uint32_t bearer) {
    std::optional<NetworkRule> merged;
    // -1 means no limit and must not win as the smaller number: -1 and 500 give 500, whereas 0 and
    // 500 give 0.
    const auto smallerLimit = [](std::int64_t a, std::int64_t b) {
        return a == -1 ? b : b == -1 ? a : std::min(a, b);
    };
    for (const NetworkRule& rule : rules) {
        // A rule needs a common bit in both masks, so an unknown carrier or bearer (0) matches no
        // rule and the result is empty.
        if ((rule.carrier & carrier) == 0 || (rule.bearer & bearer) == 0) {
            continue;
        }
        if (!merged) {
            // The first match is copied whole, so the merged rule keeps that rule's carrier and
            // bearer masks.
            merged = rule;
            continue;
        }
        // Permissions need the consent of all matching rules, while one rule is enough to demand a
        // warning.
        merged->allowAutoBackups = merged->allowAutoBackups && rule.allowAutoBackups;
        merged->allowManualBackups = merged->allowManualBackups && rule.allowManualBackups;
        merged->allowRestores = merged->allowRestores && rule.allowRestores;
        merged->warnManualBackups = merged->warnManualBackups || rule.warnManualBackups;
        merged->warnRestores = merged->warnRestores || rule.warnRestores;
        merged->disallowBackupsLargerThan =
            smallerLimit(merged->disallowBackupsLargerThan, rule.disallowBackupsLargerThan);
        merged->disallowRestoresLargerThan =
            smallerLimit(merged->disallowRestoresLargerThan, rule.disallowRestoresLargerThan);
    }
    return merged;
}

bool AskRestoreQuestions(const std::map<wxString, std::int64_t>& volumeBytes,
                         const std::optional<NetworkRule>& rule,
                         const RestoreQuestions& questions) {
    std::int64_t total = 0;
    for (const auto& [volume, bytes] : volumeBytes) {
        total += bytes;
        const std::optional<std::uint64_t> free =
            questions.freeBytes ? questions.freeBytes(volume) : std::nullopt;
        // The test for a positive size keeps a negative one from becoming huge in the cast.
        // Exactly enough space asks nothing, and a volume whose free space is unknown is passed
        // over.
        if (free && bytes > 0 && *free < static_cast<std::uint64_t>(bytes) &&
            !questions.lowSpace(volume, bytes, *free)) {
            return false;
        }
    }
    if (!rule) {
        return true;
    }
    // The limit applies to the sum over the volumes, and a total equal to it passes. Checking it
    // before the warning spares the user a question about a restore that is refused anyway.
    if (rule->disallowRestoresLargerThan != -1 && total > rule->disallowRestoresLargerThan) {
        questions.overLimit();
        return false;
    }
    return !rule->warnRestores || questions.warn();
}
