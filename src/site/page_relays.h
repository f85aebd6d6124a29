// Relays: page functions, made once per callback object and asynchronous function by the
// page's own engine, through which deliveries call the page instead of by name.
#pragma once

#include "npapi/npapi.h"
#include "site/pending_page_call.h"

namespace tolvex {

// The relay of `call`'s function for its holder's object, made at the first call that asks,
// or null when the page cannot make one (it is asked only once). Main thread only.
NPObject* relayFor(const PendingPageCall& call);

}  // namespace tolvex
