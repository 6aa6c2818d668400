// Backup sets and their rules as SQL conditions over the scan cache's `files`, giving the same
// answer for a scanned file as the service's own test of the set (BackupSet::Contains): rules
// joined by "and" within a group and "or" between groups; extensions by wildcard against the
// lower-cased extension; names and folders without case (REGEXP, every metacharacter of the
// rule's text escaped); sizes, dates and attributes by value. Every rule text and number is a
// bound value, never part of the SQL text.
//
// A set's folders are asked through the SQL function "INSET(guid, parentId, filename)", which the
// selection model registers on the cache's connection (file_selection_model.h).
//
// Pure functions; any thread.
#pragma once

#include <vector>

#include "conf/scancache/scan_cache.h"
#include "service/selection/backup_set.h"

namespace brelloc::conf {

// One rule, its include flag applied; "0" for a rule that matches no file.
SqlCondition RuleCondition(const BackupSetRule& rule);
// The rules' whole expression; "1" when there are none.
SqlCondition RulesCondition(const std::vector<BackupSetRule>& rules);
// The set's condition: its folders (INSET), its rules, and no file under the default exclusions.
SqlCondition SetCondition(const BackupSet& set);

// `a` AND `b`, `a` OR `b`, NOT `a`, values in order.
SqlCondition AndConditions(const SqlCondition& a, const SqlCondition& b);
SqlCondition OrConditions(const SqlCondition& a, const SqlCondition& b);

}  // namespace brelloc::conf
