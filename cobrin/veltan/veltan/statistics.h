// Process-wide performance statistics: counters, sums, minima, maxima and averages of unsigned
// samples, fed lock-free from any thread.
//
// Statistic               abstract base: units, reset, serialize, and the begin/next walk over
//                         the parts of a composite (a simple statistic has none).
// CountStatistic<T>       number of samples.       SumStatistic<T>   sum of the samples.
// MinStatistic<T>         smallest sample (all bits set before the first).
// MaxStatistic<T>         largest sample.
// AverageStatistic<T>     count and sum; serializes sum / count (0 without samples).
// AverageMinMaxStatistic<T>  min, max, count and sum; serializes the average.
// Statistics              the registry: `registerStatistic` keeps a copy for the life of the
//                         process and returns a pointer to it for the feeder to keep.
// StatisticTimer          scope object adding the microseconds it lived to an
//                         AverageMinMaxStatistic<uint32_t>.
//
// Threads: `add` may run on any thread at once, without a lock; the parts of a composite are
// updated one after another, so a reader may see them at different moments. `reset` is not
// ordered against concurrent adds. Registration may happen on any thread.
// Throws: nothing, except StatisticTimer's constructor (the clock's exception) and `next` given
// a pointer that is not a part of the statistic, which ends the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <ostream>
#include <string>

namespace Veltan {

class Statistic {
public:
    explicit Statistic(const char* units = nullptr) : units(units) {}
    Statistic(const Statistic&) = default;
    Statistic& operator=(const Statistic&) = delete;
    virtual ~Statistic() = default;

    virtual void reset() = 0;
    // Writes the statistic's value; the base writes nothing.
    virtual std::ostream& serialize(std::ostream& os) const { return os; }
    // First part of a composite, or null.
    virtual const Statistic* begin() const { return nullptr; }
    // The part after `current`, or null after the last. `current` must be a part of this
    // statistic; anything else ends the process.
    virtual const Statistic* next(const Statistic* /*current*/) const { std::terminate(); }

    // A static text naming the unit of the values ("us"), or null.
    const char* const units;
};

// The value cell shared by the simple statistics: copyable (a copy takes the value as it is at
// that moment), updated with relaxed atomics because no other data is published through it.
template <class T>
class SimpleStatistic : public Statistic {
public:
    using value_type = T;
    SimpleStatistic(const char* units, T initial) : Statistic(units), value(initial) {}
    SimpleStatistic(const SimpleStatistic& other)
        : Statistic(other), value(other.value.load(std::memory_order_relaxed)) {}

    std::ostream& serialize(std::ostream& os) const override {
        return os << value.load(std::memory_order_relaxed);
    }

    std::atomic<T> value;
};

template <class T>
class CountStatistic : public SimpleStatistic<T> {
public:
    explicit CountStatistic(const char* units = nullptr) : SimpleStatistic<T>(units, 0) {}
    void reset() override { this->value.store(0, std::memory_order_relaxed); }
    // Counts one sample; the sample's value plays no part.
    void add(T = T()) { this->value.fetch_add(1, std::memory_order_relaxed); }
};

template <class T>
class SumStatistic : public SimpleStatistic<T> {
public:
    explicit SumStatistic(const char* units = nullptr) : SimpleStatistic<T>(units, 0) {}
    void reset() override { this->value.store(0, std::memory_order_relaxed); }
    void add(T v) { this->value.fetch_add(v, std::memory_order_relaxed); }
};

template <class T>
class MinStatistic : public SimpleStatistic<T> {
public:
    explicit MinStatistic(const char* units = nullptr)
        : SimpleStatistic<T>(units, std::numeric_limits<T>::max()) {}
    void reset() override {
        this->value.store(std::numeric_limits<T>::max(), std::memory_order_relaxed);
    }
    void add(T v) {
        // A failed exchange reloads current, so the test is repeated against the newer value.
        T current = this->value.load(std::memory_order_relaxed);
        while (v < current &&
               !this->value.compare_exchange_weak(current, v, std::memory_order_relaxed)) {
        }
    }
};

template <class T>
class MaxStatistic : public SimpleStatistic<T> {
public:
    explicit MaxStatistic(const char* units = nullptr) : SimpleStatistic<T>(units, 0) {}
    void reset() override { this->value.store(0, std::memory_order_relaxed); }
    void add(T v) {
        T current = this->value.load(std::memory_order_relaxed);
        while (v > current &&
               !this->value.compare_exchange_weak(current, v, std::memory_order_relaxed)) {
        }
    }
};

template <class T>
class AverageStatistic : public Statistic {
public:
    explicit AverageStatistic(const char* units = nullptr)
        : Statistic(units), count(nullptr), sum(units) {}
    AverageStatistic(const AverageStatistic&) = default;

