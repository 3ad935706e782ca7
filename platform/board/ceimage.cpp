// ceimage: makes Windows CE image files for the image writer, and writes an
// image into slot A of a stopped board's flash with a fresh boot record
// (the recovery after a boot record that no longer boots).

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "board/addrmap.h"
#include "peku/version.h"
#include "sim/device_folder.h"
#include "sim/image_file.h"

namespace {

void usage() {
    std::printf(
        "usage: ceimage make FILE [--size N] [--fill BYTE] [--version M.L.BBB]\n"
        "                         [--form full|short|text] [--kind K] [--bad-crc]\n"
        "                         [--start ADDRESS] [--launch ADDRESS] [--seed N]\n"
        "       ceimage recover DEVICE_FOLDER FILE\n"
        "\n"
        "make writes an image file of N bytes (default 196608): the image proper (the fill\n"
        "byte, or a pattern) and its version: the full trailer (default; checksum kind K,\n"
        "default 2 = with the CRC-32 of the image proper), the short trailer, or the text\n"
        "form after a '|4.20|' field. Copy it into the device folder's fs/OnboardFlash/\n"
        "and run 'imgprog \\OnboardFlash\\NAME' on the board.\n"
        "recover writes FILE into image slot A of DEVICE_FOLDER/flash.bin and a boot\n"
        "record that starts it; the board must not run on the folder.\n");
}

// Takes exactly seven characters: a digit, a dot, a letter, a dot and a three-character build, as
// in "4.C.123". The length is tested first, so the fixed positions read after it exist. *v is
// written only on success.
bool parse_version(const char* t, u32* v) {
    if (std::strlen(t) != 7 || t[1] != '.' || t[3] != '.' || t[0] < '0' || t[0] > '9') return false;
    char* end;
    const unsigned long build = std::strtoul(t + 4, &end, 10);
    if (*end || !image_version_fits(u32(t[0] - '0'), u8(t[2]), u32(build))) return false;
    *v = make_image_version(u32(t[0] - '0'), u8(t[2]), u32(build));
    return true;
}

// argv[2] names the file and the options start at argv[3]. The file is opened only after all
// options have been read, so a usage error leaves an existing one as it was.
int make(int argc, char** argv) {
    sim::image_spec s;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        // Null at the last argument. The branches below step to argv[++i] without a test of their
        // own, and rely on the check for a missing value that comes before them.
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        // Steps past the value as it reads it. Base 0 lets addresses be given in hex with 0x as
        // well as in decimal.
        auto number = [&] { return u32(std::strtoul(argv[++i], nullptr, 0)); };
        // The one option without a value, so it has to come before that check: it may stand last
        // on the line.
        if (a == "--bad-crc") {
            s.bad_crc = true;
        } else if (!next) {
            usage();
            return 2;
        } else if (a == "--size") {
            s.size = number();
        } else if (a == "--fill") {
            s.fill = int(number() & 0xFF);
        } else if (a == "--seed") {
            s.seed = number();
        } else if (a == "--kind") {
            s.checksum_kind = number();
        } else if (a == "--start") {
            s.start = number();
        } else if (a == "--launch") {
            s.launch = number();
        } else if (a == "--version") {
            if (!parse_version(argv[++i], &s.version)) {
                std::fprintf(stderr, "ceimage: version '%s' is not M.L.BBB\n", argv[i]);
                return 2;
            }
        } else if (a == "--form") {
            const std::string f = argv[++i];
            // Words other than "short" and "text" select the full trailer.
            s.form = f == "short"  ? sim::image_form::short_trailer
                     : f == "text" ? sim::image_form::text
                                   : sim::image_form::full;
        } else {
            usage();
            return 2;
        }
    }
    const auto bytes = sim::make_image_file(s);
    // The reason goes with the refusal: most often the folder is not there
    // yet (run/device is made by the first scripts/run.sh).
    FILE* out = std::fopen(argv[2], "wb");
    const bool written = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // Saved right away, since the fclose below may change errno.
    const int error = errno;
    // Buffered data may reach the disk only at the close, so a full disk can show up here after
    // fwrite has reported success.
    const bool closed = out && std::fclose(out) == 0;
    if (!written || !closed) {
        // If the write went through, the close was what failed and errno is its own. Otherwise the
        // saved value gives the reason.
        std::fprintf(stderr, "ceimage: cannot write %s: %s\n", argv[2],
                     std::strerror(written ? errno : error));
        return 1;
    }
    return 0;
}

