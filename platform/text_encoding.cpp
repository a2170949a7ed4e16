#include "text_encoding.h"

#include <iconv.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veltrox {
namespace {

// One whole-text run of `cd` over `in` into `out`. A byte it refuses (or an
// incomplete character at the end) becomes `replacement` and the run goes on
// after it, with the descriptor's state reset first when `resetAfterRefusal`.
void RunIconv(iconv_t cd, std::string_view in, std::string_view replacement, bool resetAfterRefusal,
              std::string& out) {
  out.resize(in.size() * 2 + 16);
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  char* dst = out.data();
  std::size_t dstLeft = out.size();
  const auto grow = [&](std::size_t more) {
    const std::size_t used = out.size() - dstLeft;
    out.resize(out.size() + more);
    dst = out.data() + used;
    dstLeft = out.size() - used;
  };
  while (srcLeft > 0) {
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      grow(out.size());
      continue;
    }
    if (dstLeft < replacement.size()) grow(replacement.size() + 16);
    for (char c : replacement) {
      *dst++ = c;
      --dstLeft;
    }
    ++src;
    --srcLeft;
    if (resetAfterRefusal) iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(out.size() - dstLeft);
}

// iconv descriptors are not thread-safe and costly to open, so each thread keeps
// its own pair.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  std::string Run(std::string_view in, std::string_view replacement) {
    std::string out;
    if (in.empty() || cd_ == reinterpret_cast<iconv_t>(-1)) return out;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    RunIconv(cd_, in, replacement, true, out);
    return out;
  }

 private:
  iconv_t cd_;
};

}  // namespace

std::string Gb18030ToUtf8(std::string_view gb18030) {
  thread_local Converter converter("UTF-8", "GB18030");
  return converter.Run(gb18030, "\xEF\xBF\xBD");
}

std::string Utf8ToGb18030Reference(std::string_view utf8) {
  thread_local Converter converter("GB18030", "UTF-8");
  return converter.Run(utf8, "?");
}

namespace {

// GB18030 bytes as a table entry: the bytes in order from the low byte up;
// 0 marks a refused code point. A two-byte code never has a second byte from
// '0' to '9', a four-byte code always has, which gives an entry's length.
std::uint32_t Entry(const char* bytes, std::size_t length) {
  if (length != 2 && length != 4) return 0;  // never seen; such a code point is treated as refused
  std::uint32_t code = 0;
  for (std::size_t i = 0; i < length; ++i) code |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return code;
}

// One conversion of a short text by `cd`; false when it refuses any of it.
bool ConvertWhole(iconv_t cd, const char* in, std::size_t inLength, char* out, std::size_t& outLength) {
  char* src = const_cast<char*>(in);
  char* dst = out;
  std::size_t srcLeft = inLength;
  std::size_t dstLeft = outLength;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<std::size_t>(-1) || srcLeft != 0) return false;
  outLength -= dstLeft;
  return true;
}

