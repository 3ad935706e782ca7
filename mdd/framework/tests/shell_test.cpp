// The driver shell: IOControl's loader codes, the driver init, the
// descriptor, the per-slot objects and the service entries, called through
// the real kernel as its macro handlers call them.
#include <thread>

#include "mdd_test.h"

using namespace mtest;

namespace {

// Checks how the driver shell answers IOControl codes and service entries, and which bytes its
// descriptor and per-slot objects hold afterwards. Tests install a task for a slot, call an entry
// through the kernel, and compare the status, the output length and the fields of the object
// behind the slot. All slots share one descriptor: offset 32 follows the slot last asked for and
// offset 42 keeps the last open or start status, so a check of either must come straight after the
// call it concerns. Where framework builds differ, the BUILD flags choose the expected value.
constexpr u16 SLOT_NONE = 0x55;  // a task registered without an object

// Registers a task for a slot whose object was never made: the descriptor
// is the driver's one descriptor.
void install_without_object(u16 slot) {
    u32 init = 0;
    ASSERT_TRUE(Framework::ioctl(IOCTL_MDD_GET_INIT, nullptr, 0, &init, 4));
    // Read directly and not through IOCTL_MDD_GET_DESCRIPTOR, because that call would make the
    // slot's object.
    const u32 d = addr_of(mdd_descriptor());
    task_registration_record r{init, d, TMD_KEY, 0, task_of(slot), 0, 0, 0, 0x0600, 0, 0};
    task_registration_reply reply{};
    ASSERT_EQ(os(OS_INSTALL_TASK, addr_of(&r), addr_of(&reply)), 0u);
}

// Reads by byte offset, so that the checks hold for the layout as the kernel sees it and not just
// for the struct's field names.
u16 desc16(u32 offset) { return mdd_get16(reinterpret_cast<u8*>(mdd_descriptor()) + offset); }

}  // namespace

TEST_F(Framework, EntriesAnswerByInstanceState) {
    install(SLOT_B);         // started
    install(SLOT_A, false);  // object, state 0
    install_without_object(SLOT_NONE);
    // Builds without the status method refuse even this well-formed request, with the code that
    // DeviceStatusByBuild knows as ERR_OUT_PARAM_COUNT.
    const u16 started_device_status = BUILD.device_status_by_method ? 0 : 0x17E0;
    const std::vector<u8> kind1 = rec(1, 0, 0);
    const std::vector<u8> selector = {0, 0};
    // Handle 0 in the first four bytes lists from the head; the operation follows at offset 4.
    std::vector<u8> query(6, 0);
    mdd_put16(&query[4], CHQ_LIST);
    const std::vector<u8> status_request(12, 0);
    struct row {
        u32 index;
        // Points at the vectors above, which must outlive the table.
        const std::vector<u8>* in;
        u16 out_capacity;
        // Expected statuses for a task without an object, an object in state 0 and a started
        // instance, in the order of the slots array below.
        u16 none, state0, started;
    } rows[] = {
        {SVC_INTERRUPT, &selector, 0, 0, 0, 0},
        {SVC_ENTRY2, &selector, 0, 0, 0, 0},
        {SVC_VERSION, &selector, 8, 0x0EE0, 0, 0},
        {SVC_UNUSED7, &selector, 8, 0x0FE0, 0x0FE0, 0x0FE0},
        {SVC_OPEN_CHANNEL, &kind1, 4, 0x0EE0, 0x9CE0, 0},
        {SVC_INFO_TEXT, &selector, 80, 0x0EE0, 0x9CE0, 0},
        {SVC_UNUSED10, &selector, 8, 0x0FE0, 0x0FE0, 0x0FE0},
        {SVC_UNUSED11, &selector, 8, 0x0FE0, 0x0FE0, 0x0FE0},
        {SVC_DEVICE_STATUS, &status_request, 8, 0x0EE0, 0x9CE0, started_device_status},
        {SVC_CHANNEL_QUERY, &query, 64, 0x0EE0, 0x9CE0, 0},
        {14, &selector, 8, 0x0FE0, 0x0FE0, 0x0FE0},
        {23, &selector, 8, 0x0FE0, 0x0FE0, 0x0FE0},
        {24, &selector, 8, 0x18E0, 0x18E0, 0x18E0},  // past the last entry
        {SVC_START, &selector, 0, 0x0EE0, BUILD.start_returns_flag ? 1 : 0, 0},
    };
    // The order of the rows matters: SVC_START comes last because it starts SLOT_A, which the rows
    // before it need in state 0.
    for (const row& r : rows) {
        const u16 slots[3] = {SLOT_NONE, SLOT_A, SLOT_B};
        const u16 want[3] = {r.none, r.state0, r.started};
        for (int s = 0; s < 3; ++s) {
            const entry_result e = entry(slots[s], r.index, r.in->data(),
                                         static_cast<u16>(r.in->size()), r.out_capacity);
            EXPECT_EQ(e.status, want[s]) << "entry " << r.index << " slot " << slots[s];
            // An entry that finds no object must also report no output, or the caller would take
            // its untouched buffer for an answer.
            if (e.status == 0x0EE0 && r.index != SVC_START && r.index != SVC_OPEN_CHANNEL) {
                EXPECT_EQ(e.out_length, 0) << "entry " << r.index;
            }
        }
    }
    // Entries 4 and 5 return their first argument, the in-length pointer.
    u16 in_len = 0, out_len = 0;
    EXPECT_EQ(os(OS_CALL_TASK_FUNC, task_of(SLOT_NONE), SVC_PASS4, 0x1234, 0, addr_of(&out_len), 0),
              0x1234u);
    EXPECT_EQ(os(OS_CALL_TASK_FUNC, task_of(SLOT_NONE), SVC_PASS5, 0x4321, addr_of(&in_len)),
              0x4321u);
    // Left by the table's last row, which started the instance that had been in state 0.
    EXPECT_EQ(object(SLOT_A)->base.started, 1u);
}

