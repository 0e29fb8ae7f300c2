// The id map (ids, removal, checks, its file record) and the serialization
// primitives (bounded vector reads, the file header).
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "core/id_map.h"
#include "io/serialize.h"

using namespace tarn;
using tarn::detail::IdMap;

namespace {

// Passes only if f throws a std::exception whose what() equals msg exactly. If f returns normally,
// FAIL records the missing exception.
template <class F>
void expect_throw_msg(F&& f, const std::string& msg) {
    try {
        f();
        FAIL() << "expected exception: " << msg;
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), msg);
    }
}
}  // namespace

// ---- id map -------------------------------------------------------------------

TEST(IdMapTest, SequentialIdsNeverReused) {
    // Sequential ids: three adds give slots 0–2 with ids 0–2.
    IdMap m(false);
    m.add(3, nullptr);
    EXPECT_EQ(m.slots(), 3u);
    const std::int64_t one[] = {1};
    EXPECT_EQ(m.remove(one, nullptr), 1u);
    // Removal lowers live but not slots; the slot stays, marked deleted.
    EXPECT_EQ(m.live(), 2u);
    EXPECT_EQ(m.slots(), 3u);
    m.add(1, nullptr);
    // The new row takes slot 3 and id 3, so removed id 1 is not handed out again.
    EXPECT_EQ(m.id_of(3), 3);
    EXPECT_TRUE(m.is_deleted(1));
}

