// What leaves the two carried libraries: efd.dll gives exactly its C
// functions, and the proxy core only its own code, nothing of Boost or of the
// standard library instantiated inside it. Read from the built files as the
// dynamic linker sees them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "x_display.h"

namespace veltrox::engine::testing {
namespace {

// Names a linker may define in any shared object on its own; they are no
// function of ours and carry no code.
const std::set<std::string> kLinkerMarks = {"_init", "_fini", "__bss_start", "_edata", "_end"};

// The defined dynamic symbols of `library`, demangled when `demangle`.
std::vector<std::string> DefinedDynamicSymbols(const std::string& library, bool demangle) {
  std::vector<std::string> argv = {"nm", "-D", "--defined-only", library};
  if (demangle) argv.push_back("-C");
  std::istringstream lines(veltrox::testing::RunProgram(argv));
  std::vector<std::string> names;
  std::string line;
  while (std::getline(lines, line)) {
    // "<address> <kind> <name>"; a demangled name may hold spaces.
    std::istringstream fields(line);
    std::string address, kind, name;
    fields >> address >> kind;
    std::getline(fields >> std::ws, name);
    if (!name.empty() && !kLinkerMarks.contains(name)) names.push_back(name);
  }
  return names;
}

TEST(Exports, EfdGivesExactlyItsFunctions) {
  const std::vector<std::string> expected = {
#define EFD_NAME(name) #name,
      EFD_FUNCTIONS(EFD_NAME)
#undef EFD_NAME
  };
  EXPECT_THAT(DefinedDynamicSymbols(EFD_LIBRARY_PATH, false), ::testing::UnorderedElementsAreArray(expected));
}

TEST(Exports, ProxyCoreGivesOnlyItsOwnCode) {
  const std::vector<std::string> symbols = DefinedDynamicSymbols(PROXY_LIBRARY_PATH, true);
  ASSERT_FALSE(symbols.empty()) << "nm read nothing from " << PROXY_LIBRARY_PATH;
  // Our functions may take Boost types; a symbol of Boost's own begins with
  // "boost::" (or a return type, a "typeinfo for", and so on) and fails here.
  for (const std::string& symbol : symbols) EXPECT_TRUE(symbol.starts_with("veltrox::")) << symbol;
}

}  // namespace
}  // namespace veltrox::engine::testing
