// The main of a fuzz target outside libFuzzer: every seed, then a fixed
// series of mutations of them (argument 1: how many, default 300), the same
// on every run, so that a failure repeats. With PEKU_FUZZ_LAST set, each
// input is written to that file before it runs: after a failure it holds
// the input that failed, for the libFuzzer build to rerun.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "testsupport/fuzz.h"

namespace {

void run(const fuzz_input& input) {
    if (const char* last = std::getenv("PEKU_FUZZ_LAST")) {
        const int fd = ::open(last, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (!input.empty()) (void)!::write(fd, input.data(), input.size());
            ::close(fd);
        }
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 300;
    const std::vector<fuzz_input> seeds = fuzz_seeds();
    for (const fuzz_input& s : seeds) run(s);
    std::mt19937 rng(20);
    fuzz_input input;
    for (int i = 0; i < count; ++i) {
        input = seeds.empty() ? fuzz_input{} : seeds[rng() % seeds.size()];
        const int edits = 1 + int(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            const size_t at = input.empty() ? 0 : rng() % input.size();
            switch (rng() % 6) {
                case 0:  // a byte changed
                    if (!input.empty()) input[at] = static_cast<u8>(rng());
                    break;
                case 1:  // a bit flipped
                    if (!input.empty()) input[at] ^= static_cast<u8>(1u << (rng() % 8));
                    break;
                case 2:  // bytes put in
                    input.insert(input.begin() + long(at), 1 + rng() % 16, static_cast<u8>(rng()));
                    break;
                case 3:  // cut short
                    input.resize(at);
                    break;
                case 4:  // a piece of another seed
                    if (!seeds.empty()) {
                        const fuzz_input& o = seeds[rng() % seeds.size()];
                        if (!o.empty()) {
                            const size_t from = rng() % o.size();
                            const size_t n = std::min<size_t>(o.size() - from, 1 + rng() % 32);
                            input.insert(input.begin() + long(at), o.begin() + long(from),
                                         o.begin() + long(from + n));
                        }
                    }
                    break;
                default:  // a boundary value
                    if (!input.empty()) {
                        static const u8 edges[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};
                        input[at] = edges[rng() % sizeof edges];
                    }
                    break;
            }
        }
        run(input);
    }
    std::printf("%zu seeds and %d mutations kept every invariant\n", seeds.size(), count);
    return 0;
}
