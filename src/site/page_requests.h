// The page's requests as components make them: named calls on the page callback object,
// made through a holder of it. Synchronous requests run at once on the main thread;
// "externalEvent", "setStatusLine" and "resetStatusLine" may come from any thread and are
// posted to the queue of page calls.
#pragma once

#include <cstdint>
#include <string>

#include "npapi/npapi.h"
#include "plugin/holders.h"

namespace tolvex {

// ---- Synchronous requests (browser's main thread only) ----
// The page's answer stays in the holder's answer slot until the holder's next call. A request
// from another thread is refused with lib_exception before anything is touched.

namespace page_request {

void addError(CNPObject& holder, uint16_t code, const char16_t* source, const char16_t* description,
              int32_t status);
const NPVariant& readValue(CNPObject& holder, const char16_t* name);
// `value` stays the caller's.
void writeValue(CNPObject& holder, const char16_t* name, const NPVariant& value);
void registerProfileAs(CNPObject& holder, const char16_t* name);
const NPVariant& queryBox(CNPObject& holder, const char16_t* text);
void messageBox(CNPObject& holder, const char16_t* text);
// The page's answer as text; an answer that is not a string raises conversion_error.
void getUserAgent(CNPObject& holder, std::u16string& target);
void getVersion(CNPObject& holder, std::u16string& target);
void registerClassName(CNPObject& holder, const std::u16string& qualifiedName);

// ---- Asynchronous requests (any thread) ----
// They answer nothing: a call beyond eventBufferDepth or kMaxPendingCallBytes, or for an
// instance that the browser has destroyed, is dropped silently. Without memory for the call
// they raise std::bad_alloc.

void externalEvent(const CNPObject& holder, const char16_t* source, const char16_t* message,
                   const char16_t* data);
void setStatusLine(const CNPObject& holder, const char16_t* text);
void resetStatusLine(const CNPObject& holder);

}  // namespace page_request

}  // namespace tolvex