// Takes the folder's lock, reads the image and its trailer, and checks the flash file before it
// maps and changes anything, so those failures leave the flash untouched.
int recover(const char* folder, const char* file) {
    std::string error;
    if (!sim::lock_device_folder(folder, &error)) {
        std::fprintf(stderr, "ceimage: %s; stop the board first\n", error.c_str());
        return 1;
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<u8> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that can't be opened leaves the stream in its fail state, which reading through the
    // iterators doesn't clear.
    if (!in.eof() && !in) {
        std::fprintf(stderr, "ceimage: cannot read %s\n", file);
        return 1;
    }
    // The version and addresses of its trailer, when it has one.
    u32 version = 0, start = IMAGE_DEFAULT_START, launch = IMAGE_DEFAULT_LAUNCH;
    // The size is tested first so that the subtraction can't point before the image. The full
    // trailer is tried before the short one, and an image with neither keeps version 0 and the
    // default addresses.
    if (image.size() >= sizeof(image_trailer) &&
        !std::memcmp(image.data() + image.size() - sizeof(image_trailer), IMAGE_TRAILER_MARKER,
                     sizeof IMAGE_TRAILER_MARKER)) {
        image_trailer t;
        // Copied out because the trailer may start at any byte of the image, aligned or not.
        std::memcpy(&t, image.data() + image.size() - sizeof t, sizeof t);
        version = t.version, start = t.start, launch = t.launch;
    } else if (image.size() >= sizeof(short_image_trailer) &&
               !std::memcmp(image.data() + image.size() - sizeof(short_image_trailer),
                            IMAGE_TRAILER_MARKER, sizeof IMAGE_TRAILER_MARKER)) {
        short_image_trailer t;
        std::memcpy(&t, image.data() + image.size() - sizeof t, sizeof t);
        // The short trailer holds the version in parts, which are packed here into the one word
        // that the full trailer stores directly.
        version = make_image_version(t.major, t.letter, t.build), start = t.start,
        launch = t.launch;
    }
    const std::string path = std::string(folder) + "/flash.bin";
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // The size must match exactly: the mapping below covers all of FLASH_SIZE, and touching pages
    // beyond the end of a shorter file would raise SIGBUS.
    if (fd < 0 || ::lseek(fd, 0, SEEK_END) != off_t(board::FLASH_SIZE)) {
        std::fprintf(stderr, "ceimage: %s is no board flash\n", path.c_str());
        return 1;
    }
    // MAP_SHARED makes the changes go into flash.bin itself and not into a private copy.
    void* m = ::mmap(nullptr, board::FLASH_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        std::fprintf(stderr, "ceimage: cannot map %s\n", path.c_str());
        return 1;
    }
    // The result is only looked at after the flash has been synced, unmapped and closed, so a
    // refused image goes through the same steps as a good one.
    const bool ok =
        sim::write_recovery_image(static_cast<u8*>(m), image, version, start, launch, &error);
    ::msync(m, board::FLASH_SIZE, MS_SYNC);
    ::munmap(m, board::FLASH_SIZE);
    ::fsync(fd);
    ::close(fd);
    if (!ok) {
        std::fprintf(stderr, "ceimage: %s\n", error.c_str());
        return 1;
    }
    std::printf("ceimage: %s written into slot A of %s (%zu bytes), boot record renewed\n", file,
                path.c_str(), image.size());
    return 0;
}

}  // namespace

// Exit codes: 0 for success, 1 when the work failed, 2 for a wrong command line. make needs at
// least a file name, while recover takes exactly two arguments.
int main(int argc, char** argv) {
    if (argc >= 3 && !std::strcmp(argv[1], "make")) return make(argc, argv);
    if (argc == 4 && !std::strcmp(argv[1], "recover")) return recover(argv[2], argv[3]);
    usage();
    return 2;
}
