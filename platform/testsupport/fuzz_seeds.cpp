// libFuzzer's initialisation of a fuzz target: writes its seeds as files
// into the folder PEKU_FUZZ_SEEDS names (the run's corpus), when set.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testsupport/fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = std::getenv("PEKU_FUZZ_SEEDS");
    if (!dir || !*dir) return 0;
    const std::vector<fuzz_input> seeds = fuzz_seeds();
    for (size_t i = 0; i < seeds.size(); ++i) {
        const std::string path = std::string(dir) + "/seed-" + std::to_string(i);
        // The host's calls: a target built on the board's C run-time
        // would take a path for one of the device's.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        if (!seeds[i].empty()) (void)!::write(fd, seeds[i].data(), seeds[i].size());
        ::close(fd);
    }
    return 0;
}
