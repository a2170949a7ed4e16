#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "asio.h"

namespace veltrox::proxy {

// A message body as the parser hands it over: into a piece of memory that
// the caller points at, as Beast's buffer_body does, or appended to a string
// that holds the whole body. A held body is then copied once, from the read
// buffer into the string, instead of through a piece on its way.
struct PieceBody {
  struct value_type {
    void* data = nullptr;           // where the next bytes go, `size` of them at most
    std::size_t size = 0;           // room left, in the piece or for the string
    std::string* heldIn = nullptr;  // when set, bytes go onto its end instead of into `data`
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    // Takes what fits; need_buffer asks for more room, as buffer_body does.
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      if (body_.heldIn == nullptr && body_.data == nullptr) {
        ec = http::error::need_buffer;
        return 0;
      }
      std::size_t taken = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        const asio::const_buffer bytes = *it;
        const std::size_t n = std::min(bytes.size(), body_.size);
        if (body_.heldIn != nullptr) {
          body_.heldIn->append(static_cast<const char*>(bytes.data()), n);
        } else if (n > 0) {
          std::memcpy(body_.data, bytes.data(), n);
          body_.data = static_cast<char*>(body_.data) + n;
        }
        body_.size -= n;
        taken += n;
        if (n < bytes.size()) {
          ec = http::error::need_buffer;
          return taken;
        }
      }
      ec = {};
      return taken;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace veltrox::proxy