TEST_F(Framework, InitOnceAndTheDescriptorLayout) {
    EXPECT_TRUE(ioctl(IOCTL_MDD_INIT, nullptr, 0, nullptr, 0));
    const driver_descriptor* d = mdd_descriptor();
    const u8* b = reinterpret_cast<const u8*>(d);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 0x30);
    EXPECT_EQ(mdd_get16(b + 2), 24);
    EXPECT_EQ(mdd_get16(b + 4), TMD_KEY);
    EXPECT_EQ(b[6], '1');
    EXPECT_EQ(b[7], 'A');
    EXPECT_EQ(std::vector<u8>(b + 8, b + 14), (std::vector<u8>{6, 0, 10, 1, 0, 0x87}));
    // The size leaves out the object's first 40 bytes, in step with the pointer at offset 32,
    // which is the object's address plus 40.
    EXPECT_EQ(mdd_get16(b + 36), sizeof(tmd_object) - 40);
    EXPECT_EQ(mdd_get32(b + 144), 0u);  // the word after entry 23
    EXPECT_EQ(mdd_kernel_version(), BUILD.reads_kernel_version ? 0x01060003u : 0u);

    // A second init changes nothing, not even a slot's object.
    const u32 desc = descriptor(0x0203);
    void* o = mdd_get_instance(3);
    // A copy, because b points into the live descriptor and would otherwise be compared with
    // itself.
    std::vector<u8> before(b, b + sizeof(driver_descriptor));
    EXPECT_TRUE(ioctl(IOCTL_MDD_INIT, nullptr, 0, nullptr, 0));
    EXPECT_EQ(std::vector<u8>(b, b + sizeof(driver_descriptor)), before);
    EXPECT_EQ(mdd_get_instance(3), o);
    EXPECT_EQ(desc, addr_of(d));

    // GET_INIT hands out the build's init routine, which the kernel may call.
    u32 init = 0, n = 0;
    EXPECT_TRUE(ioctl(IOCTL_MDD_GET_INIT, nullptr, 0, &init, 4, &n));
    EXPECT_EQ(n, 4u);
    // The value is a code address, called here as the kernel would call it; 0 is success.
    EXPECT_EQ(ptr_at<u32()>(init)(), 0u);
}

