// Helpers shared by the engine tests: exact error checks, answers compared
// bit for bit, a byte builder for hand-made file bodies and a stream that
// cannot seek.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/index.h"

namespace tarn::testing {

// Expects f() to throw exactly E (not a subclass of it: std::system_error
// would pass for runtime_error otherwise) with message msg.
template <class E, class F>
void expect_error(F&& f, const std::string& msg) {
    try {
        f();
        ADD_FAILURE() << "expected " << typeid(E).name() << ": " << msg;
    } catch (const E& e) {
        EXPECT_EQ(typeid(e), typeid(E)) << "dynamic type " << typeid(e).name() << ", message " << e.what();
        EXPECT_EQ(std::string(e.what()), msg);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception type " << typeid(e).name() << ": " << e.what() << " (expected " << msg
                      << ")";
    }
}

// Little-endian byte builder for hand-made files.
struct Bytes {
    std::string s;

    template <class T>
    Bytes& pod(T v) {
        s.append(reinterpret_cast<const char*>(&v), sizeof(T));
        return *this;
    }
    Bytes& u8(std::uint8_t v) { return pod(v); }
    Bytes& u32(std::uint32_t v) { return pod(v); }
    Bytes& u64(std::uint64_t v) { return pod(v); }
    Bytes& raw(const std::string& b) {
        s += b;
        return *this;
    }
    Bytes& header(std::uint32_t version, std::uint8_t kind) { return raw("VORN").u32(version).u8(kind); }
    // Length-prefixed vector.
    template <class T>
    Bytes& vec(const std::vector<T>& v) {
        u64(v.size());
        for (const T& x : v) pod(x);
        return *this;
    }
    // Id map record without custom ids and with every slot live.
    Bytes& plain_id_map(std::uint64_t slots) {
        u8(0).u64(slots).u64(0);
        return vec(std::vector<std::uint8_t>(slots, 0));
    }
};

inline std::string saved(const Index& index) {
    std::ostringstream out(std::ios::binary);
    index.save(out);
    return out.str();
}

// An input stream over fixed bytes that cannot tell its length (no seeking),
// like a pipe: length checks must not rely on knowing what is left.
class NoSeekStream : public std::istream {
public:
    explicit NoSeekStream(std::string data) : std::istream(nullptr), data_(std::move(data)), buf_(data_) {
        rdbuf(&buf_);
    }

private:
    struct Buf : std::streambuf {
        explicit Buf(std::string& d) { setg(d.data(), d.data(), d.data() + d.size()); }
    };
    std::string data_;
    Buf buf_;
};

inline std::vector<float> random_vectors(std::size_t count, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(count);
    for (auto& x : v) x = dist(gen);
    return v;
}

// The caller ids of an answer, in order.
inline std::vector<std::int64_t> ids_of(const std::vector<Neighbor>& r) {
    std::vector<std::int64_t> out;
    for (const auto& n : r) out.push_back(n.id);
    return out;
}

// Two answers equal entry by entry: ids, and distances bit for bit.
inline void expect_same(const std::vector<Neighbor>& got, const std::vector<Neighbor>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << "rank " << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i].distance), std::bit_cast<std::uint32_t>(want[i].distance))
            << "rank " << i << ": " << got[i].distance << " vs " << want[i].distance;
    }
}

}  // namespace tarn::testing
