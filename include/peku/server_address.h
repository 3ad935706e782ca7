// MakroServerAddress, the address the board serves its ports on: the macro
// server's 1024, 1025, 1040 and 1026 and the profiling server's port.
#pragma once

#include <windows.h>

#include <winsock.h>

#include "peku/macro_server.h"
#include "peku/wtext.h"

namespace peku {

// *address (network order): the value's dotted IPv4 address, or INADDR_ANY
// when the value is missing. False when it is there but cannot be used (too
// long, not text, not a dotted IPv4 address), so that no server falls back
// to every address by mistake.
inline bool read_server_address(HKEY key, u32* address) {
    *address = htonl(INADDR_ANY);
    wchar16 text[SRV_ADDRESS_MAX_BYTES / 2 + 1] = {};
    DWORD type = 0, size = SRV_ADDRESS_MAX_BYTES;
    LONG r = RegQueryValueExW(key, SRV_REG_ADDRESS, nullptr, &type, reinterpret_cast<BYTE*>(text),
                              &size);
    if (r == ERROR_FILE_NOT_FOUND) return true;
    if (r != ERROR_SUCCESS || type != REG_SZ) return false;
    char narrow[SRV_ADDRESS_MAX_BYTES / 2 + 1] = {};
    for (u32 i = 0; i < size / 2 && text[i]; ++i) {
        if (text[i] > 0x7F) return false;
        narrow[i] = static_cast<char>(text[i]);
    }
    in_addr parsed{};
    if (inet_pton(AF_INET, narrow, &parsed) != 1) return false;
    *address = parsed.s_addr;
    return true;
}

// The same from HKLM\Software\TARNEK\PEKU; a missing key is a missing value.
inline bool read_server_address(u32* address) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SRV_REG_KEY, 0, 0, &key) != ERROR_SUCCESS) {
        *address = htonl(INADDR_ANY);
        return true;
    }
    const bool ok = read_server_address(key, address);
    RegCloseKey(key);
    return ok;
}

}  // namespace peku
