#!/usr/bin/env bash
# Checks that the facts which several subsystems share are named in one
# place only: processor registers and board facts in platform/include/board/,
# the carrier and module configuration registers in include/peku/module_bus.h,
# error codes in include/peku/error_code.h, and the test fixtures in
# platform/testsupport/. Each check greps the sources for a definition that
# belongs elsewhere; a hit is printed with the place it belongs to.
#   scripts/single_names.sh          run every check, list them, exit 1 on a hit
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

code_dirs=(include platform kernel hostdrv lib mdd server tools bench)
failed=0

# The C++ sources, without comment lines, as "path:line:text".
sources() {
    local dirs=()
    for d in "${code_dirs[@]}"; do [ -d "$d" ] && dirs+=("$d"); done
    grep -rnE --include='*.h' --include='*.cpp' "$1" "${dirs[@]}" 2>/dev/null |
        grep -vE '^[^:]+:[0-9]+:[[:space:]]*//'
}

# check "what" "where it belongs" "pattern (ERE)" "paths allowed to match (ERE)"
check() {
    local what=$1 home=$2 pattern=$3 allowed=$4 hits
    hits=$(sources "$pattern" | grep -vE "^($allowed):" || true)
    if [ -n "$hits" ]; then
        printf 'FAIL  %s (belongs in %s)\n%s\n' "$what" "$home" "$hits"
        failed=1
    else
        printf 'ok    %s\n' "$what"
    fi
}

board='platform/include/board/[a-z_]+\.h'  # paths allowed to match
bus='include/peku/module_bus\.h'
support='platform/testsupport/.*'
B=platform/include/board  # where a fact belongs, as printed

# ---- processor blocks and board facts -------------------------------------
check "processor register addresses derived from a block base" "$B/" \
    '\b(INTC|OST|GPIO|RTC|DMA|CLOCK|FFUART|BTUART|STUART|HWUART)_BASE \+ (0x|[0-9])' \
    "$board|platform/tests/unimplemented_test\.cpp"
check "processor register names defined outside their block header" "$B/" \
    'constexpr u32 (IC(IP|MR|LR|FP|PR|CR)|OSMR[0-3]|OSCR|OSSR|OWER|OIER|G(PLR|PDR|PSR|PCR|RER|FER|EDR)[0-2]|RCNR|RTAR|RTSR|RTTR|DINT|CCCR|CKEN|OSCC|LSR|LCR|IER|IIR) = (0x|[0-9]|([a-z]+::)?[A-Z]+_BASE)' \
    "$board"
check "processor register bits defined outside their block header" "$B/" \
    'constexpr u32 (OSSR_|OIER_|OWER_|RTSR_|DCSR_|DCMD_|DRCMR_|OSCC_|LSR_|IER_|MCR_)[A-Z0-9_]+ = [0-9]' "$board"
check "DMA and RTC bits under private names" "$B/" \
    'constexpr u32 [A-Z_ ,=0-9<]*\b(STOPSTATE|STOPIRQEN|BUSERRINTR|ENDIRQEN|RTSR_AL|RTSR_HZE?) = ' "$board"
check "interrupt source numbers" "$B/intc.h" \
    'constexpr u(8|16|32) [A-Z_]*IRQ_(GPIO|DMA|RTC|OST|TICK)[A-Z0-9_]* = [0-9]' "$board"
check "the FIQ image version 0x014B0000" "$B/image.h" '0x014B0000' "$board|.*/tests/.*"
check "system interrupt 37" "$B/image.h" 'SYSINTR[A-Z_]* = 37\b' "$board"
check "the OS-call table address 0xA000001C" "$B/addrmap.h" '0xA000001C' "$board"
check "the 3686 OS-timer ticks of a millisecond" "$B/ost.h" \
    '(= |, )3686\)?;|\b3686400\b' "$board|.*/tests/.*"
