// The gateway's audit records leave the request path: each record (its "ts" taken at the
// event) goes to one writer task that appends every waiting record of a stream in one batch
// (one lock, one anchor move). The queue is bounded: when it is full the request waits;
// nothing is dropped. Drain waits until everything queued so far is on disk.
#pragma once

#include <string>

#include "base/json.h"

namespace varnox::gateway {

// Queues record for the stream at path.
void QueueAudit(const std::string& path, Json record);
// Returns once every record queued before the call has been appended (or failed to).
void DrainAudit();

}  // namespace varnox::gateway