std::size_t EncodeUtf8(std::uint32_t cp, char* out) {
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Code points above the plane follow one line of four-byte codes from
// 90 30 81 30 (U+10000) on.
std::uint32_t SupplementaryLineCode(std::uint32_t cp) {
  std::uint32_t index = cp - 0x10000;
  const std::uint32_t b4 = 0x30 + index % 10;
  index /= 10;
  const std::uint32_t b3 = 0x81 + index % 126;
  index /= 126;
  const std::uint32_t b2 = 0x30 + index % 10;
  const std::uint32_t b1 = 0x90 + index / 10;
  return b1 | (b2 << 8) | (b3 << 16) | (b4 << 24);
}

// The GB18030 codes of every code point as the system converter makes them,
// taken once per process. The Basic Multilingual Plane is asked one character
// at a time, so that a code point it refuses is known as refused. Above it
// the codes follow their line, except for the few characters that the
// converter gives a two-byte code (the ones once kept in the private use
// area): those are found by reading every two-byte code back.
class CodeTable {
 public:
  CodeTable() : bmp_(new std::uint32_t[0x10000]()) {
    for (std::uint32_t cp = 0; cp < 0x80; ++cp) bmp_[cp] = cp;
    iconv_t toGb = iconv_open("GB18030", "UTF-8");
    iconv_t fromGb = iconv_open("UTF-8", "GB18030");
    if (toGb != reinterpret_cast<iconv_t>(-1)) {
      for (std::uint32_t cp = 0x80; cp < 0x10000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        bmp_[cp] = Ask(toGb, cp);
      }
    }
    if (toGb != reinterpret_cast<iconv_t>(-1) && fromGb != reinterpret_cast<iconv_t>(-1)) {
      for (int first = 0x81; first <= 0xFE; ++first) {
        for (int second = 0x40; second <= 0xFE; ++second) {
          if (second == 0x7F) continue;
          const char code[2] = {static_cast<char>(first), static_cast<char>(second)};
          char utf8[8];
          std::size_t length = sizeof utf8;
          if (!ConvertWhole(fromGb, code, 2, utf8, length) || length != 4) continue;
          const auto* u = reinterpret_cast<const unsigned char*>(utf8);
          const std::uint32_t cp = ((u[0] & 0x07u) << 18) | ((u[1] & 0x3Fu) << 12) | ((u[2] & 0x3Fu) << 6) | (u[3] & 0x3Fu);
          const std::uint32_t asked = Ask(toGb, cp);
          if (asked != SupplementaryLineCode(cp)) offLine_.emplace_back(cp, asked);
        }
      }
      std::sort(offLine_.begin(), offLine_.end());
    }
    if (toGb != reinterpret_cast<iconv_t>(-1)) iconv_close(toGb);
    if (fromGb != reinterpret_cast<iconv_t>(-1)) iconv_close(fromGb);
  }

  std::uint32_t Bmp(std::uint32_t cp) const { return bmp_[cp]; }
  // The plane's codes by code point, for loops that would otherwise read the
  // table's address again after every byte they write.
  const std::uint32_t* BmpCodes() const { return bmp_.get(); }

  std::uint32_t Supplementary(std::uint32_t cp) const {
    auto hit = std::lower_bound(offLine_.begin(), offLine_.end(), std::pair<std::uint32_t, std::uint32_t>(cp, 0));
    if (hit != offLine_.end() && hit->first == cp) return hit->second;
    return SupplementaryLineCode(cp);
  }

 private:
  static std::uint32_t Ask(iconv_t toGb, std::uint32_t cp) {
    char utf8[4];
    const std::size_t inLength = EncodeUtf8(cp, utf8);
    char out[8];
    std::size_t length = sizeof out;
    if (!ConvertWhole(toGb, utf8, inLength, out, length)) return 0;
    return Entry(out, length);
  }

  std::unique_ptr<std::uint32_t[]> bmp_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> offLine_;  // sorted by code point
};

const CodeTable& Codes() {
  // Never destroyed: the engine's hook threads may still convert while the
  // process exits.
  static const CodeTable& table = *new CodeTable;
  return table;
}

// Length of a table entry's code: its second byte tells two from four.
inline std::size_t CodeLength(std::uint32_t code) {
  const std::uint32_t second = (code >> 8) & 0xFF;
  return second >= 0x30 && second <= 0x39 ? 4 : 2;
}

static_assert(std::endian::native == std::endian::little, "table entries are stored first byte lowest");

inline bool Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The character that begins at in[i], as the code it becomes (0: none, the
// byte becomes "?") and the bytes it takes.
struct Decoded {
  std::uint32_t code = 0;
  std::size_t used = 1;
};

inline Decoded DecodeAt(const CodeTable& codes, const unsigned char* in, std::size_t i, std::size_t n) {
  const unsigned char b = in[i];
  Decoded d;
  if (b >= 0xC2 && b <= 0xDF) {
    if (i + 1 < n && Continuation(in[i + 1])) {
      d.code = codes.Bmp(((b & 0x1Fu) << 6) | (in[i + 1] & 0x3Fu));
      d.used = 2;
    }
  } else if (b >= 0xE0 && b <= 0xEF) {
    if (i + 2 < n && Continuation(in[i + 1]) && Continuation(in[i + 2])) {
      const std::uint32_t cp = ((b & 0x0Fu) << 12) | ((in[i + 1] & 0x3Fu) << 6) | (in[i + 2] & 0x3Fu);
      // An overlong form is no character; the table refuses surrogates.
      if (cp >= 0x800) {
        d.code = codes.Bmp(cp);
        d.used = 3;
      }
    }
  } else if (b >= 0xF0 && b <= 0xF4) {
    if (i + 3 < n && Continuation(in[i + 1]) && Continuation(in[i + 2]) && Continuation(in[i + 3])) {
      const std::uint32_t cp = ((b & 0x07u) << 18) | ((in[i + 1] & 0x3Fu) << 12) | ((in[i + 2] & 0x3Fu) << 6) |
                               (in[i + 3] & 0x3Fu);
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        d.code = codes.Supplementary(cp);
        d.used = 4;
      }
    }
  }
  if (d.code == 0) d.used = 1;
  return d;
}

// Writes what in[i] begins and moves both positions on. The output has room
// for four bytes more than any code needs.
inline void ConvertOne(const CodeTable& codes, const unsigned char* in, std::size_t& i, std::size_t n,
                       unsigned char*& o) {
  const unsigned char b = in[i];
  if (b < 0x80) {
    *o++ = b;
    ++i;
    return;
  }
  const Decoded d = DecodeAt(codes, in, i, n);
  if (d.code == 0) {
    *o++ = '?';
    ++i;
    return;
  }
  std::memcpy(o, &d.code, 4);  // the first byte lowest
  o += CodeLength(d.code);
  i += d.used;
}

// A byte may begin a character only when it is a lead byte followed by a
// continuation byte.
inline bool MayBeginCharacter(const unsigned char* in, std::size_t i, std::size_t n) {
  return in[i] >= 0xC2 && in[i] <= 0xF4 && i + 1 < n && Continuation(in[i + 1]);
}

}  // namespace

