// A page's values as the extension and the bridge host carry them in JSON, and their records
// for a component. JSON has no undefined and no numbers that are not finite, so those travel
// as small objects:
//   {"$": "undefined"}  undefined (also what an object of the page becomes)
//   {"$": "NaN"}, {"$": "Infinity"}, {"$": "-Infinity"}, {"$": "-0"}
// Every other value is itself. The conversions are the plug-in's own (native/value_conversion):
// a page value reaches a component here exactly as it does through the plug-in.
#pragma once

#include "bridge/json.h"
#include "native/component_contract.h"

namespace tolvex::bridge {

// The JSON form of undefined.
json::Value undefinedValue();
bool isUndefined(const json::Value& value);

// Fills a record that starts all zero: null, booleans, numbers (Int32 for an integer within
// its range, Float64 otherwise), strings (a WideString from the host heap); anything else
// leaves it Empty.
void pageToNative(const json::Value& value, NativeValue& record);

// The page's value of a record: what the plug-in would hand the page, undefined for what has
// no counterpart. Until installBrowserMemory has run, this must not be called for texts.
json::Value nativeToPage(const NativeValue& record);

// The plug-in's conversions take their string memory from the browser's table; a program that
// is no plug-in gives them the C heap instead. Once, before any conversion.
void installBrowserMemory();

}  // namespace tolvex::bridge
