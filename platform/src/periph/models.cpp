// The list of processor peripheral models, for a board reset, and what a
// reset keeps.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "board/power.h"
#include "board/rtc.h"
#include "periph.h"
#include "sim/device_folder.h"
#include "sim/periph.h"

namespace sim::periph {

namespace {
// Resets the registered peripheral models and carries five 32-bit registers across a reset in a
// small text file. state_kept_by_reset picks the values, save_kept_state writes them,
// take_kept_state reads them back and removes the file, and the reset_peripherals that takes a
// kept_state applies them after the models are reset. g_lock guards just the model list.
std::mutex g_lock;
// Made on the first call and never destroyed, so that models can register from constructor
// functions that run before ordinary static initialisers.
std::vector<RegisterBlock*>& models() {
    static auto* v = new std::vector<RegisterBlock*>;
    return *v;
}
}  // namespace

void add_model(RegisterBlock* model) {
    std::lock_guard<std::mutex> g(g_lock);
    models().push_back(model);
}

}  // namespace sim::periph

namespace sim {

void reset_peripherals() {
    std::vector<periph::RegisterBlock*> all;
    {
        // The list is copied so that no model's reset runs with g_lock held.
        std::lock_guard<std::mutex> g(periph::g_lock);
        all = periph::models();
    }
    for (auto* m : all) m->reset();
}

}  // namespace sim

namespace sim {

kept_state state_kept_by_reset() {
    kept_state k;
    k.rcsr = periph::noted_reset_cause();
    // An exact match: any other cause gives zeroed RTC registers, the default RTTR and RCSR_HWR.
    if (k.rcsr == board::RCSR_WDR)
        k.rtc = periph::rtc_kept();
    else
        k = {{0, 0, 0, board::RTTR_DEFAULT}, board::RCSR_HWR};
    return k;
}

void reset_peripherals(const kept_state& k) {
    reset_peripherals();
    periph::rtc_restore(k.rtc);
    periph::set_reset_cause(k.rcsr);
}

namespace {
// The index ties this order to values, fields and into below; all four must change together.
constexpr const char* KEPT_NAMES[] = {"RCNR", "RTAR", "RTSR", "RTTR", "RCSR"};
}

bool save_kept_state(const std::string& file, const kept_state& k, std::string* error) {
    const u32 values[] = {k.rtc.rcnr, k.rtc.rtar, k.rtc.rtsr, k.rtc.rttr, k.rcsr};
    std::string text;
    for (int i = 0; i < 5; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "%s=0x%08X\n", KEPT_NAMES[i], values[i]);
        text += line;
    }
    int e = 0;
    if (replace_file(file, text.data(), text.size(), &e)) return true;
    *error = "cannot write " + file + ": " + std::strerror(e);
    return false;
}

// A missing file is success with *found false. *k is written only once all five names have been
// read; a failed unlink returns false with *k and *found already set.
bool take_kept_state(const std::string& file, kept_state* k, bool* found, std::string* error) {
    *found = false;
    std::ifstream in(file);
    if (!in) {
        if (errno == ENOENT) return true;
        *error = file + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    u32* fields[] = {&k->rtc.rcnr, &k->rtc.rtar, &k->rtc.rtsr, &k->rtc.rttr, &k->rcsr};
    kept_state read;
    u32* into[] = {&read.rtc.rcnr, &read.rtc.rtar, &read.rtc.rtsr, &read.rtc.rttr, &read.rcsr};
    bool seen[5] = {};
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (line.empty()) continue;
        size_t eq = line.find('=');
        int which = -1;
        for (int i = 0; i < 5; ++i)
            if (eq != std::string::npos && line.compare(0, eq, KEPT_NAMES[i]) == 0) which = i;
        char* end = nullptr;
        unsigned long v = which < 0 ? 0 : std::strtoul(line.c_str() + eq + 1, &end, 0);
        // The test of which comes first because it guards seen[-1] and the null end. Repeated
        // names, missing digits and trailing characters are refused: RCNR=5 passes, RCNR=5x does
        // not.
        if (which < 0 || seen[which] || end == line.c_str() + eq + 1 || *end || v > 0xFFFFFFFFul) {
            *error = file + ":" + std::to_string(n) + ": not a register=value line";
            return false;
        }
        *into[which] = u32(v);
        seen[which] = true;
    }
    for (int i = 0; i < 5; ++i)
        if (!seen[i]) {
            *error = file + ":" + std::to_string(n) + ": no " + KEPT_NAMES[i];
            return false;
        }
    for (int i = 0; i < 5; ++i) *fields[i] = *into[i];
    *found = true;
    if (::unlink(file.c_str()) != 0) {
        *error = "cannot remove " + file + ": " + std::strerror(errno);
        return false;
    }
    sync_folder_of(file);
    return true;
}

}  // namespace sim
