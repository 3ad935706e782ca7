// A stand-in for the board image's settings library, for the host service's
// settings tests: copied into a test's device folder as \Windows\TARNEKset.dll.
// It keeps what is set and hands it back: the host name, the NTP record (its
// last word reports the text length it was given) and the time; the WLAN
// settings carry valid keys; setting the time zone fails with error 87.
#include <windows.h>

#include <cstring>

#include "peku/settings.h"

namespace {
wchar16 g_name[SETTINGS_HOSTNAME_MAX + 1] = u"board";
u32 g_ntp_words[6] = {1, 2, 3, 4, 5, 0};
wchar16 g_ntp_text[SETTINGS_NTP_TEXT_CAPACITY] = u"ntp.example";
FILETIME g_time = {0x11223344, 0x01D00000};
}  // namespace

CE_EXPORT u32 GetHostName(wchar16* text, u32 capacity) {
    u32 i = 0;
    for (; i + 1 < capacity && g_name[i]; ++i) text[i] = g_name[i];
    text[i] = 0;
    return 0;
}
CE_EXPORT u32 SetHostName(const wchar16* text) {
    u32 i = 0;
    for (; i < SETTINGS_HOSTNAME_MAX && text[i]; ++i) g_name[i] = text[i];
    g_name[i] = 0;
    return 0;
}
CE_EXPORT u32 GetNTP(settings_ntp* r) {
    std::memcpy(r->word, g_ntp_words, sizeof g_ntp_words);
    u32 i = 0;
    for (; i + 1 < r->count && g_ntp_text[i]; ++i) r->text[i] = g_ntp_text[i];
    r->text[i] = 0;
    return 0;
}
CE_EXPORT u32 SetNTP(settings_ntp* r) {
    std::memcpy(g_ntp_words, r->word, sizeof g_ntp_words);
    g_ntp_words[5] = r->count;
    u32 i = 0;
    for (; i + 1 < SETTINGS_NTP_TEXT_CAPACITY && r->text[i]; ++i) g_ntp_text[i] = r->text[i];
    g_ntp_text[i] = 0;
    return 0;
}
CE_EXPORT u32 GetTime(FILETIME* t) {
    *t = g_time;
    return 0;
}
CE_EXPORT u32 SetTime(FILETIME* t) {
    g_time = *t;
    return 0;
}
CE_EXPORT u32 GetWLANSettings(settings_wlan* w) {
    *w = {};
    w->key_flag = 1;
    std::memset(w->key, 0x5A, sizeof w->key);
    return 0;
}
CE_EXPORT u32 SetTimeZone(settings_time_zone*) { return 87; }
CE_EXPORT u32 GetCeImageVersion(u32* first, u32* last) {
    *first = 0x0102;
    *last = 0x0304;
    return 0x0506;
}
