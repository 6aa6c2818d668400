/*
 * Checks the variables and their registry from outside: which names pass, what a repeated lookup
 * returns, when a set is vetoed or reported, how text converts, the listing order, and reads
 * during concurrent sets. The registry lasts as long as the process and is shared by the tests, so
 * each test takes variable names of its own. Slots stay connected after a test ends and many refer
 * to its locals, so no other test may set the same variable. The conversion table builds its
 * variables directly and registers none.
 */
#include "veltan/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "veltan/exception.h"

namespace {

using namespace Veltan;

// Counts the calls of every signal of a variable and remembers their order.
template <class T>
struct SignalLog {
    // The slots keep this and var by reference and are not disconnected, so the log must outlive
    // every later set of the variable. The "before" slot returns true and so never vetoes.
    explicit SignalLog(ConfigVar<T>& var) {
        var.beforeChange.connect([this](const T&) {
            events.push_back("before");
            return true;
        });
        var.afterChange.connect([this, &var](const T& v) {
            // The value is stored before the change is reported.
            events.push_back(var.val() == v ? "after" : "after-early");
        });
        var.onChange.connect([this] { events.push_back("change"); });
    }
    std::vector<std::string> events;
};

TEST(Config, NameCheckRefusesAnythingButLowerCaseAndDots) {
    // The last name holds two bytes above 127: the check goes byte by byte, so a UTF-8 letter is
    // refused like any other character outside the set.
    for (const char* name : {"test.Upper", "test.digit1", "test.under_score", "test.dash-name",
                             "test.space name", "test.\xc3\xa9"}) {
        try {
            Config::lookup<unsigned int>(name, 1, "refused");
            ADD_FAILURE() << name << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), name);
            // std::invalid_argument and boost::exception are unrelated types; the cast succeeds
            // only when the thrown object derives from both.
            auto* info = dynamic_cast<const boost::exception*>(&e);
            ASSERT_NE(info, nullptr) << name;
            // get_error_info gives a pointer to the stored value, or null when none is attached;
            // the value is itself a const char*, hence two levels.
            const char* const* file = boost::get_error_info<boost::throw_file>(*info);
            ASSERT_NE(file, nullptr);
            EXPECT_NE(std::string(*file).find("config"), std::string::npos);
            EXPECT_NE(boost::get_error_info<errinfo_backtrace>(*info), nullptr);
        }
        // The name is checked before the registry is touched, so a refused lookup leaves nothing
        // behind.
        EXPECT_EQ(Config::lookupByName(name), nullptr) << name;
    }
    // An empty name has no character outside the allowed set, so it passes and becomes an ordinary
    // key.
    auto empty = Config::lookup<unsigned int>("", 3, "empty name");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(Config::lookupByName(""), empty);
}

TEST(Config, LookupOfAnExistingNameReturnsTheRegisteredVariableOfThatType) {
    auto first = Config::lookup<std::uint64_t>("test.dup.same", 5, "first");
    // Moves the value off its default, so that the 7 expected below can come neither from the
    // first default, 5, nor from the second, 9.
    ASSERT_TRUE(first->val(7));
    auto second = Config::lookup<std::uint64_t>("test.dup.same", 9, "second");
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->val(), 7u);
    EXPECT_EQ(second->description(), "first");

    // Another type under the same name: a working variable the registry does not list.
    auto other = Config::lookup<std::string>("test.dup.same", "text", "other type");
    // The cast to a string variable fails, so lookup builds a new one and gives the registry
    // nothing; this pointer is its only owner.
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->val(), "text");
    EXPECT_TRUE(other->fromString("changed"));
    EXPECT_EQ(other->toString(), "changed");
    EXPECT_EQ(Config::lookupByName("test.dup.same"), first);
    EXPECT_EQ(first->val(), 7u);

    // unsigned int and unsigned long are different types on this platform.
    auto narrow = Config::lookup<unsigned int>("test.dup.same", 1, "narrow");
    EXPECT_NE(std::static_pointer_cast<ConfigVarBase>(narrow),
              Config::lookupByName("test.dup.same"));
}

