// Adding rows one call at a time costs O(1) per row, amortised: every per-row
// container of every index kind grows geometrically, also after compact() and
// load() (which leave storage at its exact size). Counted through the
// capacities the index reports, never through time: n single adds may
// reallocate O(log n) times, where growing to the exact size needed would
// reallocate on every add.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "flat/flat_index.h"
#include "io/index_io.h"
#include "ivf/ivf_index.h"
#include "refine/refine_index.h"

namespace tarn {
namespace {

constexpr std::size_t kDim = 8;
constexpr std::size_t kFirst = 1000;   // rows added in one call before the single adds
constexpr std::size_t kSingles = 4096;  // single-row adds counted

std::vector<float> random_rows(std::size_t n, std::uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n * kDim);
    for (auto& x : v) x = d(g);
    return v;
}

std::vector<std::int64_t> id_range(std::int64_t first, std::size_t n) {
    std::vector<std::int64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = first + static_cast<std::int64_t>(i);
    return ids;
}

std::unique_ptr<IVFIndex> trained_ivf(bool pq, bool custom_ids) {
    auto ivf = std::make_unique<IVFIndex>(kDim, 100, 4, custom_ids);
    if (pq) ivf->enable_pq(4, 16);
    ivf->train(random_rows(2000, 9), 2000, 3, 1u);
    return ivf;
}

// An index (and the base it wraps, if any) holding kFirst rows, in the state
// whose single adds are counted.
struct Subject {
    std::unique_ptr<Index> base;
    std::unique_ptr<Index> index;
};

struct GrowthCase {
    const char* name;
    bool custom_ids;
    std::function<Subject(const std::vector<float>& first)> make;
};

Subject filled(std::unique_ptr<Index> index, const std::vector<float>& first, bool custom_ids) {
    const std::vector<std::int64_t> ids = id_range(0, kFirst);
    index->add_batch(first, kFirst, custom_ids ? ids.data() : nullptr);
    return Subject{nullptr, std::move(index)};
}

// Every third row removed, then compacted: storage rebuilt at its exact size.
Subject compacted(Subject s) {
    std::vector<std::int64_t> gone;
    for (std::size_t i = 0; i < kFirst; i += 3) gone.push_back(static_cast<std::int64_t>(i));
    EXPECT_EQ(s.index->remove(gone), gone.size());
    s.index->compact();
    return s;
}

Subject reloaded(Subject s) {
    std::stringstream file;
    s.index->save(file);
    return Subject{nullptr, load_index(file)};
}

Subject refine_over(std::unique_ptr<Index> base, const std::vector<float>& first, bool custom_ids) {
    Subject s;
    s.base = std::move(base);
    s.index = std::make_unique<RefineIndex>(*s.base, 2, custom_ids);
    const std::vector<std::int64_t> ids = id_range(0, kFirst);
    s.index->add_batch(first, kFirst, custom_ids ? ids.data() : nullptr);
    return s;
}

const std::vector<GrowthCase>& growth_cases() {
    static const std::vector<GrowthCase> cases = {
        {"flat", false, [](const auto& f) { return filled(std::make_unique<FlatIndex>(kDim, 0, false), f, false); }},
        {"flat_custom_ids", true,
         [](const auto& f) { return filled(std::make_unique<FlatIndex>(kDim, 0, true), f, true); }},
        {"flat_compacted", false,
         [](const auto& f) { return compacted(filled(std::make_unique<FlatIndex>(kDim, 0, false), f, false)); }},
        {"flat_custom_ids_compacted", true,
         [](const auto& f) { return compacted(filled(std::make_unique<FlatIndex>(kDim, 0, true), f, true)); }},
        {"flat_loaded", false,
         [](const auto& f) { return reloaded(filled(std::make_unique<FlatIndex>(kDim, 0, false), f, false)); }},
        {"ivf_flat", false, [](const auto& f) { return filled(trained_ivf(false, false), f, false); }},
        {"ivf_flat_custom_ids_compacted", true,
         [](const auto& f) { return compacted(filled(trained_ivf(false, true), f, true)); }},
        {"ivf_pq", false, [](const auto& f) { return filled(trained_ivf(true, false), f, false); }},
        {"ivf_pq_loaded", false, [](const auto& f) { return reloaded(filled(trained_ivf(true, false), f, false)); }},
        {"refine_flat", false,
         [](const auto& f) { return refine_over(std::make_unique<FlatIndex>(kDim, 0, false), f, false); }},
        {"refine_ivf_pq_custom_ids", true, [](const auto& f) { return refine_over(trained_ivf(true, false), f, true); }},
        {"refine_flat_compacted", false,
         [](const auto& f) {
             return compacted(refine_over(std::make_unique<FlatIndex>(kDim, 0, false), f, false));
         }},
    };
    return cases;
}

class StorageGrowth : public ::testing::TestWithParam<std::size_t> {};

// The same row every time, one the index already holds: an IVF index puts
// it into one list that exists, whose containers then grow with every add
// (rows spread over many lists would grow each of them rarely).
TEST_P(StorageGrowth, SingleAddsReallocateLogarithmicallyOften) {
    const GrowthCase& c = growth_cases()[GetParam()];
    const std::vector<float> first = random_rows(kFirst, 1);
    Subject s = c.make(first);
    const std::span<const float> row(first.data(), kDim);
    const std::size_t size_before = s.index->size();
    std::int64_t next_id = 1'000'000;

    std::vector<std::size_t> caps = s.index->storage_capacities();
    ASSERT_FALSE(caps.empty());
    std::vector<std::size_t> reallocations(caps.size(), 0);  // per container
    for (std::size_t i = 0; i < kSingles; ++i) {
        const std::int64_t id = next_id++;
        s.index->add_batch(row, 1, c.custom_ids ? &id : nullptr);
        const std::vector<std::size_t> now = s.index->storage_capacities();
        ASSERT_EQ(now.size(), caps.size()) << "no list appears";
        for (std::size_t j = 0; j < now.size(); ++j) reallocations[j] += now[j] != caps[j] ? 1 : 0;
        caps = now;
    }
    EXPECT_EQ(s.index->size(), size_before + kSingles);
    // Each container at least doubles when it grows, so it reallocates at
    // most about log2(kSingles) times; one grown to the exact size needed
    // would change on every add (flags packed 64 to a word: every 64th).
    const auto bound = static_cast<std::size_t>(std::log2(static_cast<double>(kSingles))) + 2;
    for (std::size_t j = 0; j < caps.size(); ++j)
        EXPECT_LE(reallocations[j], bound) << c.name << ": container " << j << " of " << caps.size();
}

INSTANTIATE_TEST_SUITE_P(Kinds, StorageGrowth, ::testing::Range<std::size_t>(0, growth_cases().size()),
                         [](const auto& info) { return std::string(growth_cases()[info.param].name); });

}  // namespace
}  // namespace tarn
