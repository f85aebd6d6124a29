// Marks for the instruction counts: collection is switched on for an operation alone and its
// counts dumped under a name, when the benchmark runs under callgrind; elsewhere they do
// nothing, so the same benchmark also runs plainly.
#pragma once

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TOLVEX_COLLECT() CALLGRIND_TOGGLE_COLLECT
#define TOLVEX_DUMP(name) CALLGRIND_DUMP_STATS_AT(name)
#else
#define TOLVEX_COLLECT() ((void)0)
#define TOLVEX_DUMP(name) ((void)(name))
#endif
