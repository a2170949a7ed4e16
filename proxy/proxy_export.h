#pragma once

// The proxy core is a shared library built with hidden visibility: what
// carries this mark is what the engine and the tests may reach, and
// exports.map keeps everything else out of its symbol table. The same pattern
// as efd_boundary.h's EFD_API.
#if defined(VELTROX_PROXY_BUILD)
#define VELTROX_PROXY_API __attribute__((visibility("default")))
#else
#define VELTROX_PROXY_API
#endif
