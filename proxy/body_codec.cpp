/*
 * Decodes and encodes HTTP content codings with zlib and Brotli. Decoding runs through Inflate or
 * BrotliDecode, which take output in 16 KiB pieces and return nullopt once the total would pass
 * `limit`. Encoding runs through Deflate, or a single Brotli call, into a buffer sized by the
 * library's own bound. Coding names are compared ignoring ASCII case, and an unknown coding gives
 * nullopt.
 */
#include "body_codec.h"

#include <limits>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>

#include "text_scan.h"

namespace veltrox::proxy {
namespace {

// windowBits: 15 + 16 for gzip, 15 for a zlib stream, -15 for raw deflate.
std::optional<std::string> Inflate(std::string_view data, int windowBits, std::size_t limit) {
  std::string out;
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char chunk[16384];
  int rc = Z_OK;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = sizeof chunk - z.avail_out;
    // The limit is checked before appending, so `out` never holds more than `limit` bytes. Going
    // over it is reported as Z_MEM_ERROR, which ends in nullopt like any other failure.
    if (out.size() + produced > limit) {
      rc = Z_MEM_ERROR;
      break;
    }
    out.append(chunk, produced);
    if (rc == Z_STREAM_END) {
      // Concatenated gzip members decode one after another.
      if (windowBits > 15 && z.avail_in > 0) {
        inflateReset(&z);
        continue;
      }
      break;
    }
    if (rc != Z_OK) break;
    // Inflate returned Z_OK, but there is no input left and nothing came out, so the stream can
    // never end.
    if (z.avail_in == 0 && produced == 0) {
      rc = Z_DATA_ERROR;  // truncated stream
      break;
    }
  }
  inflateEnd(&z);
  // Only a stream that reached its own end yields text.
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> BrotliDecode(std::string_view data, std::size_t limit) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  const auto* next = reinterpret_cast<const uint8_t*>(data.data());
  std::size_t available = data.size();
  BrotliDecoderResult rc;
  bool tooLarge = false;
  do {
    uint8_t chunk[16384];
    uint8_t* nextOut = chunk;
    std::size_t availableOut = sizeof chunk;
    rc = BrotliDecoderDecompressStream(state, &available, &next, &availableOut, &nextOut, nullptr);
    std::size_t produced = sizeof chunk - availableOut;
    if (out.size() + produced > limit) {
      tooLarge = true;
      break;
    }
    out.append(reinterpret_cast<char*>(chunk), produced);
  } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (tooLarge || rc != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<std::string> Deflate(std::string_view data, int windowBits) {
  // One deflate call takes at most what its 32-bit counters can say; held
  // bodies are far smaller, and a larger one is refused rather than cut.
  constexpr std::size_t kLargestInput = std::numeric_limits<uInt>::max() / 2;
  if (data.size() > kLargestInput) return std::nullopt;
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // deflateBound, plus 32 spare bytes, is meant to let a single Z_FINISH call finish. If it does
  // not, `rc` is not Z_STREAM_END and the result is nullopt.
  const uLong room = deflateBound(&z, static_cast<uLong>(data.size())) + 32;
  std::string out(room, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(room);
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END || written > out.size()) return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace

std::optional<std::string> DecodeContent(std::string_view coding, std::string_view data, std::size_t limit) {
  if (EqualsText(coding, "gzip", true) || EqualsText(coding, "x-gzip", true)) {
    return Inflate(data, 15 + 16, limit);
  }
  if (EqualsText(coding, "deflate", true)) {
    // Servers send both the zlib wrapper that the standard asks for and raw deflate.
    if (auto out = Inflate(data, 15, limit)) return out;
    // Reached whenever the zlib-wrapped attempt fails for any reason, including going over the
    // limit.
    return Inflate(data, -15, limit);
  }
  if (EqualsText(coding, "br", true)) return BrotliDecode(data, limit);
  if (EqualsText(coding, "identity", true)) return std::string(data);
  return std::nullopt;
}

std::optional<std::string> EncodeContent(std::string_view coding, std::string_view data) {
  if (EqualsText(coding, "gzip", true)) return Deflate(data, 15 + 16);
  // Encoding writes the zlib wrapper. The names "x-gzip" and "identity" are not accepted here.
  if (EqualsText(coding, "deflate", true)) return Deflate(data, 15);
  if (EqualsText(coding, "br", true)) {
    // `size` goes in as the buffer's capacity and comes back as the length actually written.
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
      return std::nullopt;
    }
    out.resize(size);
    return out;
  }
  return std::nullopt;
}

}  // namespace veltrox::proxy