TEST(IdMapTest, RemoveSkipsUnknownRepeatedAndNegative) {
    IdMap plain(false);
    plain.add(4, nullptr);
    // With ids 0–3 present: 2 is removed once, its repeat is skipped, −1 is negative, and 4 and 99
    // were never added. That gives 1 removed, at slot 2. The second call finds 2 already gone and
    // returns 0.
    const std::int64_t ids[] = {2, 2, -1, 4, 99};
    std::vector<std::uint32_t> removed;
    EXPECT_EQ(plain.remove(ids, &removed), 1u);
    EXPECT_EQ(removed, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(plain.remove(ids, nullptr), 0u);

    IdMap custom(true);
    const std::int64_t add_ids[] = {10, 7, 30};
    custom.add(3, add_ids);
    // 7 sits at slot 1 and is removed; the repeat, unknown 8 and negative −5 are skipped.
    const std::int64_t rm[] = {7, 7, 8, -5};
    removed.clear();
    EXPECT_EQ(custom.remove(rm, &removed), 1u);
    EXPECT_EQ(removed, (std::vector<std::uint32_t>{1}));
    // A removed id can come back, under a new slot.
    const std::int64_t again[] = {7};
    custom.add(1, again);
    EXPECT_EQ(custom.slots(), 4u);
    EXPECT_EQ(custom.id_of(3), 7);
    EXPECT_TRUE(custom.is_deleted(1));
}

TEST(IdMapTest, FindTheLiveSlotOfAnId) {
    IdMap plain(false);
    plain.add(3, nullptr);
    IdMap custom(true);
    const std::int64_t add_ids[] = {10, 7, 30};
    custom.add(3, add_ids);
    const std::int64_t drop_plain[] = {1}, drop_custom[] = {7};
    plain.remove(drop_plain, nullptr);
    custom.remove(drop_custom, nullptr);
    custom.add(1, drop_custom);  // 7 again, now at slot 3
    struct Case {
        const IdMap* map;
        std::int64_t id, slot;
    };
    // plain: id 1 is removed and 3 was never added, so both give −1. custom: 7 resolves to its new
    // live slot 3, not deleted slot 1, and 1 is a slot number, not an id.
    const Case cases[] = {
        {&plain, 0, 0}, {&plain, 2, 2}, {&plain, 1, -1},  {&plain, 3, -1},  {&plain, -1, -1},
        {&custom, 30, 2}, {&custom, 7, 3}, {&custom, 1, -1}, {&custom, -7, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto slot = c.map->find(c.id);
        EXPECT_EQ(slot ? static_cast<std::int64_t>(*slot) : -1, c.slot);
    }
}

TEST(IdMapTest, CheckMessagesInOrder) {
    IdMap custom(true);
    const std::int64_t five[] = {5};
    custom.add(1, five);
    struct Case {
        std::vector<std::int64_t> ids;
        bool null_ids;
        std::string msg;
    };
    // Null ids are checked first. For {5, 5}, the clash with the index is reported rather than the
    // repeat within the batch. The smallest int64 is printed in full.
    const std::vector<Case> cases = {
        {{}, true, "ids are required: this index was created with custom ids"},
        {{3, -1}, false, "ids must be >= 0, got -1"},
        {{3, 4, 3}, false, "duplicate id 3 in this batch"},
        {{5, 5}, false, "id 5 is already in the index"},
        {{-9223372036854775807LL - 1}, false, "ids must be >= 0, got -9223372036854775808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        expect_throw_msg([&] { custom.add(c.null_ids ? 0 : c.ids.size(), c.null_ids ? nullptr : c.ids.data()); },
                         c.msg);
        // Every refused batch leaves the map unchanged, so checks finish before anything is
        // written.
        EXPECT_EQ(custom.slots(), 1u);  // nothing changed
    }
    IdMap plain(false);
    expect_throw_msg([&] { plain.add(1, five); }, "ids are not accepted: this index was created without custom ids");
    EXPECT_EQ(plain.slots(), 0u);
}

TEST(IdMapTest, SlotLimit) {
    // Reach the limit through a loaded record rather than 4 billion adds.
    std::stringstream s;
    detail::write_pod<std::uint8_t>(s, 0);
    // Field order as in idmap_record: flag 0 for plain, slot count, ids vector, flags vector.
    detail::write_pod<std::uint64_t>(s, IdMap::kMaxSlots);
    detail::write_pod<std::uint64_t>(s, 0);                 // no ids
    detail::write_pod<std::uint64_t>(s, IdMap::kMaxSlots);  // flag count; bytes are missing
    // The flag count promises kMaxSlots bytes that are absent, so the load must fail.
    EXPECT_THROW(IdMap::load(s, IdMap::kMaxSlots), std::runtime_error);

    IdMap m(false);
    m.add(10, nullptr);
    // With 10 slots used, adding kMaxSlots − 9 would total one past kMaxSlots; adding kMaxSlots −
    // 10 reaches it exactly and is allowed.
    expect_throw_msg([&] { m.check(IdMap::kMaxSlots - 9, nullptr); }, "an index holds at most 2^32 - 1 vectors");
    EXPECT_NO_THROW(m.check(IdMap::kMaxSlots - 10, nullptr));
}

TEST(IdMapTest, TruncateUndoesAdds) {
    IdMap m(true);
    const std::int64_t a[] = {1, 2};
    const std::int64_t b[] = {3, 4};
    m.add(2, a);
    m.add(2, b);
    // Drops slots 2 and 3 together with their ids.
    m.truncate(2);
    EXPECT_EQ(m.slots(), 2u);
    EXPECT_NO_THROW(m.check(2, b));  // 3 and 4 are free again
    // 1 and 2 are still live, so checking them again is refused.
    EXPECT_THROW(m.check(1, a), std::invalid_argument);
}

TEST(IdMapTest, RecordRoundTrip) {
    for (bool custom : {false, true}) {
        IdMap m(custom);
        const std::int64_t ids[] = {40, 41, 42, 43, 44};
        m.add(5, custom ? ids : nullptr);
        // Removes slots 1 and 4: ids 41 and 44 when custom, ids 1 and 4 when plain, leaving 3
        // live.
        const std::int64_t rm[] = {custom ? 41 : 1, custom ? 44 : 4};
        m.remove(rm, nullptr);
        std::stringstream s;
        m.save(s);
        // The second argument is the slot count the caller expects; a record with any other count
        // is refused (see RecordErrors).
        IdMap r = IdMap::load(s, 5);
        EXPECT_EQ(r.custom_ids(), custom);
        EXPECT_EQ(r.slots(), 5u);
        EXPECT_EQ(r.live(), 3u);
        for (std::uint64_t slot = 0; slot < 5; ++slot) {
            EXPECT_EQ(r.is_deleted(slot), m.is_deleted(slot));
            EXPECT_EQ(r.id_of(slot), m.id_of(slot));
        }
        if (custom) {
            // The rebuilt map knows which ids are live.
            const std::int64_t live_again[] = {40};
            EXPECT_THROW(r.check(1, live_again), std::invalid_argument);
            const std::int64_t freed[] = {41};
            EXPECT_NO_THROW(r.check(1, freed));
        }
    }
}

namespace {
// An IdMap record assembled field by field.
std::string idmap_record(std::uint8_t flag, std::uint64_t slots, const std::vector<std::int64_t>& ids,
                         const std::vector<std::uint8_t>& flags) {
    std::stringstream s;
    detail::write_pod(s, flag);
    detail::write_pod(s, slots);
    detail::write_vec(s, ids);
    detail::write_vec(s, flags);
    return s.str();
}
}  // namespace

TEST(IdMapTest, RecordErrors) {
    struct Case {
        std::string bytes;
        std::uint64_t expected;
        std::string msg;
    };
    // A custom map with 2 slots, ids 7 and 8, both live; the truncated cases below cut it.
    const std::string good = idmap_record(1, 2, {7, 8}, {0, 0});
    // Record layout: flag (0 plain, 1 custom), slot count, ids vector, deleted-flags vector. Each
    // case breaks one rule. Three ids for 2 slots exceed the vector bound before any shape check
    // runs.
    const std::vector<Case> cases = {
        {idmap_record(0, 5, {}, {0, 0, 0, 0, 0}), 4, "corrupt file: id map slot count mismatch"},
        {idmap_record(2, 2, {7, 8}, {0, 0}), 2, "corrupt file: invalid id map shape"},
        {idmap_record(0, 2, {7, 8}, {0, 0}), 2, "corrupt file: invalid id map shape"},
        {idmap_record(1, 2, {7}, {0, 0}), 2, "corrupt file: invalid id map shape"},
        {idmap_record(0, 2, {}, {0}), 2, "corrupt file: invalid deleted flags length"},
        {idmap_record(0, 2, {}, {0, 2}), 2, "corrupt file: invalid deleted flag value"},
        {idmap_record(1, 2, {7, 7}, {0, 0}), 2, "corrupt file: duplicate live id"},
        {idmap_record(1, 2, {7, 7, 7}, {0, 0}), 2, "corrupt file: vector length exceeds expected size"},
        {good.substr(0, good.size() - 1), 2, "truncated file"},
        {good.substr(0, 5), 2, "truncated file"},
        {"", 2, "truncated file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        std::stringstream s(c.bytes);
        expect_throw_msg([&] { IdMap::load(s, c.expected); }, c.msg);
    }
    // Deleted slots may repeat ids; only live ones must be distinct.
    std::stringstream ok(idmap_record(1, 3, {7, 7, -1}, {1, 0, 0}));
    // Slots 0 and 1 share id 7 but slot 0 is deleted, so the record loads with 2 live slots.
    EXPECT_EQ(IdMap::load(ok, 3).live(), 2u);
}

// ---- serialization primitives -------------------------------------------------

namespace {
// A stream buffer that cannot seek, like a pipe.
struct NoSeekBuf : std::streambuf {
    // Sets only the get area. std::streambuf's default seekoff and seekpos report failure, so
    // readers cannot learn the remaining length.
    explicit NoSeekBuf(std::string s) : data(std::move(s)) { setg(data.data(), data.data(), data.data() + data.size()); }
    std::string data;
};
}  // namespace

TEST(Serialize, ReadVecBounds) {
    for (bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "seekable" : "pipe");
        // The same read_vec calls run on a seekable stream and on a pipe-like one, and must give
        // the same results and messages.
        auto load = [&](const std::string& bytes, std::uint64_t max_len) {
            if (seekable) {
                std::stringstream s(bytes);
                return detail::read_vec<float>(s, max_len);
            }
            NoSeekBuf buf(bytes);
            std::istream s(&buf);
            return detail::read_vec<float>(s, max_len);
        };
        std::stringstream w;
        detail::write_vec(w, std::vector<float>{1, 2, 3});
        const std::string three = w.str();
        // max_len is the largest count accepted: 3 reads, 2 is refused as corrupt.
        EXPECT_EQ(load(three, 3), (std::vector<float>{1, 2, 3}));
        expect_throw_msg([&] { load(three, 2); }, "corrupt file: vector length exceeds expected size");
        expect_throw_msg([&] { load(three.substr(0, three.size() - 1), 3); }, "truncated file");
        // Seven bytes cannot even hold the 8-byte count.
        expect_throw_msg([&] { load(three.substr(0, 7), 3); }, "truncated file");
        // A hostile count: 2^40 floats declared, 48 bytes present.
        std::stringstream h;
        // 2^40 floats would need 4 TiB against 48 bytes present. With max_len unbounded, only the
        // stream's real length can stop the read.
        detail::write_pod<std::uint64_t>(h, std::uint64_t{1} << 40);
        h.write(std::string(48, '\0').data(), 48);
        expect_throw_msg([&] { load(h.str(), std::numeric_limits<std::uint64_t>::max()); }, "truncated file");
        // A count whose byte size overflows 64 bits.
        std::stringstream o;
        // (2^64 − 1)/2 floats times 4 bytes overflows 64 bits. The read must still report
        // truncation rather than compute a small wrapped size.
        detail::write_pod<std::uint64_t>(o, std::numeric_limits<std::uint64_t>::max() / 2);
        expect_throw_msg([&] { load(o.str(), std::numeric_limits<std::uint64_t>::max()); }, "truncated file");
    }
}

TEST(Serialize, HeaderChecks) {
    struct Case {
        std::string bytes;
        std::string msg;
    };
    // Header layout: "VORN", a 4-byte little-endian version, a kind byte, and from version 4 a
    // metric byte. Versions 0 and 6 are refused outright, while 5 gets as far as the missing
    // metric byte.
    const std::vector<Case> cases = {
        {"VOR", "truncated file"},
        {"VORX\x02\0\0\0\x01", "not a vorn index file"},
        {std::string("VORN\x06\0\0\0\x01", 9), "unsupported format version"},
        {std::string("VORN\x05\0\0\0\x01", 9), "truncated file"},  // version 5 also has the metric byte
        {std::string("VORN\x04\0\0\0\x01", 9), "truncated file"},  // the metric byte is missing
        {std::string("VORN\x04\0\0\0\x01\x03", 10), "corrupt file: unknown metric"},
        {std::string("VORN\x04\0\0\0\x01\xff", 10), "corrupt file: unknown metric"},
        {std::string("VORN\0\0\0\0\x01", 9), "unsupported format version"},
        {std::string("VORN\x02\0\0", 7), "truncated file"},
        {std::string("VORN\x02\0\0\0", 8), "truncated file"},
    };
    for (const auto& c : cases) {
        std::stringstream s(c.bytes);
        expect_throw_msg([&] { detail::read_header(s); }, c.msg);
    }
    std::stringstream s;
    // Without a version argument the writer produces version 2, and reading it back yields L2.
    detail::write_header(s, detail::FileKind::Refine);
    EXPECT_EQ(s.str(), std::string("VORN\x02\0\0\0\x03", 9));
    const auto h = detail::read_header(s);
    EXPECT_EQ(h.version, 2u);
    EXPECT_EQ(h.kind, 3u);
    EXPECT_EQ(h.metric, Metric::L2);
    // Version 4 adds the metric byte after the kind; older versions never
    // write one, whatever the metric argument says.
    for (const Metric m : {Metric::L2, Metric::IP, Metric::COSINE}) {
        std::stringstream v4;
        detail::write_header(v4, detail::FileKind::Flat, 4, m);
        // The metric byte is the enum's value, written as one char.
        EXPECT_EQ(v4.str(), std::string("VORN\x04\0\0\0\x01", 9) + static_cast<char>(m));
        EXPECT_EQ(detail::read_header(v4).metric, m);
        std::stringstream v3;
        detail::write_header(v3, detail::FileKind::Flat, 3, m);
        EXPECT_EQ(v3.str(), std::string("VORN\x03\0\0\0\x01", 9));
    }
}
