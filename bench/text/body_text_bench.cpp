// What a reported event's body text costs per MiB of body, for the kinds of
// body a page loads, against the system converter (iconv) that the engine
// used before. Single-threaded; the best of `rounds` conversions.
//   body_text_bench [rounds, default 30]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "body_text.h"
#include "text_encoding.h"

namespace {

using namespace veltrox;

constexpr std::size_t kMiB = 1 << 20;

// Adds whole units only, so a multi-byte character is never split and the result never exceeds
// `size`. A 10-byte unit with size 25 gives 20 bytes.
std::string Repeated(const std::string& unit, std::size_t size) {
  std::string out;
  while (out.size() + unit.size() <= size) out += unit;
  return out;
}

std::string RandomBytes(std::size_t size) {
  // A fixed seed gives every run the same bytes.
  std::mt19937_64 random(20261212);
  std::string out(size, '\0');
  // Each 64-bit draw fills eight bytes, low byte first. The bound on k trims the last word when
  // `size` is not a multiple of eight.
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(word >> (8 * k));
  }
  return out;
}

// Milliseconds per MiB of input, the best of `rounds`.
double BestMsPerMiB(const std::string& body, int rounds, const std::function<std::size_t(const std::string&)>& work) {
  // Any real round is faster than this start value, so the first round always replaces it.
  double best = 1e9;
  std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto begin = std::chrono::steady_clock::now();
    // Summing each result gives the work an observable use.
    sink += work(body);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    best = std::min(best, ms);
  }
  if (sink == 42) std::puts("");  // keeps the work from being optimised away
  // Scales the best round to one MiB: 2 ms on half a MiB gives 4 ms/MiB. The scaling uses the
  // body's actual size, which Repeated may leave short of a MiB.
  return best * static_cast<double>(kMiB) / static_cast<double>(body.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  struct Kind {
    const char* name;
    const char* contentType;
    std::string body;
  };
  const std::vector<Kind> kinds = {
      {"random bytes, image/png", "image/png", RandomBytes(kMiB)},
      {"ASCII JavaScript", "application/javascript",
       Repeated("function add(a, b) { return a + b; } // keeps the bundle busy\n", kMiB)},
      {"Chinese UTF-8, text/html", "text/html; charset=utf-8",
       Repeated("指定地址与目标地址，处理成功！这是一个用来测试的中文页面。\n", kMiB)},
      {"Latin-1 French, text/plain; charset=iso-8859-1", "text/plain; charset=iso-8859-1",
       Repeated("Le c\xe9l\xe8" "bre th\xe9\xe2tre \xe0 c\xf4t\xe9 de la for\xeat.\n", kMiB)},
  };
  std::printf("| body | body text (engine) ms/MiB | system converter ms/MiB |\n|---|---|---|\n");
  for (const Kind& kind : kinds) {
    // Worked out once, outside the timed work.
    const std::string charset = engine::CharsetOf(kind.contentType);
    const double engineMs = BestMsPerMiB(kind.body, rounds, [&](const std::string& body) -> std::size_t {
      // The first byte of the text is the result, which keeps the conversion's output in use.
      return static_cast<unsigned char>(engine::BodyText(body, charset).c_str()[0]);
    });
    const double iconvMs = BestMsPerMiB(kind.body, rounds, [&](const std::string& body) -> std::size_t {
      // UTF-8 bodies go through Utf8ToGb18030Reference. Other charsets go through ConvertBySystem
      // to "GB18030".
      if (charset == "utf-8") return Utf8ToGb18030Reference(body).size();
      std::string text;
      ConvertBySystem(body, charset, "GB18030", text);
      return text.size();
    });
    // One Markdown table row per kind, under the header printed above.
    std::printf("| %s | %.3f | %.3f |\n", kind.name, engineMs, iconvMs);
  }
  return 0;
}