TEST_F(Framework, KernelWithoutSlot12LeavesTheVersionZero) {
    os_call_fn saved = os_call_table()[OS_READ_PAR_UCHAR];
    // A null entry makes the kernel look like one that lacks this service. The init must still
    // succeed, with the version left at 0.
    os_call_table()[OS_READ_PAR_UCHAR] = nullptr;
    EXPECT_TRUE(ioctl(IOCTL_MDD_INIT, nullptr, 0, nullptr, 0));
    // Put back before the check, so that a failing expectation cannot leave the table with a hole.
    os_call_table()[OS_READ_PAR_UCHAR] = saved;
    EXPECT_EQ(mdd_kernel_version(), 0u);
}

TEST_F(Framework, DescriptorSharesOneObjectPerSlot) {
    ASSERT_TRUE(ioctl(IOCTL_MDD_INIT, nullptr, 0, nullptr, 0));
    // The low byte of the task id is the slot, so 0x0203 belongs to slot 3.
    const u32 d1 = descriptor(0x0203);
    void* o = mdd_get_instance(3);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(mdd_get32(reinterpret_cast<u8*>(mdd_descriptor()) + 32), addr_of(o) + 40);
    EXPECT_EQ(descriptor(0x0204), d1);  // another slot re-points offset 32
    // 0x0303 is a different task on slot 3: it gets the same object, and offset 32 points to it
    // again.
    EXPECT_EQ(descriptor(0x0303), d1);
    EXPECT_EQ(mdd_get_instance(3), o);
    EXPECT_EQ(mdd_get32(reinterpret_cast<u8*>(mdd_descriptor()) + 32), addr_of(o) + 40);
    const driver_object* obj = static_cast<driver_object*>(o);
    EXPECT_EQ(obj->par.slot, 3);
    EXPECT_EQ(obj->par.caption_capacity, 16);
    EXPECT_EQ(obj->par.magic_5555, 0x5555);
    EXPECT_EQ(obj->par.module_id, 0xFFFF);
    EXPECT_EQ(obj->par.magic_334f, 0x334Fu);
    EXPECT_EQ(mdd_get32(obj->par.class_address), addr_of(&mdd_class));

    // Short buffers are refused before anything happens.
    u16 task = 0x0205;
    u32 out = 0;
    EXPECT_FALSE(ioctl(IOCTL_MDD_GET_DESCRIPTOR, &task, 1, &out, 4));
    EXPECT_FALSE(ioctl(IOCTL_MDD_GET_DESCRIPTOR, &task, 2, &out, 3));
    EXPECT_FALSE(ioctl(IOCTL_MDD_GET_INIT, nullptr, 0, &out, 3));
    // Task 0x0205 would have made an object for slot 5, so null here shows that the lengths are
    // checked first.
    EXPECT_EQ(mdd_get_instance(5), nullptr);
    EXPECT_FALSE(ioctl(0x999, nullptr, 0, &out, 4));
}

namespace {
// Has the six-argument shape of the kernel's call table, so it can take the place of an entry.
u32 no_memory(u32, u32, u32, u32, u32, u32) { return ERR_NOT_ENOUGH_MEMORY; }
}  // namespace

