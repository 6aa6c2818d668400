#include "veltan/statistics.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "veltan/timer.h"

namespace Veltan {

template class CountStatistic<std::uint32_t>;
template class SumStatistic<std::uint32_t>;
template class MinStatistic<std::uint32_t>;
template class MaxStatistic<std::uint32_t>;
template class AverageStatistic<std::uint32_t>;
template class AverageMinMaxStatistic<std::uint32_t>;

namespace {

struct StatisticRegistry {
    std::mutex mutex;
    std::map<std::string, std::pair<std::string, std::shared_ptr<Statistic>>> statistics;
    // Statistics whose name was registered again: their feeders still hold raw pointers.
    std::vector<std::shared_ptr<Statistic>> replaced;
};

// Never destroyed: feeders may add to their statistics until the process ends.
StatisticRegistry& statisticRegistry() {
    static StatisticRegistry* instance = new StatisticRegistry;
    return *instance;
}

}  // namespace

void Statistics::store(const std::string& name, std::shared_ptr<Statistic> statistic,
                       const std::string& description) {
    StatisticRegistry& r = statisticRegistry();
    std::lock_guard lock(r.mutex);
    auto& entry = r.statistics[name];
    if (entry.second) {
        r.replaced.push_back(std::move(entry.second));
    }
    entry = std::make_pair(description, std::move(statistic));
}

StatisticTimer::StatisticTimer(AverageMinMaxStatistic<std::uint32_t>* statistic)
    : m_statistic(statistic), m_start(TimerManager::now()) {}

StatisticTimer::~StatisticTimer() {
    try {
        finish();
    } catch (...) {
        // The clock failed: the sample is lost, but a destructor that may run during unwinding
        // must not throw.
    }
}

void StatisticTimer::finish() {
    if (m_statistic == nullptr) {
        return;
    }
    AverageMinMaxStatistic<std::uint32_t>* statistic = m_statistic;
    std::uint32_t elapsed = static_cast<std::uint32_t>(TimerManager::now() - m_start);
    m_statistic = nullptr;
    statistic->add(elapsed);
}

}  // namespace Veltan