std::size_t AsciiPrefixLength(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixty-four bytes a step: bodies of a megabyte are scanned for every event.
  for (; i + 64 <= n; i += 64) {
    const auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at)); };
    const __m128i any = _mm_or_si128(_mm_or_si128(load(i), load(i + 16)), _mm_or_si128(load(i + 32), load(i + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, in + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < n && in[i] < 0x80) ++i;
  return i;
}

// Gives exactly what the system converter gives (Utf8ToGb18030Reference),
// at memory speed. The converter, stopped at a byte it cannot take, is moved
// on by one byte, so every byte that begins no character becomes one "?" of
// its own. Sixteen bytes at a time: bytes below 0x80 stay and the others
// become "?", except where a lead byte is followed by the continuation bytes
// it announces. Such a character goes through the table and the rest of the
// block is stored again after its code, which may be shorter or longer than
// its bytes. A three-byte character (Chinese, Japanese) leaves the block: a
// run of them goes through the table one after the other, and then back to
// sixteen at a time.
std::size_t Utf8ToGb18030(std::string_view utf8, char* room) {
  const auto* in = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  std::size_t i = AsciiPrefixLength(utf8);
  auto* const begin = reinterpret_cast<unsigned char*>(room);
  unsigned char* o = begin;
  if (i > 0) std::memcpy(o, in, i);  // an empty view may have no data at all
  o += i;
  if (i == n) return n;
  const CodeTable& codes = Codes();
  const std::uint32_t* const bmp = codes.BmpCodes();
#if defined(__SSE2__)
  const __m128i beforeLead2 = _mm_set1_epi8(static_cast<char>(0xC2 - 1));
  const __m128i pastLead2 = _mm_set1_epi8(static_cast<char>(0xDF + 1));
  const __m128i beforeLead3 = _mm_set1_epi8(static_cast<char>(0xE0 - 1));
  const __m128i pastLead3 = _mm_set1_epi8(static_cast<char>(0xEF + 1));
  const __m128i beforeLead4 = _mm_set1_epi8(static_cast<char>(0xF0 - 1));
  const __m128i pastLead4 = _mm_set1_epi8(static_cast<char>(0xF4 + 1));
  const __m128i pastLastContinuation = _mm_set1_epi8(static_cast<char>(0xBF + 1));
  const __m128i question = _mm_set1_epi8('?');
  const __m128i zero = _mm_setzero_si128();
  // Signed comparisons: 0x80 to 0xFF are the negative bytes.
  const auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at)); };
  const auto store = [](unsigned char* at, __m128i bytes) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), bytes); };
  const auto asText = [&](__m128i bytes) {
    const __m128i high = _mm_cmplt_epi8(bytes, zero);
    return _mm_or_si128(_mm_andnot_si128(high, bytes), _mm_and_si128(high, question));
  };
  // A block may be stored again from a character's end, up to 19 bytes on.
  while (i + 35 <= n) {
    const __m128i bytes = load(i);
    store(o, asText(bytes));
    const auto within = [&](__m128i before, __m128i past) {
      return _mm_and_si128(_mm_cmpgt_epi8(bytes, before), _mm_cmplt_epi8(bytes, past));
    };
    const auto continued = [&](std::size_t at) { return _mm_cmplt_epi8(load(at), pastLastContinuation); };
    // A lead byte followed by as many continuation bytes as it announces. In
    // random bytes most lead bytes are not, and they need no detour.
    const __m128i longer = _mm_or_si128(within(beforeLead3, pastLead3),
                                        _mm_and_si128(within(beforeLead4, pastLead4), continued(i + 3)));
    const __m128i lead = _mm_or_si128(within(beforeLead2, pastLead2), _mm_and_si128(longer, continued(i + 2)));
    auto candidates = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(lead, continued(i + 1))));
    if (candidates == 0) {
      i += 16;
      o += 16;
      continue;
    }
    const std::size_t start = i;
    unsigned char* const out = o;  // where byte `start` went
    std::ptrdiff_t moved = 0;      // how far codes so far moved the bytes after them
    std::size_t done = start;      // the bytes before this one are written
    bool leave = false;
    for (; candidates != 0; candidates &= candidates - 1) {
      const std::size_t at = start + static_cast<std::size_t>(std::countr_zero(candidates));
      if (at < done) continue;
      if ((in[at] & 0xF0) == 0xE0) {
        i = at;
        o = out + (at - start) + moved;
        leave = true;
        break;
      }
      const Decoded d = DecodeAt(codes, in, at, n);
      if (d.code == 0) continue;  // stays "?"
      unsigned char* const code = out + (at - start) + moved;
      std::memcpy(code, &d.code, 4);  // the first byte lowest
      const std::size_t length = CodeLength(d.code);
      done = at + d.used;
      moved += static_cast<std::ptrdiff_t>(length) - static_cast<std::ptrdiff_t>(d.used);
      store(code + length, asText(load(done)));
    }
    if (!leave) {
      i = std::max(start + 16, done);
      o = out + (i - start) + moved;
      continue;
    }
    const __m128i leadBits = _mm_set1_epi8(static_cast<char>(0xF0));
    const __m128i lead3 = _mm_set1_epi8(static_cast<char>(0xE0));
    const __m128i continuationBits = _mm_set1_epi8(static_cast<char>(0xC0));
    const __m128i continuation = _mm_set1_epi8(static_cast<char>(0x80));
    for (;;) {
      // Five three-byte characters at a time while sixteen bytes hold them and
      // each becomes a two-byte code, as nearly all Chinese text does.
      while (i + 16 <= n) {
        const __m128i block = load(i);
        const int leads = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(block, leadBits), lead3));
        const int continuations =
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(block, continuationBits), continuation));
        if ((leads & 0x1249) != 0x1249 || (continuations & 0x6DB6) != 0x6DB6) break;
        std::uint32_t code[5];
        std::uint32_t shorter = 1;
        for (std::size_t k = 0; k < 5; ++k) {
          const unsigned char* c = in + i + 3 * k;
          const std::uint32_t cp = ((c[0] & 0x0Fu) << 12) | ((c[1] & 0x3Fu) << 6) | (c[2] & 0x3Fu);
          code[k] = cp >= 0x800 ? bmp[cp] : 0;
          shorter &= static_cast<std::uint32_t>(code[k] != 0 && CodeLength(code[k]) == 2);
        }
        if (shorter == 0) break;
        for (std::size_t k = 0; k < 5; ++k) std::memcpy(o + 2 * k, &code[k], 2);
        i += 15;
        o += 10;
      }
      // Runs of three-byte characters take the short way.
      while (i + 3 <= n && (in[i] & 0xF0) == 0xE0 && Continuation(in[i + 1]) && Continuation(in[i + 2])) {
        const std::uint32_t cp = ((in[i] & 0x0Fu) << 12) | ((in[i + 1] & 0x3Fu) << 6) | (in[i + 2] & 0x3Fu);
        const std::uint32_t code = cp >= 0x800 ? bmp[cp] : 0;
        if (code == 0) break;
        std::memcpy(o, &code, 4);
        o += CodeLength(code);
        i += 3;
      }
      if (i >= n || !MayBeginCharacter(in, i, n)) break;
      ConvertOne(codes, in, i, n, o);
    }
  }