check "the board's GPIO lines (12, 15, 21)" "$B/gpio.h" \
    'constexpr u(8|16|32|nsigned) [A-Z_]*GPIO_(MAILBOX|YBUS|CARRIER_IRQ|FIQ_READY)[A-Z_]* = [0-9]' "$board"

# ---- carrier and module configuration space -------------------------------
check "carrier register offsets and bits" "include/peku/module_bus.h" \
    'constexpr u(8|16|32) (LIB_|K_)?(CARRIER_[A-Z0-9_]+|STATUS_(LINES|TIMEOUT|EVENT|SUMMARY)|CONTROL_EVENT_[A-Z]+|LED_(ON|OFF|LIT|WRITE|REGISTER)|BUS_(STATUS|TIMEOUT)) = (0x|[0-9])' \
    "$bus|$B/addrmap\.h|kernel/tests/entry_test\.cpp"
check "module configuration register numbers" "include/peku/module_bus.h" \
    'constexpr u(8|16|32) [A-Z_]*(MREG_|REG_TYPE|REG_VARIANT|REG_REVISION|BYTE_EEPROM|BYTE_I2C|CONFIG_REG_)[A-Z0-9_]* = [0-9]' "$bus"
check "I2C port bits of the configuration space" "include/peku/module_bus.h" \
    'constexpr u8 [A-Z_]*I2C_(SDA_OUT|SDA_IN|SCL|ENABLE|IDLE|DEVICE_AE|EEPROM_TYPE|TYPE)\b[^;]*= 0x' "$bus"
check "interrupt configuration bits" "include/peku/module_bus.h" \
    'constexpr u16 IRQ_(CONFIGURED|EXTENDED|UNCOMPARED|CONTROLLER) = ' "$bus"
check "1-Wire port codes and clock chip commands" "include/peku/module_bus.h" \
    'constexpr u(8|32) ((OW|ONEWIRE)_[A-Z0-9_]+|READ_ROM|SKIP_ROM|READ_CLOCK|WRITE_CLOCK)\b[^;]*= (0x|[0-9])' "$bus"
check "the box controller's address and type" "include/peku/module_bus.h" \
    'constexpr u(8|16) [A-Z_]*(BOX_PROBE|BOX_CONTROLLER|PROBE_BOX)[A-Z_]* = 0x' "$bus"

# ---- error codes -------------------------------------------------------------
codes=$(grep -oE 'constexpr error_code [A-Z0-9_]+ = 0x[0-9A-Fa-f]{4};' include/peku/error_code.h |
            grep -oE '0x[0-9A-Fa-f]{4}' | sort -u | paste -sd'|')
check "error values that include/peku/error_code.h names, spelled again" \
    "include/peku/error_code.h (alias the name)" \
    "constexpr error_code [A-Z0-9_]+ = ($codes);" 'include/peku/error_code\.h'

# ---- test fixtures -----------------------------------------------------------
check "temporary folders made by hand" "platform/testsupport (TempDir, DeviceFolder)" '\bmkdtemp\(' "$support"
check "boards built from a configuration text by hand" "platform/testsupport (board_from_text)" \
    'sim::build_board\(' "$support|platform/src/.*|platform/board/.*|platform/tests/(board_config_test|fuzz_board_config|a28_model_test|a32_model_test)\.cpp"
check "board libraries loaded into the interrupt chain by hand in tests" \
    "platform/testsupport (load_chain_library)" 'LoadIntChainHandler\(' \
    "$support|platform/src/.*|platform/include/.*|hostdrv/[a-z_]+\.cpp|lib/[a-z_]+\.cpp|mdd/[a-z_]+/[a-z_0-9]+\.cpp|server/[a-z_]+\.cpp|tools/.*|platform/tests/wince_loader_test\.cpp"
check "scripted kernels outside the test support" "platform/testsupport (scripted_kernel)" \
    'FAKE_PUSH_CAUSE = |IOCTL_K_MACRO \|\| in_size < 7' "$support"

exit $failed
