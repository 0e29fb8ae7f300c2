// Helpers shared by the Flat, Refine and index-file tests: exact error checks,
// a byte builder for hand-made file bodies and a stream that cannot seek.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace tarn::testing