#endif
  while (i < n) ConvertOne(codes, in, i, n, o);
  return static_cast<std::size_t>(o - begin);
}

std::string Utf8ToGb18030(std::string_view utf8) {
  std::string out;
  out.resize(Utf8ToGb18030Room(utf8.size()));
  out.resize(Utf8ToGb18030(utf8, out.data()));
  return out;
}

namespace {

// The length of the valid UTF-8 character at `at` (no overlong form, no
// surrogate, nothing past U+10FFFF), or 0 when the bytes there are none.
std::size_t Utf8CharacterLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string Utf8UrlToGb18030(std::string_view utf8) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  bool changed = false;
  for (std::size_t at = AsciiPrefixLength(utf8); at < utf8.size();) {
    const std::size_t length = Utf8CharacterLength(utf8, at);
    if (length != 0) {
      at += length;
      continue;
    }
    if (!changed) escaped.assign(utf8.substr(0, at));
    changed = true;
    const auto b = static_cast<unsigned char>(utf8[at]);
    escaped += '%';
    escaped += kHex[b >> 4];
    escaped += kHex[b & 15];
    ++at;
    // The valid text up to the next bad byte goes over as it is.
    std::size_t next = at;
    while (next < utf8.size()) {
      const std::size_t good = Utf8CharacterLength(utf8, next);
      if (good == 0) break;
      next += good;
    }
    escaped.append(utf8.substr(at, next - at));
    at = next;
  }
  return Utf8ToGb18030(changed ? std::string_view(escaped) : utf8);
}

