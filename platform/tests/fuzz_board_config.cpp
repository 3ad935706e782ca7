// A fuzz target of the board configuration: the input is a board.toml. Any
// text is either taken and built into a board, or refused with one message
// that names the file and line ("board.toml:N: ..."); nothing reaches the
// TOML library's own unreachable paths.
#include <cctype>
#include <string>

#include "sim/board.h"
#include "testsupport/folders.h"
#include "testsupport/fuzz.h"

namespace {

bool names_a_line(const std::string& e) {
    const std::string head = "board.toml:";
    if (e.rfind(head, 0) != 0 || e.size() <= head.size()) return false;
    size_t i = head.size();
    while (i < e.size() && std::isdigit(static_cast<unsigned char>(e[i]))) ++i;
    return i > head.size() && i < e.size() && e[i] == ':';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static testsupport::DeviceFolder folder("peku-config-fuzz");
    if (size > 20000) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string err;
    auto cfg = sim::parse_board_config(text, "board.toml", &err);
    if (!cfg) {
        FUZZ_CHECK(names_a_line(err));
        return 0;
    }
    err.clear();
    auto board = sim::build_board(*cfg, folder.path(), &err);
    if (!board) FUZZ_CHECK(!err.empty());
    return 0;
}

std::vector<fuzz_input> fuzz_seeds() {
    const char* texts[] = {
        "numbering = \"linear\"\n[cpu]\nslot = 0\nlayer = 0\ntype = 0x0600\nrevision = 1\n"
        "[onewire]\npresent = true\n",
        "numbering = \"linear\"\n[cpu]\nslot = 5\nlayer = 0\ntype = 0x0600\nrevision = 1\n"
        "irq_config = 0x0031\n[partner]\nslot = 14\nlayer = 0\n",
        "numbering = \"linear\"\n[cpu]\nslot = 0\nlayer = 0\ntype = 0x0600\nrevision = 1\n"
        "[[module]]\nslot = 1\nlayer = 0\nmodel = \"test\"\ntype = 0x0F01\nvariant = 1\n"
        "revision = 1\nirq_config = 0x0021\nwindows = [{ kind = \"relocatable\", size = 256 }]\n",
        "[flash]\nlocked = [0, 3]\n",
        "# a comment \xEF\xBB\xBF\nnumbering = \"linear\"\n",
        "a = \"\xEF\xBB\xAF\"\n",
    };
    std::vector<fuzz_input> s;
    for (const char* t : texts) s.emplace_back(t, t + std::char_traits<char>::length(t));
    return s;
}
