// The channel through which components reach the page: named requests on the page callback
// object, made through a holder of it. Synchronous requests run at once on the main thread;
// "externalEvent", "setStatusLine" and "resetStatusLine" may come from any thread and always
// travel through the browser's asynchronous-call service, bounded by eventBufferDepth.
//
// Its rooms: the requests (page_requests.h), the queue of posted calls with its pacing
// (page_call_queue.h), the records those calls are kept in (pending_page_call.h), the page's
// relays (page_relays.h) and the delivery (page_delivery.cpp), which the browser runs.
#pragma once

#include "site/page_call_queue.h"
#include "site/page_requests.h"