TEST_F(Framework, DescriptorWithoutMemoryTriesAgainLater) {
    ASSERT_TRUE(ioctl(IOCTL_MDD_INIT, nullptr, 0, nullptr, 0));
    // The kernel's memory service refuses for a while.
    const os_call_fn saved = os_call_table()[OS_ALLOC_MEMORY];
    os_call_table()[OS_ALLOC_MEMORY] = no_memory;
    u16 task = 0x0207;
    u32 out = 0, n = 0;
    // The IOControl itself succeeds and returns its 4 bytes; the failure shows in the value,
    // MDD_NO_DESCRIPTOR.
    EXPECT_TRUE(ioctl(IOCTL_MDD_GET_DESCRIPTOR, &task, 2, &out, 4, &n));
    os_call_table()[OS_ALLOC_MEMORY] = saved;
    EXPECT_EQ(out, MDD_NO_DESCRIPTOR);
    EXPECT_EQ(n, 4u);
    // The failed attempt must not leave an entry for the slot, or the next call would take it for
    // a finished object.
    EXPECT_EQ(mdd_get_instance(7), nullptr);
    // Memory again: the same call now makes the object.
    EXPECT_TRUE(ioctl(IOCTL_MDD_GET_DESCRIPTOR, &task, 2, &out, 4));
    EXPECT_EQ(out, addr_of(mdd_descriptor()));
    EXPECT_NE(mdd_get_instance(7), nullptr);
}

TEST_F(Framework, RevisionRows) {
    // Rows 0 and 1 are in the driver's table, 2 is its end mark and 1000 lies far beyond. The last
    // two answer 0xFFFF in both fields, and the call still succeeds, so a caller can count upwards
    // until it sees that value.
    struct {
        u32 index;
        u16 variant, letter;
    } cases[] = {{0, 0, 'A'}, {1, 1, 'B'}, {2, 0xFFFF, 0xFFFF}, {1000, 0xFFFF, 0xFFFF}};
    for (const auto& c : cases) {
        mdd_revision_answer a{};
        u32 n = 0;
        u32 index = c.index;
        EXPECT_TRUE(ioctl(IOCTL_MDD_GET_REVISION, &index, 4, &a, 8, &n));
        EXPECT_EQ(n, 8u);
        EXPECT_EQ(a.module_id, 0xFFFF);
        EXPECT_EQ(a.key, TMD_KEY);
        EXPECT_EQ(a.variant, c.variant) << c.index;
        EXPECT_EQ(a.letter, c.letter) << c.index;
    }
    u32 index = 0;
    u8 out[8];
    // The index takes 4 bytes and the answer 8; one byte less on either side is refused.
    EXPECT_FALSE(ioctl(IOCTL_MDD_GET_REVISION, &index, 3, out, 8));
    EXPECT_FALSE(ioctl(IOCTL_MDD_GET_REVISION, &index, 4, out, 7));
}

