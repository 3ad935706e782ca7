// A fuzz target for the installation scripts' line parser: each input is
// one line in a buffer of exactly its size, so that any read or write past
// its end shows under the sanitizers. Every result must be 0 or 0x1207,
// every value count within the buffer and every name inside the line.
//
// Built with libFuzzer (clang -fsanitize=fuzzer) it is an ordinary fuzz
// target; otherwise its main runs seeded inputs made of the language's own
// words (argument 1: the number of inputs, default 300), as ctest does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "scripts.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& line) {
    std::fprintf(stderr, "fuzz_ins_lines: %s for line \"%s\"\n", what, line.c_str());
    std::abort();
}

bool inside(const char* p, const std::vector<char>& buffer) {
    return p >= buffer.data() && p < buffer.data() + buffer.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    size_t n = 0;
    while (n < size && n < LIB_INS_LINE_CHARS && data[n] != 0 && data[n] != '\n') ++n;
    std::vector<char> buffer(data, data + n);
    buffer.push_back(0);
    const std::string original(buffer.data());
    auto* line = new ins_line;
    const error_code r = lib_parse_ins_line(buffer.data(), line);
    if (r != ERR_OK && r != ERR_INS_SYNTAX) fail("unexpected result", original);
    if (line->count > LIB_INS_VALUES) fail("value count beyond the buffer", original);
    if (r == ERR_OK && line->command == ins_command::load_vyk && !inside(line->name, buffer))
        fail("name outside the line", original);
    if (r == ERR_OK && line->command == ins_command::install &&
        !inside(ptr_at<const char>(line->install.file_name), buffer))
        fail("file name outside the line", original);
    delete line;
    return 0;
}

#ifndef PEKU_LIBFUZZER
int main(int argc, char** argv) {
    const int inputs = argc > 1 ? std::atoi(argv[1]) : 300;
    std::mt19937 rng(3122);
    static const char* const words[] = {"KOBRESET",
                                        "KOBCONNECTCPU",
                                        "KOBLOADVYK",
                                        "KOBLOADMDD",
                                        "KOBINST",
                                        "KOBINSTALL",
                                        "KOBPROC",
                                        "KOBFUNC",
                                        "KOBPAR",
                                        "KOBFOO",
                                        "file",
                                        "prog",
                                        "task",
                                        "tasktype",
                                        "irq",
                                        "lev",
                                        "datasize",
                                        "autoinit",
                                        "activate",
                                        "KOB_TI_TASK",
                                        "KOB_NI_TASK",
                                        "data",
                                        "=",
                                        "\"",
                                        " ",
                                        "  ",
                                        "\t",
                                        ";",
                                        "'",
                                        "0x",
                                        "ff",
                                        "12",
                                        "ABCDEFGHIJKLMNOPQ",
                                        "\"app.dll\"",
                                        "\x80",
                                        "\x01"};
    std::string text;
    for (int i = 0; i < inputs; ++i) {
        text.clear();
        const u32 parts = 1 + rng() % (i % 10 == 0 ? 1500 : 24);
        for (u32 k = 0; k < parts; ++k) {
            if (rng() % 8 == 0)
                text.push_back(static_cast<char>(1 + rng() % 255));
            else
                text += words[rng() % (sizeof words / sizeof words[0])];
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const u8*>(text.data()), text.size());
    }
    std::printf("fuzz_ins_lines: %d inputs\n", inputs);
    return 0;
}
#endif
