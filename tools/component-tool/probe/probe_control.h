// The probe: a component library that stands between the plug-in's native adapter and the
// library under check. The adapter loads the probe as if it were the component library; the
// probe loads the real one, hands the adapter stand-ins for its component objects and hands
// the components stand-ins for the host's tables, and forwards every call in both directions
// unchanged, watching the contract's rules on the way: who allocates and frees what, which
// thread calls which host service and when, what records and texts the component gives back.
// What it sees breaking a rule becomes a finding, one line each; where forwarding a broken
// record would make the host free or read memory that is not its own, the probe hands on a
// harmless one instead, so one finding does not end the whole check.
//
// The tool reaches the probe through these exports, on its own handle of the library (the
// loader keeps one module per path, so the adapter's later loads meet the same probe).
#pragma once

#include <cstdint>

namespace tolvex::component_tool {

// Loads the library under check; the calling thread is the host's thread from then on.
// Answers null, or why the library cannot be used.
using ProbeOpenFn = const char* (*)(const char16_t* libraryPath);
inline constexpr char kProbeOpen[] = "ProbeOpen";

// Lets go of the library under check.
using ProbeCloseFn = void (*)();
inline constexpr char kProbeClose[] = "ProbeClose";

// Whether the library under check exports that name.
using ProbeHasExportFn = int32_t (*)(const char* name);
inline constexpr char kProbeHasExport[] = "ProbeHasExport";

// The findings since the last call, one line each ("Class: what broke which rule"), each
// repeated finding once with its count; valid until the next call.
using ProbeTakeFindingsFn = const char* (*)();
inline constexpr char kProbeTakeFindings[] = "ProbeTakeFindings";

// Once every object was destroyed: memory still held by destroyed objects becomes findings,
// and is given back to the heap.
using ProbeFinishFn = void (*)();
inline constexpr char kProbeFinish[] = "ProbeFinish";

}  // namespace tolvex::component_tool