TEST_F(Framework, StartOnceAndARefusedStartLeavesStateZero) {
    install(SLOT_A);
    tmd_object* o = object(SLOT_A);
    EXPECT_EQ(o->base.started, 1u);
    EXPECT_EQ(o->base.par.state, MDD_STATE_STARTED);
    EXPECT_EQ(o->start_count, 1u);
    EXPECT_EQ(o->port, 0x0900);
    EXPECT_EQ(mdd_get16(reinterpret_cast<u8*>(o) + 6), task_of(SLOT_A));
    EXPECT_EQ(o->base.par.module_size, sizeof(tmd_object) - 88);
    // Starting a started instance returns 0 without running the start method again, so start_count
    // stays at 1.
    EXPECT_EQ(entry(SLOT_A, SVC_START, nullptr, 0, 0).status, 0u);
    EXPECT_EQ(o->start_count, 1u);

    // A module whose window is off: the start is refused, and the state
    // byte that the module code wrote before it refused is cleared.
    ASSERT_EQ(mdd_cfg_write16(SLOT_REFUSED, 64, 0), 0u);
    // Installed without a start, so that the refused start happens in the calls below, where it
    // can be watched.
    install(SLOT_REFUSED, false);
    // Through the kernel the entry's result is what offset 42 keeps: the
    // started flag (2015) or 0; the status is in it only on a direct call.
    EXPECT_EQ(entry(SLOT_REFUSED, SVC_START, nullptr, 0, 0).status, 0u);
    tmd_object* r = object(SLOT_REFUSED);
    // The direct call below does not go through the kernel, so the task id by which the entry
    // finds its instance is written to offset 44 by hand.
    mdd_put16(reinterpret_cast<u8*>(mdd_descriptor()) + 44, task_of(SLOT_REFUSED));
    // The return value is 0 even though the start was refused; the reason is at offset 42.
    EXPECT_EQ(mdd_svc_start(nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(desc16(42), ERR_BASE_ADDRESS);
    EXPECT_EQ(r->base.started, 0u);
    EXPECT_EQ(r->base.par.state, 0);
    u8 state[4] = {};
    // Reads the state through the kernel as well, since other tasks see it that way and not
    // through the object.
    EXPECT_EQ(os(OS_READ_PAR_UCHAR, task_of(SLOT_REFUSED), 0, addr_of(state)), 0u);
    EXPECT_EQ(state[0], 0);
}

TEST_F(Framework, ResetClosesEveryChannelAndStartsAgain) {
    install(SLOT_A);
    // Three nodes against a count forced to 1 below: a reset that trusted the count would leave
    // two of them in the list.
    for (int i = 0; i < 3; ++i) ASSERT_NE(open(SLOT_A, rec(1, 0, 0)), 0u);
    tmd_object* o = object(SLOT_A);
    // A count that went wrong does not stop the reset early.
    o->base.par.channel_count = 1;
    const entry_result e = entry(SLOT_A, SVC_RESET, nullptr, 0, 0);
    EXPECT_EQ(e.status, 0u);
    EXPECT_EQ(o->base.par.channel_list, 0u);
    EXPECT_EQ(o->base.par.channel_count, 0);
    EXPECT_EQ(o->stop_count, 1u);
    // One start from the install and one from the reset itself.
    EXPECT_EQ(o->start_count, 2u);
    EXPECT_EQ(o->base.started, BUILD.reset_clears_started ? 0u : 1u);
    // After the reset a start runs method_start again, except in the 2013
    // build, which kept the started flag.
    entry(SLOT_A, SVC_START, nullptr, 0, 0);
    // With the flag cleared the entry starts the module a third time; with the flag kept it finds
    // the instance started and does nothing.
    EXPECT_EQ(o->start_count, BUILD.reset_clears_started ? 3u : 2u);
}

TEST_F(Framework, OpenChannelChecks) {
    // Not started yet, so the first open must be refused before the module code sees the request.
    install(SLOT_A, false);
    u32 status = 0;
    EXPECT_EQ(open(SLOT_A, rec(1, 0, 0), &status), 0u);
    EXPECT_EQ(status, ERR_LOCKED);
    EXPECT_EQ(desc16(42), ERR_LOCKED);
    entry(SLOT_A, SVC_START, nullptr, 0, 0);
    EXPECT_EQ(open(SLOT_A, rec(1, 0, 0, 257), &status), 0u);
    EXPECT_EQ(status, ERR_REQUEST_TOO_LONG);
    EXPECT_EQ(desc16(42), ERR_REQUEST_TOO_LONG);
    // No room for the handle: nothing is opened.
    std::vector<u8> r = rec(1, 0, 0);
    const entry_result small = entry(SLOT_A, SVC_OPEN_CHANNEL, r.data(), 6, 3);
    EXPECT_EQ(small.status, ERR_OUT_PARAM_COUNT);
    EXPECT_EQ(small.out_length, 0);
    // The output capacity is checked before the open. Otherwise a channel would exist whose handle
    // the caller never received.
    EXPECT_EQ(object(SLOT_A)->base.par.channel_count, 0);
    // A good open: the handle, the dispatcher in the node, status 0 at 42.
    const entry_result ok = entry(SLOT_A, SVC_OPEN_CHANNEL, r.data(), 6, 4);
    ASSERT_EQ(ok.status, 0u);
    EXPECT_EQ(ok.out_length, 4);
    // A handle is the address of its node, which lets the test look inside.
    channel_node* n = ptr_at<channel_node>(mdd_get32(ok.out.data()));
    // The node carries the dispatcher's address, and the 2013 build uses a different function.
    EXPECT_EQ(n->command_entry, addr_of(reinterpret_cast<void*>(
#if MDD_BUILD == 2013
                                    mdd_chan_command_old
#else
                                    mdd_chan_command
#endif
                                    )));
    EXPECT_EQ(desc16(42), 0);
    EXPECT_EQ(open(SLOT_A, rec(9, 0, 0), &status), 0u);
    // Kind 9 falls to the default case of tmd_open, which builds this code from 0x15.
    EXPECT_EQ(status, 0x15E0u);
}

TEST_F(Framework, VersionAndInfoTexts) {
    install(SLOT_A);
    EXPECT_EQ(entry(SLOT_A, SVC_VERSION, nullptr, 0, 7).status, ERR_OUT_PARAM_COUNT);
    const entry_result v = entry(SLOT_A, SVC_VERSION, nullptr, 0, 8);
    ASSERT_EQ(v.status, 0u);
    EXPECT_EQ(v.out_length, 8);
    // The build number 3 comes as a u16, low byte first, and so does the year: 2026 is 0x07EA,
    // stored as EA 07.
    EXPECT_EQ(std::vector<u8>(v.out.begin(), v.out.begin() + 8),
              (std::vector<u8>{3, 0, 'A', 1, 19, 12, 2026 & 0xFF, 2026 >> 8}));
    struct {
        u16 selector;
        u16 capacity;
        u32 status;
        std::string text;
    } cases[] = {
        {INFO_MODELS, 80, 0, "Y-TMD"},    {INFO_MAKER, 80, 0, "Test module driver"},
        {INFO_VERSION, 80, 0, "1.A.003"}, {INFO_AUTHORS, 80, 0, "PK"},
        {INFO_VERSION, 4, 0, "1.A."},     {2, 80, ERR_NO_INFOTEXT, ""},
    };
    for (const auto& c : cases) {
        u8 sel[2];
        mdd_put16(sel, c.selector);
        const entry_result e = entry(SLOT_A, SVC_INFO_TEXT, sel, 2, c.capacity);
        EXPECT_EQ(e.status, c.status) << c.selector;
        // The length counts the closing zero if it fits. "1.A.003" gives 8 in 80 bytes, but just
        // the 4 characters "1.A." in a buffer of 4. The unknown selector still reports 1, an empty
        // text.
        const u16 want = static_cast<u16>(std::min<size_t>(c.text.size() + 1, c.capacity));
        EXPECT_EQ(e.out_length, want) << c.selector;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.out.data()), c.text.size()), c.text);
        // A text cut at the capacity has no closing zero, so there is none to check.
        if (want > c.text.size()) {
            EXPECT_EQ(e.out[c.text.size()], 0);
        }
    }
    u8 sel[3] = {};
    EXPECT_EQ(entry(SLOT_A, SVC_INFO_TEXT, sel, 3, 80).status, ERR_IN_PARAM_COUNT);
}