bool ConvertBySystem(std::string_view in, const std::string& from, const std::string& to, std::string& out) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  RunIconv(cd, in, "?", false, out);
  iconv_close(cd);
  return true;
}

namespace {

// Each byte's GB18030 text in one single-byte charset, as the system converter
// makes it: one to four bytes, or "?" for a byte it refuses.
class ByteTexts {
 public:
  explicit ByteTexts(const std::string& charset) {
    for (int b = 0; b < 256; ++b) {
      const char byte = static_cast<char>(b);
      std::string text;
      if (!ConvertBySystem(std::string_view(&byte, 1), charset, "GB18030", text) || text.empty() || text.size() > 4) {
        text.assign(1, '?');
      }
      std::memcpy(&texts_[b], text.data(), text.size());
      lengths_[b] = static_cast<unsigned char>(text.size());
    }
  }

  std::size_t Convert(std::string_view bytes, char* room) const {
    char* o = room;
    for (unsigned char b : bytes) {
      std::memcpy(o, &texts_[b], 4);  // the first byte lowest
      o += lengths_[b];
    }
    return static_cast<std::size_t>(o - room);
  }

 private:
  std::uint32_t texts_[256] = {};
  unsigned char lengths_[256] = {};
};

}  // namespace

// windows-1255 and windows-1258 are left out: for them the system converter
// holds a letter back to join it with a combining mark that may follow.
bool IsSingleByteCharset(std::string_view charset) {
  static const char* const kNames[] = {
      "iso-8859-1",  "iso-8859-2",  "iso-8859-3",  "iso-8859-4",  "iso-8859-5",   "iso-8859-6",   "iso-8859-7",
      "iso-8859-8",  "iso-8859-9",  "iso-8859-10", "iso-8859-13", "iso-8859-14",  "iso-8859-15",  "iso-8859-16",
      "latin1",      "windows-1250", "windows-1251", "windows-1252", "windows-1253", "windows-1254", "windows-1256",
      "windows-1257", "cp1250",     "cp1251",      "cp1252",      "cp1253",       "cp1254",       "cp1256",
      "cp1257",      "koi8-r",      "koi8-u",      "us-ascii",    "ascii"};
  for (const char* name : kNames) {
    if (charset == name) return true;
  }
  return false;
}

std::size_t SingleByteToGb18030(std::string_view bytes, std::string_view charset, char* room) {
  // One table per charset, made at its first use and never destroyed: hook
  // threads may still convert while the process exits.
  static std::mutex& lock = *new std::mutex;
  static auto& tables = *new std::map<std::string, std::unique_ptr<const ByteTexts>, std::less<>>;
  const ByteTexts* table = nullptr;
  {
    std::lock_guard hold(lock);
    auto found = tables.find(charset);
    if (found == tables.end()) {
      found = tables.emplace(std::string(charset), std::make_unique<const ByteTexts>(std::string(charset))).first;
    }
    table = found->second.get();
  }
  return table->Convert(bytes, room);
}

std::string Gb(std::u8string_view utf8) {
  return Utf8ToGb18030(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
}

}  // namespace veltrox
