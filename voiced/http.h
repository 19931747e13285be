// cpp-httplib for cvvoiced's pages and their tests. GCC 12 reports a false
// "maybe uninitialized" inside <regex>, which the library's header
// includes; it is the standard library's code, not ours.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <httplib.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
