# Helpers for the board's deliverables and the project's tests.
#
# Every library and program of the board is a 32-bit ELF shared object
# placed, under its Windows CE file name, in the board image's ROM directory
# (${PEKU_ROM_DIR}), which the simulated Windows CE shows as the files of
# \Windows. The loader gives each process its own instance of a user-mode
# library and loads interrupt-chain libraries once for the whole board.

set(PEKU_ROM_DIR ${CMAKE_BINARY_DIR}/rom CACHE INTERNAL "board image ROM directory")
file(MAKE_DIRECTORY ${PEKU_ROM_DIR})
# A ROM directory whose pekuiisr.dll is the tests' scripted kernel.
set(PEKU_SCRIPTED_ROM_DIR ${CMAKE_BINARY_DIR}/scripted_rom CACHE INTERNAL "scripted kernel ROM directory")
# Driver builds that only tests use, outside the ROM; tests copy them into
# their device folders under the file names the loaders look for.
set(PEKU_TEST_DRIVER_DIR ${CMAKE_BINARY_DIR}/test_drivers CACHE INTERNAL "test-only driver builds")

# The C run time calls that take device paths, write to a program's
# standard output or read its console input, routed to the simulated Windows CE by the linker.
set(CE_CRT_WRAPS fopen printf vprintf __printf_chk __vprintf_chk fprintf vfprintf __fprintf_chk
    __vfprintf_chk puts putchar fputs fputc putc fwrite fflush getchar fgetc getc)

# ce_use_crt(target): links target's own code against the device's C run
# time (images get it by default; tests that link system code use it).
function(ce_use_crt target)
  foreach(f ${CE_CRT_WRAPS})
    target_link_options(${target} PRIVATE -Wl,--wrap=${f})
  endforeach()
endfunction()

function(_ce_image target suffix)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ${suffix}
    LIBRARY_OUTPUT_DIRECTORY ${PEKU_ROM_DIR}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # Symbols bind inside the image first, so that two instances of one image
  # never call into each other; every reference must resolve at load. (In
  # the fuzz build clang leaves the sanitizers' runtime to the program, so
  # the images' references to it resolve only there.)
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic)
  if(NOT PEKU_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  target_link_libraries(${target} PRIVATE boardsim)
  ce_use_crt(${target})
endfunction()

# ce_add_dll(name [ROM_DIR dir] [FILE file] sources...): builds name.dll,
# or file.dll, into the ROM directory, or into dir: a ROM folder of its own,
# for tests that boot a board whose \Windows holds other images.
function(ce_add_dll name)
  cmake_parse_arguments(D "" "ROM_DIR;FILE" "" ${ARGN})
  add_library(${name} MODULE ${D_UNPARSED_ARGUMENTS})
  _ce_image(${name} ".dll")
  if(D_ROM_DIR)
    file(MAKE_DIRECTORY ${D_ROM_DIR})
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${D_ROM_DIR})
  endif()
  if(D_FILE)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${D_FILE})
  endif()
endfunction()

# ce_add_dll_from_sources(name): builds name.dll from every *.cpp of the
# calling directory, by way of an object library name_core that the
# directory's unit tests link too. An object library rather than an archive
# keeps every source's self-registering table entries linked in.
function(ce_add_dll_from_sources name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name}_core OBJECT ${sources})
  target_link_libraries(${name}_core PUBLIC boardsim)
  target_include_directories(${name}_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${name}_core PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  ce_add_dll(${name} $<TARGET_OBJECTS:${name}_core>)
endfunction()

# ce_add_exe(name sources...): builds name.exe, a program the simulated
# Windows CE starts as a process. Its entry is the exported
#   CE_EXPORT int WinMain(HINSTANCE, HINSTANCE, LPWSTR command_line, int show)
# whose result is the exit code. A program that links a library (as a
# program on the device links an import library) links that library's
# static form: target_link_libraries(prog PRIVATE name_static), made by
# ce_add_static, so the program's process has its own copy of its globals.
function(ce_add_exe name)
  add_library(${name} MODULE ${ARGN})
  _ce_image(${name} ".exe")
endfunction()

# ce_add_static(name sources...): the static form of a library, compiled as
# the images are, to be linked into programs.
function(ce_add_static name)
  add_library(${name} STATIC ${ARGN})
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE boardsim)
endfunction()

# peku_add_test(name sources... [LIBS libs...] [DEPENDS targets...]): a
# GoogleTest program run by CTest, linked with the test support library
# (platform/testsupport) and its end-of-program checks. DEPENDS names board
# images the test loads.
function(peku_add_test name)
  cmake_parse_arguments(T "" "" "LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS} $<TARGET_OBJECTS:testsupport_checks>)
  target_link_libraries(${name} PRIVATE boardsim testsupport ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE PEKU_ROM_DIR="${PEKU_ROM_DIR}"
                                             PEKU_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             PEKU_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                             PEKU_SCRIPTED_ROM_DIR="${PEKU_SCRIPTED_ROM_DIR}")
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  # Every test program ends within seconds; a hang fails it long before
  # ctest's default of 60 s. The sanitizers make the programs several times
  # slower, so their build allows more.
  if(PEKU_SANITIZE)
    set_tests_properties(${name} PROPERTIES TIMEOUT 45)
  else()
    set_tests_properties(${name} PROPERTIES TIMEOUT 30)
  endif()
endfunction()

# peku_add_fuzz(name sources... [RUNS n] [LIBS libs...] [DEPENDS targets...]):
# a fuzz target (LLVMFuzzerTestOneInput and fuzz_seeds, testsupport/fuzz.h).
# With PEKU_FUZZ it is a libFuzzer program that scripts/fuzz.sh runs;
# otherwise a ctest test that runs its seeds and a fixed series of n
# mutations of them (default 2000). Every target is listed in
# fuzz_targets.txt of the build directory.
function(peku_add_fuzz name)
  cmake_parse_arguments(F "" "RUNS" "LIBS;DEPENDS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 2000)
  endif()
  if(PEKU_FUZZ)
    add_executable(${name} ${F_UNPARSED_ARGUMENTS} $<TARGET_OBJECTS:testsupport_fuzz_seeds>)
    target_compile_definitions(${name} PRIVATE PEKU_LIBFUZZER)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${F_UNPARSED_ARGUMENTS} $<TARGET_OBJECTS:testsupport_fuzz_main>)
    add_test(NAME ${name} COMMAND ${name} ${F_RUNS})
    set_tests_properties(${name} PROPERTIES TIMEOUT 120)
  endif()
  target_link_libraries(${name} PRIVATE boardsim testsupport ${F_LIBS} Threads::Threads)
  target_compile_definitions(${name} PRIVATE PEKU_ROM_DIR="${PEKU_ROM_DIR}"
                                             PEKU_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(F_DEPENDS)
    add_dependencies(${name} ${F_DEPENDS})
  endif()
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${name} ${CMAKE_CURRENT_BINARY_DIR}/${name}\n")
endfunction()

# peku_add_bench(name sources... [LIBS libs...]): a Google Benchmark program.
function(peku_add_bench name)
  cmake_parse_arguments(B "" "" "LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${B_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE boardsim testsupport ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${name} PRIVATE PEKU_ROM_DIR="${PEKU_ROM_DIR}"
                                             PEKU_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(B_DEPENDS)
    add_dependencies(${name} ${B_DEPENDS})
  endif()
endfunction()
