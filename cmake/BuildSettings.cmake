# Build settings shared by every target, as interface targets that targets link to.

set(QUORVELLINE_SANITIZE "" CACHE STRING
    "Sanitizers to build with, as -fsanitize takes them (e.g. address,undefined or thread)")
option(QUORVELLINE_WERROR "Treat warnings as errors" OFF)

find_package(Threads REQUIRED)

add_library(quorvelline_warnings INTERFACE)
target_compile_options(quorvelline_warnings INTERFACE -Wall -Wextra -Wpedantic
                       $<$<BOOL:${QUORVELLINE_WERROR}>:-Werror>)

add_library(quorvelline_sanitizers INTERFACE)
if(QUORVELLINE_SANITIZE)
  target_compile_options(quorvelline_sanitizers INTERFACE -fsanitize=${QUORVELLINE_SANITIZE}
                         -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(quorvelline_sanitizers INTERFACE -fsanitize=${QUORVELLINE_SANITIZE})
endif()

# Everything the fuzz targets link is instrumented for coverage.
if(QUORVELLINE_FUZZ)
  target_compile_options(quorvelline_sanitizers INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Bounds-checked standard containers in debug builds.
add_library(quorvelline_debug_checks INTERFACE)
target_compile_definitions(quorvelline_debug_checks INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)

add_library(quorvelline_settings INTERFACE)
target_link_libraries(quorvelline_settings INTERFACE quorvelline_warnings quorvelline_sanitizers
                      quorvelline_debug_checks Threads::Threads)
