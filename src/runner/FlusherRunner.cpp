// The flusher runner's flags. The runner itself comes with the send road; the flag is
// here already because the log-service flusher's completion, the disk buffer and the
// runner all read it and the agent configuration may set it by name.
#include <gflags/gflags.h>

DEFINE_int32(discard_send_fail_interval, 21600, "discard data when send fail after 6 * 3600 seconds");
