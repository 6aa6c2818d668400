// Rules for backups and restores over a mobile broadband link, as the configuration database
// stores them, and the state of the machine's mobile connection.
//
// Flag texts are words joined by ";": carriers "home" (1) and "roaming" (2); bearers "GPRS" (1),
// "EDGE" (2), "3G" (4) and "HSDPA" (8). On reading, words match without regard to case, unknown
// words are ignored, "slow" stands for GPRS and EDGE and "fast" for 3G and HSDPA (never
// written). Any thread; nothing throws but bad_alloc.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

std::uint32_t ParseCarrierFlags(const std::string& text);
std::uint32_t ParseBearerFlags(const std::string& text);
std::string FormatCarrierFlags(std::uint32_t carrier);
std::string FormatBearerFlags(std::uint32_t bearer);

// One rule, as the configuration store keeps its list (conf.dat's network_rules); a new rule
// allows everything on every mobile link.
struct NetworkRule {
    std::map<wxString, wxString> names;  // language name -> display name
    wxString guid;                       // given when the rule is first saved
    std::int32_t lockedPriority = 0;     // -1, 0 or 1
    std::uint32_t carrier = 3;           // home and roaming
    std::uint32_t bearer = 15;           // every bearer
    bool allowAutoBackups = true;
    bool allowManualBackups = true;
    bool warnManualBackups = false;
    std::int64_t disallowBackupsLargerThan = -1;  // bytes; -1 = no limit
    bool allowRestores = true;
    bool warnRestores = false;
    std::int64_t disallowRestoresLargerThan = -1;
};

// The rules that apply on a link (carrier and bearer masks sharing a bit with `carrier` and
// `bearer`), in their stored order, merged into one: the permissions by AND, the warnings by OR,
// the size limits the smaller one (-1, no limit, never replaces a limit). None when none applies.
std::optional<NetworkRule> RuleInForce(const std::vector<NetworkRule>& rules, std::uint32_t carrier,
                                       std::uint32_t bearer);

// The questions before a restore, asked once its files are known and before it is queued, in
// this order: each volume (by key) whose free bytes (`freeBytes`; none when unknown, which is no
// refusal) are fewer than the bytes restored there asks `lowSpace`; a total above the rule's
// restore limit is told (`overLimit`) and refuses; a rule that warns before restores asks
// `warn`. True when the restore may go; an answer false stops the questions.
struct RestoreQuestions {
    std::function<std::optional<std::uint64_t>(const wxString& volume)> freeBytes;
    std::function<bool(const wxString& volume, std::int64_t needed, std::uint64_t free)> lowSpace;
    std::function<void()> overLimit;
    std::function<bool()> warn;
};
bool AskRestoreQuestions(const std::map<wxString, std::int64_t>& volumeBytes,
                         const std::optional<NetworkRule>& rule, const RestoreQuestions& questions);

// The machine's mobile connection (platform/mobilebroadband.h): `live` when a mobile link is up,
// with its carrier and bearer. Without one the values are the state settings "carrier" and
// "bearer" and `live` is false; consumers act only on a live state.
struct MobileBroadbandState {
    // `sysClassNet` empty: the system's interfaces.
    explicit MobileBroadbandState(const std::string& sysClassNet = std::string());

    std::uint32_t carrier = 0;
    std::uint32_t bearer = 0;
    bool live = false;
};