TEST(Config, VetoStopsTheSetAndLaterSlots) {
    auto var = Config::lookup<unsigned int>("test.veto.first", 10, "veto");
    int laterCalls = 0;
    bool veto = true;
    var->beforeChange.connect([&](const unsigned int& v) { return !(veto && v == 20); });
    var->beforeChange.connect([&](const unsigned int&) {
        ++laterCalls;
        return true;
    });
    int changes = 0;
    var->afterChange.connect([&](const unsigned int&) { ++changes; });
    var->onChange.connect([&] { ++changes; });

    // 20 differs from 10, so the slots are asked. The first returns false and the combiner stops;
    // a slot runs only when its iterator is read, so laterCalls stays 0.
    EXPECT_FALSE(var->val(20));
    EXPECT_FALSE(var->fromString("20"));
    EXPECT_EQ(var->val(), 10u);
    EXPECT_EQ(laterCalls, 0);
    EXPECT_EQ(changes, 0);

    // An equal value is accepted before any slot is asked, even by a vetoing one.
    veto = true;
    var->beforeChange.connect([](const unsigned int&) { return false; });
    EXPECT_TRUE(var->val(10));
    EXPECT_TRUE(var->fromString("10"));
    EXPECT_EQ(laterCalls, 0);
    EXPECT_EQ(changes, 0);
}

TEST(Config, ThrowingBeforeChangeSlotIsAVeto) {
    auto var = Config::lookup<std::string>("test.veto.throwing", "old", "veto by throw");
    // The return type has to be written out: a body that only throws would be deduced as void.
    var->beforeChange.connect([](const std::string&) -> bool { throw std::runtime_error("no"); });
    bool changed = false;
    var->onChange.connect([&] { changed = true; });
    EXPECT_FALSE(var->val("new"));
    EXPECT_EQ(var->val(), "old");
    EXPECT_FALSE(changed);
}

TEST(Config, AcceptedChangeRaisesAfterChangeThenOnChange) {
    auto var = Config::lookup<double>("test.signals.order", 1.5, "order");
    SignalLog<double> log(*var);
    EXPECT_TRUE(var->fromString("2.25"));
    EXPECT_EQ(var->val(), 2.25);
    EXPECT_EQ(log.events, (std::vector<std::string>{"before", "after", "change"}));

    // A throwing afterChange slot reaches the caller; the value is already stored.
    var->afterChange.connect([](const double&) { throw std::runtime_error("slot"); });
    // val stores 3.0 before it raises afterChange, so the exception leaves with the new value in
    // place and onChange is not reached.
    EXPECT_THROW(var->val(3.0), std::runtime_error);
    EXPECT_EQ(var->val(), 3.0);
}