TEST_F(Framework, DeviceStatusByBuild) {
    install(SLOT_A);
    // The port counts 16-bit registers, hence the factor 2 to reach a byte address; 0x0900 is the
    // base that the start took for this slot.
    board::reg_write16(board::MODULE_IO16_BASE + 2 * 0x0900, 0xBEEF);  // DATA
    u8 request[12] = {};
    const entry_result e = entry(SLOT_A, SVC_DEVICE_STATUS, request, 12, 8);
    if (BUILD.device_status_by_method) {
        EXPECT_EQ(e.status, 0u);
        EXPECT_EQ(e.out_length, 8);
        EXPECT_EQ(mdd_get16(e.out.data()), 0xBEEF);
    } else {
        EXPECT_EQ(e.status, ERR_OUT_PARAM_COUNT);
        EXPECT_EQ(e.out_length, 0);
        // One byte short of input now gives the input error, although the output would be refused
        // too: the input length is checked first.
        EXPECT_EQ(entry(SLOT_A, SVC_DEVICE_STATUS, request, 11, 8).status, ERR_IN_PARAM_COUNT);
    }
}

TEST_F(Framework, ChannelQueryListsInPages) {
    install(SLOT_A);
    install(SLOT_B);
    u32 h[3];
    // Opened in the order h[0], h[1], h[2], so the listing runs backwards through the array.
    for (u32& x : h) x = open(SLOT_A, rec(1, 0, 0));
    const u32 other = open(SLOT_B, rec(1, 0, 0));
    u8 q[6] = {};
    mdd_put16(q + 4, CHQ_LIST);
    // Room for two of the three handles. The error says that more follow, and the eight bytes
    // delivered are valid.
    entry_result e = entry(SLOT_A, SVC_CHANNEL_QUERY, q, 6, 8);
    EXPECT_EQ(e.status, ERR_OUT_PARAM_COUNT);
    EXPECT_EQ(e.out_length, 8);
    // Newest first: the list is linked at its head.
    EXPECT_EQ(mdd_get32(e.out.data()), h[2]);
    EXPECT_EQ(mdd_get32(e.out.data() + 4), h[1]);
    // The last handle received is the place to go on from: the listing resumes after it, leaving
    // h[0] and a final status of 0.
    mdd_put32(q, h[1]);
    e = entry(SLOT_A, SVC_CHANNEL_QUERY, q, 6, 8);
    EXPECT_EQ(e.status, 0u);
    EXPECT_EQ(e.out_length, 4);
    EXPECT_EQ(mdd_get32(e.out.data()), h[0]);
    // A handle of another instance, or an op outside 1-5.
    mdd_put32(q, other);
    EXPECT_EQ(entry(SLOT_A, SVC_CHANNEL_QUERY, q, 6, 8).status, ERR_HANDLE_INVALID);
    mdd_put32(q, h[0]);
    mdd_put16(q + 4, 6);
    EXPECT_EQ(entry(SLOT_A, SVC_CHANNEL_QUERY, q, 6, 8).status, ERR_NO_ACCESS_SERVICE);
    // Op 2 reads the node through the dispatcher.
    mdd_put16(q + 4, CHQ_NODE);
    e = entry(SLOT_A, SVC_CHANNEL_QUERY, q, 6, 200);
    EXPECT_EQ(e.status, 0u);
    // The answer is the whole node, so its length is the size the node records for itself.
    EXPECT_EQ(e.out_length, ptr_at<channel_node>(h[0])->node_size);
    EXPECT_EQ(e.out[16], 'U');
    EXPECT_EQ(entry(SLOT_A, SVC_CHANNEL_QUERY, q, 5, 200).status, ERR_IN_PARAM_COUNT);
}

