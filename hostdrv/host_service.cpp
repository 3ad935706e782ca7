// The host-service thread: takes the host commands that the kernel forwards
// through the host mailbox when it raises KCAUSE_HOST_REQUEST.
#include "pkd.h"

DWORD pkd_host_service_thread(LPVOID) {
    for (;;) {
        if (WaitForSingleObject(g_pkd.host_request_event, INFINITE) != WAIT_OBJECT_0) return 0;
        // The commands themselves are served by the host service (files,
        // driver loads, settings); until it is built a queued request stays
        // queued and its client keeps getting "pending".
    }
}
