// libnghttp2's own HPACK deflater and inflater, the reference the HPACK codec is checked
// against (unit tests and the fuzz harness), and the field lists both sides are compared by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "http2/hpack_decoder.h"

namespace stavora::http2 {

// Equality covers never_indexed too, so comparing two lists also checks how each field was marked;
// a test that does not care must clear the flag on both sides first.
struct TestField {
  std::string name;
  std::string value;
  bool never_indexed = false;
  bool operator==(const TestField&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const TestField& field) {
    // The "!" keeps two fields that differ only in the flag apart in a failure message.
    return out << field.name << (field.never_indexed ? ":! " : ": ") << field.value;
  }
};

using TestFields = std::vector<TestField>;

// The fields our encoder sends as never indexed: credentials.
inline bool is_sent_never_indexed(std::string_view name) {
  return name == "authorization" || name == "proxy-authorization" || name == "cookie" ||
         name == "set-cookie";
}

// Collects what our decoder hands out.
class CollectingSink final : public HpackFieldSink {
 public:
  void on_field(const HpackField& field) override {
    // Copied into strings of its own, so the list stays usable after decoding has moved on.
    fields.push_back({std::string(field.name), std::string(field.value), field.never_indexed});
  }
  TestFields fields;
};

// Bytes from hex digits; spaces are skipped ("8286 84be").
inline std::string from_hex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (const char c : hex) {
    // Only lower-case digits count: an upper-case "A" gives -1 and is skipped just like a space.
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) continue;
    if (high < 0) {
      high = digit;
    } else {
      // For "8b", high is 8 and digit 11, which gives 0x8b. A last digit without a partner adds no
      // byte.
      out += static_cast<char>(high << 4 | digit);
      high = -1;
    }
  }
  return out;
}

// A view without a copy: the text must outlive the span.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The dynamic table carries over from block to block, so one inflater stands for one connection
// and must be given its blocks in the order they were encoded.
class ReferenceInflater {
 public:
  ReferenceInflater() {
    nghttp2_hd_inflater* inflater = nullptr;
    nghttp2_hd_inflate_new(&inflater);
    inflater_.reset(inflater);
  }

  nghttp2_hd_inflater* get() const { return inflater_.get(); }

  // The fields of one whole block, or nothing when nghttp2 finds it malformed.
  std::optional<TestFields> inflate(std::span<const std::uint8_t> block) {
    TestFields fields;
    const std::uint8_t* in = block.data();
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      // The final 1 says that the input ends with this block. A call stops after at most one
      // field, so the loop goes on from the bytes it used.
      const auto used = nghttp2_hd_inflate_hd2(inflater_.get(), &nv, &flags, in, left, 1);
      if (used < 0) return std::nullopt;
      in += used;
      left -= static_cast<std::size_t>(used);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
        // Copied at once, since nv points into the inflater's memory only until the next call.
        fields.push_back({std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                          std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen),
                          (nv.flags & NGHTTP2_NV_FLAG_NO_INDEX) != 0});
      }
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        // Readies the inflater for the next block; its table is kept.
        nghttp2_hd_inflate_end_headers(inflater_.get());
        return fields;
      }
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return fields;
    }
  }

 private:
  struct Delete {
    void operator()(nghttp2_hd_inflater* inflater) const { nghttp2_hd_inflate_del(inflater); }
  };
  std::unique_ptr<nghttp2_hd_inflater, Delete> inflater_;
};

class ReferenceDeflater {
 public:
  ReferenceDeflater() {
    nghttp2_hd_deflater* deflater = nullptr;
    nghttp2_hd_deflate_new(&deflater, 4096);
    deflater_.reset(deflater);
  }

  nghttp2_hd_deflater* get() const { return deflater_.get(); }

  std::string deflate(const TestFields& fields) {
    std::vector<nghttp2_nv> nva;
    for (const TestField& field : fields) {
      // nghttp2_nv has non-const pointers, but the deflater only reads through them. They point
      // into `fields`, which outlives the call.
      nva.push_back({const_cast<std::uint8_t*>(bytes_of(field.name).data()),
                     const_cast<std::uint8_t*>(bytes_of(field.value).data()), field.name.size(),
                     field.value.size(),
                     static_cast<std::uint8_t>(field.never_indexed ? NGHTTP2_NV_FLAG_NO_INDEX
                                                                   : NGHTTP2_NV_FLAG_NONE)});
    }
    // Sized for the worst case, then cut to what was written.
    std::string block(nghttp2_hd_deflate_bound(deflater_.get(), nva.data(), nva.size()), '\0');
    const auto size = nghttp2_hd_deflate_hd(deflater_.get(), reinterpret_cast<std::uint8_t*>(block.data()),
                                            block.size(), nva.data(), nva.size());
    // A negative size is an error code, and comes out as an empty block.
    block.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
    return block;
  }

 private:
  struct Delete {
    void operator()(nghttp2_hd_deflater* deflater) const { nghttp2_hd_deflate_del(deflater); }
  };
  std::unique_ptr<nghttp2_hd_deflater, Delete> deflater_;
};

}  // namespace stavora::http2