TEST_F(Framework, TwoThreadsReachTheirOwnInstances) {
    install(SLOT_A);
    install(SLOT_B);
    // Two threads open channels at once, each through its own slot's task:
    // every channel belongs to the instance its call was for.
    constexpr int N = 400;
    // One vector for each thread, so the test's own bookkeeping needs no lock.
    std::vector<u32> handles[2];
    const u16 slots[2] = {SLOT_A, SLOT_B};
    auto worker = [&](int i) {
        for (int k = 0; k < N; ++k) handles[i].push_back(open(slots[i], rec(1, 0, 0)));
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join(), b.join();
    for (int i = 0; i < 2; ++i) {
        tmd_object* o = object(slots[i]);
        // An increment lost between the threads, or one credited to the other slot, would make
        // this differ from 400.
        EXPECT_EQ(o->base.par.channel_count, N);
        int wrong = 0;
        // Counts mismatches and checks the total once, so a fault does not print up to 400
        // failures.
        for (u32 h : handles[i])
            if (!h || ptr_at<channel_node>(h)->owner != addr_of(o)) ++wrong;
        EXPECT_EQ(wrong, 0) << "slot " << slots[i];
        u32 listed = 0;
        // The count and the list are separate fields, so the list is walked too: a node dropped
        // while linking would not show in the count.
        for (u32 n = o->base.par.channel_list; n; n = ptr_at<channel_node>(n)->next) ++listed;
        EXPECT_EQ(listed, static_cast<u32>(N));
    }
}
