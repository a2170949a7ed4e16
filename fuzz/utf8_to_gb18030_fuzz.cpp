// The fast UTF-8 to GB18030 conversion gives, for any bytes, exactly what the
// system converter gives: the hook sees the same body text either way.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text_encoding.h"

using namespace veltrox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (Utf8ToGb18030(input) != Utf8ToGb18030Reference(input)) std::abort();
  return 0;
}
