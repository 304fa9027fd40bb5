/*
 * Reads flatbuffer tables, vectors and strings out of a byte span it does not own, so the bytes
 * must outlive the reader. Each access comes down to a bounds-checked read, and positions are
 * offsets from the start of the span. A caller opens a table at a position, asks for its fields by
 * id and follows references to vectors and further tables. An absent field is normal and leaves
 * the reader good; a broken one turns it bad for the rest of its life.
 */
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace mistvane::tflite {

// Values are copied from the buffer byte for byte, without swapping.
static_assert(std::endian::native == std::endian::little, "flatbuffers are little-endian");

// Flatbuffer access with every position checked. A failed check marks the whole read bad and
// yields zeros, so callers test ok() after a group of reads instead of after each one.
class Flat {
  public:
    explicit Flat(std::span<const std::uint8_t> bytes) : b_(bytes) {}

    bool ok() const { return ok_; }
    void fail() { ok_ = false; }
    std::size_t size() const { return b_.size(); }

    template <class T>
    T at(std::size_t pos) {
        // Testing pos first keeps the subtraction from wrapping: with 10 bytes, a 4-byte read at 8
        // fails because only 2 remain.
        if (!ok_ || pos > b_.size() || b_.size() - pos < sizeof(T)) {
            ok_ = false;
            return T{};
        }
        T v;
        // The position may be unaligned for T, so the value is copied rather than read through a
        // cast pointer.
        std::memcpy(&v, b_.data() + pos, sizeof(T));
        return v;
    }

    struct Table {
        bool valid = false;
        std::size_t pos = 0, vtable = 0;
        std::uint16_t vsize = 0, tsize = 0;
    };

    Table table(std::size_t pos) {
        Table t;
        // The stored offset is signed and subtracted: a table at 100 holding 20 has its vtable at
        // 80, holding -20 at 120.
        std::int64_t vt =
            static_cast<std::int64_t>(pos) - static_cast<std::int64_t>(at<std::int32_t>(pos));
        if (!ok_ || vt < 0 || static_cast<std::size_t>(vt) >= b_.size()) {
            fail();
            return t;
        }
        std::uint16_t vs = at<std::uint16_t>(static_cast<std::size_t>(vt));
        std::uint16_t ts = at<std::uint16_t>(static_cast<std::size_t>(vt) + 2);
        // Four bytes are the least for both: the vtable's two size entries, and the table's own
        // offset to its vtable.
        if (!ok_ || vs < 4 || (vs & 1) || static_cast<std::size_t>(vt) + vs > b_.size() || ts < 4 ||
            pos + ts > b_.size()) {
            fail();
            return t;
        }
        return {true, pos, static_cast<std::size_t>(vt), vs, ts};
    }

    // Position of field `id` inside the table's inline part, or 0 when the field is absent.
    std::size_t field(const Table& t, unsigned id, std::size_t width) {
        // Field 3 has its entry at byte 10, so a vtable shorter than 12 bytes does not have the
        // field.
        std::size_t entry = 4 + 2 * static_cast<std::size_t>(id);
        if (!t.valid || entry + 2 > t.vsize) {
            return 0;
        }
        std::uint16_t off = at<std::uint16_t>(t.vtable + entry);
        if (off == 0) {
            return 0;
        }
        if (static_cast<std::size_t>(off) + width > t.tsize) {
            fail();
            return 0;
        }
        return t.pos + off;
    }

    template <class T>
    T scalar(const Table& t, unsigned id, T fallback) {
        // Once the reader is bad, the vtable entry reads as 0 and the fallback comes back, so a
        // plausible value proves nothing without ok().
        std::size_t p = field(t, id, sizeof(T));
        return p ? at<T>(p) : fallback;
    }

    // Target of an offset field, or 0 when the field is absent.
    std::size_t ref(const Table& t, unsigned id) {
        std::size_t p = field(t, id, 4);
        return p ? follow(p) : 0;
    }

    struct Vec {
        std::size_t start = 0, count = 0;
    };

    Vec vec(const Table& t, unsigned id, std::size_t elementSize) {
        std::size_t p = ref(t, id);
        return p ? vecAt(p, elementSize) : Vec{};
    }

    Table tableIn(const Vec& v, std::size_t i) {
        // An element holds an offset counted from its own position. The caller keeps i below
        // v.count.
        std::size_t target = follow(v.start + 4 * i);
        return ok_ ? table(target) : Table{};
    }

    std::string string(const Table& t, unsigned id) {
        Vec v = vec(t, id, 1);
        if (!ok_ || v.count == 0) {
            return {};
        }
        return std::string(reinterpret_cast<const char*>(b_.data() + v.start), v.count);
    }

    std::span<const std::uint8_t> bytes(std::size_t start, std::size_t count) {
        if (!ok_ || start > b_.size() || b_.size() - start < count) {
            fail();
            return {};
        }
        return b_.subspan(start, count);
    }

    Vec vecAt(std::size_t pos, std::size_t elementSize) {
        std::uint32_t n = at<std::uint32_t>(pos);
        std::size_t start = pos + 4;
        // Dividing the space left avoids an overflow in n times elementSize, which must not be 0:
        // 20 bytes hold at most 2 elements of 8.
        if (!ok_ || start > b_.size() || n > (b_.size() - start) / elementSize) {
            fail();
            return {};
        }
        return {start, n};
    }

  private:
    std::size_t follow(std::size_t pos) {
        std::uint32_t off = at<std::uint32_t>(pos);
        std::size_t target = pos + off;
        // Offsets are unsigned and lead only forward; 0 would point at itself.
        if (!ok_ || off == 0 || target >= b_.size()) {
            fail();
            return 0;
        }
        return target;
    }

    std::span<const std::uint8_t> b_;
    bool ok_ = true;
};

}  // namespace mistvane::tflite
