// Macro handlers of the host commands: the HOST_* codes are forwarded to the
// host driver through the host mailbox and answered "queued" at once;
// MAC_HOST_REPLY hands the host driver's reply out.
#include "macro.h"
#include "mailbox.h"

namespace {

void host_request(macro_call& m) {
    // The mailbox's request area holds the frame as it was sent; a longer
    // one cannot be forwarded.
    if (m.frame_length() > HOST_MAILBOX_REQUEST_SIZE) {
        m.refuse();
        return;
    }
    const error_code e = k_host_queue(m.frame(), m.frame_length(), m.capacity());
    m.error(e == K_OK ? HOST_QUEUED : e);
}
constexpr macro_form host_request_forms[] = {{K_FORM_ANY, 2, 4, host_request}};

void host_reply(macro_call& m) {
    // The reply data (the host's whole reply frame) goes after the 4-byte
    // long head; it is cut to what the reply area holds.
    u8* out = m.reply_space(m.capacity());
    if (!out) return;
    u32 n = 0;
    const error_code e = k_host_take_reply(out + 4, m.capacity() - 4, &n);
    if (e != K_OK) {
        m.error(e);
        return;
    }
    m.reply_long(n + 4);
}
constexpr macro_form host_reply_forms[] = {{K_FORM_ANY, 2, 4, host_reply}};

}  // namespace

K_MACRO_HANDLER(HOST_FILE_OPEN, mac_host_request, host_request_forms);
K_MACRO_HANDLER(MAC_HOST_REPLY, mac_host_reply, host_reply_forms);

namespace {
const kdetail::macro_binder host_command_bindings[] = {
    {HOST_FILE_CLOSE, &mac_host_request}, {HOST_FILE_READ, &mac_host_request},
    {HOST_FILE_WRITE, &mac_host_request}, {HOST_LOAD_TASK, &mac_host_request},
    {HOST_LOAD_MDD, &mac_host_request},   {HOST_FILE_SEEK, &mac_host_request},
    {HOST_SETTINGS, &mac_host_request},
};
}  // namespace