TEST(Config, FromStringConvertsTheWholeTextOnly) {
    struct Case {
        // Builds a new variable for each row, so that no row starts from a value another one left.
        std::function<ConfigVarBase::ptr()> make;
        const char* text;
        bool accepted;
        const char* after;  // toString afterwards
    };
    auto u32 = [] { return std::make_shared<ConfigVar<unsigned int>>("u", 7, ""); };
    auto ul = [] { return std::make_shared<ConfigVar<unsigned long>>("ul", 7, ""); };
    auto u64 = [] { return std::make_shared<ConfigVar<std::uint64_t>>("ull", 7, ""); };
    auto dbl = [] { return std::make_shared<ConfigVar<double>>("d", 0.5, ""); };
    auto flag = [] { return std::make_shared<ConfigVar<bool>>("b", false, ""); };
    auto str = [] { return std::make_shared<ConfigVar<std::string>>("s", "x", ""); };
    // Refused rows expect the default back. 4294967295 is the largest 32-bit value and one more
    // overflows; "-0" is refused for its sign although its value would fit.
    const Case cases[] = {
        {u32, "42", true, "42"},
        {u32, "abc", false, "7"},
        {u32, " 42", false, "7"},
        {u32, "42 ", false, "7"},
        {u32, "42x", false, "7"},
        {u32, "", false, "7"},
        {u32, "-1", false, "7"},
        {u32, "-0", false, "7"},
        {u32, "4294967295", true, "4294967295"},
        {u32, "4294967296", false, "7"},
        {ul, "-1", false, "7"},
        {ul, "18446744073709551615", true, "18446744073709551615"},
        {u64, "-5", false, "7"},
        {u64, "65536", true, "65536"},
        {u64, "18446744073709551616", false, "7"},
        {dbl, "-2.5", true, "-2.5"},
        {dbl, " 2.5", false, "0.5"},
        {dbl, "2.5 ", false, "0.5"},
        {dbl, "2.5s", false, "0.5"},
        {dbl, "many", false, "0.5"},
        {flag, "1", true, "1"},
        {flag, "0", true, "0"},
        {flag, "true", false, "0"},
        {flag, "01", false, "0"},
        {flag, "+1", false, "0"},
        {flag, " 1", false, "0"},
        {flag, "2", false, "0"},
        {flag, "", false, "0"},
        {str, "  lead and  inner ", true, "  lead and  inner "},
        {str, "", true, ""},
    };
    for (const Case& c : cases) {
        ConfigVarBase::ptr var = c.make();
        bool changed = false;
        var->onChange.connect([&] { changed = true; });
        std::string before = var->toString();
        EXPECT_EQ(var->fromString(c.text), c.accepted) << var->name() << " \"" << c.text << '"';
        EXPECT_EQ(var->toString(), c.after) << var->name() << " \"" << c.text << '"';
        // Acceptance alone raises no signal: the flag row "0" is accepted, but the value was
        // already false, so onChange must stay silent.
        EXPECT_EQ(changed, c.accepted && before != c.after)
            << var->name() << " \"" << c.text << '"';
    }
}

TEST(Config, VisitListsVariablesInNameOrder) {
    // Registered out of name order, so that a listing in registration order would fail.
    Config::lookup<bool>("test.visit.zeta", false, "z");
    Config::lookup<bool>("test.visit.alpha", false, "a");
    Config::lookup<bool>("test.visit.mid", false, "m");
    std::vector<std::string> names;
    // This collects whatever the process has registered so far, including variables of other
    // tests, which is why the exact comparison below filters by prefix.
    Config::visit([&](const ConfigVarBase::ptr& var) { names.push_back(var->name()); });
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    std::vector<std::string> ours;
    std::copy_if(names.begin(), names.end(), std::back_inserter(ours),
                 [](const std::string& n) { return n.rfind("test.visit.", 0) == 0; });
    EXPECT_EQ(ours,
              (std::vector<std::string>{"test.visit.alpha", "test.visit.mid", "test.visit.zeta"}));

    // The callback may use the registry itself.
    int found = 0;
    // lookupByName locks the registry's mutex, which is not recursive, so this would hang or worse
    // if visit still held it. The callback must register nothing, or the count would no longer
    // match names.
    Config::visit(
        [&](const ConfigVarBase::ptr& var) { found += Config::lookupByName(var->name()) == var; });
    EXPECT_EQ(found, static_cast<int>(names.size()));
}

TEST(Config, ReadersNeverSeeATornValueDuringSets) {
    // The default equals one of the two permitted values, so a reader that runs before the first
    // set also sees a good one. The two texts differ in length and in every byte, so a mixture
    // matches neither.
    auto text = Config::lookup<std::string>("test.concurrent.text", std::string(4096, 'a'), "");
    auto wide = Config::lookup<std::uint64_t>("test.concurrent.wide", 0, "");
    const std::string a(4096, 'a');
    const std::string b(64, 'b');
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::string s = text->val();
                std::string t = text->toString();
                std::uint64_t w = wide->val();
                // Each bracket adds 0 or 1, so one pass counts up to three bad reads.
                bad += (s != a && s != b) + (t != a && t != b) + (w != 0 && w != ~0ull);
            }
        });
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // Pass 0 sets the values already held and stores nothing; from pass 1 on, each pass switches
    // both variables.
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        text->val(i % 2 ? b : a);
        wide->fromString(i % 2 ? "18446744073709551615" : "0");
    }
    // The readers loop until this is set, and must be joined before bad is read and before the
    // locals they refer to go away.
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