    void reset() override {
        count.reset();
        sum.reset();
    }
    void add(T v) {
        count.add(v);
        sum.add(v);
    }
    std::ostream& serialize(std::ostream& os) const override {
        T c = count.value.load(std::memory_order_relaxed);
        T s = sum.value.load(std::memory_order_relaxed);
        return os << (c == 0 ? T(0) : T(s / c));
    }
    const Statistic* begin() const override { return &count; }
    const Statistic* next(const Statistic* current) const override {
        if (current == &count) {
            return &sum;
        }
        if (current == &sum) {
            return nullptr;
        }
        std::terminate();
    }

    CountStatistic<T> count;
    SumStatistic<T> sum;
};

template <class T>
class AverageMinMaxStatistic : public AverageStatistic<T> {
public:
    explicit AverageMinMaxStatistic(const char* units = nullptr)
        : AverageStatistic<T>(units), min(units), max(units) {}
    AverageMinMaxStatistic(const AverageMinMaxStatistic&) = default;

    void reset() override {
        AverageStatistic<T>::reset();
        min.reset();
        max.reset();
    }
    void add(T v) {
        AverageStatistic<T>::add(v);
        min.add(v);
        max.add(v);
    }
    const Statistic* begin() const override { return &min; }
    const Statistic* next(const Statistic* current) const override {
        if (current == &min) {
            return &max;
        }
        if (current == &max) {
            return &this->count;
        }
        return AverageStatistic<T>::next(current);
    }

    MinStatistic<T> min;
    MaxStatistic<T> max;
};

extern template class CountStatistic<std::uint32_t>;
extern template class SumStatistic<std::uint32_t>;
extern template class MinStatistic<std::uint32_t>;
extern template class MaxStatistic<std::uint32_t>;
extern template class AverageStatistic<std::uint32_t>;
extern template class AverageMinMaxStatistic<std::uint32_t>;

class Statistics {
public:
    // Stores a copy of `statistic` under `name` with `description` and returns a pointer to the
    // copy. The pointer stays valid for the life of the process, also when the name is
    // registered again later (the new statistic then takes the name's entry).
    template <class S>
    static S* registerStatistic(const std::string& name, const S& statistic,
                                const std::string& description = std::string()) {
        auto copy = std::make_shared<S>(statistic);
        S* result = copy.get();
        store(name, std::move(copy), description);
        return result;
    }

private:
    static void store(const std::string& name, std::shared_ptr<Statistic> statistic,
                      const std::string& description);
};

// Times a scope: on `finish`, or at destruction when `finish` was not called (also while an
// exception passes), adds the microseconds since construction, truncated to 32 bits, to the
// statistic. A null statistic records nothing. Owned by the scope; one thread.
class StatisticTimer {
public:
    explicit StatisticTimer(AverageMinMaxStatistic<std::uint32_t>* statistic);
    ~StatisticTimer();
    StatisticTimer(const StatisticTimer&) = delete;
    StatisticTimer& operator=(const StatisticTimer&) = delete;

    // Records the time; later calls do nothing. Throws the clock's exception.
    void finish();

private:
    AverageMinMaxStatistic<std::uint32_t>* m_statistic;
    std::uint64_t m_start;
};

}  // namespace Veltan
